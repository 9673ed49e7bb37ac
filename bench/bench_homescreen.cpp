// Home screen benchmark, on the real views in a window (run it under a display, e.g.
// xvfb-run -a -s "-screen 0 1600x900x24", QT_QUICK_BACKEND=software as the tests use).
// The fake backend runs in a process of its own (this program started again with --serve), so
// that neither its work nor its memory is counted here.
//
//  1. Chat list: chat-list replies of 2,000, 20,000 and 50,000 chats of 50 messages each, loaded the
//     way the app loads them (loadChatList). Timed from the reply's last byte (the network
//     layer's "finished") to the first frame drawn with the sidebar listing the chats, so the
//     JSON parse, the reading of the chats and the model update are all inside. The app's
//     standard output is a real pipe, then a pseudo-terminal, each drained by a reader, so the
//     two diagnostic lines are really written. A small animation keeps the window drawing:
//     the longest gap between two frames in that span is the longest time the window could
//     not draw (the main thread's longest hold, give or take a frame).
//     Reported too: when the diagnostic lines were all written, the ratio of the times at
//     largest and smallest lists, and memory on the first load of each size: peak resident memory
//     added (VmHWM, reset before the load) and what stays (resident and heap in use, after
//     the reply's work is done) against the reply's size.
//  2. Streaming: a 200 KB answer streamed into the open tab in 256-byte pieces. Reported:
//     frame intervals (median, 95th percentile, longest) over the whole answer and once the
//     answer is longer than 100 KB; and the longest stall of the main thread (lateness of a
//     4 ms timer). Two texts: prose in paragraphs, and one paragraph without any line break
//     (the worst case for text layout).
//  3. For comparison: the cost of one update of a single text item holding the whole answer
//     (what drawing a long answer as one piece of text would cost at every update).
//
// Usage: bench_homescreen [--quick]   (--quick: 200 and 2,000 chats, a 50 KB answer)
//        bench_homescreen --serve     (the backend process)
// The figures go to the standard output the program was started with.
#include "AccountManager.h"
#include "BenchSupport.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "ContentView.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "Network.h"
#include "PelmorApp.h"
#include "MessageRows.h"
#include "PelmorHomeScreen.h"
#include "PerformRequest.h"
#include "ReplyShapes.h"
#include "RequestsAndResponses.h"
#include "SidebarModels.h"
#include "SelectionChatManager.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QStandardPaths>
#include <QTextStream>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <malloc.h>
#include <pty.h>
#include <thread>
#include <unistd.h>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

// The figures: the standard output the program was started with (its fd 1 is swapped for
// the pipe and the terminal under test).
QFile figures;
QTextStream out;

void spinUntil(const std::function<bool()> &done, int timeoutMs = 120000)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype i = std::min<qsizetype>(values.size() - 1, qsizetype(p * (values.size() - 1) + 0.5));
    return values.at(i);
}

QString stats(const QList<double> &v)
{
    return QStringLiteral("n=%1 median %2 ms, p95 %3 ms, max %4 ms")
        .arg(v.size())
        .arg(percentile(v, 0.5), 0, 'f', 1)
        .arg(percentile(v, 0.95), 0, 'f', 1)
        .arg(v.isEmpty() ? 0.0 : *std::max_element(v.begin(), v.end()), 0, 'f', 1);
}

QByteArray prose(qsizetype bytes, bool paragraphs)
{
    const QByteArray sentence = "The quick brown fox jumps over the lazy dog while the answer keeps streaming in. ";
    QByteArray text;
    text.reserve(bytes + 200);
    int n = 0;
    while (text.size() < bytes) {
        text += sentence;
        if (paragraphs && ++n % 4 == 0)
            text += "\n\n";
    }
    text.truncate(bytes);
    return text;
}

struct Window {
    QQuickView view;
    QQuickItem *root = nullptr;
    PelmorHomeScreen *home = nullptr;
    QList<qint64> frames; // ns since `clock` started
    QElapsedTimer clock;

