// Streaming benchmark: an answer of 10 KB, 100 KB and 1 MB (ASCII, accented letters and
// emoji) streamed from the loopback fake backend in 1-byte and 4 KB pieces, once read bare
// (bytes read and dropped, as cheap as a reader can be) and once ingested by ChatViewModel
// with its message list model attached to a consumer that reads the changed row, as a view
// does. The fake backend runs in a process of its own (this program started again with
// --serve), so the CPU time counted is the app's own: every thread of this process (the main
// thread and Qt's network thread), nothing of the server's. Reported: that CPU time, the main
// thread's share of it, and the two ratios the streaming path is held to:
//   - ingest / bare read for the same stream (at most 2x),
//   - ingest cost per KB at 1 MB / at 10 KB (at most 1.3x: nothing grows with the answer).
//
// Usage: bench_streaming [--quick]            (--quick: 10 KB and 100 KB only)
//        bench_streaming --one BYTES PIECE REPS (one configuration, e.g. under a profiler)
//        bench_streaming --serve                (the backend process: prints its port, serves
//                                                "<bytes> <piece>" answers named by Account-Id)
#include "AppSettings.h"
#include "BenchSupport.h"
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "MessageListModel.h"

#include <QCoreApplication>
#include <QProcess>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTextStream>
#include <QCoro/QCoroSignal>
#include <qcoro/qcorotask.h>

#include <QSocketNotifier>

#include <ctime>
#include <unistd.h>

