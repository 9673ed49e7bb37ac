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
