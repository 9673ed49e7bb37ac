// The capture pipeline at 1920 x 1080 and 3840 x 2160: opening the picker (with its backdrop
// grab), the screenshot (on the main thread, and off it as the flow takes it), the record's
// PNG + base64 text, and each upload's JPEG + multipart body; then the home screen's whole
// flow from "Explain Screen", with its real waits, to the analysis request's first byte at
// the loopback fake backend and to the analysis recorded. For every step: its wall time and
// the longest time it holds the main thread.
//
// Goals at 3840 x 2160: the picker holds the main thread no longer than 100 ms at a time (its
// "open" row, "main max" column); the flow no longer than 50 ms.
//
// Run by hand on an X server at least as large as the biggest size, e.g.
//   xvfb-run -a -s "-screen 0 3840x2160x24" ./bench/bench_capture
// Sizes larger than the screen skip the screen steps and encode a synthetic image instead.
#include "AccountManager.h"
#include "AppSettings.h"
#include "AppWindow.h"
#include "ChatViewModel.h"
#include "FakeBackend.h"
#include "FakePortal.h"
#include "HTTPBody.h"
#include "PelmorExtensions.h"
#include "PelmorHomeScreen.h"
#include "PortalScreenshot.h"
#include "SelectionChatManager.h"
#include "ScreenCapture.h"
#include "ScreenSelectionManager.h"

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QRandomGenerator>
#include <QRasterWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>

namespace {

constexpr int kRounds = 5;
// Opening the picker varies most from round to round (a first large grab is slower).
constexpr int kPickerRounds = 15;

// Something like a desktop: gradients, text in many lines, a photo-like noisy area.
QImage desktopLikeImage(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(30, 60, 110));
    gradient.setColorAt(1, QColor(200, 120, 60));
    painter.fillRect(image.rect(), gradient);
    painter.fillRect(QRect(size.width() / 10, size.height() / 10, size.width() / 2, size.height() * 7 / 10), Qt::white);
    QFont font;
    font.setPixelSize(std::max(12, size.height() / 70));
    painter.setFont(font);
    painter.setPen(Qt::black);
    const int lineHeight = font.pixelSize() * 3 / 2;
    for (int y = size.height() / 10 + lineHeight, n = 0; y < size.height() * 8 / 10; y += lineHeight, ++n)
        painter.drawText(size.width() / 10 + 20, y,
                         QStringLiteral("%1  The quick brown fox jumps over the lazy dog; 0123456789 () {} <> Lorem ipsum dolor sit amet").arg(n));
    painter.end();
    QRandomGenerator random(42);
    const QRect photo(size.width() * 2 / 3, size.height() / 5, size.width() / 4, size.height() / 3);
    for (int y = photo.top(); y <= photo.bottom(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = photo.left(); x <= photo.right(); ++x) {
            const int noise = int(random.bounded(40));
            line[x] = qRgb((x / 3 + noise) % 256, (y / 2 + noise) % 256, (x + y) / 8 % 256);
        }
    }
    return image;
}

class ContentWindow : public QRasterWindow
{
public:
    ContentWindow(QScreen *screen, QImage content)
        : m_content(std::move(content))
    {
        setScreen(screen);
        setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        setGeometry(screen->geometry());
    }

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).drawImage(0, 0, m_content); }

private:
    QImage m_content;
};

// Measures the longest stretch the main thread spends without returning to its event loop,
// by the largest gap between the ticks of a 1 ms timer.
class StallMeter
{
public:
    StallMeter()
    {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            m_longest = std::max(m_longest, m_sinceTick.nsecsElapsed());
            m_sinceTick.restart();
        });
    }
    void start()
    {
        m_longest = 0;
        m_sinceTick.start();
        m_timer.start();
    }
    double stop()
    {
        m_longest = std::max(m_longest, m_sinceTick.nsecsElapsed());
        m_timer.stop();
        return m_longest / 1e6;
    }

private:
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_longest = 0;
};

