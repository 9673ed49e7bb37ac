// The running app's window: size, transparency, dragging by the background, the models shared
// by every view, and which screen shows at launch.

#include "AccountManager.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "ContentView.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "Network.h"
#include "PelmorApp.h"
#include "QuickTestSupport.h"
#include "SelectionChatManager.h"
#include "UpdaterController.h"
#include "UserDefaults.h"
#include "WelcomeScreen.h"
#include "WindowAccessor.h"

#include <QDir>
#include <QFontDatabase>
#include <QFontInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QStyleHints>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Registers the statically linked QML plugin so that the app's QML types load in this test binary.
Q_IMPORT_QML_PLUGIN(PelmorPlugin)

class TestAppWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void windowIsTransparentAt800x800();
    void firstLaunchShowsWelcomeAndSendsNothing();
    void viewsShareTheAppModels();
    void backgroundDragMovesTheWindow_data();
    void backgroundDragMovesTheWindow();
    void listsKeepTheirWheelAndRowClicks();
    void linkedLaunchShowsFixedHomeScreen();
    void linkingSwitchesToHomeScreen();
    void bundledFontsAreRegistered();

private:
    // Each call gives the app a new settings file, so nothing stored by one test is seen by the
    // next. With linked set, it seeds the account ID, the username and the linked flag before the
    // app exists.
    std::unique_ptr<PelmorApp> makeApp(bool linked = false);
    template<class T> T *find(const char *name) const;

    // Lives for the whole run: both QSettings user paths and every app-N.conf file point inside
    // it.
    QTemporaryDir m_dir;
    // The diagnostic lines logged during the current test; init clears it.
    QStringList m_lines;
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<PelmorApp> m_app;
};

void TestAppWindow::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    // The user-scope QSettings paths, both native and INI, go to the temporary directory, so the
    // real user's settings are neither read nor written.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    // Makes sure the output directory exists before anything writes there; without the environment
    // variable it is the system temp directory.
    QDir().mkpath(qEnvironmentVariable("PELMOR_TEST_OUTPUT", QDir::tempPath()));
}

void TestAppWindow::init()
{
    m_lines.clear();
    // Collecting lines lets firstLaunchShowsWelcomeAndSendsNothing check that nothing was logged
    // and lets linkedLaunchShowsFixedHomeScreen find the skipped update check.
    Diagnostics::setSink([this](const QString &line) { m_lines << line; });
    m_backend = std::make_unique<FakeBackend>();
    QVERIFY(m_backend->listen());
    // Every backend call the app makes goes to this test's fake backend, and the empty update feed
    // leaves no update URL to contact.
    AppSettings::setBackendBaseUrl(m_backend->baseUrl());
    AppSettings::setUpdateFeedUrl(QString());
}

void TestAppWindow::cleanup()
{
    // The app goes first, while the sink and backend it may still use during shutdown are in
    // place; the settings are reset last.
    m_app.reset();
    Diagnostics::setSink({});
    m_backend.reset();
    AppSettings::setBackendBaseUrl(QString());
}

std::unique_ptr<PelmorApp> TestAppWindow::makeApp(bool linked)
{
    // Static, so the counter keeps growing across all tests and each app gets a file name no
    // earlier app used.
    static int n = 0;
    auto *defaults = new UserDefaults(m_dir.filePath(QStringLiteral("app-%1.conf").arg(++n)));
    if (linked) {
        defaults->setLinkedAccountID(QStringLiteral("acc-9"));
        defaults->setLinkedAccountUsername(QStringLiteral("Grace"));
        defaults->setAccountLinked(true);
    }
    auto app = std::make_unique<PelmorApp>(defaults);
    return app;
}

template<class T>
T *TestAppWindow::find(const char *name) const
{
    // Searches the window's QObject children by objectName, so items that are only visual
    // children, such as list rows, are not found here. With no app or no window it gives null.
    return m_app && m_app->window() ? m_app->window()->findChild<T *>(QLatin1String(name)) : nullptr;
}

