// A probe preloaded into the real app binary (LD_PRELOAD) by the field benchmark and the field
// tests; it is never linked into the app. From inside the process it writes, to the file named
// by PELMOR_PROBE_OUT, one line per event, each stamped with CLOCK_MONOTONIC in nanoseconds:
//
//   H <from> <to>                       the main thread's heartbeat came late: held from..to
//   F <t>                               a frame was swapped by one of the app's Qt Quick windows
//   S <t> <cpu> <maincpu> <rss> <hwm> <beat>
//                                       a sample every 10 ms: process CPU (user+system, ns), the
//                                       main thread's CPU (ns), VmRSS and VmHWM (KiB), the last beat
//   P <t> <name> <property> <value>     a watched property of a named item changed
//   A <t> <command> <ok|missing>        a command of the driver was carried out
//   W <t> <shown|hidden>                a window other than the Qt Quick ones (the region
//                                       picker) was exposed on the screen, or hidden
//
// The driver steers it by appending lines to the file named by PELMOR_PROBE_CONTROL:
//   click <objectName>                  a left click at the centre of the shown item of that name
//   type <objectName> <text>            focus the item, then type the text key by key
//   key <objectName> <Return|Escape>    focus the item, then one key
//   escape                              Escape to the shown window that is not a Qt Quick one
//   watch <objectName> <property>       report the property's value now and at every change
//   draw <0|1>                          keep every window drawing frame after frame (or stop)
//   quit                                quit the application
// With PELMOR_PROBE_KEEP_DRAWING=1 the windows are kept drawing from the start.
// The text cursor is held still (no blinking), so that a frame always means that the app drew
// something new.
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSet>
#include <QStyleHints>
#include <QTimer>
#include <QVariant>
#include <QtTest/QTest>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace {

qint64 nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

qint64 threadCpuNs(clockid_t clock)
{
    timespec ts;
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void readMemory(qint64 *rss, qint64 *hwm)
{
    *rss = *hwm = -1;
    FILE *f = std::fopen("/proc/self/status", "r");
    if (!f)
        return;
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "VmRSS:", 6) == 0)
            *rss = std::atoll(line + 6);
        else if (std::strncmp(line, "VmHWM:", 6) == 0)
            *hwm = std::atoll(line + 6);
    }
    std::fclose(f);
}

QQuickItem *findShown(QQuickItem *item, const QString &name)
{
    if (!item || !item->isVisible())
        return nullptr;
    if (item->objectName() == name && item->opacity() > 0)
        return item;
    for (QQuickItem *child : item->childItems())
        if (QQuickItem *found = findShown(child, name))
            return found;
    return nullptr;
}

class Probe : public QObject
{
public:
    Probe(FILE *out, QString control)
        : m_out(out), m_controlPath(std::move(control))
    {
        m_keepDrawing = qgetenv("PELMOR_PROBE_KEEP_DRAWING") == "1";
        m_mainCpuClock = CLOCK_THREAD_CPUTIME_ID;
        pthread_getcpuclockid(pthread_self(), &m_mainCpuClock);
        qApp->installEventFilter(this);
        m_lastBeat = nowNs();
        m_beat.setTimerType(Qt::PreciseTimer);
        m_beat.setInterval(4);
        QObject::connect(&m_beat, &QTimer::timeout, this, [this] { beat(); });
        m_beat.start();
        QTimer::singleShot(0, this, [] { QGuiApplication::styleHints()->setCursorFlashTime(0); });
        m_watcher = std::thread([this] { watch(); });
    }

    void stop()
    {
        m_stop = true;
        if (m_watcher.joinable())
            m_watcher.join();
        flush();
    }

