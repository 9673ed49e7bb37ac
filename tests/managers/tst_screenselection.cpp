// The screen-region picker: its rectangle arithmetic, and for real under X11 the drag,
// the rubber band, the result, cancellation, and the pixels captured afterwards.
#include "ScreenCapture.h"
#include "ScreenPattern.h"
#include "ScreenSelectionManager.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QtTest>

namespace {

// First pixel of `image` (placed at `origin` on the screen) that differs from the pattern.
QString firstMismatch(const QImage &image, QPoint origin)
{
    // Each captured pixel is made opaque before it is compared with patternAt, so only colour
    // counts. The origin moves image coordinates onto the screen: a 200 by 300 image from
    // (100,400) is checked against screen pixels x 100 to 299, y 400 to 699.
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QRgb got = image.pixel(x, y) | 0xff000000u;
            const QRgb want = patternAt(origin.x() + x, origin.y() + y);
            // Only the first difference is reported, with both colours in hexadecimal in a field
            // eight wide.
            if (got != want)
                return QStringLiteral("pixel (%1,%2): got %3, want %4")
                    .arg(origin.x() + x)
                    .arg(origin.y() + y)
                    .arg(got, 8, 16)
                    .arg(want, 8, 16);
        }
    return {};
}

QRgb screenPixel(QPoint at)
{
    // Grabs a one-pixel region and forces it opaque; a failed grab gives 0, whose alpha of 0 no
    // grabbed value has.
    const std::optional<QImage> image = ScreenCapture::grab(QRect(at, QSize(1, 1)));
    return image ? image->pixel(0, 0) | 0xff000000u : 0;
}

// Compares red, green and blue, each within the tolerance, and ignores alpha. With a tolerance of
// 2, (2,120,253) is near (0,122,255) but (3,122,255) is not.
bool near(QRgb a, QRgb b, int tolerance)
{
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance
        && std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Keeps every completion call in order, a rectangle for a pick and an empty optional for a cancel.
// The callback captures this, so the Recorder must outlive every call the picker makes.
struct Recorder
{
    QList<std::optional<QRectF>> results;
    ScreenSelectionManager::Completion completion()
    {
        return [this](std::optional<QRectF> rect) { results.append(rect); };
    }
};

} // namespace

class TestScreenSelection : public QObject
{
    Q_OBJECT

    std::unique_ptr<PatternWindow> m_pattern;

    bool onX11() const { return QGuiApplication::platformName() == QLatin1String("xcb"); }

    // Delivers one mouse event straight to the window, synchronously, without QTest's helpers.
    static void sendMouse(QWindow *window, QEvent::Type type, Qt::MouseButton button, QPoint at)
    {
        // The held buttons follow the event type, not the button argument: none after a release,
        // the left button on any move, and the pressed button on a press. Callers pass NoButton
        // for moves and still get a drag with the left button held.
        const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton
            : type == QEvent::MouseMove                                 ? Qt::LeftButton
                                                                        : Qt::MouseButtons(button);
        QMouseEvent event(type, QPointF(at), window->mapToGlobal(QPointF(at)), button, held, {});
        QCoreApplication::sendEvent(window, &event);
    }

