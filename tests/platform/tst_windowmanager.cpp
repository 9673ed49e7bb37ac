// The app's window under a real X11 window manager (openbox, started by
// tests/support/with-openbox), driven with real X input (XTest) that the window manager sees
// as a user's: a click on the background leaves the window where it is and the pointer free,
// a drag on an empty part of the background moves the window by the drag, and a capture
// brings the window back where it was, raised and active.

#include "AppSettings.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "PelmorApp.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "UserDefaults.h"
#include "WindowAccessor.h"

#include <QDir>
#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRasterWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

template<typename T>
struct Reply
{
    explicit Reply(T *reply)
        : p(reply)
    {
    }
    ~Reply() { std::free(p); }
    Reply(const Reply &) = delete;
    T *operator->() const { return p; }
    explicit operator bool() const { return p; }
    T *p;
};

// The test's own connection to the X server: it reads what the server knows (where a window
// is, which window is on top, whether anyone holds the pointer) and types as the user would.
class XUser
{
public:
    XUser()
    {
        m_c = xcb_connect(nullptr, nullptr);
        if (m_c && !xcb_connection_has_error(m_c))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~XUser()
    {
        if (m_c)
            xcb_disconnect(m_c);
    }
    bool isConnected() const { return m_root != XCB_WINDOW_NONE; }

    bool windowManagerRuns() const
    {
        const xcb_atom_t check = atom("_NET_SUPPORTING_WM_CHECK");
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, false, m_root, check, XCB_ATOM_WINDOW, 0, 1), nullptr));
        return reply && xcb_get_property_value_length(reply.p) == 4;
    }

    // Where the window's own area (its frame left out) lies on the desktop, as the server has it.
    QPoint originOf(xcb_window_t window) const
    {
        Reply<xcb_translate_coordinates_reply_t> where(xcb_translate_coordinates_reply(
            m_c, xcb_translate_coordinates(m_c, window, m_root, 0, 0), nullptr));
        return where ? QPoint(where->dst_x, where->dst_y) : QPoint(-1, -1);
    }

    // The child of the root that holds `window`: the window manager's frame around it.
    xcb_window_t frameOf(xcb_window_t window) const
    {
        for (xcb_window_t w = window;;) {
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(m_c, xcb_query_tree(m_c, w), nullptr));
            if (!tree)
                return XCB_WINDOW_NONE;
            if (tree->parent == m_root || tree->parent == XCB_WINDOW_NONE)
                return w;
            w = tree->parent;
        }
    }

    bool isFramed(xcb_window_t window) const { return frameOf(window) != window; }

    // Whether the window is above every other window the window manager manages (its
    // stacking list, bottom to top).
    bool isOnTop(xcb_window_t window) const
    {
        Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            m_c, xcb_get_property(m_c, false, m_root, atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW, 0, 1024),
            nullptr));
        if (!reply || xcb_get_property_value_length(reply.p) < 4)
            return false;
        const auto *windows = static_cast<const xcb_window_t *>(xcb_get_property_value(reply.p));
        return windows[xcb_get_property_value_length(reply.p) / 4 - 1] == window;
    }

    // Nobody holds the pointer: a grab of our own succeeds (and is let go at once).
    bool pointerIsFree() const
    {
        Reply<xcb_grab_pointer_reply_t> grab(xcb_grab_pointer_reply(
            m_c,
            xcb_grab_pointer(m_c, false, m_root, XCB_EVENT_MASK_NO_EVENT, XCB_GRAB_MODE_ASYNC,
                             XCB_GRAB_MODE_ASYNC, XCB_WINDOW_NONE, XCB_CURSOR_NONE, XCB_CURRENT_TIME),
            nullptr));
        const bool free = grab && grab->status == XCB_GRAB_STATUS_SUCCESS;
        if (free)
            xcb_ungrab_pointer(m_c, XCB_CURRENT_TIME);
        sync();
        return free;
    }

    void moveTo(QPoint at) { fake(XCB_MOTION_NOTIFY, 0, at); }
    void press() { fake(XCB_BUTTON_PRESS, 1, {}); }
    void release() { fake(XCB_BUTTON_RELEASE, 1, {}); }