void TestAppWindow::windowIsTransparentAt800x800()
{
    m_app = makeApp();
    QQuickWindow *window = m_app->createWindow();
    QVERIFY(window);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QCOMPARE(window->size(), QSize(800, 800));
    // A zero-alpha clear colour alone is not enough; the surface format must also carry an alpha
    // channel.
    QCOMPARE(window->color().alpha(), 0);
    QVERIFY(window->format().hasAlpha());

    // The styling happens once the content is in its window.
    auto *accessor = find<WindowAccessor>("windowAccessor");
    QVERIFY(accessor);
    QCOMPARE(accessor->size(), QSizeF(800, 800));
    QCOMPARE(window->color(), QColor(Qt::transparent));

    // The welcome screen is not fixed: the window may be resized.
    QVERIFY(window->maximumSize().width() > 800);
}

void TestAppWindow::firstLaunchShowsWelcomeAndSendsNothing()
{
    m_app = makeApp();
    QQuickWindow *window = m_app->createWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(find<QQuickItem>("welcomeScreen"));
    // The request count is read only after awaitSentinel succeeds, so zero means nothing had
    // arrived up to that point.
    QVERIFY(m_backend->awaitSentinel(Network::shared()));
    QCOMPARE(m_backend->requestCount(), 0);
    // An empty log means not even the message about a skipped update check was written.
    QVERIFY(m_lines.isEmpty()); // not even an update check
    QCOMPARE(m_app->accountManager()->linkedAccountID(), QString());
}

void TestAppWindow::viewsShareTheAppModels()
{
    m_app = makeApp();
    QQuickWindow *window = m_app->createWindow();
    QVERIFY(window);
    auto *root = find<ContentView>("contentViewController");
    auto *welcome = find<WelcomeScreen>("welcomeController");
    QVERIFY(root);
    QVERIFY(welcome);
    QCOMPARE(root->accountManager(), m_app->accountManager());
    QCOMPARE(root->chatViewModel(), m_app->chatViewModel());
    QCOMPARE(root->selectionChatManager(), m_app->selectionChatManager());
    QCOMPARE(root->userDefaults(), m_app->userDefaults());
    QCOMPARE(root->updaterController(), m_app->updaterController());
    QCOMPARE(welcome->accountManager(), m_app->accountManager());
    QCOMPARE(welcome->chatViewModel(), m_app->chatViewModel());
    QCOMPARE(welcome->userDefaults(), m_app->userDefaults());
    // The update controller given to the views has already been started by the app.
    QVERIFY(m_app->updaterController()->isStarted());

    // A view outside the app's window gets no update controller.
    ContentView outside;
    QCOMPARE(outside.updaterController(), nullptr);
}

void TestAppWindow::backgroundDragMovesTheWindow_data()
{
    QTest::addColumn<bool>("linked");
    // Rows for list rows or items that appear late are looked up by objectName in the visual tree,
    // so the target only has to be shown.
    QTest::addColumn<QString>("target");    // an item's objectName; empty: a bare part of the background
    QTest::addColumn<QPointF>("within");    // where inside the target, as fractions of its size
    // For example, with a drag distance of 10, -1 moves 9 pixels and must not start a drag, while
    // 0 moves exactly 10 and must start one.
    QTest::addColumn<int>("beyondDistance"); // the drag's length minus the drag distance; none: a click
    QTest::addColumn<int>("moves");

    const QPointF centre(0.5, 0.5);
    // int's minimum is not a length any row uses, so it marks a plain press and release with no
    // movement.
    const int click = std::numeric_limits<int>::min();
    QTest::newRow("click on the background") << false << QString() << centre << click << 0;
    QTest::newRow("short of the drag distance") << false << QString() << centre << -1 << 0;
    QTest::newRow("just at the drag distance") << false << QString() << centre << 0 << 1;
    QTest::newRow("well past the drag distance") << false << QString() << centre << 40 << 1;
    QTest::newRow("the e-mail field keeps its drags") << false << QStringLiteral("emailField") << centre << 40 << 0;
    QTest::newRow("a text takes no press") << true << QStringLiteral("productName") << centre << 40 << 1;
    // At 0.9 of its height the list is below the single chat row, Hello, so the press falls on
    // empty list space.
    QTest::newRow("empty part of the chat list") << true << QStringLiteral("chatList") << QPointF(0.5, 0.9) << 40 << 1;
    QTest::newRow("click on the empty chat list") << true << QStringLiteral("chatList") << QPointF(0.5, 0.9) << click << 0;
    // At 0.97 the press falls below the panel's options.
    QTest::newRow("empty part of the Select Action panel") << true << QStringLiteral("selectActionPanel") << QPointF(0.5, 0.97) << 40 << 1;
    QTest::newRow("an option of the Select Action panel keeps its drags") << true << QStringLiteral("explainScreenOption") << centre << 40 << 0;
    QTest::newRow("a row of the chat list keeps its drags") << true << QStringLiteral("chatRow_Hello") << centre << 40 << 0;
    // With no text typed the send button is disabled: still no background.
    QTest::newRow("the disabled send button is no background") << true << QStringLiteral("sendButton") << centre << 40 << 0;
    QTest::newRow("click on the disabled send button") << true << QStringLiteral("sendButton") << centre << click << 0;
}

