#pragma once

#include <QElapsedTimer>
#include <QList>

#include <algorithm>
#include <QObject>
#include <QQuickWindow>

// Keeps a window drawing frame after frame and notes the longest time between two frames: what
// a user would see as a stall. `restart()` starts a new measurement.
class FrameGapMeter : public QObject
{
public:
    explicit FrameGapMeter(QQuickWindow *window) : m_window(window)
    {
        connect(window, &QQuickWindow::frameSwapped, this, [this] {
            const qint64 now = m_clock.elapsed();
            if (m_last >= 0) {
                m_longest = std::max(m_longest, now - m_last);
                m_gaps.append(now - m_last);
            }
            m_last = now;
            ++m_frames;
            m_window->update();
        }, Qt::QueuedConnection);
        restart();
    }

    void restart()
    {
        m_clock.start();
        m_last = -1;
        m_longest = 0;
        m_frames = 0;
        m_gaps.clear();
        m_window->update();
    }
    // Milliseconds; counts the time since the last frame as a gap too.
    qint64 longestGap() const
    {
        return m_last < 0 ? m_clock.elapsed() : std::max(m_longest, m_clock.elapsed() - m_last);
    }
    int frames() const { return m_frames; }
    // The gap that `fraction` of all gaps measured are no longer than (0.5: the median).
    qint64 gapAt(double fraction) const
    {
        if (m_gaps.isEmpty())
            return 0;
        QList<qint64> sorted = m_gaps;
        std::sort(sorted.begin(), sorted.end());
        return sorted[std::min<qsizetype>(sorted.size() - 1, qsizetype(fraction * sorted.size()))];
    }
    // How many gaps were longer than `ms`.
    int gapsOver(qint64 ms) const
    {
        return int(std::count_if(m_gaps.cbegin(), m_gaps.cend(), [ms](qint64 gap) { return gap > ms; }));
    }

private:
    QQuickWindow *m_window;
    QElapsedTimer m_clock;
    qint64 m_last = -1;
    qint64 m_longest = 0;
    int m_frames = 0;
    QList<qint64> m_gaps;
};
