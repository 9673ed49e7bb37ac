/*
 * Drives the field benchmark's child processes from the test. Backend runs the field backend,
 * takes its port from the first "listening" line and parses its later event lines. App starts the
 * app or a bare reference with the probe preloaded, and keeps its settings, probe log and control
 * file in m_dir. Commands reach the probe as lines appended to the control file. Every query first
 * calls read(), which parses the log written so far into frames, holds, samples, property reports,
 * window events and acknowledgements.
 */
#include "FieldDriver.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QThread>

#include <algorithm>
#include <time.h>

namespace Field {

qint64 nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// done is checked before the deadline, so a condition that is already true succeeds even with a
// zero timeout; processEvents lets queued signals, such as App's output readers, run while it
// waits.
bool waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    const qint64 end = nowNs() + qint64(timeoutMs) * 1000000;
    while (!done()) {
        if (nowNs() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        QThread::msleep(5);
    }
    return true;
}

// Sorts a copy; an empty list gives 0, and an even count averages the middle pair: 4, 1, 3, 2
// gives (2 + 3) / 2 = 2.5.
double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const qsizetype n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// ---- backend ------------------------------------------------------------------------------

Backend::~Backend()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool Backend::start(const QStringList &arguments)
{
    // The backend's standard error goes straight to the test's, which leaves standard output for
    // the listening line and the events.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start(QStringLiteral(PELMOR_FIELD_BACKEND), arguments);
    if (!m_process.waitForStarted(10000))
        return false;
    // A large chat list is made before the server listens.
    const qint64 end = nowNs() + 120LL * 1000000000;
    // Waits up to 120 s for a whole line and gives up early only once the process has stopped; a
    // timeout leaves no line, which then fails the check below.
    while (nowNs() < end && !m_process.canReadLine())
        if (!m_process.waitForReadyRead(1000) && m_process.state() != QProcess::Running)
            return false;
    const QByteArray line = m_process.readLine().trimmed();
    if (!line.startsWith("listening "))
        return false;
    // "listening " is ten bytes, so "listening 41234" gives 41234; a port that does not parse
    // comes out as 0 and counts as a failure.
    m_port = quint16(line.mid(10).toUInt());
    return m_port != 0;
}

void Backend::tell(const QByteArray &line)
{
    m_process.write(line + '\n');
    m_process.waitForBytesWritten(5000);
}

QString Backend::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_port);
}

QList<Backend::Event> Backend::events()
{
    // A trailing line without its newline stays in m_pending until a later call; lines of fewer
    // than three words are dropped, and a missing sent count becomes -1.
    m_pending += m_process.readAllStandardOutput();
    qsizetype end;
    while ((end = m_pending.indexOf('\n')) >= 0) {
        const QList<QByteArray> w = m_pending.left(end).split(' ');
        m_pending.remove(0, end + 1);
        if (w.size() >= 3)
            m_events.append({w[0].at(0), w[1].toLongLong(), w[2], w.value(3, "-1").toLongLong()});
    }
    return m_events;
}

const Backend::Event *Backend::find(char kind, const QByteArray &path, qint64 since)
{
    // The returned pointer points into m_events and may dangle once a later call appends to it.
    events();
    for (const Event &e : std::as_const(m_events))
        if (e.kind == kind && e.path == path && e.t >= since)
            return &e;
    return nullptr;
}

// ---- app ----------------------------------------------------------------------------------

App::App()
{
    m_process.setProcessChannelMode(QProcess::SeparateChannels);
    // The app's diagnostics can be long (a chat list is printed whole): read them as they come
    // so that the app never waits on a full pipe.
    QObject::connect(&m_process, &QProcess::readyReadStandardOutput, &m_process,
                     [this] { m_output += m_process.readAllStandardOutput(); });
    QObject::connect(&m_process, &QProcess::readyReadStandardError, &m_process,
                     [this] { m_process.readAllStandardError(); });
}

App::~App()
{
    stop();
}

void App::seedLinked()
{
    // The file lands where start() points XDG_CONFIG_HOME, so a child started after this call
    // finds it there; only the owner can read or write it.
    QDir().mkpath(m_dir.filePath(QStringLiteral("config/Pelmor")));
    QFile settings(m_dir.filePath(QStringLiteral("config/Pelmor/Pelmor.conf")));
    settings.open(QIODevice::WriteOnly);
    settings.write("[General]\naccount_linked=true\nlinked_account_id=acct-field\n"
                   "linked_account_username=Field User\n");
    settings.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
}