    bool load()
    {
        QQmlComponent component(view.engine(), QUrl(QStringLiteral("qrc:/Pelmor/PelmorHomeScreen.qml")));
        root = qobject_cast<QQuickItem *>(
            component.createWithInitialProperties({{QStringLiteral("controller"), QVariant::fromValue(home)}}));
        if (!root) {
            out << component.errorString() << Qt::endl;
            return false;
        }
        view.setContent(QUrl(), nullptr, root);
        view.resize(800, 800);
        view.setColor(Qt::black);
        // Keeps the window drawing continuously: each gap between frames is time it could not.
        QQmlComponent spinner(view.engine());
        spinner.setData(R"(
            import QtQuick
            Rectangle {
                width: 6; height: 6; x: 2; y: 2; color: "white"
                RotationAnimation on rotation { from: 0; to: 360; duration: 1000; loops: Animation.Infinite }
            })", QUrl());
        if (auto *item = qobject_cast<QQuickItem *>(spinner.create()))
            item->setParentItem(root);
        home = root->property("controller").value<PelmorHomeScreen *>();
        clock.start();
        QObject::connect(&view, &QQuickWindow::frameSwapped, &view, [this] { frames << clock.nsecsElapsed(); });
        view.show();
        spinUntil([this] { return view.isExposed() && frames.size() > 3; }, 5000);
        return home != nullptr;
    }
};

QByteArray chatListBody(int chats, int messages)
{
    QJsonObject all;
    for (int c = 0; c < chats; ++c) {
        QJsonArray list;
        for (int m = 0; m < messages; ++m)
            list.append(QJsonObject{{"role", m % 2 ? "assistant" : "user"},
                                    {"content", QStringLiteral("Message %1 of chat %2, a line of ordinary length.").arg(m).arg(c)}});
        all.insert(QStringLiteral("Chat %1").arg(c), list);
    }
    return QJsonDocument(QJsonObject{{"Chats", all}}).toJson(QJsonDocument::Compact);
}

using BenchSupport::heapInUseKb;
using BenchSupport::resetPeakResident;
using BenchSupport::statusKb;