    bool eventFilter(QObject *object, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if ((type == QEvent::Show || type == QEvent::Expose || type == QEvent::UpdateRequest)
            && object->isWindowType())
            attach(qobject_cast<QQuickWindow *>(object));
        if ((type == QEvent::Expose || type == QEvent::Hide) && object->isWindowType()
            && !qobject_cast<QQuickWindow *>(object)) {
            // Noted after the event is handled: an exposure counts once the window painted.
            QPointer<QWindow> window(static_cast<QWindow *>(object));
            QMetaObject::invokeMethod(this, [this, window] { noteOtherWindow(window); }, Qt::QueuedConnection);
        }
        return false;
    }

private:
    void log(const QByteArray &line)
    {
        QMutexLocker lock(&m_mutex);
        m_buffer += line;
        m_buffer += '\n';
    }

    void flush()
    {
        QByteArray out;
        {
            QMutexLocker lock(&m_mutex);
            out.swap(m_buffer);
        }
        if (!out.isEmpty()) {
            std::fwrite(out.constData(), 1, size_t(out.size()), m_out);
            std::fflush(m_out);
        }
    }

    void attach(QQuickWindow *window)
    {
        if (!window || m_windows.contains(window))
            return;
        m_windows.insert(window);
        QPointer<QQuickWindow> guarded(window);
        QObject::connect(window, &QObject::destroyed, this, [this, window] { m_windows.remove(window); });
        QObject::connect(
            window, &QQuickWindow::frameSwapped, this,
            [this, guarded] {
                log("F " + QByteArray::number(nowNs()));
                if (m_keepDrawing)
                    QMetaObject::invokeMethod(guarded, "update", Qt::QueuedConnection);
            },
            Qt::DirectConnection);
        if (m_keepDrawing)
            window->update();
    }

    void noteOtherWindow(QWindow *window)
    {
        const bool shown = window && window->isVisible() && window->isExposed();
        if (shown == m_otherShown.contains(window))
            return;
        if (shown)
            m_otherShown.insert(window);
        else
            m_otherShown.remove(window);
        log("W " + QByteArray::number(nowNs()) + (shown ? " shown" : " hidden"));
    }

    // On the main thread, every 4 ms while it is free.
    void beat()
    {
        const qint64 now = nowNs();
        const qint64 last = m_lastBeat.load();
        if (now - last > 8000000)
            log("H " + QByteArray::number(last) + ' ' + QByteArray::number(now));
        m_lastBeat = now;
        if (++m_beats % 5 == 0) {
            runCommands();
            checkWatches();
        }
    }

    void runCommands()
    {
        QList<QByteArray> lines;
        {
            QMutexLocker lock(&m_mutex);
            lines.swap(m_commands);
        }
        for (const QByteArray &line : lines)
            run(line);
    }

    QQuickItem *find(const QString &name)
    {
        for (QQuickWindow *window : std::as_const(m_windows))
            if (window->isVisible())
                if (QQuickItem *item = findShown(window->contentItem(), name))
                    return item;
        return nullptr;
    }