    // Press, two moves and a release, so the picker sees the pointer travel while the button is
    // held. The middle point uses integer halves, so (300,600) to (300,200) passes through
    // (300,400).
    void drag(QWindow *window, QPoint from, QPoint to)
    {
        QTest::mousePress(window, Qt::LeftButton, {}, from);
        QTest::mouseMove(window, (from + to) / 2);
        QTest::mouseMove(window, to);
        QTest::mouseRelease(window, Qt::LeftButton, {}, to);
    }

private slots:
    void bandRect_data()
    {
        QTest::addColumn<QPointF>("start");
        QTest::addColumn<QPointF>("location");
        QTest::addColumn<QRectF>("expected");

        const QRectF r(100, 200, 200, 300);
        QTest::newRow("up-left to down-right") << QPointF(100, 200) << QPointF(300, 500) << r;
        QTest::newRow("up-right to down-left") << QPointF(300, 200) << QPointF(100, 500) << r;
        QTest::newRow("down-left to up-right") << QPointF(100, 500) << QPointF(300, 200) << r;
        QTest::newRow("down-right to up-left") << QPointF(300, 500) << QPointF(100, 200) << r;
        QTest::newRow("issue drag") << QPointF(300, 700) << QPointF(100, 400) << QRectF(100, 400, 200, 300);
        QTest::newRow("straight up: width 0") << QPointF(300, 600) << QPointF(300, 200) << QRectF(300, 200, 0, 400);
        QTest::newRow("sideways: height 0") << QPointF(500, 50) << QPointF(100, 50) << QRectF(100, 50, 400, 0);
        QTest::newRow("no movement") << QPointF(42, 24) << QPointF(42, 24) << QRectF(42, 24, 0, 0);
        // Clamping worked: (1750,1000) is held to (1600,900), leaving 100 by 100 from (1500,800).
        // In the next row (-50,-20) is held to (0,0), so the rectangle runs from the origin to the
        // start point, 10 by 10.
        QTest::newRow("past bottom-right edge") << QPointF(1500, 800) << QPointF(1750, 1000) << QRectF(1500, 800, 100, 100);
        QTest::newRow("past top-left edge") << QPointF(10, 10) << QPointF(-50, -20) << QRectF(0, 0, 10, 10);
        QTest::newRow("fractions kept") << QPointF(100.4, 200.6) << QPointF(300.6, 400.2) << QRectF(100.4, 200.6, 200.2, 199.6);
        QTest::newRow("half units at scale 2") << QPointF(500.5, 400.5) << QPointF(600.5, 500.5) << QRectF(500.5, 400.5, 100, 100);
        // 1600.7 clamps to 1600, so the width is 1600 minus 1599.2, which is 0.8; 900.4 clamps to
        // 900, for a height of 0.4.
        QTest::newRow("fraction past an edge") << QPointF(1599.2, 899.6) << QPointF(1600.7, 900.4) << QRectF(1599.2, 899.6, 0.8, 0.4);
    }

    void bandRect()
    {
        QFETCH(QPointF, start);
        QFETCH(QPointF, location);
        QFETCH(QRectF, expected);
        QCOMPARE(ScreenSelectionManager::bandRect(start, location, QSize(1600, 900)), expected);
    }

    void screenRect_data()
    {
        QTest::addColumn<QRectF>("band");
        QTest::addColumn<QPoint>("origin");
        QTest::addColumn<QRectF>("expected");

        const QRectF band(100, 400, 200, 300);
        QTest::newRow("screen at the origin") << band << QPoint(0, 0) << band;
        // The band moves by the screen's origin: 100 plus 1920 gives 2020, and -1280 plus 100 with
        // -200 plus 400 give (-1180,200). The size never changes.
        QTest::newRow("screen right of another") << band << QPoint(1920, 0) << QRectF(2020, 400, 200, 300);
        QTest::newRow("screen above-left of another") << band << QPoint(-1280, -200) << QRectF(-1180, 200, 200, 300);
        QTest::newRow("empty band kept") << QRectF(300, 200, 0, 400) << QPoint(10, 20) << QRectF(310, 220, 0, 400);
    }

    void screenRect()
    {
        QFETCH(QRectF, band);
        QFETCH(QPoint, origin);
        QFETCH(QRectF, expected);
        QCOMPARE(ScreenSelectionManager::screenRect(band, origin), expected);
    }

    // Everything below runs on a real X server with a pattern painted over the whole screen.
    void init()
    {
        // init runs before every test function; the two arithmetic tests return at once, so they
        // also run without any display.
        const QString tag = QString::fromLatin1(QTest::currentTestFunction());
        if (tag == QLatin1String("bandRect") || tag == QLatin1String("screenRect"))
            return;
        if (!onX11())
            QSKIP("needs an X11 display (run under xvfb-run)");
        QScreen *screen = QGuiApplication::primaryScreen();
        QVERIFY(screen);
        // The pixel checks below assume screen points equal device pixels on a 1600 by 900 screen,
        // so any other screen skips the test.
        if (screen->geometry().size() != QSize(1600, 900) || !qFuzzyCompare(screen->devicePixelRatio(), 1.0))
            QSKIP("needs the 1600 x 900 test screen at 1 pixel per point");
        // The pattern window is made once and kept for all tests. It is raised and repainted each
        // time so that nothing a previous test left on top hides it.
        if (!m_pattern) {
            m_pattern = std::make_unique<PatternWindow>(screen);
            m_pattern->show();
            QVERIFY(QTest::qWaitForWindowExposed(m_pattern.get()));
        }
        m_pattern->raise();
        m_pattern->requestUpdate();
        QTRY_COMPARE(screenPixel(QPoint(1234, 567)), patternAt(1234, 567));
    }

    void cleanupTestCase() { m_pattern.reset(); }

