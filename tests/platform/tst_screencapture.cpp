// Screen grabs at the screen's full pixel size. The whole suite runs with 2 pixels per point
// (QT_SCALE_FACTOR=2), so every size here is checked in pixels, not points.
#include "ScreenCapture.h"
#include "ScreenPattern.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QtTest>

// Keeps the arithmetic tests (rect clipping, road choice, point-to-pixel mapping, portal cutting)
// apart from the live grabs. The arithmetic tests run on any platform. The live grabs need X11 and
// read back the pattern window shown once for the whole suite.
class TestScreenCapture : public QObject
{
    Q_OBJECT

    std::unique_ptr<PatternWindow> m_pattern;

    // The live-grab tests and the pattern window are gated on this. On any other platform they
    // skip or do nothing, so the suite still passes there.
    bool onX11() const { return QGuiApplication::platformName() == QLatin1String("xcb"); }

private slots:
    // Shows the pattern once for all tests. m_pattern owns the window and keeps it on screen until
    // the test object is destroyed.
    void initTestCase()
    {
        // Off X11 no window is made and m_pattern stays empty. Every test that would read the
        // screen skips there too.
        if (!onX11())
            return;
        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        m_pattern = std::make_unique<PatternWindow>(screen);
        m_pattern->show();
        // Only exposure is awaited here. The grab tests still poll a probe pixel before trusting
        // what the screen shows.
        QVERIFY(QTest::qWaitForWindowExposed(m_pattern.get()));
    }

    void screenRelativeRect_data()
    {
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("expected");

        // Two screens side by side: the right one starts where the primary ends, at x 1600.
        const QRect primary(0, 0, 1600, 900);
        const QRect right(1600, 0, 1920, 1080);
        QTest::newRow("inside, screen at origin") << QRect(100, 400, 200, 300) << primary << QRect(100, 400, 200, 300);
        QTest::newRow("whole screen") << primary << primary << primary;
        // Result is relative to the screen's origin: 1700 - 1600 = 100 for x; y stays 50 because
        // both screens start at y 0.
        QTest::newRow("inside, screen off origin") << QRect(1700, 50, 10, 20) << right << QRect(100, 50, 10, 20);
        // 1500..1800 is cut at the screen's right edge 1600, leaving width 100. 800..1100 is cut
        // at 900, leaving height 100.
        QTest::newRow("cut at the far edges") << QRect(1500, 800, 300, 300) << primary << QRect(1500, 800, 100, 100);
        // -50..50 becomes 0..50 (width 50), and -20..80 becomes 0..80 (height 80).
        QTest::newRow("cut at the near edges") << QRect(-50, -20, 100, 100) << primary << QRect(0, 0, 50, 80);
        // 100..150 lies wholly left of the right screen's x 1600, so nothing is left and an empty
        // QRect is expected.
        QTest::newRow("on another screen") << QRect(100, 100, 50, 50) << right << QRect();
        // An empty input stays empty, even though its origin is inside the screen.
        QTest::newRow("zero width") << QRect(300, 200, 0, 400) << primary << QRect();
        QTest::newRow("zero height") << QRect(300, 200, 400, 0) << primary << QRect();
    }

    void screenRelativeRect()
    {
        QFETCH(QRect, rect);
        QFETCH(QRect, screen);
        QFETCH(QRect, expected);
        QCOMPARE(ScreenCapture::screenRelativeRect(rect, screen), expected);
    }