private:
    xcb_atom_t atom(const char *name) const
    {
        Reply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, false, uint16_t(std::strlen(name)), name), nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    // The server has handled everything this connection sent.
    void sync() const { std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr)); }
    void fake(uint8_t type, uint8_t detail, QPoint at)
    {
        xcb_test_fake_input(m_c, type, detail, XCB_CURRENT_TIME, m_root, int16_t(at.x()), int16_t(at.y()), 0);
        sync();
    }

    xcb_connection_t *m_c = nullptr;
    xcb_window_t m_root = XCB_WINDOW_NONE;
};

// Counts the mouse events the window has been handed, so a test knows the app has seen the
// input it typed.
class MouseEventCounter : public QObject
{
public:
    int presses = 0;
    int releases = 0;
    QPoint lastMoveGlobal;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::MouseButtonPress)
            ++presses;
        else if (event->type() == QEvent::MouseButtonRelease)
            ++releases;
        else if (event->type() == QEvent::MouseMove)
            lastMoveGlobal = static_cast<QMouseEvent *>(event)->globalPosition().toPoint();
        return false;
    }
};

} // namespace

class TestWindowManager : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void clickOnTheBackgroundLeavesTheWindowAndPointer();
    void dragOnAnEmptyPartMovesTheWindowByTheDrag_data();
    void dragOnAnEmptyPartMovesTheWindowByTheDrag();
    void captureBringsTheWindowBackWhereItWas_data();
    void captureBringsTheWindowBackWhereItWas();

private:
    xcb_window_t windowId() const { return xcb_window_t(m_window->winId()); }
    QPoint globalPointIn(const QString &name, QPointF within) const;
    // Drags with the left button from `from` by `by`, as a hand does, and lets go once the
    // window manager has moved the window along. Fails the test when the move did not start.
    void dragWindow(QPoint from, QPoint by);

    QTemporaryDir m_dir;
    std::unique_ptr<XUser> m_x;
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<PelmorApp> m_app;
    QQuickWindow *m_window = nullptr;
    PelmorHomeScreen *m_home = nullptr;
    MouseEventCounter m_seen;
};

void TestWindowManager::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
    m_x = std::make_unique<XUser>();
    QVERIFY(m_x->isConnected());
    QVERIFY2(m_x->windowManagerRuns(), "no window manager on this display (run under tests/support/with-openbox)");
}

void TestWindowManager::init()
{
    Diagnostics::setSink([](const QString &) {});
    m_backend = std::make_unique<FakeBackend>();
    QVERIFY(m_backend->listen());
    AppSettings::setBackendBaseUrl(m_backend->baseUrl());
    AppSettings::setUpdateFeedUrl(QString());
    m_backend->setReply(QStringLiteral("/api/pelmor/get_all_chats"), ScriptedReply::json(200, QByteArray(R"({"Chats":{}})")));
    m_backend->setReply(QStringLiteral("/api/pelmor/get_selection_chats"),
                        ScriptedReply::json(200, QByteArray(R"({"SelectionChats":{}})")));
    m_backend->setReply(QStringLiteral("/api/pelmor/create_selection_chat"),
                        ScriptedReply::json(200, QByteArray(R"({"SelectionChatID":"sel-1"})")));
    m_backend->setReply(QStringLiteral("/api/handle_uploads"),
                        ScriptedReply::json(200, QByteArray(R"({"Data":[{"response":"A screen.","follow_ups":{"FollowUps":["Why?"]}}]})")));
    m_backend->setReply(QStringLiteral("/api/pelmor/add_response_to_selection_chat"), ScriptedReply::json(200, QByteArray("{}")));

    static int n = 0;
    auto *defaults = new UserDefaults(m_dir.filePath(QStringLiteral("wm-%1.conf").arg(++n)));
    defaults->setLinkedAccountID(QStringLiteral("acc-1"));
    defaults->setLinkedAccountUsername(QStringLiteral("Ada"));
    defaults->setAccountLinked(true);
    m_app = std::make_unique<PelmorApp>(defaults);
    m_window = m_app->createWindow();
    QVERIFY(m_window);
    m_seen.presses = m_seen.releases = 0;
    m_window->installEventFilter(&m_seen);
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    // Managed: framed by the window manager, and given the focus.
    QTRY_VERIFY(m_x->isFramed(windowId()));
    QTRY_VERIFY(m_window->isActive());
    QTRY_VERIFY(!shownItemsNamed(m_window->contentItem(), QStringLiteral("noChatsCaption")).isEmpty());
    m_home = m_window->findChild<PelmorHomeScreen *>(QStringLiteral("homeScreenController"));
    QVERIFY(m_home);
    QTRY_VERIFY(m_x->pointerIsFree());
}