// Standard output swapped for a pipe or a pseudo-terminal, drained by a reader thread (a
// terminal emulator or `| cat` in real use).
class StandardOutput
{
public:
    enum Kind { Pipe, Terminal };
    explicit StandardOutput(Kind kind)
    {
        int writeEnd = -1;
        if (kind == Pipe) {
            int fds[2];
            if (::pipe(fds) != 0)
                qFatal("pipe");
            m_readEnd = fds[0];
            writeEnd = fds[1];
        } else if (::openpty(&m_readEnd, &writeEnd, nullptr, nullptr, nullptr) != 0) {
            qFatal("openpty");
        }
        std::fflush(stdout);
        ::dup2(writeEnd, STDOUT_FILENO);
        ::close(writeEnd);
        m_reader = std::thread([this] {
            char buffer[65536];
            for (;;) {
                const ssize_t n = ::read(m_readEnd, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                m_bytes += n;
            }
        });
    }
    ~StandardOutput()
    {
        Diagnostics::flush();
        const int devNull = ::open("/dev/null", O_WRONLY);
        ::dup2(devNull, STDOUT_FILENO); // the reader sees the end
        ::close(devNull);
        m_reader.join();
        ::close(m_readEnd);
    }
    qint64 bytes() const { return m_bytes; }

private:
    int m_readEnd = -1;
    std::thread m_reader;
    std::atomic<qint64> m_bytes{0};
};

struct ChatListRun {
    double lastByteMs = 0;    // request -> the reply's last byte
    double drawnMs = 0;       // request -> sidebar drawn
    double appliedMs = 0;     // request -> model updated
    double longestGapMs = 0;  // longest frame gap in that span
    double writtenMs = 0;     // request -> diagnostic lines written
    qint64 replyBytes = 0;
    int rows = 0;
};

ChatListRun loadChatListOnce(Window &w, ChatViewModel *chat, int chats)
{
    ChatListRun result;
    qint64 replyAt = -1, appliedAt = -1;
    const QString account = QStringLiteral("chats %1").arg(chats);
    QMetaObject::Connection finished = QObject::connect(
        Network::shared(), &QNetworkAccessManager::finished, [&](QNetworkReply *reply) {
            if (reply->url().path().endsWith(QLatin1String("get_all_chats"))) {
                replyAt = w.clock.nsecsElapsed();
                result.replyBytes = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong();
            }
        });
    QMetaObject::Connection applied = QObject::connect(chat, &ChatViewModel::dormantTabsChanged, [&] {
        appliedAt = w.clock.nsecsElapsed();
    });
    // The clock starts at the request: the download is part of the road the user waits for.
    const qint64 requestAt = w.clock.nsecsElapsed();
    loadChatList(account, chat);
    qint64 drawnAt = -1;
    spinUntil([&] {
        if (appliedAt < 0)
            return false;
        for (qint64 f : std::as_const(w.frames)) {
            if (f > appliedAt) {
                drawnAt = f;
                return true;
            }
        }
        return false;
    });
    QObject::disconnect(finished);
    QObject::disconnect(applied);
    Diagnostics::flush();
    const qint64 writtenAt = w.clock.nsecsElapsed();

    qint64 previous = -1;
    for (qint64 f : std::as_const(w.frames)) {
        if (f > drawnAt)
            break;
        if (f >= requestAt && previous >= 0)
            result.longestGapMs = std::max(result.longestGapMs, (f - std::max(previous, requestAt)) / 1e6);
        previous = f;
    }
    result.lastByteMs = (replyAt - requestAt) / 1e6;
    result.drawnMs = (drawnAt - requestAt) / 1e6;
    result.appliedMs = (appliedAt - requestAt) / 1e6;
    result.writtenMs = (writtenAt - requestAt) / 1e6;
    result.rows = w.home->chatList()->rowCount();
    return result;
}

// Lets the reply's leftovers go (workers done, lines written) before reading memory; what the
// allocator keeps after that is counted as kept.
void settle(Window &w)
{
    QThreadPool::globalInstance()->waitForDone();
    spinUntil([] { return false; }, 200);
    Diagnostics::flush();
    QThreadPool::globalInstance()->waitForDone();
    Q_UNUSED(w);
}

void benchChatList(Window &w, ChatViewModel *chat, const QList<int> &sizes)
{
    QHash<int, QList<double>> drawn; // size -> drawn ms per output kind
    for (StandardOutput::Kind kind : {StandardOutput::Pipe, StandardOutput::Terminal}) {
        const char *kindName = kind == StandardOutput::Pipe ? "pipe" : "terminal";
        StandardOutput output(kind);
        for (int chats : sizes) {
            for (int run = 0; run < 3; ++run) {
                settle(w);
                const qint64 rssBefore = statusKb("VmRSS");
                const qint64 heapBefore = heapInUseKb();
                resetPeakResident();
                const ChatListRun r = loadChatListOnce(w, chat, chats);
                settle(w);
                const qint64 peak = statusKb("VmHWM") - rssBefore;
                const qint64 kept = statusKb("VmRSS") - rssBefore;
                const qint64 heapKept = heapInUseKb() - heapBefore;
                const double replyKb = r.replyBytes / 1024.0;
                out << QStringLiteral("  %1 chats, stdout a %2, run %3 (%4): reply %5 MB; from the request: "
                                      "last byte %6 ms, model updated %7 ms, sidebar drawn %8 ms, lines written %9 ms; "
                                      "longest frame gap %10 ms; rows %11")
                           .arg(chats).arg(QString::fromLatin1(kindName)).arg(run + 1)
                           .arg(run == 0 ? "first load" : "same list again")
                           .arg(r.replyBytes / 1048576.0, 0, 'f', 1)
                           .arg(r.lastByteMs, 0, 'f', 1)
                           .arg(r.appliedMs, 0, 'f', 1).arg(r.drawnMs, 0, 'f', 1).arg(r.writtenMs, 0, 'f', 1)
                           .arg(r.longestGapMs, 0, 'f', 1).arg(r.rows)
                    << Qt::endl;
                out << QStringLiteral("      memory: peak resident added %1 MB (%2x the reply), resident kept %3 MB (%4x), "
                                      "heap in use kept %5 MB (%6x)")
                           .arg(peak / 1024.0, 0, 'f', 1).arg(peak / replyKb, 0, 'f', 2)
                           .arg(kept / 1024.0, 0, 'f', 1).arg(kept / replyKb, 0, 'f', 2)
                           .arg(heapKept / 1024.0, 0, 'f', 1).arg(heapKept / replyKb, 0, 'f', 2)
                    << Qt::endl;
                drawn[chats] << r.drawnMs;
            }
        }
        out << QStringLiteral("  stdout a %1: %2 bytes written to it").arg(QString::fromLatin1(kindName)).arg(output.bytes())
            << Qt::endl;
    }
    if (sizes.size() >= 2) {
        const QList<double> &small = drawn.value(sizes.first());
        const QList<double> &large = drawn.value(sizes.last());
        out << QStringLiteral("  sidebar drawn, median of %1 runs: %2 ms at %3 chats, %4 ms at %5 chats, ratio %6")
                   .arg(small.size())
                   .arg(percentile(small, 0.5), 0, 'f', 1).arg(sizes.first())
                   .arg(percentile(large, 0.5), 0, 'f', 1).arg(sizes.last())
                   .arg(percentile(large, 0.5) / percentile(small, 0.5), 0, 'f', 2)
            << Qt::endl;
    }
}

void benchStreaming(Window &w, AccountManager *account, ChatViewModel *chat, qsizetype size, bool paragraphs,
                    const char *label)
{
    const QString title = QStringLiteral("Bench %1").arg(QString::fromLatin1(label));
    chat->setDormantChat(title, {MessageDetails{QStringLiteral("Earlier question"), From::User},
                                 MessageDetails{QStringLiteral("Earlier answer"), From::AI}});
    w.home->openChatFromSidebar(title);
    spinUntil([] { return false; }, 300);

    // The backend process streams the answer the account id names, in 256-byte pieces.
    const QByteArray answer = prose(size, paragraphs);
    const int pieces = int((answer.size() + 255) / 256);
    account->setLinkedAccountID(QStringLiteral("answer %1 %2").arg(size).arg(paragraphs ? 1 : 0));
    bool saved = false;
    QMetaObject::Connection saveSeen = QObject::connect(
        Network::shared(), &QNetworkAccessManager::finished, [&](QNetworkReply *reply) {
            if (reply->url().path().endsWith(QLatin1String("save_ai_chat")))
                saved = true;
        });

    // Lateness of a fine timer = how long the main thread was busy at a stretch.
    QList<double> stalls;
    QElapsedTimer tick;
    tick.start();
    QTimer probe;
    probe.setTimerType(Qt::PreciseTimer);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        stalls << tick.nsecsElapsed() / 1e6;
        tick.restart();
    });
    probe.start(4);

    // When the shown answer passes 100 KB.
    qint64 longFrom = -1;
    const qint64 firstFrame = w.clock.nsecsElapsed();
    QMetaObject::Connection watch = QObject::connect(w.home->messageRows(), &QAbstractItemModel::dataChanged, [&] {
        if (longFrom < 0 && chat->tabs().value(title).constLast().MessageContent.size() > 100 * 1024)
            longFrom = w.clock.nsecsElapsed();
    });
    QElapsedTimer total;
    total.start();
    w.home->setChatInput(QStringLiteral("Write a long answer"));
    w.home->submitChat();
    spinUntil([&] { return saved; });
    QObject::disconnect(saveSeen);
    spinUntil([&] { return !qobject_cast<MessageRows *>(w.home->messageRows())->hasPendingChanges(); }, 1000);
    const qint64 streamMs = total.elapsed();
    const qint64 lastFrame = w.clock.nsecsElapsed();
    probe.stop();
    QObject::disconnect(watch);

    QList<double> intervals, longIntervals;
    qint64 previous = -1;
    for (qint64 f : std::as_const(w.frames)) {
        if (f < firstFrame || f > lastFrame)
            continue;
        if (previous >= 0) {
            intervals << (f - previous) / 1e6;
            if (longFrom >= 0 && previous >= longFrom)
                longIntervals << (f - previous) / 1e6;
        }
        previous = f;
    }
    const QString shown = chat->tabs().value(title).constLast().MessageContent;
    out << "Streaming " << answer.size() / 1024 << " KB (" << label << ") in " << pieces
        << " pieces: " << streamMs << " ms, answer complete: " << (shown.toUtf8() == answer ? "yes" : "NO")
        << ", rows in the list: " << w.home->messageRows()->rowCount() << Qt::endl;
    out << "  frame interval, whole answer:   " << stats(intervals) << Qt::endl;
    out << "  frame interval, beyond 100 KB:  " << stats(longIntervals) << Qt::endl;
    out << "  main-thread stall (4 ms timer): " << stats(stalls) << Qt::endl;
}