namespace {

const QString answerPath = QStringLiteral("/api/pelmor/ai_chat");
const QString savePath = QStringLiteral("/api/pelmor/save_ai_chat");

double cpuMs(clockid_t clock)
{
    timespec ts{};
    clock_gettime(clock, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// All threads of this process: with the server elsewhere, only the app's own work.
double processCpuMs() { return cpuMs(CLOCK_PROCESS_CPUTIME_ID); }
double mainThreadCpuMs() { return cpuMs(CLOCK_THREAD_CPUTIME_ID); }

// Mixed text of at most `bytes` UTF-8 bytes, cut at a character boundary.
QByteArray answerText(qsizetype bytes)
{
    const QByteArray unit = QStringLiteral("Hello world, plain ASCII text. Grüße, café, déjà vu, naïve. 👋🎉🚀 ").toUtf8();
    QByteArray out;
    out.reserve(bytes + unit.size());
    while (out.size() + unit.size() <= bytes)
        out += unit;
    const QString tail = QString::fromUtf8(unit);
    for (qsizetype i = 0; i < tail.size() && out.size() < bytes;) {
        const qsizetype n = tail.at(i).isHighSurrogate() ? 2 : 1;
        const QByteArray c = tail.mid(i, n).toUtf8();
        if (out.size() + c.size() > bytes)
            break;
        out += c;
        i += n;
    }
    return out;
}

ScriptedReply replyInPieces(const QByteArray &body, qsizetype pieceSize)
{
    QList<QByteArray> pieces;
    pieces.reserve(body.size() / pieceSize + 1);
    // Pieces point into `body` (which outlives the reply) instead of copying it, so that a
    // million 1-byte pieces cost the harness as little as possible.
    for (qsizetype i = 0; i < body.size(); i += pieceSize)
        pieces.append(QByteArray::fromRawData(body.constData() + i, std::min(pieceSize, body.size() - i)));
    return ScriptedReply::stream(pieces, 0, ScriptedReply::Framing::ContentLength);
}

// The cheapest possible reader of the same stream over the same kind of connection set: every
// piece read on the main thread as it comes and dropped.
QCoro::Task<qint64> bareRead(QByteArray answer)
{
    QNetworkAccessManager session;
    QNetworkRequest request(*AppSettings::backendUrl(answerPath));
    request.setRawHeader("Content-Type", "application/json");
    request.setRawHeader("Account-Id", answer);
    QNetworkReply *reply = session.sendCustomRequest(request, "POST", R"({"Message":"q","Title":"Bench"})");
    qint64 total = 0;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, &total] { total += reply->readAll().size(); });
    if (!reply->isFinished()) {
        auto finished = qCoro(reply, &QNetworkReply::finished);
        co_await finished;
    }
    total += reply->readAll().size();
    delete reply;
    co_return total;
}

struct Result {
    double bareMs = 0;
    double ingestMs = 0;     // the whole exchange: the stream taken in, then the answer's save sent
    double ingestMainMs = 0;
    double shownMs = 0;      // the stream taken in: up to the last change of the answer's row
};

// The backend process: answers of the size and piece size named by the request.
int serve()
{
    FakeBackend backend;
    if (!backend.listen())
        return 1;
    backend.setReply(savePath, ScriptedReply::json(200, "{}"));
    QHash<QByteArray, ScriptedReply> answers;
    QHash<QByteArray, QByteArray> bodies;
    backend.setHandler([&](const RecordedRequest &request) {
        const QByteArray name = request.headerIgnoringCase("Account-Id");
        if (!answers.contains(name)) {
            const QList<QByteArray> fields = name.split(' ');
            bodies.insert(name, answerText(fields.value(0).toLongLong()));
            answers.insert(name, replyInPieces(bodies.value(name), std::max<qsizetype>(1, fields.value(1).toLongLong())));
        }
        return answers.value(name);
    });
    return BenchSupport::serveUntilParentExits(backend);
}

Result measure(const QByteArray &body, qsizetype pieceSize, int repetitions)
{
    const QByteArray answer = QByteArray::number(body.size()) + ' ' + QByteArray::number(pieceSize);
    const QString expected = QString::fromUtf8(body);
    Result best{1e18, 1e18, 1e18, 1e18};
    QObject context;
    for (int r = 0; r < repetitions; ++r) {
        double start = processCpuMs();
        QCoro::Task<qint64> reading = bareRead(answer);
        const qint64 got = QCoro::waitFor(std::move(reading));
        best.bareMs = std::min(best.bareMs, processCpuMs() - start);
        if (got != body.size())
            qFatal("bare read got %lld of %lld bytes", qlonglong(got), qlonglong(body.size()));

        ChatViewModel model;
        model.setTabs({{QStringLiteral("Bench"), {}}});
        model.switchActiveTab(QStringLiteral("Bench"));
        QAbstractItemModel *rows = model.activeMessages();
        qint64 seen = 0;
        double lastShown = 0;
        QObject::connect(rows, &QAbstractItemModel::dataChanged, &context,
                         [&](const QModelIndex &from, const QModelIndex &, const QList<int> &) {
                             seen += rows->data(from, MessageListModel::ContentRole).toString().size();
                             lastShown = processCpuMs();
                         });
        start = processCpuMs();
        const double startMain = mainThreadCpuMs();
        QCoro::Task<> exchange = model.sendPrompt(QStringLiteral("q"), QString::fromLatin1(answer));
        QCoro::waitFor(std::move(exchange));
        best.ingestMs = std::min(best.ingestMs, processCpuMs() - start);
        best.shownMs = std::min(best.shownMs, lastShown - start);
        best.ingestMainMs = std::min(best.ingestMainMs, mainThreadCpuMs() - startMain);
        // The save was only started; let it finish outside the timing, so that its delivery
        // is not billed to the next measurement.
        QElapsedTimer settle;
        settle.start();
        while (settle.elapsed() < 30)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (model.tabs().value(QStringLiteral("Bench")).value(1).MessageContent != expected)
            qFatal("ingested answer differs from the stream");
        if (seen == 0)
            qFatal("the list model reported no change");
        QObject::disconnect(rows, nullptr, &context, nullptr);
    }
    return best;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    Diagnostics::setSink([](const QString &) {}); // diagnostic lines are not part of the figures

    if (app.arguments().contains(QStringLiteral("--serve")))
        return serve();

    // The backend in a process of its own, so that none of its work is counted here.
    QProcess server;
    BenchSupport::useBackendProcess(server);

    QTextStream out(stdout);
    const qsizetype one = app.arguments().indexOf(QStringLiteral("--one"));
    if (one > 0 && app.arguments().size() > one + 3) {
        const QStringList a = app.arguments();
        const QByteArray body = answerText(a.at(one + 1).toLongLong());
        const Result r = measure(body, a.at(one + 2).toLongLong(), a.at(one + 3).toInt());
        out << "bare CPU ms " << r.bareMs << ", ingest CPU ms " << r.ingestMs << " (to the last character shown "
            << r.shownMs << ")\n";
        return 0;
    }
    struct Size { const char *name; qsizetype bytes; int repetitions; };
    QList<Size> sizes{{"10 KB", 10 * 1024, 7}, {"100 KB", 100 * 1024, 3}};
    if (!quick)
        sizes.append({"1 MB", 1024 * 1024, 2});
    const QList<qsizetype> pieceSizes{1, 4096};

    out << "CPU time of the app's process only (the backend runs in another process)\n";
    out << "ingest: the whole exchange (stream taken in, answer's save sent); shown: up to the last character shown\n";
    out << "answer   piece   bare CPU ms   ingest CPU ms   (main thread)   ingest/bare   ingest us/KB   shown CPU ms   shown/bare\n";
    QHash<qsizetype, QList<double>> perKb; // piece size -> ingest us/KB by answer size
    for (qsizetype piece : pieceSizes) {
        for (const Size &size : sizes) {
            const QByteArray body = answerText(size.bytes);
            // 4 KB pieces are cheap enough to repeat more, which steadies the figures.
            const Result r = measure(body, piece, piece == 1 ? size.repetitions : 15);
            const double usPerKb = r.ingestMs * 1000.0 / (double(body.size()) / 1024.0);
            perKb[piece].append(usPerKb);
            out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9\n")
                       .arg(QString::fromLatin1(size.name), -8)
                       .arg(piece == 1 ? QStringLiteral("1 B") : QStringLiteral("4 KB"), -7)
                       .arg(r.bareMs, 13, 'f', 1)
                       .arg(r.ingestMs, 15, 'f', 1)
                       .arg(r.ingestMainMs, 15, 'f', 1)
                       .arg(r.ingestMs / r.bareMs, 13, 'f', 2)
                       .arg(usPerKb, 14, 'f', 1)
                       .arg(r.shownMs, 14, 'f', 1)
                       .arg(r.shownMs / r.bareMs, 12, 'f', 2);
            out.flush();
        }
    }
    if (!quick) {
        for (qsizetype piece : pieceSizes) {
            const QList<double> &v = perKb.value(piece);
            out << QStringLiteral("scaling (%1 pieces): cost per KB at 1 MB / at 10 KB = %2\n")
                       .arg(piece == 1 ? QStringLiteral("1 B") : QStringLiteral("4 KB"))
                       .arg(v.last() / v.first(), 0, 'f', 2);
        }
    }
    server.closeWriteChannel(); // the backend process ends with its standard input
    server.waitForFinished(5000);
    return 0;
}