    // Which road takes the pixels, by the Qt platform and the session's variables.
    void roadFor_data()
    {
        QTest::addColumn<QString>("platform");
        QTest::addColumn<QByteArray>("waylandDisplay");
        QTest::addColumn<QByteArray>("sessionType");
        QTest::addColumn<bool>("portal");

        // Only a Wayland-looking platform or variable sends the grab through the portal. Plain xcb
        // rows pick the window system grab.
        QTest::newRow("plain X11") << "xcb" << QByteArray() << QByteArray("x11") << false;
        QTest::newRow("X11, no session type") << "xcb" << QByteArray() << QByteArray() << false;
        QTest::newRow("wayland platform") << "wayland" << QByteArray("wayland-1") << QByteArray("wayland") << true;
        QTest::newRow("wayland platform, bare") << "wayland" << QByteArray() << QByteArray() << true;
        QTest::newRow("wayland-egl platform") << "wayland-egl" << QByteArray("wayland-0") << QByteArray() << true;
        // Either a set display or a session type of "wayland" is enough to push xcb onto the
        // portal.
        QTest::newRow("xcb inside Wayland, display set") << "xcb" << QByteArray("wayland-0") << QByteArray() << true;
        QTest::newRow("xcb inside Wayland, session type") << "xcb" << QByteArray() << QByteArray("wayland") << true;
        // offscreen never uses the portal, even with both Wayland variables set.
        QTest::newRow("offscreen") << "offscreen" << QByteArray("wayland-0") << QByteArray("wayland") << false;
    }

    void roadFor()
    {
        QFETCH(QString, platform);
        QFETCH(QByteArray, waylandDisplay);
        QFETCH(QByteArray, sessionType);
        QFETCH(bool, portal);
        // Maps the row's flag onto the two Road values, so each row names only which road it
        // expects.
        const ScreenCapture::Road expected = portal ? ScreenCapture::Road::DesktopPortal
                                                    : ScreenCapture::Road::WindowSystemGrab;
        QCOMPARE(ScreenCapture::roadFor(platform, waylandDisplay, sessionType), expected);
    }