void TestWindowManager::cleanup()
{
    if (m_window)
        m_window->removeEventFilter(&m_seen);
    m_app.reset();
    m_window = nullptr;
    m_home = nullptr;
    Diagnostics::setSink({});
    m_backend.reset();
    AppSettings::setBackendBaseUrl(QString());
}

QPoint TestWindowManager::globalPointIn(const QString &name, QPointF within) const
{
    const QList<QQuickItem *> items = shownItemsNamed(m_window->contentItem(), name);
    if (items.isEmpty())
        return {};
    const QQuickItem *item = items.constFirst();
    return item->mapToGlobal(QPointF(item->width() * within.x(), item->height() * within.y())).toPoint();
}

void TestWindowManager::dragWindow(QPoint from, QPoint by)
{
    auto *accessor = m_window->findChild<WindowAccessor *>(QStringLiteral("windowAccessor"));
    QVERIFY(accessor);
    QSignalSpy started(accessor, &WindowAccessor::backgroundDragStarted);
    const QPoint origin = m_x->originOf(windowId());
    const int distance = QGuiApplication::styleHints()->startDragDistance();

    m_x->moveTo(from);
    m_x->press();
    // Whatever happens below, the button goes up again before the next test.
    std::unique_ptr<XUser, void (*)(XUser *)> letGo(m_x.get(), [](XUser *x) { x->release(); });
    const int presses = m_seen.presses;
    QTRY_COMPARE(m_seen.presses, presses + 1);
    // Just past the drag distance: the app hands the move to the window manager. The button
    // stays down until the window manager has taken the pointer.
    const QPoint unit(by.x() > 0 ? 1 : by.x() < 0 ? -1 : 0, by.y() > 0 ? 1 : by.y() < 0 ? -1 : 0);
    for (int step = 1; step <= distance + 2; ++step)
        m_x->moveTo(from + unit * step);
    QTRY_COMPARE(started.count(), 1);
    QCOMPARE(started.constFirst().constFirst().toBool(), true);

    // The rest of the way in steps. The window manager follows the pointer once it has taken
    // it: until the window stands where the drag puts it, the pointer keeps moving a little.
    const QPoint to = from + by;
    for (int step = 1; step <= 10; ++step)
        m_x->moveTo(from + by * step / 10);
    const QPoint expected = origin + by;
    bool nudge = false;
    QTRY_VERIFY_WITH_TIMEOUT(
        (m_x->originOf(windowId()) == expected) || (m_x->moveTo(to + QPoint(nudge ? 1 : 0, 0)), nudge = !nudge, false),
        10000);
    letGo.reset();
    QTRY_VERIFY(m_x->pointerIsFree());
    QCOMPARE(m_x->originOf(windowId()), expected);
    QTRY_COMPARE(m_window->position(), expected);
}

void TestWindowManager::clickOnTheBackgroundLeavesTheWindowAndPointer()
{
    const QPoint origin = m_x->originOf(windowId());
    const QPoint at = globalPointIn(QStringLiteral("chatList"), QPointF(0.5, 0.7));
    QVERIFY(!at.isNull());
    auto *accessor = m_window->findChild<WindowAccessor *>(QStringLiteral("windowAccessor"));
    QVERIFY(accessor);
    QSignalSpy started(accessor, &WindowAccessor::backgroundDragStarted);

    // A quick click, the pointer going on at once with no button held: twice away, so that
    // whatever the first motion set going has shown by the second.
    m_x->moveTo(at);
    m_x->press();
    m_x->release();
    for (const QPoint away : {at + QPoint(120, 80), at + QPoint(-60, 40)}) {
        m_x->moveTo(away);
        QTRY_COMPARE(m_seen.lastMoveGlobal, away);
    }
    QCOMPARE(m_seen.releases, 1);
    QVERIFY(m_x->pointerIsFree());
    QCOMPARE(m_x->originOf(windowId()), origin);
    QCOMPARE(m_window->position(), origin);
    for (const QList<QVariant> &asked : std::as_const(started))
        QCOMPARE(asked.constFirst().toBool(), false); // never handed to the window manager
}

