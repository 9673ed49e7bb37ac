// Peak resident memory of the app on its screens, beside a bare Qt Quick window of the same
// size started the same way:
//   - a bare Qt Quick window 800 x 800 (one black rectangle),
//   - the welcome screen (nothing linked),
//   - the home screen with an empty chat list,
//   - the home screen with 2,000 and with 20,000 chats of 50 messages each in the sidebar.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" ./bench/bench_memory [--quick]   (--quick: no 20,000)
//
// Each state is a fresh child process (this program again, "--child <state> <backend>"),
// started the way main() starts the app, with its settings in a temporary directory. The
// loopback fake backend runs here, in the parent, so none of its memory is counted. A child
// shows its window, waits until the chat list (if any) is in the sidebar and the window has
// drawn for another second and its diagnostic lines are all written out, then reports VmHWM
// (peak resident) and VmRSS (resident then) of its own process.

#include "AppSettings.h"
#include "BenchSupport.h"
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "Network.h"
#include "PelmorApp.h"
#include "UserDefaults.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

using BenchSupport::statusKb;

// After the window has drawn for a second more: the figures, in order behind every
// diagnostic line.
void reportAfterFrames(QQuickWindow *window)
{
    auto *timer = new QTimer(window);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, window, [] {
        Diagnostics::flush(); // every line of the app written out first
        Diagnostics::print(QStringLiteral("MEM %1 %2").arg(statusKb("VmHWM")).arg(statusKb("VmRSS")));
        Diagnostics::flush();
        QCoreApplication::quit();
    });
    timer->start(1000);
}

int runChild(int argc, char **argv)
{
    const QString state = QString::fromLatin1(argv[2]);
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());

    if (state == QLatin1String("bare")) {
        QQuickWindow::setDefaultAlphaBuffer(true);
        QQmlApplicationEngine engine;
        engine.loadData("import QtQuick\nWindow { width: 800; height: 800; visible: true; color: \"transparent\"\n"
                        "  Rectangle { anchors.fill: parent; color: \"black\" } }");
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
        if (!window)
            return 2;
        reportAfterFrames(window);
        return app.exec();
    }

    QGuiApplication::setOrganizationName(QStringLiteral("Pelmor"));
    QGuiApplication::setApplicationName(QStringLiteral("Pelmor"));
    AppSettings::setBackendBaseUrl(QString::fromLatin1(argv[3]));
    auto *defaults = new UserDefaults(dir.filePath(QStringLiteral("Pelmor.conf")));
    const bool home = state.startsWith(QLatin1String("home"));
    const int chats = home ? state.mid(5).toInt() : 0;
    if (home) {
        defaults->setLinkedAccountID(QStringLiteral("chats %1").arg(chats));
        defaults->setLinkedAccountUsername(QStringLiteral("bench"));
        defaults->setAccountLinked(true);
    }
    PelmorApp pelmor(defaults);
    QQuickWindow *window = pelmor.createWindow();
    if (!window)
        return 2;
    if (!home) {
        reportAfterFrames(window);
        return app.exec();
    }
    // The home screen: once the chat list has been handled (empty: its reply came; otherwise:
    // the sidebar lists every chat).
    QObject::connect(Network::shared(), &QNetworkAccessManager::finished, window, [&](QNetworkReply *reply) {
        if (chats == 0 && reply->url().path().endsWith(QLatin1String("get_all_chats")))
            reportAfterFrames(window);
    });
    QObject::connect(pelmor.chatViewModel(), &ChatViewModel::dormantTabTitlesChanged, window, [&] {
        if (chats > 0 && pelmor.chatViewModel()->dormantTabTitles().size() == chats)
            reportAfterFrames(window);
    });
    return app.exec();
}

QByteArray chatListBody(int chats)
{
    QJsonObject all;
    for (int c = 0; c < chats; ++c) {
        QJsonArray list;
        for (int m = 0; m < 50; ++m)
            list.append(QJsonObject{{"role", m % 2 ? "assistant" : "user"},
                                    {"content", QStringLiteral("Message %1 of chat %2, a line of ordinary length.").arg(m).arg(c)}});
        all.insert(QStringLiteral("Chat %1").arg(c), list);
    }
    return QJsonDocument(QJsonObject{{"Chats", all}}).toJson(QJsonDocument::Compact);
}

struct Memory {
    qint64 peakKb = -1;
    qint64 nowKb = -1;
};

Memory measure(const QString &program, const QString &state, const QString &backend)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::SeparateChannels);
    Memory memory;
    QByteArray tail; // the diagnostic lines can be megabytes long: keep only the last bit
    QEventLoop loop;
    QObject::connect(&child, &QProcess::readyReadStandardOutput, &loop, [&] {
        tail += child.readAllStandardOutput();
        const qsizetype at = tail.lastIndexOf("MEM ");
        if (at >= 0 && (at == 0 || tail.at(at - 1) == '\n') && tail.indexOf('\n', at) > 0) {
            const QList<QByteArray> f = tail.mid(at, tail.indexOf('\n', at) - at).split(' ');
            memory.peakKb = f.value(1).toLongLong();
            memory.nowKb = f.value(2).toLongLong();
        }
        if (tail.size() > 4096)
            tail = tail.right(4096);
    });
    QObject::connect(&child, &QProcess::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(300000, &loop, &QEventLoop::quit);
    child.start(program, {QStringLiteral("--child"), state, backend});
    loop.exec();
    if (child.state() != QProcess::NotRunning) {
        child.kill();
        child.waitForFinished();
    }
    return memory;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 4 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv);

    QCoreApplication app(argc, argv);
    const bool quick = app.arguments().contains(QStringLiteral("--quick"));
    const QString program = QCoreApplication::applicationFilePath();

    FakeBackend backend;
    if (!backend.listen())
        return 1;
    QList<int> sizes{0, 2000};
    if (!quick)
        sizes << 20000;
    QHash<QByteArray, QByteArray> bodies;
    for (int n : sizes)
        bodies.insert("chats " + QByteArray::number(n), chatListBody(n));
    backend.setReply(QStringLiteral("/api/pelmor/get_selection_chats"), ScriptedReply::json(200, QByteArray(R"({"SelectionChats":{}})")));
    backend.setHandler([&](const RecordedRequest &request) {
        return ScriptedReply::json(200, bodies.value(request.headerIgnoringCase("Account-Id"), "{}"));
    });

    struct Row { QString label; QString state; qsizetype replyBytes; };
    QList<Row> rows{{QStringLiteral("bare Qt Quick window 800x800"), QStringLiteral("bare"), 0},
                    {QStringLiteral("welcome screen"), QStringLiteral("welcome"), 0}};
    for (int n : sizes)
        rows.append({n == 0 ? QStringLiteral("home screen, no chats") : QStringLiteral("home screen, %L1 chats").arg(n),
                     QStringLiteral("home %1").arg(n), bodies.value("chats " + QByteArray::number(n)).size()});

    std::printf("%-32s %12s %12s %14s\n", "", "peak RSS MB", "RSS end MB", "chat list MB");
    for (const Row &row : rows) {
        const Memory m = measure(program, row.state, backend.baseUrl());
        std::printf("%-32s %12.1f %12.1f %14s\n", qPrintable(row.label), m.peakKb / 1024.0, m.nowKb / 1024.0,
                    row.replyBytes ? qPrintable(QString::number(row.replyBytes / 1048576.0, 'f', 1)) : "");
        std::fflush(stdout);
    }
    return 0;
}
