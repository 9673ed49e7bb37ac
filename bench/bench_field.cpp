// The field benchmark: the real app binary (build/pelmor) started as a user starts it, against
// a backend in a process of its own (pelmor-field-backend) that plays one scenario, measured
// from inside the app by the preloaded probe (main-thread heartbeat, frames, CPU, memory) over
// the whole road from the user's action or the request to the screen at rest. In the same run,
// the references: a bare Qt Quick window (start-up, memory) and a bare read of the same bytes
// (time, CPU, memory), each started the same way with the probe.
//
//   xvfb-run -a -s "-screen 0 1920x1080x24" env QT_QUICK_BACKEND=software build/bench/bench_field [runs] [scenario...]
//   QT_QUICK_BACKEND=software tests/support/with-sway --size 3840x2160 build/bench/bench_field [runs] [scenario...]
//
// Each scenario runs `runs` times (default 3) with fresh processes; every cell is min/median/max.
// The road ends when the screen shows the result and no frame has been drawn for 300 ms (the
// quiet is not counted); a window still drawing after 20 s ends the road there.
#include "FieldDriver.h"

#include <QGuiApplication>
#include <QScreen>

#include <cstdio>
#include <functional>

namespace {

using Field::App;
using Field::Backend;

struct Run {
    double roadMs = -1, holdMs = 0, gapMs = 0, fps = 0, cpuMs = 0, peakMb = 0, keptMb = 0;
    double bareMs = -1, bareCpuMs = 0, barePeakMb = 0; // the reference of the same run
};

struct Scenario {
    QString name;
    QStringList backendArgs;
    std::function<bool(App &, Backend &, qint64 &from)> act; // does the action; sets when the road starts
    std::function<bool(App &, Backend &)> shown;             // waits until the result is on screen
    QString bareKind;  // "window" or a path read bare ("post:" for a chat answer)
};

// The bare read of what the road read: time from request to last byte, CPU, peak memory.
void bareRead(const Scenario &s, Run &run)
{
    Backend backend;
    if (!backend.start(s.backendArgs))
        return;
    App bare;
    QStringList args{backend.url() + s.bareKind.section(QLatin1Char(':'), -1)};
    if (s.bareKind.startsWith(QLatin1String("post:")))
        args << QStringLiteral("{\"Message\":\"Tell me everything\",\"Title\":\"Field\"}");
    if (!bare.start(App::Kind::BareRead, backend.url(), args))
        return;
    if (!Field::waitUntil([&] { return bare.output().startsWith("read "); }, 120000))
        return;
    const QList<QByteArray> words = bare.output().trimmed().split(' ');
    const qint64 end = Field::nowNs();
    const Field::Figures f = bare.figures(bare.startedAt(), end);
    run.bareMs = words.value(2).toDouble();
    run.bareCpuMs = f.cpuMs;
    run.barePeakMb = f.peakRssMb;
}

void bareWindow(Run &run)
{
    App bare;
    if (!bare.start(App::Kind::BareWindow, QString()))
        return;
    if (!Field::waitUntil([&] { return bare.firstFrameAt() >= 0; }, 30000))
        return;
    run.bareMs = (bare.firstFrameAt() - bare.startedAt()) / 1e6;
    bare.waitForQuiet(300, 5000);
    const Field::Figures f = bare.figures(bare.startedAt(), Field::nowNs());
    run.bareCpuMs = f.cpuMs;
    run.barePeakMb = f.peakRssMb;
}

Run runOnce(const Scenario &s, bool linked)
{
    Run run;
    Backend backend;
    if (!backend.start(s.backendArgs))
        return run;
    App app;
    if (linked)
        app.seedLinked();
    if (!app.start(App::Kind::Pelmor, backend.url()))
        return run;
    qint64 from = app.startedAt();
    if (!s.act(app, backend, from))
        return run;
    if (!s.shown(app, backend))
        return run;
    const qint64 shownAt = Field::nowNs(); // within ~25 ms of the result showing
    const qint64 rested = app.waitForQuiet(300, 20000);
    const qint64 to = std::max(shownAt, rested >= 0 ? rested : Field::nowNs());
    // Start-up: the main thread's figures count from the first frame (before it, the app
    // loads its views and the heartbeat has not begun).
    const bool startUp = s.bareKind == QLatin1String("window");
    const Field::Figures f = app.figures(startUp ? app.firstFrameAt() : from, to);
    run.roadMs = (to - from) / 1e6;
    run.holdMs = f.longestHoldMs;
    run.gapMs = f.longestFrameGapMs;
    run.fps = f.framesPerSecond();
    // Start-up's CPU is not counted: the probe's samples begin only once the application
    // object exists, well after the process started.
    run.cpuMs = startUp ? -1 : f.cpuMs;
    run.peakMb = f.peakRssMb;
    run.keptMb = f.endRssMb;
    if (s.bareKind == QLatin1String("window")) {
        // Start-up: the road is from process start to the first frame; the figures run on
        // until the screen rests (the home screen's loads included).
        run.roadMs = (app.firstFrameAt() - app.startedAt()) / 1e6;
        bareWindow(run);
    }
    else if (!s.bareKind.isEmpty())
        bareRead(s, run);
    return run;
}

QString spread(QList<double> values, int decimals = 0)
{
    values.removeIf([](double v) { return v < 0; });
    if (values.isEmpty())
        return QStringLiteral("—");
    std::sort(values.begin(), values.end());
    return QStringLiteral("%1/%2/%3")
        .arg(values.constFirst(), 0, 'f', decimals)
        .arg(Field::median(values), 0, 'f', decimals)
        .arg(values.constLast(), 0, 'f', decimals);
}

bool waitCount(App &app, const QByteArray &name, int count)
{
    if (!app.command("watch " + name + " count"))
        return false;
    return app.waitForWatched(name, "count", [count](const QByteArray &v) { return v.toInt() >= count; }, 180000);
}

bool prompt(App &app, Backend &, qint64 &from)
{
    if (!Field::waitUntil([&] { return app.firstFrameAt() >= 0; }, 30000) || app.waitForQuiet(300, 20000) < 0)
        return false;
    if (!app.command("type chatInput Tell me everything"))
        return false;
    from = Field::nowNs();
    return app.command("key chatInput Return");
}

bool answerSaved(App &, Backend &backend)
{
    return Field::waitUntil([&] { return backend.find('R', "/api/pelmor/save_ai_chat"); }, 300000);
}

bool openRecord(App &app, Backend &backend, qint64 &from)
{
    if (!Field::waitUntil([&] { return backend.find('D', "/api/pelmor/get_selection_chats"); }, 60000)
        || app.waitForQuiet(300, 20000) < 0 || !app.command("click selectionsToggle")
        || !app.command("watch descriptionMarkdown visible"))
        return false;
    from = Field::nowNs();
    return app.command("click selectionRow_sel_000000");
}

bool recordShown(App &app, Backend &)
{
    return app.waitForWatched("descriptionMarkdown", "visible", [](const QByteArray &v) { return v == "true"; }, 60000);
}

// The linked home screen at rest, its lists loaded.
bool homeAtRest(App &app, Backend &backend)
{
    return Field::waitUntil([&] { return backend.find('D', "/api/pelmor/get_selection_chats"); }, 60000)
        && app.waitForQuiet(300, 20000) >= 0;
}

// Make Selection clicked at `from`; true once the picker is on the screen.
bool openPicker(App &app, qint64 &from)
{
    from = Field::nowNs();
    return app.command("click makeSelectionOption")
        && Field::waitUntil([&] { return app.otherWindowAt(true, from) >= 0; }, 60000);
}

// Escape pressed on the open picker at `from`.
bool escapePicker(App &app, qint64 &from)
{
    from = Field::nowNs();
    return app.command("escape");
}

// The picker gone (at or after `since`) and the app's window drawn again after that.
bool pickerClosed(App &app, qint64 since)
{
    return Field::waitUntil([&] {
        const qint64 hidden = app.otherWindowAt(false, since);
        return hidden >= 0 && app.lastFrameAt() > hidden;
    }, 60000);
}

} // namespace