    // Picker coordinates (desktop units, fractions kept) to the pixels of a screenshot of a
    // known area: every pixel under the rectangle, none beside it.
    void logicalToPixels_data()
    {
        QTest::addColumn<QRectF>("logical");
        QTest::addColumn<QRectF>("area");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QRect>("expected");

        // A 1280 x 800 desktop. Each row's scale is its pixel size divided by this, e.g. 2560 /
        // 1280 = 2.
        const QRectF screen(0, 0, 1280, 800);
        // A drag between two device pixels' corners, at scale s: the positions Qt reports are
        // device positions divided by s.
        const auto drag = [](QPoint fromPixel, QPoint toPixel, qreal s) {
            // At s 1.5, pixel 1001 becomes 667.333…. The mapping must land back exactly on 1001,
            // not 1000 or 1002.
            return QRectF(QPointF(fromPixel) / s, QPointF(toPixel) / s);
        };
        const QRectF large(0, 0, 1920, 1200);
        for (const qreal s : {1.0, 1.25, 1.5, 2.0}) {
            // Device size of the 1920 x 1200 desktop at each scale, e.g. 1.25 gives 2400 x 1500.
            const QSize device(qRound(1920 * s), qRound(1200 * s));
            const QString at = QStringLiteral(" at %1").arg(s);
            QTest::newRow(qPrintable("whole screen" + at)) << large << large << device << QRect(QPoint(0, 0), device);
            QTest::newRow(qPrintable("drag (1001,801)-(1201,1001)" + at))
                << drag({1001, 801}, {1201, 1001}, s) << large << device << QRect(1001, 801, 200, 200);
            QTest::newRow(qPrintable("drag of one pixel" + at))
                << drag({7, 9}, {8, 10}, s) << large << device << QRect(7, 9, 1, 1);
            // The drag ends at the image's outer corner, one past the last pixel. The two-point
            // QRect constructor is inclusive, hence width - 1 and height - 1.
            QTest::newRow(qPrintable("drag to the far corner" + at))
                << drag({3, 5}, {device.width(), device.height()}, s) << large << device
                << QRect(QPoint(3, 5), QPoint(device.width() - 1, device.height() - 1));
            QTest::newRow(qPrintable("odd pixels" + at))
                << drag({333, 127}, {1001, 599}, s) << large << device << QRect(333, 127, 668, 472);
        }
        QTest::newRow("scale 1") << QRectF(100, 80, 300, 220) << screen << QSize(1280, 800) << QRect(100, 80, 300, 220);
        // Scale 2560 / 1280 = 2: the origin 100,80 becomes 200,160 and the size 300 x 220 becomes
        // 600 x 440.
        QTest::newRow("scale 2") << QRectF(100, 80, 300, 220) << screen << QSize(2560, 1600) << QRect(200, 160, 600, 440);
        // Half units land on whole pixels at scale 2: 500.5 * 2 = 1001.
        QTest::newRow("scale 2, half units") << QRectF(500.5, 400.5, 100, 100) << screen << QSize(2560, 1600)
                                             << QRect(1001, 801, 200, 200);
        // Pixels only partly under the rectangle count.
        QTest::newRow("fractional 1.5") << QRectF(101, 33, 201, 67) << screen << QSize(1920, 1200)
                                        << QRect(151, 49, 302, 101); // 151.5 to 453; 49.5 to 150
        QTest::newRow("fractional 1.25") << QRectF(3, 5, 10, 10) << screen << QSize(1600, 1000)
                                         << QRect(3, 6, 14, 13); // 3.75 to 16.25; 6.25 to 18.75
        // Coordinates are taken relative to the area: 1380 - 1280 = 100, at scale 1920 / 1920 = 1.
        QTest::newRow("output off origin") << QRectF(1380, 100, 100, 50) << QRectF(1280, 0, 1920, 1080)
                                           << QSize(1920, 1080) << QRect(100, 100, 100, 50);
        // Both axes count from the area's origin: x (1380 - 1280) * 2 = 200 and y (100 + 200) * 2
        // = 600.
        QTest::newRow("output off origin, scale 2") << QRectF(1380, 100, 100, 50) << QRectF(1280, -200, 1920, 1080)
                                                    << QSize(3840, 2160) << QRect(200, 600, 200, 100);
        // 5760 pixels over 2880 units gives scale 2, so the second output starts at pixel 1440 * 2
        // = 2880.
        QTest::newRow("second output of a layout at scale 2") << QRectF(1440, 0, 1440, 900) << QRectF(0, 0, 2880, 900)
                                                              << QSize(5760, 1800) << QRect(2880, 0, 2880, 1800);
        // x 1200..1400 is cut at 1280, leaving 80 units, which is 160 pixels from 2400. y 700..900
        // is cut at 800, leaving 100 units, which is 200 pixels from 1400.
        QTest::newRow("cut at the far edges") << QRectF(1200, 700, 200, 200) << screen << QSize(2560, 1600)
                                              << QRect(2400, 1400, 160, 200);
        // -10..40 and -20..40 both clip to 0..40, giving 40 x 40 at scale 1.
        QTest::newRow("cut at the near edges") << QRectF(-10, -20, 50, 60) << screen << QSize(1280, 800)
                                               << QRect(0, 0, 40, 40);
        QTest::newRow("off the image") << QRectF(2000, 0, 10, 10) << screen << QSize(1280, 800) << QRect();
        QTest::newRow("zero width") << QRectF(10, 10, 0, 50) << screen << QSize(1280, 800) << QRect();
        // Scale 640 / 1280 = 0.5 turns 10..11 into 5..5.5. The partly covered pixel 5 still
        // counts, so the result is 1 x 1.
        QTest::newRow("less than a pixel") << QRectF(10, 10, 1, 1) << screen << QSize(640, 400) << QRect(5, 5, 1, 1);
        // An image with no pixels yields nothing, whatever the rectangle.
        QTest::newRow("no pixels") << QRectF(10, 10, 5, 5) << screen << QSize() << QRect();
    }

    void logicalToPixels()
    {
        QFETCH(QRectF, logical);
        QFETCH(QRectF, area);
        QFETCH(QSize, pixels);
        QFETCH(QRect, expected);
        QCOMPARE(ScreenCapture::logicalToPixels(logical, area, pixels), expected);
    }