void TestAppWindow::backgroundDragMovesTheWindow()
{
    QFETCH(bool, linked);
    QFETCH(QString, target);
    QFETCH(QPointF, within);
    QFETCH(int, beyondDistance);
    QFETCH(int, moves);

    // The single chat named Hello is what makes the chatRow_Hello target exist in linked rows.
    m_backend->setReply(QStringLiteral("/api/pelmor/get_all_chats"),
                        ScriptedReply::json(200, QByteArray("{\"Chats\":{\"Hello\":[]}}")));
    m_backend->setReply(QStringLiteral("/api/pelmor/get_selection_chats"),
                        ScriptedReply::json(200, QByteArray("{\"SelectionChats\":{}}")));
    m_app = makeApp(linked);
    QQuickWindow *window = m_app->createWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *accessor = find<WindowAccessor>("windowAccessor");
    QVERIFY(accessor);
    QSignalSpy drags(accessor, &WindowAccessor::backgroundDragStarted);

    // With no target, the press goes to (40, 40), a bare part of the background.
    QPoint at(40, 40);
    if (!target.isEmpty()) {
        // Rows of a list are the list's visual children only: looked for in the item tree.
        QQuickItem *item = nullptr;
        const auto shownTarget = [&] {
            const QList<QQuickItem *> items = shownItemsNamed(window->contentItem(), target);
            item = items.isEmpty() ? nullptr : items.constFirst();
            return item != nullptr;
        };
        QTRY_VERIFY(shownTarget());
        // The row's fractions are scaled by the target's size and mapped to window coordinates, so
        // 0.5, 0.5 is its centre.
        at = item->mapToScene(QPointF(item->width() * within.x(), item->height() * within.y())).toPoint();
    }
    const int distance = QGuiApplication::styleHints()->startDragDistance();
    QTest::mousePress(window, Qt::LeftButton, {}, at);
    if (beyondDistance != std::numeric_limits<int>::min()) {
        // In small steps, as a hand moves.
        const int length = distance + beyondDistance;
        for (int x = 1; x <= length; ++x)
            QTest::mouseMove(window, at + QPoint(x, 0));
        QTest::mouseRelease(window, Qt::LeftButton, {}, at + QPoint(length, 0));
    } else {
        QTest::mouseRelease(window, Qt::LeftButton, {}, at);
    }
    // Each drag that starts emits backgroundDragStarted once, so the count must equal the row's
    // expected moves, 0 or 1.
    QCOMPARE(drags.count(), moves);
    // With no window manager on this X server, the window system declines the move.
    for (const QList<QVariant> &started : std::as_const(drags))
        QCOMPARE(started.constFirst().toBool(), false);
    // Closes the connections still open to the fake backend before cleanup takes the app down.
    m_backend->closeAllConnections();
}