    void dragReturnsRectangleAndCapturesPattern()
    {
        ScreenSelectionManager picker;
        Recorder recorder;
        std::optional<QImage> captured;
        bool openWhenCompleted = true;
        // The completion notes whether the picker still calls itself open and grabs the chosen
        // rectangle at once. The test expects the picker closed by then, and the pixel check below
        // expects the plain pattern, not the overlay, in the capture.
        picker.completion = [&](std::optional<QRectF> rect) {
            recorder.results.append(rect);
            openWhenCompleted = picker.isOpen();
            // As the capture flow does: grab at once, inside the completion.
            if (rect)
                captured = ScreenCapture::grab(*rect);
        };
        QVERIFY(picker.startSelection());
        QVERIFY(picker.isOpen());
        QWindow *window = picker.window();
        QVERIFY(window);
        QCOMPARE(window->geometry(), QRect(0, 0, 1600, 900));
        QVERIFY(window->flags() & Qt::FramelessWindowHint);
        QVERIFY(window->flags() & Qt::WindowStaysOnTopHint);
        QVERIFY(QTest::qWaitForWindowExposed(window));

        // Without a compositor the picker shows the screen it covers, not black.
        QTRY_COMPARE(screenPixel(QPoint(800, 100)), patternAt(800, 100));

        // The drag goes up and left from (300,700) to (100,400) through (200,550), and the button
        // stays down while the band is read.
        QTest::mousePress(window, Qt::LeftButton, {}, QPoint(300, 700));
        QTest::mouseMove(window, QPoint(200, 550));
        QTest::mouseMove(window, QPoint(100, 400));

        // The rubber band: a quarter of system blue over the screen inside, opaque blue edge.
        const QColor blue(0, 122, 255);
        // Each channel is three quarters of the pattern under the point plus one quarter of the
        // blue, rounded. A pattern red of 200 gives 150; a pattern blue of 100 gives round(75 +
        // 63.75) = 139.
        const QRgb under = patternAt(200, 550);
        const QRgb blended = qRgb(qRound(qRed(under) * 0.75 + blue.red() * 0.25),
                                  qRound(qGreen(under) * 0.75 + blue.green() * 0.25),
                                  qRound(qBlue(under) * 0.75 + blue.blue() * 0.25));
        // A tolerance of 2 allows for rounding in the blend; on failure the message shows the
        // pixel read, in hexadecimal.
        QTRY_VERIFY2(near(screenPixel(QPoint(200, 550)), blended, 2),
                     qPrintable(QString::number(screenPixel(QPoint(200, 550)), 16)));
        // x = 100 lies on the left edge, and y = 699, the last row of 400 plus 300, lies on the
        // bottom edge; both must be opaque blue.
        QVERIFY(near(screenPixel(QPoint(100, 550)), blue.rgb(), 2));
        QVERIFY(near(screenPixel(QPoint(200, 699)), blue.rgb(), 2));
        QCOMPARE(screenPixel(QPoint(50, 550)), patternAt(50, 550)); // outside the band
        QVERIFY(recorder.results.isEmpty());

        QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(100, 400));
        // The result arrives during the release itself, exactly once and already normalised. The
        // picker then reports closed and gives no window.
        QCOMPARE(recorder.results.size(), 1);
        QCOMPARE(recorder.results.first(), std::optional<QRectF>(QRectF(100, 400, 200, 300)));
        QVERIFY(!openWhenCompleted);
        QVERIFY(!picker.isOpen());
        QVERIFY(!picker.window());

        QVERIFY(captured);
        QCOMPARE(captured->size(), QSize(200, 300));
        const QString mismatch = firstMismatch(*captured, QPoint(100, 400));
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    void zeroWidthDragPassesThroughUnchanged()
    {
        ScreenSelectionManager picker;
        Recorder recorder;
        picker.completion = recorder.completion();
        QVERIFY(picker.startSelection());
        QVERIFY(QTest::qWaitForWindowExposed(picker.window()));
        // A straight upward drag gives width 0, and the picker passes it on as a rectangle rather
        // than as an empty result.
        drag(picker.window(), QPoint(300, 600), QPoint(300, 200));
        QCOMPARE(recorder.results.size(), 1);
        QCOMPARE(recorder.results.first(), std::optional<QRectF>(QRectF(300, 200, 0, 400)));
    }