    // A portal screenshot of a layout of screens, cut to one screen.
    void outputPart_data()
    {
        QTest::addColumn<QRect>("layout");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QRect>("output");
        // Rows give layout and output in desktop units. The scale comes from the screenshot's
        // pixels over the layout, e.g. 4320 / 2880 = 1.5.
        QTest::addColumn<QRect>("cut"); // in the screenshot's pixels

        const QRect layout(0, 0, 2880, 900);
        QTest::newRow("left of two at 1") << layout << QSize(2880, 900) << QRect(0, 0, 1440, 900) << QRect(0, 0, 1440, 900);
        QTest::newRow("right of two at 1") << layout << QSize(2880, 900) << QRect(1440, 0, 1440, 900)
                                           << QRect(1440, 0, 1440, 900);
        QTest::newRow("right of two at 2") << layout << QSize(5760, 1800) << QRect(1440, 0, 1440, 900)
                                           << QRect(2880, 0, 2880, 1800);
        // At 1.5 the right screen starts at 1440 * 1.5 = 2160 and is 2160 x 1350 pixels.
        QTest::newRow("right of two at 1.5") << layout << QSize(4320, 1350) << QRect(1440, 0, 1440, 900)
                                             << QRect(2160, 0, 2160, 1350);
        // The layout starts at y -900, so the screen at y 0 begins 900 rows down the screenshot.
        QTest::newRow("below another") << QRect(0, -900, 1440, 1800) << QSize(1440, 1800) << QRect(0, 0, 1440, 900)
                                       << QRect(0, 900, 1440, 900);
        QTest::newRow("the screen alone") << QRect(1440, 0, 1440, 900) << QSize(1440, 900) << QRect(1440, 0, 1440, 900)
                                          << QRect(0, 0, 1440, 900);
        // The output lies to the right of the whole layout, so no part is expected.
        QTest::newRow("not in the screenshot") << QRect(0, 0, 1440, 900) << QSize(1440, 900) << QRect(1440, 0, 1440, 900)
                                               << QRect();
    }

    void outputPart()
    {
        QFETCH(QRect, layout);
        QFETCH(QSize, pixels);
        QFETCH(QRect, output);
        QFETCH(QRect, cut);
        // The cut is checked against the same image copied at the expected rect. A part taken from
        // the wrong offset differs from it.
        const QImage whole = patternImage(pixels);
        const std::optional<ScreenCapture::Frozen> part = ScreenCapture::outputPart({whole, layout}, output);
        // Whether a part comes back at all follows from whether the row expects a non-empty cut.
        QCOMPARE(part.has_value(), !cut.isEmpty());
        if (!part)
            return;
        // The part carries the output's own area in desktop units, not the layout's.
        QCOMPARE(part->area, output);
        QCOMPARE(part->image, whole.copy(cut));
    }

    // Which area a portal screenshot shows: the whole desktop, or the one screen.
    void portalScreenshotArea_data()
    {
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("desktop");
        QTest::addColumn<QRect>("expected");

        const QRect right(1440, 0, 1440, 900);
        const QRect desktop(0, 0, 2880, 900);
        // Rows differ only in how the pixel size relates to the two areas. 2880 x 1800 has the
        // right screen's 1440 x 900 shape doubled, not the desktop's 2880 x 900, and that row
        // expects the screen.
        QTest::newRow("one screen") << QSize(1280, 800) << QRect(0, 0, 1280, 800) << QRect(0, 0, 1280, 800) << QRect(0, 0, 1280, 800);
        QTest::newRow("whole desktop") << QSize(2880, 900) << right << desktop << desktop;
        QTest::newRow("whole desktop at 2") << QSize(5760, 1800) << right << desktop << desktop;
        QTest::newRow("the screen only") << QSize(2880, 1800) << right << desktop << right;
    }

    void portalScreenshotArea()
    {
        QFETCH(QSize, pixels);
        QFETCH(QRect, screen);
        QFETCH(QRect, desktop);
        QFETCH(QRect, expected);
        QCOMPARE(ScreenCapture::portalScreenshotArea(pixels, screen, desktop), expected);
    }

    void availableOnX11()
    {
        if (!onX11())
            QSKIP("needs an X11 display (run under xvfb-run)");
        QVERIFY(ScreenCapture::isAvailable());
    }

