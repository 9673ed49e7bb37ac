// The capture road in a real Wayland session: the app on the wayland platform in a headless
// sway with the real desktop portal services (tests/support/with-sway, at the output scale it
// is given), against the loopback fake backend. Explain Screen sends the compositor's known
// background colour for analysis; Make Selection, driven by pointer events to the picker
// window, cuts the dragged region of a pattern from the portal's screenshot.
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "LinkedAppFixture.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "ScreenPattern.h"
#include "ScreenSelectionManager.h"
#include "TestImages.h"

#include <QGuiApplication>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Tests both capture paths of the app in a live Wayland session against a fake backend whose
// replies are scripted up front. initTestCase skips the suite on any non-Wayland platform, links
// the app to the fake server, and checks that the primary output is 1280 x 800 device pixels at
// the scale set in PELMOR_SWAY_SCALE. Each test clears the server's request log, presses an
// option, waits for a captured image, and checks it pixel by pixel before checking the upload. The
// printed list gathers diagnostic lines, and every test fails if one of them reports a capture
// failure.
Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

// The background of the compositor's output (with-sway).
const QColor Background(0xff, 0x88, 0x00);

} // namespace

class TestWaylandCapture : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // Filled by the diagnostics sink set in initTestCase; init empties it before each test, so the
    // failure check sees only that test's lines.
    QStringList printed;
    FakeBackend server;
    LinkedAppFixture linked;
    // Both pointers stay null until linked.start succeeds; they are borrowed from the fixture.
    QQuickWindow *window = nullptr;
    PelmorHomeScreen *home = nullptr;

