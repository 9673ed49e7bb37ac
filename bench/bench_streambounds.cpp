// The chat streams against bodies that do not end: how long until the bound ends them and
// how much memory the process takes meanwhile. Each case runs a chat exchange against the
// loopback fake backend, which offers far more than the bound (64 MiB in 64 KiB pieces, or a
// gzip body that inflates to 64 MiB); the figure is the growth of the process's peak resident
// memory during the exchange (Linux: the peak is reset through /proc/self/clear_refs).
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
#include <QTextStream>
#include <qcoro/qcorotask.h>

namespace {

const QString titlePath = QStringLiteral("/api/pelmor/determine_tab_title");
const QString answerPath = QStringLiteral("/api/pelmor/ai_chat");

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

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    FakeBackend backend;
    if (!backend.listen())
        qFatal("cannot listen on loopback");
    backend.setReply(QStringLiteral("/api/pelmor/save_ai_chat"), ScriptedReply::json(200, "{}"));
    backend.setReply(QStringLiteral("/api/pelmor/create_ai_chat"), ScriptedReply::json(200, "{}"));
    AppSettings::setBackendBaseUrl(backend.baseUrl());

    const QList<QByteArray> endlessText(1024, QByteArray(64 * 1024, 'e'));
    const QList<QByteArray> endlessLines(1024, QByteArray("Trip\n").repeated(64 * 1024 / 5));
    const QByteArray bomb = gzipped(QByteArray(64 * 1024 * 1024, 'a'));
    ScriptedReply bombReply = ScriptedReply::stream(QList<QByteArray>{bomb});
    bombReply.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));

    struct Case {
        const char *name;
        QString path;
        ScriptedReply reply;
        bool title;
    };
    const QList<Case> cases{
        {"answer, endless text", answerPath, ScriptedReply::stream(endlessText), false},
        {"answer, exactly the bound (4 MiB), saved", answerPath,
         ScriptedReply::stream(QList<QByteArray>(64, QByteArray(64 * 1024, 'e'))), false},
        {"answer, gzip inflating to 64 MiB", answerPath, bombReply, false},
        {"title, endless short lines", titlePath, ScriptedReply::stream(endlessLines), true},
        {"title, gzip inflating to 64 MiB", titlePath, bombReply, true},
    };

    QTextStream out(stdout);
    out << "case | time to end | peak memory growth | last line printed\n";
    for (const Case &c : cases) {
        backend.setReply(c.path, c.reply);
        const Figures f = run([&c](ChatViewModel &model) {
            return c.title ? model.createTabForMessage(QStringLiteral("q"), QStringLiteral("bench"))
                           : model.sendPrompt(QStringLiteral("q"), QStringLiteral("bench"));
        });
        out << c.name << " | " << f.ms << " ms | " << QString::number(f.peakGrowthMb, 'f', 1) << " MB | "
            << f.lastLine << "\n";
        out.flush();
        backend.closeAllConnections();
    }
    return 0;
}