void TestWindowManager::dragOnAnEmptyPartMovesTheWindowByTheDrag_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QPointF>("within");
    QTest::addColumn<QPoint>("by");
    QTest::newRow("empty sidebar list, down and right") << QStringLiteral("chatList") << QPointF(0.5, 0.7) << QPoint(140, 60);
    QTest::newRow("empty sidebar list, up and left") << QStringLiteral("chatList") << QPointF(0.5, 0.7) << QPoint(-90, -45);
    QTest::newRow("sidebar header") << QStringLiteral("productName") << QPointF(0.5, 0.5) << QPoint(75, 30);
}

void TestWindowManager::dragOnAnEmptyPartMovesTheWindowByTheDrag()
{
    QFETCH(QString, target);
    QFETCH(QPointF, within);
    QFETCH(QPoint, by);
    const QPoint at = globalPointIn(target, within);
    QVERIFY(!at.isNull());
    dragWindow(at, by);
    if (QTest::currentTestFailed())
        return;

    // The app takes clicks as before: the SELECTIONS toggle switches the list.
    const QPoint toggle = globalPointIn(QStringLiteral("selectionsToggle"), QPointF(0.5, 0.5));
    m_x->moveTo(toggle);
    m_x->press();
    m_x->release();
    QTRY_COMPARE(m_home->toShow(), PelmorHomeScreen::ToShow::Selections);
    QTRY_VERIFY(m_x->pointerIsFree());
}

void TestWindowManager::captureBringsTheWindowBackWhereItWas_data()
{
    QTest::addColumn<bool>("region"); // Make Selection (a region dragged out), else Explain Screen
    QTest::newRow("Explain Screen") << false;
    QTest::newRow("Make Selection") << true;
}

void TestWindowManager::captureBringsTheWindowBackWhereItWas()
{
    QFETCH(bool, region);
    // Moved by the user first: a place the window manager would not pick by itself.
    dragWindow(globalPointIn(QStringLiteral("chatList"), QPointF(0.5, 0.7)), QPoint(150, 90));
    if (QTest::currentTestFailed())
        return;
    const QPoint before = m_x->originOf(windowId());
    const QSize size = m_window->size();

    // Another window comes on top and takes the focus.
    QRasterWindow other;
    other.setGeometry(QRect(before + QPoint(100, 100), QSize(300, 200)));
    other.show();
    QTRY_VERIFY(m_x->isFramed(xcb_window_t(other.winId())));
    QTRY_VERIFY(other.isActive());
    QTRY_VERIFY(m_x->isOnTop(xcb_window_t(other.winId())));

    if (!region) {
        m_home->triggerFullScreenCapture(); // "Explain Screen"
    } else {
        m_home->triggerSelectionCapture(); // "Make Selection"
        // The picker covers the screen; a region is dragged out on it with real input.
        QWindow *picker = nullptr;
        const auto pickerShown = [&] {
            for (QWindow *w : QGuiApplication::topLevelWindows())
                if (w != m_window && w != &other && w->isExposed())
                    picker = w;
            return picker != nullptr;
        };
        QTRY_VERIFY(pickerShown());
        const QPoint from(200, 150);
        m_x->moveTo(from);
        m_x->press();
        for (int step = 1; step <= 10; ++step)
            m_x->moveTo(from + QPoint(30, 20) * step);
        m_x->release();
    }
    QTRY_VERIFY(!m_window->isVisible() || m_home->hasCapturedImage());
    QTRY_VERIFY_WITH_TIMEOUT(m_home->hasCapturedImage(), 10000);
    QTRY_VERIFY(m_window->isVisible());
    QTRY_VERIFY(m_x->isFramed(windowId()));
    QTRY_COMPARE(m_x->originOf(windowId()), before);
    QCOMPARE(m_window->size(), size);
    QTRY_VERIFY(m_window->isActive());
    QTRY_VERIFY(m_x->isOnTop(windowId()));
    // The flow went on as usual.
    if (region)
        QCOMPARE(m_home->capturedImage().size(), QSize(300, 200));
    QTRY_COMPARE(m_backend->requestsTo(QStringLiteral("/api/handle_uploads")).size(), 1);
    QCOMPARE(m_x->originOf(windowId()), before);
}

QTEST_MAIN(TestWindowManager)
#include "tst_windowmanager.moc"