bool App::start(Kind kind, const QString &backendUrl, const QStringList &arguments)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The probe is preloaded into every kind of child, and these variables tell it where to write
    // its log and which file to take commands from.
    env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(PELMOR_FIELD_PROBE));
    env.insert(QStringLiteral("PELMOR_PROBE_OUT"), m_dir.filePath(QStringLiteral("probe.log")));
    env.insert(QStringLiteral("PELMOR_PROBE_CONTROL"), m_dir.filePath(QStringLiteral("control")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir.filePath(QStringLiteral("config")));
    env.remove(QStringLiteral("PELMOR_BACKEND_URL"));
    // Opening for writing creates the control file, or empties one left by an earlier start, so
    // each run begins with no commands.
    QFile(m_dir.filePath(QStringLiteral("control"))).open(QIODevice::WriteOnly);
    m_process.setProcessEnvironment(env);
    QString program;
    QStringList args;
    switch (kind) {
    case Kind::Pelmor:
        program = QStringLiteral(PELMOR_FIELD_APP);
        args = QStringList{QStringLiteral("--backend-url"), backendUrl} + arguments;
        break;
    case Kind::BareWindow:
        program = QStringLiteral(PELMOR_FIELD_BARE);
        args = QStringList{QStringLiteral("--window")};
        break;
    case Kind::BareRead:
        program = QStringLiteral(PELMOR_FIELD_BARE);
        args = QStringList{QStringLiteral("--read")} + arguments;
        break;
    }
    // Taken just before the start, this time stands in for the last frame in waitForQuiet until
    // the first frame is drawn.
    m_startedAt = nowNs();
    m_process.start(program, args);
    return m_process.waitForStarted(10000);
}

void App::stop()
{
    if (m_process.state() == QProcess::NotRunning) {
        read();
        return;
    }
    QFile control(m_dir.filePath(QStringLiteral("control")));
    // Asks the probe to quit through the control file, and kills the process only if it has not
    // ended within 5 s.
    if (control.open(QIODevice::Append))
        control.write("quit\n");
    control.close();
    if (!m_process.waitForFinished(5000)) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    read();
}

void App::read()
{
    QFile log(m_dir.filePath(QStringLiteral("probe.log")));
    if (!log.open(QIODevice::ReadOnly))
        return;
    // Only the bytes past m_readOffset are new; m_partial keeps an unfinished last line until its
    // newline is written, and the first character of each line picks its record.
    log.seek(m_readOffset);
    const QByteArray more = log.readAll();
    m_readOffset += more.size();
    m_partial += more;
    qsizetype start = 0, end;
    while ((end = m_partial.indexOf('\n', start)) >= 0) {
        const QByteArray line = m_partial.mid(start, end - start);
        start = end + 1;
        const QList<QByteArray> w = line.split(' ');
        switch (line.isEmpty() ? 0 : line.at(0)) {
        case 'F':
            m_frames.append(w.value(1).toLongLong());
            break;
        case 'H':
            m_holds.append({w.value(1).toLongLong(), w.value(2).toLongLong()});
            break;
        case 'S':
            if (w.size() >= 7)
                m_samples.append({w[1].toLongLong(), w[2].toLongLong(), w[3].toLongLong(), w[4].toLongLong(),
                                  w[5].toLongLong(), w[6].toLongLong()});
            break;
        case 'P': {
            // The value may contain spaces, so it is cut from the raw line after four words and
            // their spaces: in "P 12 list count 3 items" that is 1 + 2 + 4 + 5 + 4 = 16, which
            // leaves "3 items".
            const qsizetype valueStart = w.value(0).size() + w.value(1).size() + w.value(2).size() + w.value(3).size() + 4;
            m_reports.append({w.value(1).toLongLong(), w.value(2), w.value(3), line.mid(valueStart)});
            break;
        }
        case 'W':
            m_otherWindows.append({w.value(1).toLongLong(), w.value(2) == "shown"});
            break;
        case 'A':
            // The second word is dropped; command() only checks whether the rest ends in " ok".
            m_done.append(w.value(2) + ' ' + w.value(3) + ' ' + w.value(4));
            break;
        default:
            break;
        }
    }
    m_partial.remove(0, start);
}

bool App::command(const QByteArray &line, int timeoutMs)
{
    QFile control(m_dir.filePath(QStringLiteral("control")));
    if (!control.open(QIODevice::Append))
        return false;
    control.write(line + '\n');
    control.close();
    // Commands are matched to acknowledgements by order, the n-th to the n-th; the count rises
    // even when a wait times out, so later commands stay matched to their own.
    const int index = m_commandsSent++;
    bool done = waitUntil([&] { read(); return m_done.size() > index; }, timeoutMs);
    return done && m_done.at(index).endsWith(" ok");
}

QByteArray App::watched(const QByteArray &name, const QByteArray &property)
{
    read();
    // Scans from the end, so the latest report wins; an empty result also means no report came.
    for (qsizetype i = m_reports.size() - 1; i >= 0; --i)
        if (m_reports[i].name == name && m_reports[i].property == property)
            return m_reports[i].value;
    return {};
}