// A click on a past selection: its capture is decoded on a worker at the size drawn; the
// main thread only starts it and shows the result. Time from the click to the selection on
// view, and the longest time the main thread spends in the click itself.
void benchSelectionClick(Window &w, SelectionChatManager *store)
{
    QImage capture(QSize(2560, 1600), QImage::Format_RGB32);
    for (int y = 0; y < capture.height(); ++y)
        for (int x = 0; x < capture.width(); ++x)
            capture.setPixel(x, y, qRgb((x * 7) & 255, (y * 3) & 255, ((x ^ y) * 5) & 255));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    capture.save(&buffer, "PNG");
    store->putRecord(QStringLiteral("big"), QJsonObject{{"image", QString::fromLatin1(png.toBase64())},
                                                        {"response", "Analysis"},
                                                        {"follow_ups", QJsonArray{"Why?"}}});
    QList<double> times;
    QList<double> holds;
    for (int i = 0; i < 5; ++i) {
        w.home->goBack();
        QElapsedTimer t;
        t.start();
        w.home->openSelectionFromSidebar(QStringLiteral("big"));
        holds << t.nsecsElapsed() / 1e6;
        while (w.home->selectedSelectionChatID() != QLatin1String("big"))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        times << t.nsecsElapsed() / 1e6;
    }
    w.home->goBack();
    out << "Selection click, 2560 x 1600 capture (" << png.size() / 1024 << " KB PNG): on view after "
        << stats(times) << "; main thread in the click " << stats(holds) << Qt::endl;
}

