#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

// A heartbeat on the main thread: a timer due every few milliseconds notes how late it comes.
// The longest lateness is the longest stretch the main thread was held by anything (layout,
// bindings, a model update) and so could neither draw nor take input. `restart()` starts anew.
class MainThreadHoldMeter : public QObject
{
public:
    static constexpr int kBeatMs = 4;

    MainThreadHoldMeter()
    {
        m_timer.setTimerType(Qt::PreciseTimer);
        m_timer.setInterval(kBeatMs);
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const qint64 now = m_clock.elapsed();
            m_longest = std::max(m_longest, now - m_last - kBeatMs);
            m_last = now;
        });
        restart();
        m_timer.start();
    }

    void restart()
    {
        m_clock.start();
        m_last = 0;
        m_longest = 0;
    }
    // Milliseconds; the time since the last beat counts too.
    qint64 longestHold() const { return std::max(m_longest, m_clock.elapsed() - m_last - kBeatMs); }

private:
    QTimer m_timer;
    QElapsedTimer m_clock;
    qint64 m_last = 0;
    qint64 m_longest = 0;
};