    // Only a pan (the pointer moving with the button held) picks: a click alone does nothing
    // and the picker stays open for the drag that follows.
    void clickWithoutDragDoesNothing_data()
    {
        QTest::addColumn<QList<QPoint>>("clicks"); // press and release at each point
        QTest::addColumn<bool>("moveInPlace");     // a move to the pressed point in between
        QTest::newRow("one click") << QList<QPoint>{{400, 300}} << false;
        QTest::newRow("a move that goes nowhere") << QList<QPoint>{{400, 300}} << true;
        QTest::newRow("two clicks apart") << QList<QPoint>{{100, 100}, {900, 700}} << false;
        QTest::newRow("at the origin") << QList<QPoint>{{0, 0}} << true;
    }

    void clickWithoutDragDoesNothing()
    {
        QFETCH(QList<QPoint>, clicks);
        QFETCH(bool, moveInPlace);
        ScreenSelectionManager picker;
        Recorder recorder;
        picker.completion = recorder.completion();
        QVERIFY(picker.startSelection());
        // The QPointer turns null if the window is deleted, so the checks below never read a freed
        // window.
        QPointer<QWindow> window = picker.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        // Each click is a press and a release at one point, with a move to that same point in
        // between for some rows; neither adds up to a pan.
        for (const QPoint at : clicks) {
            sendMouse(window, QEvent::MouseButtonPress, Qt::LeftButton, at);
            if (moveInPlace)
                sendMouse(window, QEvent::MouseMove, Qt::NoButton, at);
            sendMouse(window, QEvent::MouseButtonRelease, Qt::LeftButton, at);
        }
        // Lets queued events run, so any completion sent later than the release would show up
        // here.
        QTest::qWait(0);
        QVERIFY(recorder.results.isEmpty());
        QVERIFY(picker.isOpen());
        QCOMPARE(picker.window(), window.data());
        QVERIFY(window->isVisible());

        // The drag that follows begins where its button went down.
        sendMouse(window, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(300, 200));
        // These moves pass NoButton, yet sendMouse marks the left button held. The press at
        // (300,200) and the release at (100,500) give x 100 to 300 and y 200 to 500:
        // (100,200,200,300).
        sendMouse(window, QEvent::MouseMove, Qt::NoButton, QPoint(250, 350));
        sendMouse(window, QEvent::MouseMove, Qt::NoButton, QPoint(100, 500));
        sendMouse(window, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(100, 500));
        QCOMPARE(recorder.results.size(), 1);
        QCOMPARE(recorder.results.first(), std::optional<QRectF>(QRectF(100, 200, 200, 300)));
        QVERIFY(!picker.isOpen());
    }

