// The region picker under a real X11 window manager (openbox, tests/support/with-openbox),
// driven with real X input (XTest) from Make Selection on: a still click and wobbles shorter
// than the platform's drag distance leave the picker open and send nothing; a move past it
// picks; Escape, before or during a drag, closes the picker, sends and stores nothing, prints
// one line and brings the app's window back where it was.
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "LinkedAppFixture.h"
#include "PelmorApp.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "ScreenSelectionManager.h"
#include "SelectionChatManager.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QStandardPaths>
#include <QStyleHints>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdlib>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

// The keycode of Escape in the X server's default keymap.
constexpr uint8_t EscapeKeycode = 9;

// Real input through the X server, as a user's hand gives it.
class XInput
{
public:
    XInput()
        : m_c(xcb_connect(nullptr, nullptr))
    {
        if (!xcb_connection_has_error(m_c))
            m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
    }
    ~XInput() { xcb_disconnect(m_c); }
    bool isConnected() const { return m_root != XCB_WINDOW_NONE; }

    void moveTo(QPoint at) { fake(XCB_MOTION_NOTIFY, 0, at); }
    void press() { fake(XCB_BUTTON_PRESS, 1, {}); }
    void release() { fake(XCB_BUTTON_RELEASE, 1, {}); }
    void escape()
    {
        fake(XCB_KEY_PRESS, EscapeKeycode, {});
        fake(XCB_KEY_RELEASE, EscapeKeycode, {});
    }

private:
    void fake(uint8_t type, uint8_t detail, QPoint at)
    {
        xcb_test_fake_input(m_c, type, detail, XCB_CURRENT_TIME, m_root, int16_t(at.x()), int16_t(at.y()), 0);
        // The server has handled it.
        std::free(xcb_get_input_focus_reply(m_c, xcb_get_input_focus(m_c), nullptr));
    }

    xcb_connection_t *m_c;
    xcb_window_t m_root = XCB_WINDOW_NONE;
};

// Counts the button releases a window has been handed.
class ReleaseCounter : public QObject
{
public:
    int releases = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        releases += event->type() == QEvent::MouseButtonRelease;
        return false;
    }
};

} // namespace

class TestWindowManagerPicker : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QStringList printed;
    std::unique_ptr<XInput> x;
    std::unique_ptr<FakeBackend> backend;
    LinkedAppFixture linked;
    QQuickWindow *window = nullptr;
    PelmorHomeScreen *home = nullptr;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        LinkedAppFixture::keepSettingsIn(dir.path());
        QCOMPARE(QGuiApplication::platformName(), QStringLiteral("xcb"));
        x = std::make_unique<XInput>();
        QVERIFY(x->isConnected());
    }

    void init()
    {
        printed.clear();
        Diagnostics::setSink([this](const QString &line) { printed << line; });
        backend = std::make_unique<FakeBackend>();
        QVERIFY(backend->listen());
        backend->setReply("/api/pelmor/get_all_chats", ScriptedReply::json(200, QByteArray(R"({"Chats":{}})")));
        backend->setReply("/api/pelmor/get_selection_chats", ScriptedReply::json(200, QByteArray(R"({"SelectionChats":{}})")));
        backend->setReply("/api/pelmor/create_selection_chat", ScriptedReply::json(200, QByteArray(R"({"SelectionChatID":"sel-1"})")));

        static int n = 0;
        QVERIFY(linked.start(*backend, dir.filePath(QStringLiteral("picker-%1.conf").arg(++n)), "acc-1"));
        window = linked.window();
        home = linked.home();
        QTRY_VERIFY(window->isActive());
        QCOMPARE(backend->requestsTo("/api/pelmor/get_selection_chats").size(), 1);
    }

    void cleanup()
    {
        x->release();
        linked.stop();
        window = nullptr;
        home = nullptr;
        Diagnostics::setSink({});
        backend.reset();
    }

    void pickerInput_data()
    {
        const int distance = QGuiApplication::styleHints()->startDragDistance();
        QTest::addColumn<int>("move");        // how far the pointer goes with the button held (x + y)
        QTest::addColumn<int>("escape");      // 0: none, 1: before the press, 2: during the drag
        QTest::addColumn<bool>("picks");
        QTest::newRow("still click") << 0 << 0 << false;
        QTest::newRow("1 px wobble") << 1 << 0 << false;
        QTest::newRow("drag distance - 1") << distance - 1 << 0 << false;
        QTest::newRow("drag distance + 1") << distance + 1 << 0 << true;
        QTest::newRow("Escape before a drag") << 0 << 1 << false;
        QTest::newRow("Escape during a drag") << 120 << 2 << false;
    }

    void pickerInput()
    {
        QFETCH(int, move);
        QFETCH(int, escape);
        QFETCH(bool, picks);

        const QRect placed = window->frameGeometry();
        backend->clearRequests();
        QQuickItem *option = nullptr;
        QTRY_VERIFY((option = shownItemsNamed(window->contentItem(), "makeSelectionOption").value(0)));
        clickCentre(window, itemsNamed(option, "optionButtonArea").value(0));
        QWindow *picker = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((picker = home->selector()->window()) && picker->isExposed(), 10000);
        QTRY_VERIFY(picker->isActive()); // the keyboard is the picker's
        QVERIFY(!window->isVisible());
        ReleaseCounter seen;
        picker->installEventFilter(&seen);

        const QPoint from = picker->geometry().topLeft() + QPoint(300, 200);
        const int across = (move + 1) / 2;
        x->moveTo(from);
        if (escape == 1)
            x->escape();
        if (escape != 1) {
            x->press();
            // One pixel at a time: across, then down; `move` pixels in all.
            for (int step = 1; step <= move; ++step)
                x->moveTo(from + QPoint(std::min(step, across), std::max(0, step - across)));
            if (escape == 2)
                x->escape();
            x->release();
        }

        if (picks) {
            QTRY_COMPARE(backend->requestsTo("/api/pelmor/create_selection_chat").size(), 1);
            QCOMPARE(home->selectionRect(), std::optional<QRectF>(QRectF(from, QSizeF(across, move - across))));
            QTRY_VERIFY(window->isVisible());
            return;
        }
        if (escape == 0) {
            // A click: the picker has seen the release and stays.
            QTRY_COMPARE(seen.releases, 1);
            QCoreApplication::processEvents();
            QCOMPARE(home->selector()->window(), picker);
            QVERIFY(picker->isVisible());
            QVERIFY(!window->isVisible());
            QVERIFY(!home->selectionRect());
            x->escape(); // and out
        }
        // Closed: the window is back where it was, nothing sent, nothing stored, one line.
        QTRY_VERIFY(!home->selector()->isOpen());
        QTRY_VERIFY(window->isVisible());
        QTRY_COMPARE(window->frameGeometry(), placed);
        QCOMPARE(printed.filter("Screen selection cancelled").size(), 1);
        QTest::qWait(200); // a request would be on its way by now
        QCOMPARE(backend->requestsTo("/api/pelmor/create_selection_chat").size(), 0);
        QVERIFY(linked.app()->selectionChatManager()->isEmpty());
        QVERIFY(!home->hasCapturedImage());
        QCOMPARE(home->pelmorAction(), PelmorActions::None);
    }
};

QTEST_MAIN(TestWindowManagerPicker)
#include "tst_windowmanager_picker.moc"
