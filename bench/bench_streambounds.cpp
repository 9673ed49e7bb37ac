// The chat streams against bodies that do not end: how long until the bound ends them and
// how much memory the app's process takes meanwhile. Each case runs a chat exchange against
// the loopback fake backend, which runs in a process of its own (this program started again
// with --serve) and sends for as long as the connection is open (64 KiB blocks), or a gzip
// body that inflates to 64 MiB; the figures are the growth of this process's peak resident
// memory during the exchange (Linux: the peak is reset through /proc/self/clear_refs), and
// what the backend sent in all.
//
// Usage: bench_streambounds
#include "AppSettings.h"
#include "BenchSupport.h"
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "Gzip.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>
#include <QTextStream>
#include <qcoro/qcorotask.h>

namespace {


using BenchSupport::statusKb;

void resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

struct Figures {
    qint64 ms = 0;
    double peakGrowthMb = 0;
    QString lastLine;
};

template<typename Start>
Figures run(Start start)
{
    QStringList printed;
    Diagnostics::setSink([&printed](const QString &line) { printed << line; });
    ChatViewModel model;
    model.setTabs({{QStringLiteral("Bench"), {}}});
    model.switchActiveTab(QStringLiteral("Bench"));
    resetPeak();
    const qint64 before = statusKb("VmRSS");
    QElapsedTimer clock;
    clock.start();
    QCoro::waitFor(start(model));
    Figures f;
    f.ms = clock.elapsed();
    f.peakGrowthMb = double(statusKb("VmHWM") - before) / 1024.0;
    f.lastLine = printed.value(printed.size() - 1);
    Diagnostics::setSink({});
    return f;
}

} // namespace

// The backend process: the reply of each case, named by the request's Account-Id.
int serve()
{
    FakeBackend backend;
    if (!backend.listen())
        return 1;
    backend.setReply(QStringLiteral("/api/pelmor/save_ai_chat"), ScriptedReply::json(200, "{}"));
    backend.setReply(QStringLiteral("/api/pelmor/create_ai_chat"), ScriptedReply::json(200, "{}"));
    const QByteArray bomb = gzipped(QByteArray(64 * 1024 * 1024, 'a'));
    ScriptedReply bombReply = ScriptedReply::stream(QList<QByteArray>{bomb});
    bombReply.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
    const QHash<QByteArray, ScriptedReply> replies{
        {"endless-text", ScriptedReply::endless(QByteArray(64 * 1024, 'e'))},
        {"at-bound", ScriptedReply::stream(QList<QByteArray>(64, QByteArray(64 * 1024, 'e')))},
        {"bomb", bombReply},
        {"endless-lines", ScriptedReply::endless(QByteArray("Trip\n").repeated(64 * 1024 / 5))},
    };
    // The case is named by the account id, or for a title (which carries none) by the prompt.
    const auto caseOf = [](const RecordedRequest &request) {
        const QByteArray account = request.headerIgnoringCase("Account-Id");
        return account.isEmpty() ? request.json().object().value(QStringLiteral("Message")).toString().toUtf8() : account;
    };
    QHash<qsizetype, QByteArray> caseOfTransfer; // by the transfer's place in transfers()
    backend.setHandler([&](const RecordedRequest &request) {
        caseOfTransfer.insert(backend.transfers().size(), caseOf(request));
        return replies.value(caseOf(request), ScriptedReply::json(404, "{}"));
    });
    // The bytes sent for a reply once the client has closed its connection.
    QSet<qsizetype> reported;
    QObject::connect(&backend, &FakeBackend::transferClosedByClient, &backend, [&](const QString &) {
        const QList<TransferRecord> transfers = backend.transfers();
        for (qsizetype i = 0; i < transfers.size(); ++i) {
            if (transfers.at(i).closedByClient() && caseOfTransfer.contains(i) && !reported.contains(i)) {
                reported.insert(i);
                QTextStream(stdout) << "sent " << caseOfTransfer.value(i) << ' ' << transfers.at(i).bytesSent << Qt::endl;
            }
        }
    });
    return BenchSupport::serveUntilParentExits(backend);
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (app.arguments().contains(QStringLiteral("--serve")))
        return serve();
    QProcess server;
    BenchSupport::useBackendProcess(server);

    struct Case {
        const char *name;
        QByteArray reply;
        bool title;
    };
    const QList<Case> cases{
        {"answer, endless text", "endless-text", false},
        {"answer, exactly the bound (4 MiB), saved", "at-bound", false},
        {"answer, gzip inflating to 64 MiB", "bomb", false},
        {"title, endless short lines", "endless-lines", true},
        {"title, gzip inflating to 64 MiB", "bomb", true},
    };

    QTextStream out(stdout);
    out << "case | time to end | peak memory growth | sent by the backend until closed | last line printed\n";
    for (const Case &c : cases) {
        const QString account = QString::fromLatin1(c.reply);
        const Figures f = run([&c, &account](ChatViewModel &model) {
            return c.title ? model.createTabForMessage(account, account)
                           : model.sendPrompt(QStringLiteral("q"), account);
        });
        // What the backend reports once it has seen the close (nothing for a reply that ended).
        QString sent = QStringLiteral("-");
        QElapsedTimer wait;
        wait.start();
        while (sent == QLatin1String("-") && wait.elapsed() < 3000 && (server.canReadLine() || server.waitForReadyRead(3000))) {
            const QList<QByteArray> fields = server.readLine().trimmed().split(' ');
            if (fields.value(1) == c.reply)
                sent = QString::number(fields.value(2).toLongLong() / 1048576.0, 'f', 1) + QStringLiteral(" MB");
        }
        out << c.name << " | " << f.ms << " ms | " << QString::number(f.peakGrowthMb, 'f', 1) << " MB | " << sent
            << " | " << f.lastLine << "\n";
        out.flush();
    }
    server.closeWriteChannel();
    server.waitForFinished(5000);
    return 0;
}