    void grabsEveryPixelOfTheRegion_data()
    {
        QTest::addColumn<QRect>("region");
        // Regions are in points; at 2 pixels per point each expected rect is the region doubled.
        QTest::addColumn<QRect>("expectedPixels"); // where the image lies on the screen, in pixels

        QTest::addColumn<bool>("inBackground"); // grabInBackground() rather than grab()

        // Every region is checked once per path, so both must give the same pixels.
        for (const bool background : {false, true}) {
            const char *how = background ? "in the background" : "on the calling thread";
            QTest::addRow("100 x 100 points, %s", how) << QRect(100, 50, 100, 100) << QRect(200, 100, 200, 200) << background;
            QTest::addRow("one point, %s", how) << QRect(7, 9, 1, 1) << QRect(14, 18, 2, 2) << background;
            QTest::addRow("whole screen, %s", how) << QRect(0, 0, 800, 450) << QRect(0, 0, 1600, 900) << background;
            // 750..850 is cut at 800 and 400..500 at 450. The 50 points left on each axis are 100
            // pixels from 1500,800.
            QTest::addRow("cut at the screen's edge, %s", how) << QRect(750, 400, 100, 100) << QRect(1500, 800, 100, 100) << background;
        }
    }

    void grabsEveryPixelOfTheRegion()
    {
        if (!onX11())
            QSKIP("needs an X11 display (run under xvfb-run)");
        QScreen *screen = QGuiApplication::primaryScreen();
        // 800 x 450 points at ratio 2 is the 1600 x 900 pixel screen that every expected rect
        // assumes.
        if (!qFuzzyCompare(screen->devicePixelRatio(), 2.0) || screen->geometry() != QRect(0, 0, 800, 450))
            QSKIP("needs the 1600 x 900 test screen at 2 pixels per point");
        QFETCH(QRect, region);
        QFETCH(QRect, expectedPixels);
        QFETCH(bool, inBackground);

        // One point at 400,200 covers device pixels 800..801 by 400..401, so pixel (1,1) is device
        // 801,401. Any failure or wrong size returns 0 and keeps the wait below polling.
        const auto probe = [] {
            const std::optional<QImage> image = ScreenCapture::grab(QRect(400, 200, 1, 1));
            // Alpha is forced opaque so only colour is compared.
            return image && image->size() == QSize(2, 2) ? image->pixel(1, 1) | 0xff000000u : 0u;
        };
        QTRY_COMPARE(probe(), patternAt(801, 401)); // the pattern is on the screen
        QString error;
        std::optional<QImage> image;
        if (inBackground) {
            QFuture<ScreenCapture::Grab> pending = ScreenCapture::grabInBackground(region);
            // The wait spins the event loop until the worker's future is done.
            QTRY_VERIFY(pending.isFinished());
            image = pending.result().image;
            error = pending.result().errorDescription;
        } else {
            image = ScreenCapture::grab(region, &error);
        }
        QVERIFY2(image, qPrintable(error));
        QCOMPARE(image->size(), expectedPixels.size());
        // The grab is in device pixels with ratio 1, so its independent size equals its pixel size
        // below.
        QCOMPARE(image->devicePixelRatio(), 1.0);
        QCOMPARE(image->deviceIndependentSize(), QSizeF(expectedPixels.size()));
        // Each pixel is compared with the pattern at its screen position. The first mismatch fails
        // with both values in hex.
        for (int y = 0; y < image->height(); ++y)
            for (int x = 0; x < image->width(); ++x) {
                const QRgb got = image->pixel(x, y) | 0xff000000u;
                const QRgb want = patternAt(expectedPixels.x() + x, expectedPixels.y() + y);
                if (got != want)
                    QFAIL(qPrintable(QStringLiteral("pixel (%1,%2): got %3, want %4")
                                         .arg(x).arg(y).arg(got, 8, 16).arg(want, 8, 16)));
            }
    }