struct Figures
{
    QList<double> wall;
    QList<double> mainThread;
    QString note;
};

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(values.size() / 2);
}

double maximum(const QList<double> &values)
{
    return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end());
}

void printRow(const QString &size, const QString &step, const Figures &f)
{
    std::printf("%-10s %-44s %9.1f %9.1f %10.1f   %s\n", qPrintable(size), qPrintable(step), median(f.wall),
                maximum(f.wall), maximum(f.mainThread), qPrintable(f.note));
    std::fflush(stdout);
}

// Spins the event loop until `done` (benchmark only: the product never waits like this).
void runUntil(const std::function<bool()> &done)
{
    while (!done())
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

// A synchronous step: all of its time is main-thread time.
Figures measureSync(const std::function<void()> &step)
{
    Figures f;
    for (int i = 0; i < kRounds; ++i) {
        QElapsedTimer t;
        t.start();
        step();
        const double ms = t.nsecsElapsed() / 1e6;
        f.wall << ms;
        f.mainThread << ms;
    }
    return f;
}

QCoro::Task<> awaitAndFlag(std::function<QCoro::Task<>()> make, bool *done)
{
    co_await make();
    *done = true;
}

// An awaitable step started on the main thread.
Figures measureAsync(const std::function<QCoro::Task<>()> &makeTask)
{
    Figures f;
    StallMeter meter;
    for (int i = 0; i < kRounds; ++i) {
        bool done = false;
        QElapsedTimer t;
        meter.start();
        t.start();
        awaitAndFlag(makeTask, &done);
        runUntil([&] { return done; });
        f.wall << t.nsecsElapsed() / 1e6;
        f.mainThread << meter.stop();
    }
    return f;
}

QCoro::Task<> grabOffMainThread(QRect region, std::optional<QImage> *into)
{
    QFuture<ScreenCapture::Grab> pending = ScreenCapture::grabInBackground(region);
    ScreenCapture::Grab grabbed = co_await pending;
    *into = grabbed.image;
}

QCoro::Task<> encodeRecord(QImage image)
{
    const std::optional<QString> text = co_await PelmorExtensions::encodeRecordImage(image);
    Q_UNUSED(text);
}

void ignoreReply(int, std::optional<QJsonObject>) {}

// One upload's body, as the image requests build it. The handler is never performed: it only
// carries the body.
int g_bodiesBuilt = 0;

QCoro::Task<> buildUploadBody(QImage image)
{
    auto *handler = new SessionHandler(ignoreReply, QUrl(QString::fromLatin1("http://127.0.0.1:9/")));
    HTTP_BodyForImage builder(handler);
    QList<QImage> images;
    images.append(image);
    const bool ok = co_await builder.createMultipleImageHTTPBody(QString::fromLatin1("file"), images);
    if (ok && handler->request.httpBody && handler->request.httpBody->size() > 1024)
        ++g_bodiesBuilt;
    delete handler;
}

// The home screen's flow for one "Explain Screen", as the app runs it: its window hidden, the
// 150 ms the screen is given to repaint, the screenshot (read off the main thread), the window
// back, the selection chat created, the record stored, the analysis uploaded, shown and
// recorded. The backend answers at once. Two clocks: to the first byte of the analysis
// request at the backend, and to the analysis recorded; "main max" is the longest the main
// thread went without its event loop up to the first byte.
struct FlowFigures
{
    Figures firstByte;
    Figures recorded;
};

FlowFigures measureFlow(QSize size, const QImage &syntheticImage, bool grabScreen)
{
    FakeBackend backend;
    backend.listen();
    AppSettings::setBackendBaseUrl(backend.baseUrl());
    backend.setReply(QString::fromLatin1("/api/pelmor/create_selection_chat"),
                     ScriptedReply::json(200, QByteArray(R"({"SelectionChatID":"bench"})")));
    backend.setReply(QString::fromLatin1("/api/handle_uploads"),
                     ScriptedReply::json(200, QByteArray(R"({"Data":[{"response":"# Analysis\n\nText.","follow_ups":{"FollowUps":["Why?","How?"]}}]})")));
    backend.setReply(QString::fromLatin1("/api/pelmor/add_response_to_selection_chat"),
                     ScriptedReply::json(200, QByteArray("{}")));

    // The app's window, hidden and brought back by the flow.
    QScreen *screen = QGuiApplication::primaryScreen();
    ContentWindow appWindow(screen, desktopLikeImage(QSize(800, 800)));
    appWindow.setGeometry(QRect(screen->geometry().topLeft() + QPoint(100, 100), QSize(800, 800)));
    appWindow.show();
    runUntil([&] { return appWindow.isExposed(); });
    AppWindow::setWindow(&appWindow);

    AccountManager account;
    account.setLinkedAccountID(QString::fromLatin1("bench"));
    ChatViewModel chat;
    SelectionChatManager store;
    PelmorHomeScreen home(&account, &chat, &store);
    PelmorHomeScreen::CaptureHooks hooks; // the real window, wait and screen grab
    hooks.mainScreenFrame = [size] { return std::optional<QRect>(QRect(QPoint(0, 0), size)); };
    if (!grabScreen) {
        hooks.captureAvailable = [] { return true; };
        hooks.screenshot = [syntheticImage](QRectF, QString *) -> std::optional<QImage> {
            return syntheticImage.copy(); // a new image, as a grab is
        };
    }
    home.setCaptureHooks(hooks);

    QElapsedTimer t;
    StallMeter meter;
    bool firstByte = false;
    QObject::connect(&backend, &FakeBackend::requestStarted, &backend, [&](const QByteArray &start) {
        if (start.contains("/api/handle_uploads") && !firstByte) {
            firstByte = true;
        }
    });
    FlowFigures f;
    // One round first that is not counted: the app has sent requests before its first capture
    // (the network stack, its threads and the image plugins are up by then).
    for (int i = -1; i < kRounds; ++i) {
        if (i == 0)
            f = FlowFigures();
        backend.clearRequests();
        firstByte = false;
        meter.start();
        t.start();
        home.triggerFullScreenCapture();
        runUntil([&] { return firstByte; });
        f.firstByte.wall << t.nsecsElapsed() / 1e6;
        f.firstByte.mainThread << meter.stop();
        meter.start();
        runUntil([&] { return backend.requestsTo(QString::fromLatin1("/api/pelmor/add_response_to_selection_chat")).size() == 1; });
        f.recorded.wall << t.nsecsElapsed() / 1e6;
        f.recorded.mainThread << std::max(f.firstByte.mainThread.last(), meter.stop());
        home.goBack();
        runUntil([&] { return appWindow.isExposed(); });
    }
    AppWindow::setWindow(nullptr);
    AppSettings::setBackendBaseUrl(QString());
    return f;
}

void benchSize(QSize size, QScreen *screen)
{
    const QString label = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    const bool screenFits = screen && QGuiApplication::platformName() == QLatin1String("xcb")
        && screen->geometry().width() >= size.width() && screen->geometry().height() >= size.height()
        && qFuzzyCompare(screen->devicePixelRatio(), 1.0);
    QImage image = desktopLikeImage(size);

    if (screenFits) {
        ContentWindow content(screen, desktopLikeImage(screen->geometry().size()));
        content.show();
        runUntil([&] { return content.isExposed(); });
        QCoreApplication::processEvents();

        const QRect region(QPoint(0, 0), size);
        std::optional<QImage> grabbed;
        Figures grab = measureSync([&] { grabbed = ScreenCapture::grab(region); });
        grab.note = grabbed ? QStringLiteral("%1x%2 px").arg(grabbed->width()).arg(grabbed->height())
                            : QStringLiteral("FAILED");
        printRow(label, QStringLiteral("grab (ScreenCapture::grab)"), grab);
        if (grabbed)
            image = *grabbed;
        std::optional<QImage> fromWorker;
        Figures background = measureAsync([&]() -> QCoro::Task<> { return grabOffMainThread(region, &fromWorker); });
        background.note = fromWorker ? QStringLiteral("%1x%2 px%3")
                                           .arg(fromWorker->width())
                                           .arg(fromWorker->height())
                                           .arg(grabbed && *fromWorker == *grabbed ? QStringLiteral(", same pixels") : QStringLiteral(", PIXELS DIFFER"))
                                     : QStringLiteral("FAILED");
        printRow(label, QStringLiteral("grab (grabInBackground, what the flow runs)"), background);

        if (screen->geometry().size() == size) {
            // Opening the picker: the call itself, then until its first frame is on the screen
            // (the backdrop grab, the window shown and painted); "main max" is the longest the
            // main thread went without its event loop from the call until the frame had settled.
            Figures call;
            Figures open;
            Figures drag;
            StallMeter meter;
            for (int i = 0; i < kPickerRounds; ++i) {
                ScreenSelectionManager picker;
                QElapsedTimer t;
                meter.start();
                t.start();
                picker.startSelection();
                call.wall << t.nsecsElapsed() / 1e6;
                call.mainThread << call.wall.last();
                runUntil([&] { return picker.window() && picker.window()->isExposed(); });
                open.wall << t.nsecsElapsed() / 1e6;
                // What the window system sends once the window is up (a second expose) is part
                // of opening too.
                QElapsedTimer settle;
                settle.start();
                runUntil([&] { return settle.elapsed() >= 50; });
                open.mainThread << meter.stop();
                // A drag: each move repaints only what the band changed.
                QWindow *w = picker.window();
                QElapsedTimer d;
                QMouseEvent press(QEvent::MouseButtonPress, QPointF(100, 100), w->mapToGlobal(QPointF(100, 100)),
                                  Qt::LeftButton, Qt::LeftButton, {});
                QCoreApplication::sendEvent(w, &press);
                d.start();
                for (int step = 1; step <= 50; ++step) {
                    const QPointF at(100 + step * (size.width() - 200) / 50.0, 100 + step * (size.height() - 200) / 50.0);
                    QMouseEvent move(QEvent::MouseMove, at, w->mapToGlobal(at), Qt::NoButton, Qt::LeftButton, {});
                    QCoreApplication::sendEvent(w, &move);
                    QEvent update(QEvent::UpdateRequest);
                    QCoreApplication::sendEvent(w, &update);
                }
                drag.wall << d.nsecsElapsed() / 1e6 / 50;
                drag.mainThread << drag.wall.last();
                picker.completion = nullptr;
                w->hide();
                // The desktop window repaints where the picker was before the next round.
                QElapsedTimer after;
                after.start();
                runUntil([&] { return after.elapsed() >= 100; });
            }
            call.note = QStringLiteral("%1 rounds; the call alone").arg(kPickerRounds);
            printRow(label, QStringLiteral("picker: startSelection()"), call);
            open.note = QStringLiteral("until the first frame; backdrop grab + window + paint");
            printRow(label, QStringLiteral("picker: open (call to first frame)"), open);
            drag.note = QStringLiteral("per drag step (move + repaint)");
            printRow(label, QStringLiteral("picker: drag step"), drag);
        }
    } else {
        Figures skipped;
        skipped.note = QStringLiteral("skipped: the screen is smaller; a synthetic image is encoded below");
        printRow(label, QStringLiteral("grab (ScreenCapture::grab)"), skipped);
    }

    // The record: PNG (factor 1.0) and base64 text.
    std::optional<QByteArray> png;
    Figures pngSync = measureSync([&] { png = PelmorExtensions::toData(image, "png", 1.0); });
    pngSync.note = png ? QStringLiteral("%1 KiB").arg(png->size() / 1024) : QStringLiteral("FAILED");
    printRow(label, QStringLiteral("record: PNG, zlib default (sync, reference)"), pngSync);
    std::optional<QString> recordText;
    Figures recordSync = measureSync([&] { recordText = PelmorExtensions::recordImageText(image); });
    recordSync.note = recordText ? QStringLiteral("%1 KiB of PNG at zlib level %2; same pixels: %3")
                                       .arg(QByteArray::fromBase64(recordText->toLatin1()).size() / 1024)
                                       .arg(PelmorExtensions::RecordPngZlibLevel)
                                       .arg(png && QImage::fromData(QByteArray::fromBase64(recordText->toLatin1())) == QImage::fromData(*png)
                                                ? QStringLiteral("yes")
                                                : QStringLiteral("NO"))
                                 : QStringLiteral("FAILED");
    printRow(label, QStringLiteral("record: PNG + base64 as stored (sync, ref.)"), recordSync);
    QByteArray base64;
    Figures b64 = measureSync([&] { base64 = png->toBase64(); });
    b64.note = QStringLiteral("%1 KiB").arg(base64.size() / 1024);
    printRow(label, QStringLiteral("record: base64 (sync, for reference)"), b64);
    Figures record = measureAsync([image] { return encodeRecord(image); });
    record.note = QStringLiteral("worker thread; main = longest event-loop gap");
    printRow(label, QStringLiteral("record: encodeRecordImage (off main)"), record);

    // Each upload: JPEG at the default quality + the multipart body.
    std::optional<QByteArray> jpeg;
    Figures jpegSync = measureSync([&] { jpeg = HTTP_BodyForImage::encodeJpeg(image); });
    jpegSync.note = jpeg ? QStringLiteral("%1 KiB").arg(jpeg->size() / 1024) : QStringLiteral("FAILED");
    printRow(label, QStringLiteral("upload: JPEG encode (sync, for reference)"), jpegSync);
    g_bodiesBuilt = 0;
    Figures body = measureAsync([image] { return buildUploadBody(image); });
    body.note = QStringLiteral("HTTP_BodyForImage::createMultipleImageHTTPBody, %1/%2 bodies built")
                    .arg(g_bodiesBuilt)
                    .arg(kRounds);
    printRow(label, QStringLiteral("upload: JPEG + multipart body (off main)"), body);

    FlowFigures flow = measureFlow(size, image, screenFits);
    flow.firstByte.note = QStringLiteral("%1; hide, 150 ms wait, grab, show, save, record PNG, JPEG upload")
                              .arg(screenFits ? QStringLiteral("screen grab") : QStringLiteral("synthetic image"));
    printRow(label, QStringLiteral("flow: Explain Screen -> analysis 1st byte"), flow.firstByte);
    flow.recorded.note = QStringLiteral("loopback backend answering at once");
    printRow(label, QStringLiteral("flow: Explain Screen -> analysis recorded"), flow.recorded);
}

// Like StallMeter, and also the main thread's own CPU time inside its longest stretch: a stretch
// with little CPU time was the thread waiting for a core (other processes), not working.
class CpuStallMeter
{
public:
    CpuStallMeter()
    {
        m_timer.setInterval(1);
        m_timer.setTimerType(Qt::PreciseTimer);
        QObject::connect(&m_timer, &QTimer::timeout, [this] { tick(); });
    }
    void start()
    {
        m_longest = 0;
        m_longestCpu = 0;
        m_sinceTick.start();
        m_cpuAtTick = threadCpuNs();
        m_timer.start();
    }
    // The longest stretch (wall ms) and the CPU ms the thread spent in the busiest stretch.
    std::pair<double, double> stop()
    {
        tick();
        m_timer.stop();
        return {m_longest / 1e6, m_longestCpu / 1e6};
    }

private:
    static qint64 threadCpuNs()
    {
        timespec ts {};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    void tick()
    {
        const qint64 cpu = threadCpuNs();
        m_longest = std::max(m_longest, m_sinceTick.nsecsElapsed());
        m_longestCpu = std::max(m_longestCpu, cpu - m_cpuAtTick);
        m_sinceTick.restart();
        m_cpuAtTick = cpu;
    }
    QTimer m_timer;
    QElapsedTimer m_sinceTick;
    qint64 m_cpuAtTick = 0;
    qint64 m_longest = 0;
    qint64 m_longestCpu = 0;
};

// The portal road (a Wayland session), against the fake portal of the tests on a session bus of
// the bench's own, which answers at once with a desktop-like PNG of the size: what is measured
// is the app's side of the road (the D-Bus exchange, the file read and decoded on a worker, the
// region cut) and what it leaves on the main thread.
QCoro::Task<> takePortalScreenshot(bool *ok)
{
    QCoro::Task<PortalScreenshot::Result> taking = PortalScreenshot::take();
    const PortalScreenshot::Result result = co_await taking;
    *ok = result.image.has_value();
}

// Without `portal`, the session's real portal is used (the bench runs in a Wayland session).
void benchPortalRoad(QSize size, QScreen *screen, FakePortal *portal, const QTemporaryDir &dir)
{
    const QString label = QStringLiteral("%1x%2").arg(size.width()).arg(size.height());
    if (portal) {
        const QString file = dir.filePath(label + QStringLiteral(".png"));
        if (!desktopLikeImage(size).save(file)) {
            std::printf("%-10s portal: cannot write the screenshot file\n", qPrintable(label));
            return;
        }
        portal->results.insert(QStringLiteral("uri"), QUrl::fromLocalFile(file).toString());
        qputenv("XDG_SESSION_TYPE", "wayland");
    }

    bool ok = false;
    Figures shot = measureAsync([&ok] { return takePortalScreenshot(&ok); });
    shot.note = ok ? QStringLiteral("call to image in hand (read + PNG decode on a worker)") : QStringLiteral("FAILED");
    printRow(label, QStringLiteral("portal: PortalScreenshot::take"), shot);

    // Explain Screen with the flow's real waits (the window hidden, 150 ms for the screen to
    // settle), to the image in hand and to the analysis request received by the backend.
    FakeBackend backend;
    backend.listen();
    AppSettings::setBackendBaseUrl(backend.baseUrl());
    backend.setReply(QString::fromLatin1("/api/pelmor/create_selection_chat"),
                     ScriptedReply::json(200, QByteArray(R"({"SelectionChatID":"bench"})")));
    backend.setReply(QString::fromLatin1("/api/handle_uploads"),
                     ScriptedReply::json(200, QByteArray(R"({"Data":[{"response":"# Analysis","follow_ups":{"FollowUps":["Why?"]}}]})")));
    backend.setReply(QString::fromLatin1("/api/pelmor/add_response_to_selection_chat"), ScriptedReply::json(200, QByteArray("{}")));
    AccountManager account;
    account.setLinkedAccountID(QString::fromLatin1("bench"));
    ChatViewModel chat;
    SelectionChatManager store;
    PelmorHomeScreen home(&account, &chat, &store);
    PelmorHomeScreen::CaptureHooks hooks;
    hooks.hideWindow = [] {};
    hooks.bringBackWindow = [] {};
    home.setCaptureHooks(hooks);
    Figures toImage;
    Figures toAnalysis;
    QList<double> cpuToImage;
    QList<double> cpuToAnalysis;
    CpuStallMeter meter;
    for (int i = 0; i < kRounds; ++i) {
        backend.clearRequests();
        home.goBack();
        home.setCapturedImage(QImage());
        QElapsedTimer t;
        meter.start();
        t.start();
        home.triggerFullScreenCapture();
        runUntil([&] { return home.hasCapturedImage(); });
        toImage.wall << t.nsecsElapsed() / 1e6;
        const auto [imageHold, imageCpu] = meter.stop();
        toImage.mainThread << imageHold;
        cpuToImage << imageCpu;
        meter.start();
        runUntil([&] { return !backend.requestsTo(QString::fromLatin1("/api/handle_uploads")).isEmpty(); });
        toAnalysis.wall << t.nsecsElapsed() / 1e6;
        const auto [analysisHold, analysisCpu] = meter.stop();
        toAnalysis.mainThread << std::max(imageHold, analysisHold);
        cpuToAnalysis << std::max(imageCpu, analysisCpu);
        runUntil([&] { return backend.requestsTo(QString::fromLatin1("/api/pelmor/add_response_to_selection_chat")).size() == 1; });
    }
    toImage.note = QStringLiteral("to capturedImage set, 150 ms settle included; main-thread CPU in a stretch <= %1 ms")
                       .arg(maximum(cpuToImage), 0, 'f', 1);
    printRow(label, QStringLiteral("portal flow: Explain Screen -> image in hand"), toImage);
    toAnalysis.note = QStringLiteral("to the analysis request received whole; main-thread CPU in a stretch <= %1 ms")
                          .arg(maximum(cpuToAnalysis), 0, 'f', 1);
    printRow(label, QStringLiteral("portal flow: Explain Screen -> analysis request"), toAnalysis);
    AppSettings::setBackendBaseUrl(QString());

    // The picker over the portal's screenshot, where the screen has the image's size.
    if (screen && screen->geometry().size() * screen->devicePixelRatio() == size) {
        Figures open;
        QList<double> cpu;
        for (int i = 0; i < kRounds; ++i) {
            ScreenSelectionManager picker;
            QElapsedTimer t;
            meter.start();
            t.start();
            picker.startSelection();
            runUntil([&] { return picker.window() && picker.window()->isExposed(); });
            open.wall << t.nsecsElapsed() / 1e6;
            QElapsedTimer settle;
            settle.start();
            runUntil([&] { return settle.elapsed() >= 50; });
            const auto [hold, held] = meter.stop();
            open.mainThread << hold;
            cpu << held;
            picker.completion = nullptr;
            picker.window()->hide();
        }
        open.note = QStringLiteral("portal screenshot + window + paint; main-thread CPU in a stretch <= %1 ms")
                        .arg(maximum(cpu), 0, 'f', 1);
        printRow(label, QStringLiteral("portal picker: open"), open);
    }
    if (portal)
        qunsetenv("XDG_SESSION_TYPE");
}

} // namespace

int main(int argc, char *argv[])
{
    // In a Wayland session the real portal is measured; elsewhere the fake one, on a session
    // bus of the bench's own, made before the application (Qt may open the session bus early).
    const bool inWayland = qEnvironmentVariable("QT_QPA_PLATFORM").startsWith(QLatin1String("wayland"));
    std::optional<PrivateSessionBus> bus;
    if (!inWayland)
        bus.emplace();
    QGuiApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    std::printf("platform %s, screen %dx%d @%.1fx, %d rounds; times in ms\n",
                qPrintable(QGuiApplication::platformName()), screen ? screen->geometry().width() : 0,
                screen ? screen->geometry().height() : 0, screen ? screen->devicePixelRatio() : 0.0, kRounds);
    std::printf("%-10s %-44s %9s %9s %10s\n", "size", "step", "median", "max", "main max");
    if (inWayland) {
        // The real portal, at the output's own size.
        QTemporaryDir dir;
        benchPortalRoad((QSizeF(screen->geometry().size()) * screen->devicePixelRatio()).toSize(), screen, nullptr, dir);
        return 0;
    }
    for (QSize size : {QSize(1920, 1080), QSize(3840, 2160)})
        benchSize(size, screen);
    FakePortal portal;
    QTemporaryDir dir;
    if (!bus->isRunning() || !portal.isRegistered() || !dir.isValid()) {
        std::printf("portal road skipped: no private session bus (dbus-daemon)\n");
        return 0;
    }
    for (QSize size : {QSize(1920, 1080), QSize(3840, 2160)})
        benchPortalRoad(size, screen, &portal, dir);
    return 0;
}