void TestAppWindow::listsKeepTheirWheelAndRowClicks()
{
    // More chats than the sidebar shows at once.
    QJsonObject chats;
    for (int i = 0; i < 60; ++i)
        chats.insert(QStringLiteral("Chat %1").arg(i, 2, 10, QLatin1Char('0')), QJsonArray());
    m_backend->setReply(QStringLiteral("/api/pelmor/get_all_chats"), ScriptedReply::json(200, QJsonObject{{QStringLiteral("Chats"), chats}}));
    m_backend->setReply(QStringLiteral("/api/pelmor/get_selection_chats"),
                        ScriptedReply::json(200, QByteArray("{\"SelectionChats\":{}}")));
    m_app = makeApp(true);
    QQuickWindow *window = m_app->createWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *accessor = find<WindowAccessor>("windowAccessor");
    QVERIFY(accessor);
    QSignalSpy drags(accessor, &WindowAccessor::backgroundDragStarted);
    QQuickItem *list = nullptr;
    // Waits until the list is shown and holds all 60 chats, so there is something to scroll.
    QTRY_VERIFY((list = shownItemsNamed(window->contentItem(), QStringLiteral("chatList")).value(0))
                && list->property("count").toInt() == 60);

    // The wheel scrolls the list.
    const QPointF centre = list->mapToScene(QPointF(list->width() / 2, list->height() / 2));
    // An angle delta of -360 is three standard 120-unit notches downward, which must move the
    // list's contentY above 0.
    QWheelEvent wheel(centre, window->mapToGlobal(centre), QPoint(), QPoint(0, -360), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(window, &wheel);
    QTRY_VERIFY(list->property("contentY").toReal() > 0);

    // A click on a row opens that chat.
    const QList<QQuickItem *> rows = findItems(window->contentItem(), [list](QQuickItem *item) {
        if (!item->objectName().startsWith(QLatin1String("chatRow_")) || !shown(item))
            return false;
        const QPointF middle = item->mapToItem(list, QPointF(item->width() / 2, item->height() / 2));
        return middle.y() > 0 && middle.y() < list->height();
    });
    QVERIFY(!rows.isEmpty());
    QQuickItem *row = rows.constLast();
    // The chat title is the part of the objectName after "chatRow_", for example "Chat 05" from
    // "chatRow_Chat 05".
    const QString title = row->objectName().mid(int(qstrlen("chatRow_")));
    QTest::mouseClick(window, Qt::LeftButton, {}, row->mapToScene(QPointF(row->width() / 2, row->height() / 2)).toPoint());
    QTRY_COMPARE(m_app->chatViewModel()->activeTab(), title);
    // A click on a row opens the chat without starting a background drag.
    QCOMPARE(drags.count(), 0);
    m_backend->closeAllConnections();
}

void TestAppWindow::linkedLaunchShowsFixedHomeScreen()
{
    // Neither request is ever answered, so the checks below see the state built from stored
    // settings alone.
    m_backend->setReply(QStringLiteral("/api/pelmor/get_all_chats"), ScriptedReply::never());
    m_backend->setReply(QStringLiteral("/api/pelmor/get_selection_chats"), ScriptedReply::never());
    m_app = makeApp(true);
    QQuickWindow *window = m_app->createWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    QVERIFY(!find<QQuickItem>("welcomeScreen"));
    auto *loader = find<QQuickItem>("homeScreenLoader");
    QVERIFY(loader);
    QTRY_VERIFY(loader->property("item").value<QQuickItem *>());
    QCOMPARE(loader->size(), QSizeF(800, 800));
    QCOMPARE(loader->property("item").value<QQuickItem *>()->size(), QSizeF(800, 800));
    // When linked, the minimum and maximum are both 800 by 800, so the window cannot be resized.
    QCOMPARE(window->minimumSize(), QSize(800, 800));
    QCOMPARE(window->maximumSize(), QSize(800, 800));

    // The stored account is in the model before any reply has come.
    QTRY_COMPARE(m_app->accountManager()->linkedAccountUsername(), QStringLiteral("Grace"));
    QCOMPARE(m_app->accountManager()->linkedAccountID(), QStringLiteral("acc-9"));
    // The two chat requests made at launch, each carrying the stored account ID in its Account-Id
    // header.
    QTRY_COMPARE(m_backend->requestCount(), 2);
    for (const RecordedRequest &r : m_backend->requests())
        QCOMPARE(r.header("Account-Id"), QByteArray("acc-9"));
    // init left the update feed empty, so the update check logs that it was skipped and contacts
    // nothing.
    QVERIFY(m_lines.contains(QStringLiteral("Update check skipped: no update feed configured")));
    m_backend->closeAllConnections();
}

// Starts unlinked, links through the welcome screen's controller, and then expects the stored
// flag, a fixed 800 by 800 window and the chats loaded from the backend.
void TestAppWindow::linkingSwitchesToHomeScreen()
{
    m_backend->setReply(QStringLiteral("/api/get_account_id_by_email"),
                        ScriptedReply::json(200, QByteArray("{\"AccountID\":\"acc-1\",\"Username\":\"Lin\"}")));
    m_backend->setReply(QStringLiteral("/api/connect_pelmor"), ScriptedReply::json(200, QByteArray("{}")));
    m_backend->setReply(QStringLiteral("/api/pelmor/get_all_chats"),
                        ScriptedReply::json(200, QByteArray("{\"Chats\":{\"Hello\":[]}}")));
    m_backend->setReply(QStringLiteral("/api/pelmor/get_selection_chats"),
                        ScriptedReply::json(200, QByteArray("{\"SelectionChats\":{}}")));
    m_app = makeApp();
    QQuickWindow *window = m_app->createWindow();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    // Resizing away from 800 by 800 first means the window's return to that size below comes from
    // linking.
    window->resize(900, 700);

    auto *welcome = find<WelcomeScreen>("welcomeController");
    QVERIFY(welcome);
    welcome->setEmail(QStringLiteral("lin@example.com"));
    welcome->linkAccount();

    QTRY_VERIFY(m_app->userDefaults()->accountLinked());
    QTRY_VERIFY(!find<QQuickItem>("welcomeScreen"));
    QTRY_COMPARE(window->size(), QSize(800, 800));
    QCOMPARE(window->maximumSize(), QSize(800, 800));
    // The test expects get_all_chats twice and get_selection_chats once after linking.
    QTRY_COMPARE(m_backend->requestsTo(QStringLiteral("/api/pelmor/get_all_chats")).size(), 2);
    QTRY_COMPARE(m_backend->requestsTo(QStringLiteral("/api/pelmor/get_selection_chats")).size(), 1);
    // The Hello chat from the backend's reply ends up among the dormant tabs.
    QTRY_VERIFY(m_app->chatViewModel()->dormantTabs().contains(QStringLiteral("Hello")));
    QCOMPARE(m_app->accountManager()->linkedAccountUsername(), QStringLiteral("Lin"));
}

void TestAppWindow::bundledFontsAreRegistered()
{
    // Returns the family names registered from the bundled font files.
    const QStringList families = PelmorApp::registerFonts();
    QVERIFY2(families.contains(QStringLiteral("Montserrat")), qPrintable(families.join(", ")));
    QVERIFY2(families.contains(QStringLiteral("Inter")), qPrintable(families.join(", ")));
    // Loaded once: a second call hands back the same list without loading again.
    QCOMPARE(PelmorApp::registerFonts(), families);
    // Each family and weight pair must resolve to exactly that family and weight, so each of these
    // bundled weights has to be among the registered fonts and not be synthesised from another.
    for (const auto &[family, weight] : {std::pair{"Montserrat", QFont::Normal}, {"Montserrat", QFont::Medium},
                                         {"Montserrat", QFont::Bold}, {"Inter", QFont::Normal},
                                         {"Inter", QFont::Medium}, {"Inter", QFont::ExtraLight}}) {
        QFont font{QString::fromLatin1(family)};
        font.setWeight(weight);
        const QFontInfo info(font);
        QCOMPARE(info.family(), QLatin1String(family));
        QCOMPARE(info.weight(), int(weight));
    }
}

QTEST_MAIN(TestAppWindow)
#include "tst_appwindow.moc"