void benchSingleText(Window &w, const QByteArray &answer)
{
    QQmlComponent component(w.view.engine());
    component.setData(R"(
        import QtQuick
        import Pelmor
        Text { width: 468; wrapMode: Text.Wrap; textFormat: Text.PlainText; font: PelmorTheme.fontSans(13) })",
        QUrl(QStringLiteral("qrc:/Pelmor/BenchInline.qml")));
    auto *text = qobject_cast<QQuickItem *>(component.create());
    if (!text)
        return;
    text->setParentItem(w.root);
    text->setVisible(false);
    const QString whole = QString::fromUtf8(answer);
    for (qsizetype size : {qsizetype(1500), whole.size() / 2, whole.size()}) {
        QElapsedTimer t;
        t.start();
        const int updates = 10;
        for (int i = 0; i < updates; ++i) {
            text->setProperty("text", whole.left(size - i));
            (void)text->implicitHeight();
        }
        out << QStringLiteral("  one update of a single text item of %1 KB: %2 ms")
                   .arg(size / 1024.0, 0, 'f', 1)
                   .arg(t.nsecsElapsed() / 1e6 / updates, 0, 'f', 2)
            << Qt::endl;
    }
    delete text;
}

// The backend process: chat lists and streamed answers named by the request's account id.
int serve()
{
    FakeBackend backend;
    if (!backend.listen())
        return 1;
    backend.setReply(QStringLiteral("/api/pelmor/save_ai_chat"), ScriptedReply::json(200, QByteArray("{}")));
    backend.setReply(QStringLiteral("/api/pelmor/get_selection_chats"), ScriptedReply::json(200, QByteArray(R"({"SelectionChats":{}})")));
    QHash<QByteArray, ScriptedReply> replies;
    backend.setHandler([&](const RecordedRequest &request) {
        const QByteArray name = request.headerIgnoringCase("Account-Id");
        if (!replies.contains(name)) {
            const QList<QByteArray> f = name.split(' ');
            if (f.value(0) == "chats") {
                replies.insert(name, ScriptedReply::json(200, chatListBody(f.value(1).toInt(), 50)));
            } else if (f.value(0) == "answer") {
                const QByteArray answer = prose(f.value(1).toLongLong(), f.value(2) == "1");
                QList<QByteArray> pieces;
                for (qsizetype i = 0; i < answer.size(); i += 256)
                    pieces << answer.mid(i, 256);
                replies.insert(name, ScriptedReply::stream(pieces, 2));
            } else {
                return ScriptedReply::json(404, QByteArray("{}"));
            }
        }
        return replies.value(name);
    });
    return BenchSupport::serveUntilParentExits(backend);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--serve") == 0) {
        QCoreApplication app(argc, argv);
        return serve();
    }
    // The figures keep going where standard output went at the start.
    figures.open(::dup(STDOUT_FILENO), QIODevice::WriteOnly, QFileDevice::AutoCloseHandle);
    out.setDevice(&figures);

    QGuiApplication app(argc, argv);
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    QStandardPaths::setTestModeEnabled(true);
    PelmorApp::registerFonts();

    QProcess server;
    const int port = BenchSupport::startBackendProcess(server);
    if (port <= 0)
        return 1;
    AppSettings::setBackendBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));

    AccountManager account;
    account.setLinkedAccountID(QStringLiteral("acct"));
    account.setLinkedAccountUsername(QStringLiteral("bench"));
    ChatViewModel chat;
    SelectionChatManager store;
    PelmorHomeScreen home(&account, &chat, &store);

    Window w;
    w.home = &home;
    if (!w.load())
        return 1;
    out << "Scene graph backend: " << QQuickWindow::sceneGraphBackend() << ", platform: "
        << QGuiApplication::platformName() << Qt::endl;

    out << "Chat list, 50 messages a chat:" << Qt::endl;
    benchChatList(w, &chat, quick ? QList<int>{200, 2000} : QList<int>{2000, 20000, 50000});
    // The rest prints nothing worth timing.
    Diagnostics::setSink([](const QString &) {});
    const qsizetype size = quick ? 50 * 1024 : 200 * 1024;
    benchStreaming(w, &account, &chat, size, true, "paragraphs");
    benchStreaming(w, &account, &chat, size, false, "no line breaks");
    benchSelectionClick(w, &store);
    out << "For comparison:" << Qt::endl;
    benchSingleText(w, prose(size, false));
    out.flush();
    server.closeWriteChannel(); // the backend process ends with its standard input
    server.waitForFinished(5000);
    return 0;
}
