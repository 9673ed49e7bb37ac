// Time from process start to the first frame of the welcome screen, beside a bare Qt Quick
// window of the same size, measured the same way in the same run. Goal: the welcome screen's
// median at most 1.3 times the bare window's.
//
//   xvfb-run -a -s "-screen 0 1600x900x24" ./bench/bench_startup [rounds]   (default 31)
//
// The parent starts this program again as a child ("--child app" or "--child bare"),
// alternating which goes first in each round, and measures from QProcess::start() to the
// child's line announcing its first swapped frame. The app child starts the way main() does.
// It prints the median, best and worst of each, and the ratio of the medians.

#include "AppSettings.h"
#include "PelmorApp.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QProcess>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSettings>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <algorithm>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

void announceFirstFrame(QQuickWindow *window)
{
    // frameSwapped may come from the render thread: write at once, then leave.
    QObject::connect(
        window, &QQuickWindow::frameSwapped, window,
        [] {
            static bool done = false;
            if (done)
                return;
            done = true;
            std::fputs("FRAME\n", stdout);
            std::fflush(stdout);
            QMetaObject::invokeMethod(qApp, &QCoreApplication::quit, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

int runChild(int argc, char **argv, const QString &mode)
{
    QGuiApplication app(argc, argv);
    QTemporaryDir dir;
    // Never the user's own settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());

    // With "--stages", where the time goes inside the process goes to standard error.
    const bool stages = argc >= 4 && qstrcmp(argv[3], "--stages") == 0;
    QElapsedTimer clock;
    clock.start();
    auto stage = [&](const char *what) {
        if (stages)
            std::fprintf(stderr, "%-28s %6.1f ms\n", what, clock.nsecsElapsed() / 1e6);
    };

    if (mode == QLatin1String("bare")) {
        QQuickWindow::setDefaultAlphaBuffer(true);
        QQmlApplicationEngine engine;
        engine.loadData("import QtQuick\nWindow { width: 800; height: 800; visible: true; color: \"transparent\"\n"
                        "  Rectangle { anchors.fill: parent; color: \"black\" } }");
        auto *window = qobject_cast<QQuickWindow *>(engine.rootObjects().value(0));
        if (!window)
            return 2;
        stage("window created");
        announceFirstFrame(window);
        if (stages)
            QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { stage("first frame"); },
                             Qt::DirectConnection);
        return app.exec();
    }

    // As main() does, with the settings file in the temporary directory.
    QGuiApplication::setOrganizationName(QStringLiteral("Pelmor"));
    QGuiApplication::setApplicationName(QStringLiteral("Pelmor"));
    AppSettings::applyCommandLine(QGuiApplication::arguments());
    PelmorApp pelmor(new UserDefaults(dir.filePath(QStringLiteral("Pelmor.conf"))));
    stage("models created");
    QQuickWindow *window = pelmor.createWindow();
    if (!window)
        return 2;
    stage("window created");
    announceFirstFrame(window);
    if (stages)
        QObject::connect(window, &QQuickWindow::frameSwapped, window, [&] { stage("first frame"); },
                         Qt::DirectConnection);
    return app.exec();
}

double timeOne(const QString &program, const QString &mode)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::SeparateChannels);
    QElapsedTimer timer;
    timer.start();
    child.start(program, {QStringLiteral("--child"), mode});
    double ms = -1;
    while (child.waitForReadyRead(10000)) {
        if (child.readAllStandardOutput().contains("FRAME")) {
            ms = timer.nsecsElapsed() / 1e6;
            break;
        }
    }
    if (!child.waitForFinished(5000)) {
        child.kill();
        child.waitForFinished();
    }
    return ms;
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 3 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, QString::fromLatin1(argv[2]));

    QCoreApplication app(argc, argv);
    const int rounds = argc >= 2 ? std::max(1, atoi(argv[1])) : 31;
    const QString program = QCoreApplication::applicationFilePath();

    // One of each first, so both start with warm caches.
    timeOne(program, QStringLiteral("bare"));
    timeOne(program, QStringLiteral("app"));

    QList<double> bare, welcome;
    for (int i = 0; i < rounds; ++i) {
        const bool bareFirst = i % 2 == 0;
        for (int k = 0; k < 2; ++k) {
            const bool doBare = (k == 0) == bareFirst;
            const double ms = timeOne(program, doBare ? QStringLiteral("bare") : QStringLiteral("app"));
            if (ms < 0) {
                std::fprintf(stderr, "child (%s) showed no frame\n", doBare ? "bare" : "app");
                return 1;
            }
            (doBare ? bare : welcome) << ms;
        }
    }
    const auto best = [](const QList<double> &v) { return *std::min_element(v.cbegin(), v.cend()); };
    const auto worst = [](const QList<double> &v) { return *std::max_element(v.cbegin(), v.cend()); };
    const double mb = median(bare), mw = median(welcome);
    std::printf("rounds: %d (process start to first frame, ms)\n", rounds);
    std::printf("%-30s %8s %8s %8s\n", "", "median", "best", "worst");
    std::printf("%-30s %8.1f %8.1f %8.1f\n", "bare Qt Quick window 800x800", mb, best(bare), worst(bare));
    std::printf("%-30s %8.1f %8.1f %8.1f\n", "Pelmor welcome screen", mw, best(welcome), worst(welcome));
    std::printf("ratio of the medians: %.2fx (goal: at most 1.30x)\n", mw / mb);
    std::printf("ratio of the bests:   %.2fx\n", best(welcome) / best(bare));
    return 0;
}