qint64 App::watchedAt(const QByteArray &name, const QByteArray &property,
                      const std::function<bool(const QByteArray &)> &ok)
{
    read();
    for (const Report &r : std::as_const(m_reports))
        if (r.name == name && r.property == property && ok(r.value))
            return r.t;
    return -1;
}

bool App::waitForWatched(const QByteArray &name, const QByteArray &property,
                         const std::function<bool(const QByteArray &)> &ok, int timeoutMs)
{
    return waitUntil([&] { return watchedAt(name, property, ok) >= 0; }, timeoutMs);
}

qint64 App::firstFrameAt()
{
    read();
    return m_frames.isEmpty() ? -1 : m_frames.constFirst();
}

qint64 App::lastFrameAt()
{
    read();
    return m_frames.isEmpty() ? -1 : m_frames.constLast();
}

int App::framesBetween(qint64 from, qint64 to)
{
    read();
    return int(std::count_if(m_frames.cbegin(), m_frames.cend(), [&](qint64 t) { return t >= from && t <= to; }));
}

qint64 App::waitForQuiet(int quietMs, int timeoutMs)
{
    const qint64 quiet = qint64(quietMs) * 1000000;
    qint64 last = -1;
    const bool ok = waitUntil([&] {
        read();
        if (m_samples.isEmpty())
            return false;
        // The probe's own clock: its latest sample.
        // A main thread that is held draws nothing either: at rest, the heartbeat goes on.
        const Sample &latest = m_samples.constLast();
        // Quiet needs the latest sample to lie at least quietMs past the last frame, or past the
        // start if none was drawn, and its heartbeat to be under 50 ms old: with quietMs 500, a
        // sample at 2.0 s, a last frame at 1.4 s and a beat at 1.99 s pass both.
        last = m_frames.isEmpty() ? m_startedAt : m_frames.constLast();
        return latest.t - last >= quiet && latest.t - latest.beat < 50000000;
    }, timeoutMs);
    return ok ? last : -1;
}

qint64 App::otherWindowAt(bool shown, qint64 since)
{
    read();
    for (const auto &[t, isShown] : std::as_const(m_otherWindows))
        if (t >= since && isShown == shown)
            return t;
    return -1;
}

double App::currentHoldMs()
{
    read();
    if (m_samples.isEmpty())
        return 0;
    // How long the main thread had gone without a heartbeat when the probe last sampled.
    return (m_samples.constLast().t - m_samples.constLast().beat) / 1e6;
}

Figures App::figures(qint64 from, qint64 to)
{
    read();
    Figures f;
    f.seconds = (to - from) / 1e9;
    // A finished hold counts in full if any part of it overlaps the stretch.
    for (const auto &h : std::as_const(m_holds))
        if (h.second > from && h.first < to)
            f.longestHoldMs = std::max(f.longestHoldMs, (h.second - h.first) / 1e6);
    // A hold still going on at the end of the stretch counts too.
    for (const Sample &s : std::as_const(m_samples))
        if (s.t >= from && s.t <= to + 20000000)
            f.longestHoldMs = std::max(f.longestHoldMs, (s.t - std::max(s.beat, from)) / 1e6);
    // Gaps are measured only between frames inside the stretch, so the wait before its first frame
    // is not counted.
    qint64 previous = -1;
    for (qint64 t : std::as_const(m_frames)) {
        if (t < from || t > to)
            continue;
        ++f.frames;
        if (previous >= 0)
            f.longestFrameGapMs = std::max(f.longestFrameGapMs, (t - previous) / 1e6);
        previous = t;
    }
    // first is the last sample before from, or the first inside if none comes before; last is the
    // last one at or before to, which assumes samples are in time order. CPU is the difference
    // between the two samples.
    const Sample *first = nullptr, *last = nullptr;
    for (const Sample &s : std::as_const(m_samples)) {
        if (s.t < from) {
            first = &s;
            continue;
        }
        if (!first)
            first = &s;
        if (s.t > to)
            break;
        last = &s;
        f.peakRssMb = std::max(f.peakRssMb, s.rss / 1024.0);
    }
    if (first && last) {
        f.cpuMs = (last->cpu - first->cpu) / 1e6;
        f.mainCpuMs = (last->mainCpu - first->mainCpu) / 1e6;
        f.startRssMb = first->rss / 1024.0;
        f.endRssMb = last->rss / 1024.0;
        f.peakRssMb = std::max(f.peakRssMb, f.startRssMb);
    }
    return f;
}

QByteArray App::output()
{
    m_output += m_process.readAllStandardOutput();
    return m_output;
}

} // namespace Field
