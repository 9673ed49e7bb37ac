#pragma once
// Drives the real app binary the way a user meets it, for the field benchmark and the field
// tests: the backend (pelmor-field-backend) in a process of its own, the app (build/pelmor)
// with the in-process probe preloaded, and the references run the same way: a bare Qt Quick
// window and a bare read of the same bytes (pelmor-field-bare). Times are CLOCK_MONOTONIC
// nanoseconds, shared by this process, the probe and the backend.
#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace Field {

qint64 nowNs();

// Polls `done` (reading what the other processes wrote in between) until it holds or
// `timeoutMs` pass. True when it held.
bool waitUntil(const std::function<bool()> &done, int timeoutMs);

// What the probe saw over one stretch of time [from, to].
struct Figures {
    double longestHoldMs = 0;  // the main thread's longest late heartbeat
    double longestFrameGapMs = 0; // the longest time between two frames inside the stretch
    int frames = 0;
    double seconds = 0;
    double framesPerSecond() const { return seconds > 0 ? frames / seconds : 0; }
    double cpuMs = 0;          // the whole process, all threads
    double mainCpuMs = 0;      // the main thread
    double peakRssMb = 0;      // the highest VmRSS sampled in the stretch
    double endRssMb = 0;       // VmRSS at its end
    double startRssMb = 0;     // VmRSS at its start
};

class Backend
{
public:
    ~Backend();
    // Starts pelmor-field-backend with these arguments; false when it does not listen.
    bool start(const QStringList &arguments);
    QString url() const;
    struct Event {
        char kind; // R, B, D, C
        qint64 t;
        QByteArray path;
        qint64 sent;
    };
    QList<Event> events();
    // Writes a line to the backend's standard input ("release": see --hold-records).
    void tell(const QByteArray &line);
    // The first event of that kind for the path (after `since`), or null.
    const Event *find(char kind, const QByteArray &path, qint64 since = 0);

private:
    QProcess m_process;
    quint16 m_port = 0;
    QList<Event> m_events;
    QByteArray m_pending;
};

class App
{
public:
    enum class Kind { Pelmor, BareWindow, BareRead };
    App();
    ~App();

    // Seeds the settings file as after linking (account "acct-field", user "Field User").
    void seedLinked();
    // Starts the program with the probe preloaded. For Pelmor, `backendUrl` is its address; for
    // BareRead, `arguments` are the URL (and a body to post) to read.
    bool start(Kind kind, const QString &backendUrl, const QStringList &arguments = {});
    qint64 startedAt() const { return m_startedAt; }
    bool running() const { return m_process.state() == QProcess::Running; }
    // Ends the program (asks it to quit, then kills it); the probe's last lines are read.
    void stop();

    // Sends one command to the probe (see FieldProbe.cpp) and waits until it was carried out;
    // false when it was not (or the item was missing).
    bool command(const QByteArray &line, int timeoutMs = 10000);
    // The latest value reported for a watched property (watch it first); null when none.
    QByteArray watched(const QByteArray &name, const QByteArray &property);
    bool waitForWatched(const QByteArray &name, const QByteArray &property,
                        const std::function<bool(const QByteArray &)> &ok, int timeoutMs);
    // When the property first met `ok` (ns), or -1.
    qint64 watchedAt(const QByteArray &name, const QByteArray &property,
                     const std::function<bool(const QByteArray &)> &ok);

    qint64 firstFrameAt();                 // -1 before the first frame
    qint64 lastFrameAt();                  // -1 before the first frame
    int framesBetween(qint64 from, qint64 to);
    // Waits until no frame has been drawn for `quietMs` while the main thread's heartbeat goes
    // on, at most `timeoutMs`; returns the time of the last frame before the quiet (or -1 on
    // timeout).
    qint64 waitForQuiet(int quietMs, int timeoutMs);
    // When a window other than the Qt Quick ones (the region picker) was first exposed (or,
    // `shown` false, hidden) at or after `since` (ns); -1 when not yet.
    qint64 otherWindowAt(bool shown, qint64 since);
    // How long the main thread has now gone without a heartbeat (ms), as last sampled.
    double currentHoldMs();
    Figures figures(qint64 from, qint64 to);
    // The program's standard output so far.
    QByteArray output();

    QString dir() const { return m_dir.path(); }

private:
    void read();

    QTemporaryDir m_dir;
    QProcess m_process;
    qint64 m_startedAt = 0;
    qint64 m_readOffset = 0;
    QByteArray m_partial;
    QByteArray m_output;
    struct Sample { qint64 t, cpu, mainCpu, rss, hwm, beat; };
    QList<Sample> m_samples;
    QList<qint64> m_frames;
    QList<QPair<qint64, qint64>> m_holds;
    QList<QPair<qint64, bool>> m_otherWindows; // when, shown (else hidden)
    struct Report { qint64 t; QByteArray name, property, value; };
    QList<Report> m_reports;
    QList<QByteArray> m_done; // "verb name ok|missing" per carried-out command, in order
    int m_commandsSent = 0;
};

// The median of a list (the list need not be sorted); 0 when empty.
double median(QList<double> values);

} // namespace Field
