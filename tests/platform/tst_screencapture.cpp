// Screen grabs at the screen's full pixel size. The whole suite runs with 2 pixels per point
// (QT_SCALE_FACTOR=2), so every size here is checked in pixels, not points.
#include "ScreenCapture.h"
#include "ScreenPattern.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWindow>
#include <QtTest>

class TestScreenCapture : public QObject
{
    Q_OBJECT

    std::unique_ptr<PatternWindow> m_pattern;

    bool onX11() const { return QGuiApplication::platformName() == QLatin1String("xcb"); }

private slots:
    void initTestCase()
    {
        if (!onX11())
            return;
        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        m_pattern = std::make_unique<PatternWindow>(screen);
        m_pattern->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_pattern.get()));
    }

    void screenRelativeRect_data()
    {
        QTest::addColumn<QRect>("rect");
        QTest::addColumn<QRect>("screen");
        QTest::addColumn<QRect>("expected");

        const QRect primary(0, 0, 1600, 900);
        const QRect right(1600, 0, 1920, 1080);
        QTest::newRow("inside, screen at origin") << QRect(100, 400, 200, 300) << primary << QRect(100, 400, 200, 300);
        QTest::newRow("whole screen") << primary << primary << primary;
        QTest::newRow("inside, screen off origin") << QRect(1700, 50, 10, 20) << right << QRect(100, 50, 10, 20);
        QTest::newRow("cut at the far edges") << QRect(1500, 800, 300, 300) << primary << QRect(1500, 800, 100, 100);
        QTest::newRow("cut at the near edges") << QRect(-50, -20, 100, 100) << primary << QRect(0, 0, 50, 80);
        QTest::newRow("on another screen") << QRect(100, 100, 50, 50) << right << QRect();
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

        QTest::newRow("plain X11") << "xcb" << QByteArray() << QByteArray("x11") << false;
        QTest::newRow("X11, no session type") << "xcb" << QByteArray() << QByteArray() << false;
        QTest::newRow("wayland platform") << "wayland" << QByteArray("wayland-1") << QByteArray("wayland") << true;
        QTest::newRow("wayland platform, bare") << "wayland" << QByteArray() << QByteArray() << true;
        QTest::newRow("wayland-egl platform") << "wayland-egl" << QByteArray("wayland-0") << QByteArray() << true;
        QTest::newRow("xcb inside Wayland, display set") << "xcb" << QByteArray("wayland-0") << QByteArray() << true;
        QTest::newRow("xcb inside Wayland, session type") << "xcb" << QByteArray() << QByteArray("wayland") << true;
        QTest::newRow("offscreen") << "offscreen" << QByteArray("wayland-0") << QByteArray("wayland") << false;
    }

    void roadFor()
    {
        QFETCH(QString, platform);
        QFETCH(QByteArray, waylandDisplay);
        QFETCH(QByteArray, sessionType);
        QFETCH(bool, portal);
        const ScreenCapture::Road expected = portal ? ScreenCapture::Road::DesktopPortal
                                                    : ScreenCapture::Road::WindowSystemGrab;
        QCOMPARE(ScreenCapture::roadFor(platform, waylandDisplay, sessionType), expected);
    }

    // Picker coordinates (desktop units) to the pixels of a screenshot of a known area.
    void logicalToPixels_data()
    {
        QTest::addColumn<QRect>("logical");
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<QRect>("expected");

        const QRect screen(0, 0, 1280, 800);
        QTest::newRow("scale 1") << QRect(100, 80, 300, 220) << screen << QSize(1280, 800) << QRect(100, 80, 300, 220);
        QTest::newRow("scale 2") << QRect(100, 80, 300, 220) << screen << QSize(2560, 1600) << QRect(200, 160, 600, 440);
        QTest::newRow("whole screen at scale 2") << screen << screen << QSize(2560, 1600) << QRect(0, 0, 2560, 1600);
        QTest::newRow("fractional 1.5") << QRect(101, 33, 201, 67) << screen << QSize(1920, 1200)
                                        << QRect(152, 50, 301, 100); // 151.5→152, 453; 49.5→50, 150
        QTest::newRow("fractional 1.25") << QRect(3, 5, 10, 10) << screen << QSize(1600, 1000)
                                         << QRect(4, 6, 12, 13); // 3.75→4, 16.25→16; 6.25→6, 18.75→19
        QTest::newRow("output off origin") << QRect(1380, 100, 100, 50) << QRect(1280, 0, 1920, 1080)
                                           << QSize(1920, 1080) << QRect(100, 100, 100, 50);
        QTest::newRow("output off origin, scale 2") << QRect(1380, 100, 100, 50) << QRect(1280, -200, 1920, 1080)
                                                    << QSize(3840, 2160) << QRect(200, 600, 200, 100);
        QTest::newRow("cut at the far edges") << QRect(1200, 700, 200, 200) << screen << QSize(2560, 1600)
                                              << QRect(2400, 1400, 160, 200);
        QTest::newRow("cut at the near edges") << QRect(-10, -20, 50, 60) << screen << QSize(1280, 800)
                                               << QRect(0, 0, 40, 40);
        QTest::newRow("off the image") << QRect(2000, 0, 10, 10) << screen << QSize(1280, 800) << QRect();
        QTest::newRow("zero width") << QRect(10, 10, 0, 50) << screen << QSize(1280, 800) << QRect();
        QTest::newRow("less than a pixel") << QRect(10, 10, 1, 1) << screen << QSize(640, 400) << QRect(5, 5, 1, 1);
        QTest::newRow("no pixels") << QRect(10, 10, 5, 5) << screen << QSize() << QRect();
    }

    void logicalToPixels()
    {
        QFETCH(QRect, logical);
        QFETCH(QRect, area);
        QFETCH(QSize, pixels);
        QFETCH(QRect, expected);
        QCOMPARE(ScreenCapture::logicalToPixels(logical, area, pixels), expected);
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
        QTest::addColumn<QRect>("expectedPixels"); // where the image lies on the screen, in pixels

        QTest::addColumn<bool>("inBackground"); // grabInBackground() rather than grab()

        for (const bool background : {false, true}) {
            const char *how = background ? "in the background" : "on the calling thread";
            QTest::addRow("100 x 100 points, %s", how) << QRect(100, 50, 100, 100) << QRect(200, 100, 200, 200) << background;
            QTest::addRow("one point, %s", how) << QRect(7, 9, 1, 1) << QRect(14, 18, 2, 2) << background;
            QTest::addRow("whole screen, %s", how) << QRect(0, 0, 800, 450) << QRect(0, 0, 1600, 900) << background;
            QTest::addRow("cut at the screen's edge, %s", how) << QRect(750, 400, 100, 100) << QRect(1500, 800, 100, 100) << background;
        }
    }

    void grabsEveryPixelOfTheRegion()
    {
        if (!onX11())
            QSKIP("needs an X11 display (run under xvfb-run)");
        QScreen *screen = QGuiApplication::primaryScreen();
        if (!qFuzzyCompare(screen->devicePixelRatio(), 2.0) || screen->geometry() != QRect(0, 0, 800, 450))
            QSKIP("needs the 1600 x 900 test screen at 2 pixels per point");
        QFETCH(QRect, region);
        QFETCH(QRect, expectedPixels);
        QFETCH(bool, inBackground);

        const auto probe = [] {
            const std::optional<QImage> image = ScreenCapture::grab(QRect(400, 200, 1, 1));
            return image && image->size() == QSize(2, 2) ? image->pixel(1, 1) | 0xff000000u : 0u;
        };
        QTRY_COMPARE(probe(), patternAt(801, 401)); // the pattern is on the screen
        QString error;
        std::optional<QImage> image;
        if (inBackground) {
            QFuture<ScreenCapture::Grab> pending = ScreenCapture::grabInBackground(region);
            QTRY_VERIFY(pending.isFinished());
            image = pending.result().image;
            error = pending.result().errorDescription;
        } else {
            image = ScreenCapture::grab(region, &error);
        }
        QVERIFY2(image, qPrintable(error));
        QCOMPARE(image->size(), expectedPixels.size());
        QCOMPARE(image->devicePixelRatio(), 1.0);
        QCOMPARE(image->deviceIndependentSize(), QSizeF(expectedPixels.size()));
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
        QTRY_COMPARE(ScreenCapture::grab(QRect(400, 200, 1, 1)).value_or(QImage()).pixel(1, 1) | 0xff000000u,
                     patternAt(801, 401));

        QWindow window(screen);
        window.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        window.setGeometry(geometry);
        QCOMPARE(ScreenCapture::grabBeneathInBackground(&window).has_value(), false); // no native window yet
        window.create();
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
        QTest::newRow("off the screen") << QRect(900, 500, 50, 50);
    }

    void regionsWithoutPixelsYieldNothing()
    {
        if (!onX11())
            QSKIP("needs an X11 display (run under xvfb-run)");
        QFETCH(QRect, region);
        QString error;
        QCOMPARE(ScreenCapture::grab(region, &error), std::optional<QImage>());
        QVERIFY(!error.isEmpty());
        QFuture<ScreenCapture::Grab> pending = ScreenCapture::grabInBackground(region);
        QVERIFY(pending.isFinished()); // known at once
        QCOMPARE(pending.result().image, std::optional<QImage>());
        QCOMPARE(pending.result().errorDescription, error);
    }
};

int main(int argc, char *argv[])
{
    qputenv("QT_SCALE_FACTOR", "2");
    QGuiApplication app(argc, argv);
    TestScreenCapture test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_screencapture.moc"