    void run(const QByteArray &line)
    {
        const QList<QByteArray> words = line.split(' ');
        const QByteArray verb = words.value(0);
        const QString name = QString::fromUtf8(words.value(1));
        bool ok = true;
        if (verb == "click" || verb == "type" || verb == "key") {
            QQuickItem *item = find(name);
            ok = item && item->window();
            if (ok) {
                QQuickWindow *window = item->window();
                if (verb == "click") {
                    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
                    QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre);
                } else {
                    item->forceActiveFocus(Qt::OtherFocusReason);
                    const QByteArray rest = line.mid(verb.size() + words.value(1).size() + 2);
                    if (verb == "type") {
                        for (char c : rest)
                            QTest::keyClick(window, c);
                    } else
                        QTest::keyClick(window, rest == "Escape" ? Qt::Key_Escape : Qt::Key_Return);
                }
            }
        } else if (verb == "escape") {
            QWindow *target = nullptr;
            for (QWindow *window : QGuiApplication::topLevelWindows())
                if (window->isExposed() && !qobject_cast<QQuickWindow *>(window))
                    target = window;
            ok = target;
            if (target)
                QTest::keyClick(target, Qt::Key_Escape);
        } else if (verb == "watch") {
            m_watches.append({name, words.value(2), {}, {}, false});
        } else if (verb == "draw") {
            m_keepDrawing = words.value(1) == "1";
            for (QQuickWindow *window : std::as_const(m_windows))
                window->update();
        } else if (verb == "quit") {
            QCoreApplication::quit();
        } else {
            ok = false;
        }
        log("A " + QByteArray::number(nowNs()) + ' ' + verb + ' ' + words.value(1) + (ok ? " ok" : " missing"));
    }

    struct Watch {
        QString name;
        QByteArray property;
        QPointer<QQuickItem> item;
        QByteArray value;
        bool reported;
    };

    void checkWatches()
    {
        for (Watch &w : m_watches) {
            if (!w.item || !w.item->isVisible())
                w.item = find(w.name);
            const QByteArray value = w.item ? w.item->property(w.property.constData()).toString().toUtf8().left(200)
                                            : QByteArray("<none>");
            if (w.reported && value == w.value)
                continue;
            w.reported = true;
            w.value = value;
            QByteArray flat = value;
            flat.replace('\n', ' ');
            log("P " + QByteArray::number(nowNs()) + ' ' + w.name.toUtf8() + ' ' + w.property + ' ' + flat);
        }
    }

    // The watcher thread: samples every 10 ms, takes the driver's commands, writes the log.
    void watch()
    {
        FILE *control = nullptr;
        QByteArray pending;
        while (!m_stop) {
            rusage usage;
            getrusage(RUSAGE_SELF, &usage);
            const qint64 cpu = (qint64(usage.ru_utime.tv_sec) + usage.ru_stime.tv_sec) * 1000000000
                + (qint64(usage.ru_utime.tv_usec) + usage.ru_stime.tv_usec) * 1000;
            qint64 rss, hwm;
            readMemory(&rss, &hwm);
            log("S " + QByteArray::number(nowNs()) + ' ' + QByteArray::number(cpu) + ' '
                + QByteArray::number(threadCpuNs(m_mainCpuClock)) + ' ' + QByteArray::number(rss) + ' '
                + QByteArray::number(hwm) + ' ' + QByteArray::number(m_lastBeat.load()));
            if (!control && !m_controlPath.isEmpty())
                control = std::fopen(m_controlPath.toLocal8Bit().constData(), "r");
            if (control) {
                char chunk[4096];
                size_t n;
                while ((n = std::fread(chunk, 1, sizeof chunk, control)) > 0)
                    pending.append(chunk, qsizetype(n));
                std::clearerr(control);
                qsizetype end;
                while ((end = pending.indexOf('\n')) >= 0) {
                    QMutexLocker lock(&m_mutex);
                    m_commands.append(pending.left(end));
                    pending.remove(0, end + 1);
                }
            }
            flush();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (control)
            std::fclose(control);
    }

    FILE *m_out;
    QString m_controlPath;
    QMutex m_mutex;
    QByteArray m_buffer;
    QList<QByteArray> m_commands;
    QSet<QQuickWindow *> m_windows;
    QSet<QWindow *> m_otherShown;
    QList<Watch> m_watches;
    QTimer m_beat;
    std::atomic<qint64> m_lastBeat{0};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_keepDrawing{false};
    quint64 m_beats = 0;
    clockid_t m_mainCpuClock;
    std::thread m_watcher;
};

Probe *probe = nullptr;

void stopProbe()
{
    if (probe) {
        probe->stop();
        delete probe;
        probe = nullptr;
    }
}

void startProbe()
{
    const QByteArray out = qgetenv("PELMOR_PROBE_OUT");
    if (out.isEmpty() || probe)
        return;
    FILE *file = std::fopen(out.constData(), "a");
    if (!file)
        return;
    probe = new Probe(file, QString::fromLocal8Bit(qgetenv("PELMOR_PROBE_CONTROL")));
    qAddPostRoutine(stopProbe);
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(startProbe)
