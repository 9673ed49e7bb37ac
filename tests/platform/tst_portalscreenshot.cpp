// Screenshots through the desktop portal, against a fake portal of this suite on a session bus
// of its own: the request/Response exchange, every way it can fail, and the capture flow on the
// portal road (as in a Wayland session; here the app runs on xcb with XDG_SESSION_TYPE=wayland,
// which takes the same road). A failed portal screenshot ends with the window back, one line
// saying why, nothing stored and nothing sent.
#include "AccountManager.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "FakePortal.h"
#include "PelmorHomeScreen.h"
#include "PortalScreenshot.h"
#include "ScreenCapture.h"
#include "ScreenPattern.h"
#include "TestImages.h"
#include "ScreenSelectionManager.h"
#include "SelectionChatManager.h"

#include <QDBusConnection>
#include <QGuiApplication>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QWindow>
#include <QtTest>

#include <sys/stat.h>

// The fixture's temporary directory holds every file the fake portal can name, along with the
// settings files. printed collects the diagnostic lines of the current row.
class TestPortalScreenshot : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Filled through the Diagnostics sink installed in initTestCase, and cleared by init before
    // each row, so counts and searches only see the current row's lines.
    QStringList printed;
    QImage shot; // what the fake portal's screenshot file holds

    // A `uri` of each kind the portal could send.
    QVariantMap resultsWith(const QString &kind)
    {
        // Each kind names one of the files made in initTestCase. mid(8) drops the "refused "
        // prefix, so "refused gif" becomes gif.png. An empty or unknown kind leaves out uri
        // altogether, and "number" stores an int instead of text.
        const auto fileUri = [](const QString &path) { return QUrl::fromLocalFile(path).toString(); };
        QVariantMap results;
        if (kind == "png")
            results.insert("uri", fileUri(dir.filePath("shot.png")));
        else if (kind == "text")
            results.insert("uri", fileUri(dir.filePath("notes.txt")));
        else if (kind.startsWith("refused "))
            results.insert("uri", fileUri(dir.filePath(kind.mid(8) + ".png")));
        else if (kind == "empty")
            results.insert("uri", fileUri(dir.filePath("empty.png")));
        else if (kind == "directory")
            results.insert("uri", fileUri(dir.path()));
        else if (kind == "missing")
            results.insert("uri", fileUri(dir.filePath("gone.png")));
        else if (kind == "pipe")
            results.insert("uri", fileUri(dir.filePath("pipe.png")));
        else if (kind == "link")
            results.insert("uri", fileUri(dir.filePath("link.png")));
        else if (kind == "remote")
            results.insert("uri", QStringLiteral("sftp://127.0.0.1/shot.png"));
        else if (kind == "number")
            results.insert("uri", 42);
        return results;
    }

    // Matches a substring in any printed line, so rows can name just the telling part of a
    // message.
    bool hasLine(const QString &part) const
    {
        for (const QString &line : printed)
            if (line.contains(part))
                return true;
        return false;
    }