    // The picker's backdrop: what lies under a window that is not shown yet, taken on a worker
    // thread, in device pixels.
    void grabsBeneathAWindowInTheBackground_data()
    {
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QRect>("expectedPixels");
        // 100,50 by 300 x 200 points is 200,100 by 600 x 400 device pixels.
        QTest::newRow("part of the screen") << QRect(100, 50, 300, 200) << QRect(200, 100, 600, 400);
        QTest::newRow("whole screen") << QRect(0, 0, 800, 450) << QRect(0, 0, 1600, 900);
    }

    void grabsBeneathAWindowInTheBackground()
    {
        if (!onX11())
            QSKIP("needs an X11 display (run under xvfb-run)");
        QScreen *screen = QGuiApplication::primaryScreen();
        if (!qFuzzyCompare(screen->devicePixelRatio(), 2.0) || screen->geometry() != QRect(0, 0, 800, 450))
            QSKIP("needs the 1600 x 900 test screen at 2 pixels per point");
        QFETCH(QRect, geometry);
        QFETCH(QRect, expectedPixels);
        // Waits for the pattern to reach the screen, as the probe does in the other grab test.
        QTRY_COMPARE(ScreenCapture::grab(QRect(400, 200, 1, 1)).value_or(QImage()).pixel(1, 1) | 0xff000000u,
                     patternAt(801, 401));

        QWindow window(screen);
        // Frameless and outside the window manager, so the window's geometry is exactly the area
        // grabbed.
        window.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        window.setGeometry(geometry);
        QCOMPARE(ScreenCapture::grabBeneathInBackground(&window).has_value(), false); // no native window yet
        window.create();
        // Once a native window exists, the backdrop grab returns a future.
        std::optional<QFuture<std::optional<QImage>>> pending = ScreenCapture::grabBeneathInBackground(&window);
        QVERIFY(pending);
        QTRY_VERIFY(pending->isFinished());
        const std::optional<QImage> image = pending->result();
        QVERIFY(image);
        QCOMPARE(image->size(), expectedPixels.size());
        QCOMPARE(image->devicePixelRatio(), 1.0);
        for (int y = 0; y < image->height(); ++y)
            for (int x = 0; x < image->width(); ++x) {
                const QRgb got = image->pixel(x, y);
                const QRgb want = patternAt(expectedPixels.x() + x, expectedPixels.y() + y);
                if (got != want)
                    QFAIL(qPrintable(QStringLiteral("pixel (%1,%2): got %3, want %4")
                                         .arg(x).arg(y).arg(got, 8, 16).arg(want, 8, 16)));
            }
    }

    void regionsWithoutPixelsYieldNothing_data()
    {
        QTest::addColumn<QRect>("region");
        QTest::newRow("zero width") << QRect(300, 200, 0, 100);
        QTest::newRow("zero height") << QRect(300, 200, 100, 0);
        // Starts at x 900, past the screen's 800 points, so no pixel lies under it.
        QTest::newRow("off the screen") << QRect(900, 500, 50, 50);
    }

    void regionsWithoutPixelsYieldNothing()
    {
        if (!onX11())
            QSKIP("needs an X11 display (run under xvfb-run)");
        QFETCH(QRect, region);
        QString error;
        QCOMPARE(ScreenCapture::grab(region, &error), std::optional<QImage>());
        // An empty result is expected to come with a reason.
        QVERIFY(!error.isEmpty());
        QFuture<ScreenCapture::Grab> pending = ScreenCapture::grabInBackground(region);
        QVERIFY(pending.isFinished()); // known at once
        QCOMPARE(pending.result().image, std::optional<QImage>());
        // Both paths report the same text for the same region.
        QCOMPARE(pending.result().errorDescription, error);
    }
};

// A hand-written main instead of QTEST_MAIN, so the scale factor is set before the application
// exists.
int main(int argc, char *argv[])
{
    // Must be set before QGuiApplication is built, or screens keep ratio 1. The grab tests then
    // skip on their geometry check.
    qputenv("QT_SCALE_FACTOR", "2");
    QGuiApplication app(argc, argv);
    TestScreenCapture test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screencapture.moc"
