// Selection list benchmark: selection-chat lists of 10,000 / 100,000 / 1,000,000 records loaded
// the way the app loads them (loadSelectionChats), from a backend in a process of its own (this
// program started again with --serve), into the store and the sidebar's list model.
//
// Each record holds an 8x8 PNG, a short analysis, one follow-up and an empty follow-up list
// (about 240 bytes of JSON). Every run is a process of its own (this program with --run N),
// which first loads a list of 100 records, so that the first request's own costs (threads,
// the network stack) are not counted. Reported per run: the reply's size; the time from the request to the list model holding every row; the main thread's
// longest hold in that span (the longest gap between two runs of a 1 ms timer); peak resident
// memory added (VmHWM, reset before the request) and resident memory kept once the load's
// leftovers are gone, both as multiples of the reply's size.
//
// Usage: bench_selectionlist [--quick]   (--quick: 10,000 and 100,000 records)
//        bench_selectionlist --serve     (the backend process)
//        bench_selectionlist --run N     (one run: a backend process, a warm-up, N records)
#include "BenchSupport.h"
#include "ContentView.h"
#include "FakeBackend.h"
#include "SelectionChatManager.h"
#include "SidebarModels.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QProcess>
#include <QStandardPaths>
#include <QTextStream>
#include <QThreadPool>
#include <QTimer>

#include <cstdio>
#include <malloc.h>

namespace {

QTextStream out(stdout);

QByteArray recordsBody(int records)
{
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    const QByteArray record = R"(":{"image":")" + buffer.data().toBase64()
        + R"(","response":"A short analysis.","follow_ups":["What else is there?"],"follow_up_chats":[]})";
    QByteArray body = R"({"SelectionChats":{)";
    body.reserve(qsizetype(records) * (record.size() + 16) + 32);
    for (int i = 0; i < records; ++i) {
        if (i)
            body += ',';
        body += "\"sel_" + QByteArray::number(i).rightJustified(7, '0') + record;
    }
    return body + "}}";
}

int serve()
{
    FakeBackend backend;
    if (!backend.listen())
        return 1;
    QHash<QByteArray, ScriptedReply> replies;
    backend.setHandler([&](const RecordedRequest &request) {
        const QByteArray name = request.headerIgnoringCase("Account-Id");
        const QList<QByteArray> f = name.split(' ');
        if (f.value(0) != "records")
            return ScriptedReply::json(404, QByteArray("{}"));
        if (!replies.contains(name))
            replies.insert(name, ScriptedReply::json(200, recordsBody(f.value(1).toInt())));
        return replies.value(name);
    });
    return BenchSupport::serveUntilParentExits(backend);
}

void spinFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// Lets the last load's leftovers go (workers done, freed pages handed back).
void settle()
{
    QThreadPool::globalInstance()->waitForDone();
    spinFor(200);
    QThreadPool::globalInstance()->waitForDone();
    malloc_trim(0);
}

struct Run {
    double listedMs = 0;
    double longestHoldMs = 0;
    double peakX = 0;
    double keptX = 0;
};

Run loadOnce(SelectionChatManager &store, SelectionList &list, int records, qsizetype replyBytes)
{
    store.setSelectionChats({});
    settle();
    const qint64 rssBefore = BenchSupport::statusKb("VmRSS");
    BenchSupport::resetPeakResident();

    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer heartbeat;
    heartbeat.setTimerType(Qt::PreciseTimer);
    heartbeat.setInterval(1);
    QObject::connect(&heartbeat, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        longest = std::max(longest, now - last);
        last = now;
    });
    heartbeat.start();
    bool done = false;
    const QMetaObject::Connection changed = QObject::connect(&store, &SelectionChatManager::selectionChatsChanged, [&] {
        done = list.count() == records;
    });
    loadSelectionChats(QStringLiteral("records %1").arg(records), &store);
    while (!done && clock.elapsed() < 300000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    Run run;
    run.listedMs = clock.nsecsElapsed() / 1e6;
    const qint64 now = clock.nsecsElapsed();
    run.longestHoldMs = std::max(longest, now - last) / 1e6;
    heartbeat.stop();
    QObject::disconnect(changed);

    settle();
    const double replyKb = replyBytes / 1024.0;
    run.peakX = (BenchSupport::statusKb("VmHWM") - rssBefore) / replyKb;
    run.keptX = (BenchSupport::statusKb("VmRSS") - rssBefore) / replyKb;
    return run;
}

int runOnce(int records)
{
    QProcess server;
    BenchSupport::useBackendProcess(server);
    SelectionChatManager store;
    SelectionList list(&store);
    loadOnce(store, list, 100, recordsBody(100).size());
    const qsizetype replyBytes = recordsBody(records).size();
    const Run run = loadOnce(store, list, records, replyBytes);
    out << QStringLiteral("%1 records, reply %2 MB: listed %3 ms, longest main-thread hold %4 ms, "
                          "peak %5x the reply, kept %6x")
               .arg(records).arg(replyBytes / 1048576.0, 0, 'f', 1)
               .arg(run.listedMs, 0, 'f', 0).arg(run.longestHoldMs, 0, 'f', 1)
               .arg(run.peakX, 0, 'f', 2).arg(run.keptX, 0, 'f', 2)
        << Qt::endl;
    server.closeWriteChannel(); // the backend process ends with its standard input
    server.waitForFinished(5000);
    return 0;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc > 1 && qstrcmp(argv[1], "--serve") == 0) {
        QCoreApplication app(argc, argv);
        return serve();
    }
    QGuiApplication app(argc, argv);
    QStandardPaths::setTestModeEnabled(true);
    if (argc > 2 && qstrcmp(argv[1], "--run") == 0)
        return runOnce(QByteArray(argv[2]).toInt());

    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    out << "Selection list, from the request to every row in the sidebar's model (3 runs each):" << Qt::endl;
    const QList<int> sizes = quick ? QList<int>{10000, 100000} : QList<int>{10000, 100000, 1000000};
    for (int records : sizes) {
        for (int i = 0; i < 3; ++i) {
            QProcess run;
            run.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            run.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--run"), QString::number(records)});
            run.waitForFinished(600000);
            out << "  run " << (i + 1) << ": " << run.readAllStandardOutput() << Qt::flush;
        }
    }
    return 0;
}