int main(int argc, char *argv[])
{
    QGuiApplication qapp(argc, argv);
    const QStringList args = qapp.arguments();
    const int runs = args.size() > 1 && args[1].toInt() > 0 ? args[1].toInt() : 3;
    const QStringList only = args.mid(args.size() > 1 && args[1].toInt() > 0 ? 2 : 1);
    const QSize screen = qapp.primaryScreen()->size();
    const QString screenName = QStringLiteral("%1x%2").arg(screen.width()).arg(screen.height());

    QList<Scenario> scenarios;
    scenarios << Scenario{QStringLiteral("start-up: welcome screen"), {},
                          [](App &, Backend &, qint64 &) { return true; },
                          [](App &app, Backend &) { return Field::waitUntil([&] { return app.firstFrameAt() >= 0; }, 30000); },
                          QStringLiteral("window")};
    scenarios << Scenario{QStringLiteral("start-up: linked home screen"), {},
                          [](App &, Backend &, qint64 &) { return true; },
                          [](App &app, Backend &) { return Field::waitUntil([&] { return app.firstFrameAt() >= 0; }, 30000); },
                          QStringLiteral("window")};
    scenarios << Scenario{QStringLiteral("linking: continue to home screen"), {},
                          [](App &app, Backend &, qint64 &from) {
                              if (!Field::waitUntil([&] { return app.firstFrameAt() >= 0; }, 30000)
                                  || app.waitForQuiet(300, 20000) < 0 || !app.command("type emailField user@example.com"))
                                  return false;
                              from = Field::nowNs();
                              return app.command("click continueButton");
                          },
                          [](App &, Backend &backend) {
                              return Field::waitUntil([&] { return backend.find('D', "/api/pelmor/get_selection_chats"); }, 30000);
                          },
                          QString()};
    for (int chats : {2000, 20000, 50000})
        scenarios << Scenario{QStringLiteral("chat list: %1 chats").arg(chats), {QStringLiteral("--chats"), QString::number(chats)},
                              [](App &app, Backend &backend, qint64 &from) {
                                  if (!Field::waitUntil([&] { return backend.find('R', "/api/pelmor/get_all_chats"); }, 60000))
                                      return false;
                                  from = backend.find('R', "/api/pelmor/get_all_chats")->t;
                                  return Field::waitUntil([&] { return app.firstFrameAt() >= 0; }, 30000);
                              },
                              [chats](App &app, Backend &) { return waitCount(app, "chatList", chats); },
                              QStringLiteral("/api/pelmor/get_all_chats")};
    for (const auto &[label, bytes] : {std::pair{"100 KB", 102400}, std::pair{"1 MB", 1048576}})
        scenarios << Scenario{QStringLiteral("analysis %1: record opened").arg(QLatin1String(label)),
                              {QStringLiteral("--records"), QStringLiteral("1"), QStringLiteral("--record-text"),
                               QStringLiteral("text:%1").arg(bytes)},
                              openRecord, recordShown, QStringLiteral("/api/pelmor/get_selection_chats")};
    for (const auto &[label, piece] : {std::pair{"4 KB", 4096}, std::pair{"1-byte", 1}})
        scenarios << Scenario{QStringLiteral("answer 1 MB in %1 pieces").arg(QLatin1String(label)),
                              {QStringLiteral("--answer"), QStringLiteral("text:1048576:%1").arg(piece)},
                              prompt, answerSaved, QStringLiteral("post:/api/pelmor/ai_chat")};
    scenarios << Scenario{QStringLiteral("selection list: 10,000 records"), {QStringLiteral("--records"), QStringLiteral("10000")},
                          [](App &app, Backend &backend, qint64 &from) {
                              if (!Field::waitUntil([&] { return backend.find('R', "/api/pelmor/get_selection_chats"); }, 60000))
                                  return false;
                              from = backend.find('R', "/api/pelmor/get_selection_chats")->t;
                              return Field::waitUntil([&] { return app.firstFrameAt() >= 0; }, 30000)
                                  && app.command("click selectionsToggle");
                          },
                          [](App &app, Backend &) { return waitCount(app, "selectionList", 10000); },
                          QStringLiteral("/api/pelmor/get_selection_chats")};
    const QString platform = QGuiApplication::platformName() == QLatin1String("xcb") ? QStringLiteral("X11") : QStringLiteral("Wayland");
    // The picker: its first opening, its closing, and the next opening (fresh app each run).
    scenarios << Scenario{QStringLiteral("picker at %1 (%2): first opening").arg(screenName, platform), {},
                          [](App &app, Backend &backend, qint64 &from) { return homeAtRest(app, backend) && openPicker(app, from); },
                          [](App &, Backend &) { return true; }, QString()};
    scenarios << Scenario{QStringLiteral("picker at %1 (%2): closing").arg(screenName, platform), {},
                          [](App &app, Backend &backend, qint64 &from) {
                              return homeAtRest(app, backend) && openPicker(app, from) && app.waitForQuiet(300, 20000) >= 0
                                  && escapePicker(app, from);
                          },
                          [](App &app, Backend &) { return pickerClosed(app, 0); }, QString()};
    scenarios << Scenario{QStringLiteral("picker at %1 (%2): next opening").arg(screenName, platform), {},
                          [](App &app, Backend &backend, qint64 &from) {
                              return homeAtRest(app, backend) && openPicker(app, from) && app.waitForQuiet(300, 20000) >= 0
                                  && escapePicker(app, from) && pickerClosed(app, from) && app.waitForQuiet(300, 20000) >= 0
                                  && openPicker(app, from);
                          },
                          [](App &, Backend &) { return true; }, QString()};
    scenarios << Scenario{QStringLiteral("Explain Screen at %1 (%2)").arg(screenName, platform), {},
                          [](App &app, Backend &backend, qint64 &from) {
                              if (!Field::waitUntil([&] { return backend.find('D', "/api/pelmor/get_selection_chats"); }, 60000)
                                  || app.waitForQuiet(300, 20000) < 0)
                                  return false;
                              from = Field::nowNs();
                              return app.command("click explainScreenOption");
                          },
                          [](App &app, Backend &backend) {
                              return Field::waitUntil([&] { return backend.find('R', "/api/pelmor/add_response_to_selection_chat"); }, 60000)
                                  && app.command("watch descriptionMarkdown visible")
                                  && recordShown(app, backend);
                          },
                          QString()};

    std::printf("field benchmark, %d runs per scenario, screen %s, QT_QUICK_BACKEND=%s; cells min/median/max\n", runs,
                qPrintable(screenName), qgetenv("QT_QUICK_BACKEND").isEmpty() ? "(default)" : qgetenv("QT_QUICK_BACKEND").constData());
    std::printf("| scenario | road ms | longest hold ms | longest frame gap ms | frames/s | CPU ms | peak MB | kept MB | "
                "reference | ref. ms | road / ref. | CPU / ref. | peak / ref. |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Scenario &s : std::as_const(scenarios)) {
        if (!only.isEmpty() && std::none_of(only.cbegin(), only.cend(), [&](const QString &o) { return s.name.contains(o); }))
            continue;
        const bool linked = !s.name.contains(QLatin1String("welcome")) && !s.name.startsWith(QLatin1String("linking"));
        QList<double> road, hold, gap, fps, cpu, peak, kept, bare, ratio, cpuRatio, peakRatio;
        for (int i = 0; i < runs; ++i) {
            const Run r = runOnce(s, linked);
            // Start-up: the road is process start to first frame.
            road << r.roadMs;
            hold << r.holdMs;
            gap << r.gapMs;
            fps << r.fps;
            cpu << r.cpuMs;
            peak << r.peakMb;
            kept << r.keptMb;
            bare << r.bareMs;
            if (r.bareMs > 0 && r.roadMs > 0)
                ratio << r.roadMs / r.bareMs;
            if (r.bareCpuMs > 0 && r.cpuMs >= 0)
                cpuRatio << r.cpuMs / r.bareCpuMs;
            if (r.barePeakMb > 0)
                peakRatio << r.peakMb / r.barePeakMb;
        }
        const QString reference = s.bareKind.isEmpty() ? QStringLiteral("—")
            : s.bareKind == QLatin1String("window") ? QStringLiteral("bare window") : QStringLiteral("bare read");
        std::printf("| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n", qPrintable(s.name),
                    qPrintable(spread(road)), qPrintable(spread(hold)), qPrintable(spread(gap)), qPrintable(spread(fps)),
                    qPrintable(spread(cpu)), qPrintable(spread(peak)), qPrintable(spread(kept)), qPrintable(reference),
                    qPrintable(spread(bare)), qPrintable(spread(ratio, 2)), qPrintable(spread(cpuRatio, 2)),
                    qPrintable(spread(peakRatio, 2)));
        std::fflush(stdout);
    }
    return 0;
}