    void eventsAfterCompletionDoNothing()
    {
        ScreenSelectionManager picker;
        QList<std::optional<QRectF>> results;
        QPointer<QWindow> window;
        picker.completion = [&](std::optional<QRectF> rect) {
            results.append(rect);
            // A second call, if one came, returns here so the lambda sends no more events; a
            // deleted window is skipped as well.
            if (results.size() > 1 || !window)
                return;
            // The window is kept, hidden, for the next selection, and may still receive what
            // the window system had queued for it.
            sendMouse(window, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(100, 100));
            sendMouse(window, QEvent::MouseMove, Qt::NoButton, QPoint(400, 400));
            sendMouse(window, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(400, 400));
            // Closing the finished, hidden window must not produce a cancel either.
            window->close();
        };
        QVERIFY(picker.startSelection());
        window = picker.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        drag(window, QPoint(10, 10), QPoint(60, 80));
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.first(), std::optional<QRectF>(QRectF(10, 10, 50, 70)));
        QCoreApplication::processEvents();
        QVERIFY(!window || !window->isVisible());
        QCOMPARE(results.size(), 1);
        QVERIFY(!picker.isOpen());
    }

    void systemHideOrCloseCancels_data()
    {
        QTest::addColumn<bool>("dragging");
        QTest::addColumn<bool>("close");
        QTest::newRow("hidden while dragging") << true << false;
        QTest::newRow("closed while dragging") << true << true;
        QTest::newRow("hidden before any drag") << false << false;
        QTest::newRow("closed before any drag") << false << true;
    }

    void systemHideOrCloseCancels()
    {
        QFETCH(bool, dragging);
        QFETCH(bool, close);
        ScreenSelectionManager picker;
        Recorder recorder;
        picker.completion = recorder.completion();
        QVERIFY(picker.startSelection());
        QWindow *window = picker.window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        if (dragging) {
            QTest::mousePress(window, Qt::LeftButton, {}, QPoint(500, 500));
            QTest::mouseMove(window, QPoint(700, 650));
        }
        if (close)
            window->close();
        else
            window->hide();
        // A hide or close from outside counts as a cancel: one empty result, delivered before the
        // call returns, and the picker closed.
        QCOMPARE(recorder.results.size(), 1);
        QCOMPARE(recorder.results.first(), std::optional<QRectF>());
        QVERIFY(!picker.isOpen());
        QTest::qWait(0);
        QCOMPARE(recorder.results.size(), 1);
    }

    void strayEventsAndOtherButtonsDoNothing()
    {
        // Held by unique_ptr so the picker can be destroyed in the middle of a selection below.
        auto picker = std::make_unique<ScreenSelectionManager>();
        Recorder recorder;
        picker->completion = recorder.completion();
        QVERIFY(picker->startSelection());
        QPointer<QWindow> window = picker->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));

        // A release or a move without a press first, and the right button, start nothing.
        QTest::mouseMove(window, QPoint(200, 200));
        QTest::mouseRelease(window, Qt::LeftButton, {}, QPoint(250, 250));
        // The right button, pressed and released at different points, must not start a band.
        QTest::mousePress(window, Qt::RightButton, {}, QPoint(300, 300));
        QTest::mouseRelease(window, Qt::RightButton, {}, QPoint(400, 400));
        QVERIFY(recorder.results.isEmpty());
        QVERIFY(picker->isOpen());

        // Starting again while open keeps the one selection.
        QVERIFY(picker->startSelection());
        QCOMPARE(picker->window(), window.data());

        // Dropping the picker takes its window away without a completion.
        picker.reset();
        // The QPointer is null, so the window was deleted along with the picker.
        QVERIFY(window.isNull());
        QVERIFY(recorder.results.isEmpty());
    }

    void reopeningUsesTheEarlierCompletion()
    {
        ScreenSelectionManager picker;
        Recorder recorder;
        picker.completion = recorder.completion();
        QVERIFY(picker.startSelection());
        QPointer<QWindow> first = picker.window();
        QVERIFY(QTest::qWaitForWindowExposed(first));
        // A drag beyond the screen's edge (the pointer may be on another screen by then)
        // stops at the edge.
        sendMouse(first, QEvent::MouseButtonPress, Qt::LeftButton, QPoint(0, 0));
        sendMouse(first, QEvent::MouseMove, Qt::NoButton, QPoint(1700, 950));
        sendMouse(first, QEvent::MouseButtonRelease, Qt::LeftButton, QPoint(1800, 1000));
        QCOMPARE(recorder.results.size(), 1);
        QCOMPARE(recorder.results.at(0), std::optional<QRectF>(QRectF(0, 0, 1600, 900)));

        // The completion set before the first selection is kept, so the second result lands in the
        // same Recorder.
        QVERIFY(picker.startSelection());
        QWindow *second = picker.window();
        // The window of the first selection, kept hidden for the next one.
        QCOMPARE(second, first.data());
        QVERIFY(QTest::qWaitForWindowExposed(second));
        // Dragging up and left from the centre, (800,450) to (700,350) gives 100 by 100 at
        // (700,350).
        drag(second, QPoint(800, 450), QPoint(700, 350));
        QCOMPARE(recorder.results.size(), 2);
        QCOMPARE(recorder.results.at(1), std::optional<QRectF>(QRectF(700, 350, 100, 100)));
    }

    void completionMayReplaceItselfAndRestart()
    {
        ScreenSelectionManager picker;
        int firstCalls = 0;
        int secondCalls = 0;
        // The first completion replaces itself and starts a new selection while it is still
        // running. The picker must then be open, and the second drag must reach only the new
        // completion.
        picker.completion = [&](std::optional<QRectF>) {
            ++firstCalls;
            picker.completion = [&](std::optional<QRectF>) { ++secondCalls; };
            QVERIFY(picker.startSelection()); // a new selection straight from the completion
        };
        QVERIFY(picker.startSelection());
        QVERIFY(QTest::qWaitForWindowExposed(picker.window()));
        drag(picker.window(), QPoint(10, 10), QPoint(20, 20));
        QCOMPARE(firstCalls, 1);
        QVERIFY(picker.isOpen());
        QVERIFY(QTest::qWaitForWindowExposed(picker.window()));
        drag(picker.window(), QPoint(30, 30), QPoint(40, 40));
        QCOMPARE(firstCalls, 1);
        QCOMPARE(secondCalls, 1);
    }
};

QTEST_MAIN(TestScreenSelection)
#include "tst_screenselection.moc"