private slots:
    void initTestCase()
    {
        if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            QSKIP("Needs a Wayland session (tests/support/with-sway)");
        QVERIFY(dir.isValid());
        LinkedAppFixture::keepSettingsIn(dir.path());
        Diagnostics::setSink([this](const QString &line) { printed << line; });

        // Replies are set before the app starts, so any request to these paths gets a fixed answer
        // from the first call on.
        QVERIFY(server.listen());
        server.setReply("/api/pelmor/create_selection_chat",
                        ScriptedReply::json(200, QByteArray(R"({"SelectionChatID":"sel-wl"})")));
        server.setReply("/api/handle_uploads",
                        ScriptedReply::json(200, QByteArray(R"({"Data":[{"response":"An orange screen.","follow_ups":{"FollowUps":["Why orange?"]}}]})")));
        server.setReply("/api/pelmor/add_response_to_selection_chat", ScriptedReply::json(200, QByteArray("{}")));
        QVERIFY(linked.start(server, dir.filePath("wayland.conf"), "acct-wl"));
        window = linked.window();
        home = linked.home();

        QScreen *screen = QGuiApplication::primaryScreen();
        // An unset or non-numeric variable reads as 0, which the next line treats as scale 1. With
        // PELMOR_SWAY_SCALE=2, a 640 x 400 unit geometry times 2 gives the expected 1280 x 800.
        const qreal scale = qEnvironmentVariableIntValue("PELMOR_SWAY_SCALE");
        QCOMPARE(screen->devicePixelRatio(), scale > 0 ? scale : 1.0);
        QCOMPARE(screen->geometry().size() * screen->devicePixelRatio(), QSize(1280, 800));
    }

    void cleanupTestCase()
    {
        linked.stop();
        Diagnostics::setSink({});
    }

    void init() { printed.clear(); }

    void explainScreenSendsTheDesktop()
    {
        // Clearing the log here makes the count of one below mean this test's own upload.
        server.clearRequests();
        QVERIFY(linked.pressOption("explainScreenOption"));
        QTRY_VERIFY_WITH_TIMEOUT(home->hasCapturedImage(), 30000);
        QTRY_VERIFY(window->isVisible());
        QCOMPARE(home->pelmorAction(), PelmorActions::MakeSelection);

        // The whole output, in its pixels, without the app's window.
        QScreen *screen = QGuiApplication::primaryScreen();
        const QImage captured = home->capturedImage();
        captured.save(testOutputPath(QStringLiteral("wayland-explain-scale%1.png").arg(screen->devicePixelRatio())));
        QCOMPARE(captured.size(), QSize(1280, 800));
        for (const QPoint p : {QPoint(0, 0), QPoint(640, 400), QPoint(1279, 799), QPoint(200, 700)})
            QCOMPARE(QColor(captured.pixel(p)), Background);

        // The analysis upload carries those pixels.
        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("/api/handle_uploads").size(), 1, 10000);
        const QImage sent = uploadedImage(server.requestsTo("/api/handle_uploads").constFirst().body);
        QCOMPARE(sent.size(), QSize(1280, 800));
        // The upload is compared within a tolerance of 6, unlike the exact check on the captured
        // image.
        for (const QPoint p : {QPoint(5, 5), QPoint(640, 400), QPoint(1270, 790)})
            QVERIFY2(near(sent.pixel(p), Background, 6), qPrintable(QColor(sent.pixel(p)).name()));
        QVERIFY2(printed.filter("Screen capture failed").isEmpty(), qPrintable(printed.join('\n')));
    }

    void makeSelectionCutsTheRegion()
    {
        QScreen *screen = QGuiApplication::primaryScreen();
        // The scale is truncated to an int because it is used in integer pixel sizes and offsets.
        const int scale = int(screen->devicePixelRatio());
        PatternWindow pattern(screen);
        pattern.showFullScreen();
        QVERIFY(QTest::qWaitForWindowExposed(&pattern));
        // The pattern must cover the whole output before the picker opens, so the cut region shows
        // only the pattern.
        QTRY_COMPARE(pattern.size(), screen->geometry().size());

        server.clearRequests();
        QVERIFY(linked.pressOption("makeSelectionOption"));
        QWindow *picker = nullptr;
        // picker is reassigned on every retry, because the selector's window may not exist yet.
        QTRY_VERIFY_WITH_TIMEOUT((picker = home->selector()->window()) && picker->isExposed(), 30000);
        QTRY_COMPARE(picker->size(), screen->geometry().size());

        // 300 x 220 units from (60, 40): inside the output at either scale.
        const QPoint from(60, 40);
        const QPoint to(360, 260);
        dragPointer(picker, from, to);

        // The width check keeps the test from accepting the full-screen image left over from the
        // explain test: at scale 2 it waits for 600, not 1280.
        QTRY_VERIFY_WITH_TIMEOUT(home->hasCapturedImage() && home->capturedImage().width() == 300 * scale, 10000);
        QTRY_VERIFY(window->isVisible());
        // The rectangle is in logical units in global coordinates, hence the shift by the screen's
        // top-left.
        QCOMPARE(home->selectionRect(), std::optional<QRectF>(QRectF(QRect(from, QSize(300, 220)).translated(screen->geometry().topLeft()))));
        const QImage captured = home->capturedImage();
        captured.save(testOutputPath(QStringLiteral("wayland-selection-scale%1.png").arg(scale)));
        QCOMPARE(captured.size(), QSize(300, 220) * scale);
        int wrong = 0;
        for (int y = 0; y < captured.height(); ++y)
            for (int x = 0; x < captured.width(); ++x)
                wrong += captured.pixel(x, y) != patternAt(from.x() * scale + x, from.y() * scale + y);
        QCOMPARE(wrong, 0);

        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("/api/handle_uploads").size(), 1, 10000);
        const QImage sent = uploadedImage(server.requestsTo("/api/handle_uploads").constFirst().body);
        // Only the size of the upload is checked, not its pixels.
        QCOMPARE(sent.size(), captured.size());
        QVERIFY2(printed.filter("Screen capture failed").isEmpty(), qPrintable(printed.join('\n')));
    }
};

QTEST_MAIN(TestWaylandCapture)
#include "tst_waylandcapture.moc"