private slots:
    // Everything here relies on the private session bus started in main. QSettings paths and
    // standard paths are moved into the temporary directory so the settings the app writes stay
    // inside it.
    void initTestCase()
    {
        QVERIFY(QDBusConnection::sessionBus().isConnected());
        QVERIFY(dir.isValid());
        QStandardPaths::setTestModeEnabled(true);
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // The shot is made at the primary screen's device pixels. For example, a 1920 x 1080
        // screen at ratio 2 gives a 3840 x 2160 image.
        shot = patternImage(screen->geometry().size() * screen->devicePixelRatio());
        QVERIFY(shot.save(dir.filePath("shot.png")));
        QFile text(dir.filePath("notes.txt"));
        QVERIFY(text.open(QIODevice::WriteOnly));
        text.write("not a picture\n");
        text.close();
        QFile empty(dir.filePath("empty.png"));
        QVERIFY(empty.open(QIODevice::WriteOnly));
        empty.close();
        // A named pipe with no writer; the exchange row expects it refused as not a regular file,
        // not read.
        QCOMPARE(::mkfifo(QFile::encodeName(dir.filePath("pipe.png")).constData(), 0600), 0);
        // A link to a valid PNG; its row still expects "cannot open", so the link counts as a
        // failure even though its target is a valid PNG.
        QVERIFY(QFile::link(dir.filePath("shot.png"), dir.filePath("link.png")));
        // Files of other formats under a PNG name; the SVG draws shot.png when Qt reads it.
        for (const auto &[name, bytes] : refusedImageSamples(dir.filePath("shot.png"), QSize(64, 48))) {
            // The first three characters of each sample's name become the file name, giving the
            // files that the "refused svg", "refused gif" and "refused bmp" kinds point to.
            QFile file(dir.filePath(QString::fromLatin1(name.left(3)) + ".png"));
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        }

        // The portal road, as in a Wayland session.
        qputenv("XDG_SESSION_TYPE", "wayland");
        // The session type is set before asking for the road, since the road follows it. The
        // generous 30 s default keeps slow runs from timing out, and rows that test timeouts lower
        // it.
        QCOMPARE(ScreenCapture::road(), ScreenCapture::Road::DesktopPortal);
        PortalScreenshot::setDefaultTimeoutMs(30000);
        // Captures this, so cleanupTestCase clears the sink before the fixture goes away.
        Diagnostics::setSink([this](const QString &line) { printed << line; });
    }

    void init() { printed.clear(); }

    void cleanupTestCase() { Diagnostics::setSink({}); }

    void requestPathFollowsTheUniqueName_data()
    {
        QTest::addColumn<QString>("uniqueName");
        QTest::addColumn<QString>("expected");
        // The request path takes the unique name without its leading colon and with dots turned
        // into underscores, then the token: ":1.42" becomes 1_42.
        QTest::newRow("usual") << ":1.42" << "/org/freedesktop/portal/desktop/request/1_42/tok";
        QTest::newRow("several dots") << ":1.2.30" << "/org/freedesktop/portal/desktop/request/1_2_30/tok";
    }

    void requestPathFollowsTheUniqueName()
    {
        QFETCH(QString, uniqueName);
        QFETCH(QString, expected);
        QCOMPARE(PortalScreenshot::requestPath(uniqueName, "tok"), expected);
    }

    // One exchange with the portal, and what comes of it.
    void exchange_data()
    {
        QTest::addColumn<int>("answer");
        QTest::addColumn<uint>("response");
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("errorPart"); // empty: an image comes

        // Columns: the fake portal's timing, its response code (0 for success), the uri kind, and
        // a fragment expected in the error.
        const int after = int(FakePortal::Answer::AfterReply);
        QTest::newRow("image, answer after the reply") << after << 0u << "png" << "";
        // An answer before the reply means the Response signal can come before the method call
        // returns. The client must already be listening on the request path it derives from its
        // own name and token.
        QTest::newRow("image, answer before the reply") << int(FakePortal::Answer::BeforeReply) << 0u << "png" << "";
        // Here the portal answers on a handle other than the path derived from the token, and the
        // image must still arrive.
        QTest::newRow("image, the portal's own request path")
            << int(FakePortal::Answer::OnAnotherHandle) << 0u << "png" << "";
        QTest::newRow("response 1") << after << 1u << "png" << "cancelled (desktop portal response 1)";
        QTest::newRow("response 2") << after << 2u << "png" << "without one (response 2)";
        // The row's 300 ms timeout is what the message reports as 0.3 s.
        QTest::newRow("no answer") << int(FakePortal::Answer::Never) << 0u << "png" << "did not answer within 0.3 s";
        QTest::newRow("uri missing") << after << 0u << "" << "names no file";
        QTest::newRow("uri not text") << after << 0u << "number" << "names no file";
        QTest::newRow("uri not a local file") << after << 0u << "remote" << "is not a local file";
        QTest::newRow("uri names no file") << after << 0u << "missing" << "cannot open";
        QTest::newRow("uri a directory") << after << 0u << "directory" << "not a regular file";
        QTest::newRow("uri a pipe") << after << 0u << "pipe" << "not a regular file";
        QTest::newRow("uri a link") << after << 0u << "link" << "cannot open";
        QTest::newRow("uri an empty file") << after << 0u << "empty" << "it is empty";
        // A plain text file under a .txt name is refused by content as not an image.
        QTest::newRow("uri not an image") << after << 0u << "text" << "is not an image";
        // Only PNG and JPEG are read; an SVG never gets to draw a file it names.
        for (const char *format : {"svg", "gif", "bmp"})
            QTest::addRow("uri a %s file", format) << after << 0u << QStringLiteral("refused %1").arg(QLatin1String(format)) << "is not an image";
    }

    // Each row registers its own portal, scripts one answer, and waits up to 5 s for exactly one
    // finished signal before inspecting the call and the result.
    void exchange()
    {
        QFETCH(int, answer);
        QFETCH(uint, response);
        QFETCH(QString, uri);
        QFETCH(QString, errorPart);

        FakePortal portal;
        QVERIFY(portal.isRegistered());
        portal.answer = FakePortal::Answer(answer);
        portal.response = response;
        portal.results = resultsWith(uri);

        PortalScreenshot screenshot;
        screenshot.setTimeoutMs(300);
        QSignalSpy finished(&screenshot, &PortalScreenshot::finished);
        screenshot.start();
        QCOMPARE(finished.size(), 0); // never from inside start()
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 5000);

        // The call: non-interactive, with a token that names the request object.
        QCOMPARE(portal.calledOptions.size(), 1);
        const QVariantMap options = portal.calledOptions.constFirst();
        QCOMPARE(options.value("interactive"), QVariant(false));
        const QString token = options.value("handle_token").toString();
        // The token may hold only letters, digits and underscores, since it becomes the last
        // element of a D-Bus object path.
        QVERIFY(QRegularExpression("^[A-Za-z0-9_]+$").match(token).hasMatch());
        // The caller must be this process's unique bus name, the same one the request path is
        // derived from.
        QCOMPARE(portal.callers.constFirst(), QDBusConnection::sessionBus().baseService());

        if (errorPart.isEmpty()) {
            QVERIFY2(screenshot.result().image, qPrintable(screenshot.result().error));
            QCOMPARE(*screenshot.result().image, shot);
            // The image comes back at a device pixel ratio of 1.0, in the screenshot's own pixels,
            // whatever the screen's ratio.
            QCOMPARE(screenshot.result().image->devicePixelRatio(), 1.0);
        } else {
            QVERIFY(!screenshot.result().image);
            QVERIFY2(screenshot.result().error.startsWith("Screen capture failed: "),
                     qPrintable(screenshot.result().error));
            QVERIFY2(screenshot.result().error.contains(errorPart), qPrintable(screenshot.result().error));
        }
        // Waiting a little longer checks that a late Response or the timeout does not raise
        // finished a second time.
        QTest::qWait(50);
        QCOMPARE(finished.size(), 1);
    }

    void noPortalOnTheBus()
    {
        // No FakePortal is constructed here, so no one owns the portal name on the private bus.
        PortalScreenshot screenshot;
        QSignalSpy finished(&screenshot, &PortalScreenshot::finished);
        screenshot.start();
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY(!screenshot.result().image);
        QVERIFY2(screenshot.result().error.contains("there is no desktop portal on the session bus"),
                 qPrintable(screenshot.result().error));
    }

    // Only the portal's own Response counts, whoever else sends one on that path.
    void answerFromAnotherSenderIsIgnored()
    {
        // With Never, the portal sends nothing on its own; only the explicit sends below reach the
        // request path.
        FakePortal portal;
        QVERIFY(portal.isRegistered());
        portal.answer = FakePortal::Answer::Never;
        portal.results = resultsWith("png");

        PortalScreenshot screenshot;
        QSignalSpy finished(&screenshot, &PortalScreenshot::finished);
        screenshot.start();
        QTRY_COMPARE(portal.requestPaths.size(), 1);
        const QString path = portal.requestPaths.constFirst();
        // Both impostor signals come from a different connection: a success naming a text file and
        // a cancellation. Neither may end the request.
        FakePortal::sendImpostorResponse(path, 0, resultsWith("text"));
        FakePortal::sendImpostorResponse(path, 1, {});
        // The pause gives the impostor signals time to arrive, so a finished count of zero shows
        // they were dropped.
        QTest::qWait(100);
        QCOMPARE(finished.size(), 0);
        // The genuine Response then succeeds with the scripted png, proving the impostors left the
        // request untouched.
        portal.sendResponse(path);
        QTRY_COMPARE(finished.size(), 1);
        QVERIFY2(screenshot.result().image, qPrintable(screenshot.result().error));
        QCOMPARE(*screenshot.result().image, shot);
    }

    // The capture flow on the portal road: every failure ends in the capture-nothing road.
    void failuresCaptureNothing_data()
    {
        // Every failure runs once through Explain Screen and once through Make Selection; line is
        // the fragment of the single diagnostic expected.
        QTest::addColumn<bool>("region");
        QTest::addColumn<bool>("portalOnBus");
        QTest::addColumn<int>("answer");
        QTest::addColumn<uint>("response");
        QTest::addColumn<QString>("uri");
        QTest::addColumn<QString>("line");

        const int after = int(FakePortal::Answer::AfterReply);
        const int never = int(FakePortal::Answer::Never);
        for (const bool region : {false, true}) {
            const char *option = region ? "Make Selection" : "Explain Screen";
            // Prefixes the trigger's name to each row, as in "Make Selection: response 1".
            const auto row = [option](const char *name) -> QTestData & { return QTest::addRow("%s: %s", option, name); };
            row("response 1") << region << true << after << 1u << "png" << "cancelled";
            row("response 2") << region << true << after << 2u << "png" << "(response 2)";
            row("no answer") << region << true << never << 0u << "png" << "did not answer";
            row("uri missing") << region << true << after << 0u << "" << "names no file";
            row("uri not a file") << region << true << after << 0u << "directory" << "not a regular file";
            row("uri not an image") << region << true << after << 0u << "text" << "is not an image";
            row("no portal on the bus") << region << false << after << 0u << "png" << "no desktop portal";
        }
    }

    void failuresCaptureNothing()
    {
        QFETCH(bool, region);
        QFETCH(bool, portalOnBus);
        QFETCH(int, answer);
        QFETCH(uint, response);
        QFETCH(QString, uri);
        QFETCH(QString, line);

        // Without a portal the pointer stays empty, so the name is unowned for the "no portal on
        // the bus" rows.
        std::unique_ptr<FakePortal> portal;
        if (portalOnBus) {
            portal = std::make_unique<FakePortal>();
            QVERIFY(portal->isRegistered());
            portal->answer = FakePortal::Answer(answer);
            portal->response = response;
            portal->results = resultsWith(uri);
        }
        // 300 ms lets the "no answer" rows fail quickly; the default goes back to 30 s at the end.
        PortalScreenshot::setDefaultTimeoutMs(300);
        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        AccountManager account;
        account.setLinkedAccountID("acct-1");
        ChatViewModel chat;
        SelectionChatManager store;
        PelmorHomeScreen home(&account, &chat, &store);
        QStringList platform;
        // The hooks record hide and bring-back instead of moving a real window, and a settle time
        // of 0 adds no delay between hiding and capturing.
        PelmorHomeScreen::CaptureHooks hooks;
        hooks.hideWindow = [&platform] { platform << "hide"; };
        hooks.bringBackWindow = [&platform] { platform << "bringBack"; };
        hooks.windowSettleMs = 0;
        home.setCaptureHooks(hooks);

        if (region)
            home.triggerSelectionCapture();
        else
            home.triggerFullScreenCapture();
        // Waits until the window is back, then gives any late diagnostic, picker or request 100 ms
        // to show up.
        QTRY_COMPARE_WITH_TIMEOUT(platform.size(), 2, 5000);
        QCOMPARE(platform, QStringList({"hide", "bringBack"}));
        QTest::qWait(100);

        QVERIFY2(hasLine(line), qPrintable(printed.join('\n')));
        // Exactly one line: the failure is reported once, with no second message from the flow
        // above it.
        QCOMPARE(printed.size(), 1);
        QVERIFY(!home.selector()->isOpen()); // no picker came up
        QCOMPARE(home.pelmorAction(), PelmorActions::None);
        QVERIFY(!home.hasCapturedImage());
        QVERIFY(store.isEmpty());
        // Nothing was sent: the fake backend saw no request at all.
        QCOMPARE(backend.requestCount(), 0);
        PortalScreenshot::setDefaultTimeoutMs(30000);
        AppSettings::setBackendBaseUrl(QString());
    }

    // Explain Screen takes the whole screenshot; Make Selection shows it frozen behind the picker
    // and cuts the dragged region from it, in the screenshot's own pixels: the portal is asked
    // once.
    void portalRoadCaptures_data()
    {
        QTest::addColumn<bool>("region");
        // A scale of 2 means the screenshot has twice the screen's size in each dimension, as on a
        // high-density display.
        QTest::addColumn<int>("scale"); // the screenshot's pixels per screen unit
        QTest::newRow("Explain Screen") << false << 1;
        QTest::newRow("Make Selection") << true << 1;
        QTest::newRow("Make Selection, 2 pixels per unit") << true << 2;
    }

    void portalRoadCaptures()
    {
        QFETCH(bool, region);
        QFETCH(int, scale);

        QScreen *screen = QGuiApplication::primaryScreen();
        // For example, a 1280 x 800 screen at scale 2 gives a 2560 x 1600 screenshot file.
        const QImage full = patternImage(screen->geometry().size() * scale);
        const QString file = dir.filePath(QStringLiteral("shot-%1.png").arg(scale));
        QVERIFY(full.save(file));
        FakePortal portal;
        QVERIFY(portal.isRegistered());
        // Only uri is set, so the portal answers with its defaults, which the success rows
        // elsewhere expect to mean response 0.
        portal.results.insert("uri", QUrl::fromLocalFile(file).toString());

        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/api/pelmor/create_selection_chat",
                         ScriptedReply::json(200, QByteArray(R"({"SelectionChatID":"sel-1"})")));
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        AccountManager account;
        account.setLinkedAccountID("acct-1");
        ChatViewModel chat;
        SelectionChatManager store;
        PelmorHomeScreen home(&account, &chat, &store);
        QStringList platform;
        PelmorHomeScreen::CaptureHooks hooks;
        hooks.hideWindow = [&platform] { platform << "hide"; };
        hooks.bringBackWindow = [&platform] { platform << "bringBack"; };
        hooks.windowSettleMs = 0;
        home.setCaptureHooks(hooks);

        QImage expected = full;
        if (region) {
            home.triggerSelectionCapture();
            QWindow *picker = nullptr;
            // Waits until the picker window exists and is exposed, so the simulated drag reaches
            // it.
            QTRY_VERIFY((picker = home.selector()->window()) && picker->isExposed());
            const QPoint from(100, 80);
            const QPoint to(400, 300);
            QTest::mousePress(picker, Qt::LeftButton, {}, from);
            QTest::mouseMove(picker, QPoint(250, 200));
            QTest::mouseMove(picker, to);
            QTest::mouseRelease(picker, Qt::LeftButton, {}, to);
            // The dragged rectangle is in screen units and is scaled into screenshot pixels.
            // Dragging from (100, 80) to (400, 300) at scale 2 cuts QRect(200, 160, 600, 440).
            expected = full.copy(QRect(from.x() * scale, from.y() * scale, (to.x() - from.x()) * scale,
                                       (to.y() - from.y()) * scale));
        } else {
            home.triggerFullScreenCapture();
        }
        QTRY_VERIFY_WITH_TIMEOUT(home.hasCapturedImage(), 5000);
        QCOMPARE(platform, QStringList({"hide", "bringBack"}));
        QCOMPARE(home.capturedImage().size(), expected.size());
        QCOMPARE(home.capturedImage(), expected);
        // The region road reuses the frozen screenshot shown behind the picker, so the portal is
        // called once in every row.
        QCOMPARE(portal.calledOptions.size(), 1);
        // Polled because the selection chat is created on the backend only after the image is
        // captured.
        QTRY_COMPARE(backend.requestsTo("/api/pelmor/create_selection_chat").size(), 1);
        QVERIFY2(printed.isEmpty(), qPrintable(printed.join('\n')));
        AppSettings::setBackendBaseUrl(QString());
    }
};

// main is written out because the private bus must be running before QGuiApplication starts, and
// the run exits with 1 if the bus cannot start.
int main(int argc, char *argv[])
{
    // Before the application: Qt may open the session bus while it starts.
    PrivateSessionBus bus;
    if (!bus.isRunning())
        return 1;
    QGuiApplication app(argc, argv);
    TestPortalScreenshot test;
    // Sets the source directory QtTest uses for QFINDTESTDATA, which a hand-written main has to do
    // itself.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_portalscreenshot.moc"
