#include "Diagnostics.h"

#include <QList>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <poll.h>
#include <unistd.h>

namespace Diagnostics {

// One place in the queue: ready once filled (a plain line is filled from the start).
struct Entry {
    bool filled = false;
    QList<Producer> lines;
};

// What a Slot handle points at: dropping the last handle of an unfilled slot fills it with
// nothing, so a forgotten slot never holds back the lines behind it.
struct Slot::Data {
    std::shared_ptr<Entry> entry;
    ~Data();
};

namespace {

// Set once the queue is gone at program exit: a slot dropped later has nothing to tell.
std::atomic<bool> queueGone{false};

class Queue
{
public:
    ~Queue()
    {
        // Program exit: write out whatever is queued, then stop the writer.
        queueGone = true;
        std::unique_lock lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
        lock.unlock();
        if (m_writer.joinable())
            m_writer.join();
    }

    void push(std::shared_ptr<Entry> entry)
    {
        std::unique_lock lock(m_mutex);
        m_queue.push_back(std::move(entry));
        afterChange(lock);
    }

    void fill(const std::shared_ptr<Entry> &entry, const QList<Producer> &lines)
    {
        std::unique_lock lock(m_mutex);
        if (entry->filled)
            return;
        entry->lines = lines;
        entry->filled = true;
        afterChange(lock);
    }

    void flush()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return !m_busy && (m_queue.empty() || !m_queue.front()->filled); });
    }

    Sink setSink(Sink sink)
    {
        flush();
        std::unique_lock lock(m_mutex);
        Sink previous = std::move(m_sink);
        m_sink = std::move(sink);
        afterChange(lock);
        return previous;
    }

private:
    // Called with the lock held after the queue or an entry changed.
    void afterChange(std::unique_lock<std::mutex> &lock)
    {
        if (!m_sink) {
            if (!m_writer.joinable())
                m_writer = std::thread([this] { run(); });
            m_changed.notify_all();
            return;
        }
        // Captured lines reach the sink here, in queue order. A sink that prints again
        // only queues: the outer loop delivers it.
        if (m_delivering)
            return;
        m_delivering = true;
        while (m_sink && !m_queue.empty() && m_queue.front()->filled) {
            std::shared_ptr<Entry> entry = std::move(m_queue.front());
            m_queue.pop_front();
            const Sink sink = m_sink;
            lock.unlock();
            for (const Producer &line : std::as_const(entry->lines)) {
                QByteArray text;
                if (line)
                    line([&text](QByteArrayView piece) { text.append(piece); });
                sink(QString::fromUtf8(text));
            }
            lock.lock();
        }
        m_delivering = false;
        m_idle.notify_all();
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [this] {
                return m_stopping || (!m_sink && !m_queue.empty() && m_queue.front()->filled);
            });
            if (m_queue.empty() || m_sink) {
                if (m_stopping)
                    return;
                continue;
            }
            if (!m_queue.front()->filled) {
                // Only at exit: nobody is left to fill it.
                m_queue.pop_front();
                continue;
            }
            std::shared_ptr<Entry> entry = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            lock.unlock();
            writeEntry(*entry);
            entry.reset();
            lock.lock();
            m_busy = false;
            m_idle.notify_all();
        }
    }

    void writeEntry(const Entry &entry)
    {
        for (const Producer &line : entry.lines) {
            if (line)
                line([this](QByteArrayView piece) { append(piece); });
            append("\n");
        }
        writeOut();
    }

    void append(QByteArrayView piece)
    {
        m_buffer.append(piece);
        if (m_buffer.size() >= BufferSize)
            writeOut();
    }

    // Writes the buffer to standard output whole: short writes and interruptions go on, a
    // non-blocking descriptor is waited for, a closed one drops the text.
    void writeOut()
    {
        const char *data = m_buffer.constData();
        qsizetype left = m_buffer.size();
        while (left > 0) {
            const ssize_t n = ::write(STDOUT_FILENO, data, size_t(left));
            if (n > 0) {
                data += n;
                left -= n;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{STDOUT_FILENO, POLLOUT, 0};
                ::poll(&p, 1, -1);
            } else {
                break;
            }
        }
        m_buffer.clear();
    }

    static constexpr qsizetype BufferSize = 64 * 1024;

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::condition_variable m_idle;
    std::deque<std::shared_ptr<Entry>> m_queue;
    std::thread m_writer;
    Sink m_sink;
    QByteArray m_buffer; // writer thread only
    bool m_busy = false;
    bool m_stopping = false;
    bool m_delivering = false;
};

Queue &queue()
{
    static Queue q;
    return q;
}

} // namespace

Slot::Data::~Data()
{
    if (!queueGone)
        queue().fill(entry, {});
}

void Slot::fill(std::initializer_list<Producer> lines)
{
    fill(QList<Producer>(lines));
}

void Slot::fill(const QList<Producer> &lines)
{
    if (d)
        queue().fill(d->entry, lines);
}

Slot reserve()
{
    Slot slot;
    slot.d = std::make_shared<Slot::Data>();
    slot.d->entry = std::make_shared<Entry>();
    queue().push(slot.d->entry);
    return slot;
}

Producer bytes(QByteArray utf8)
{
    return [utf8 = std::move(utf8)](const Writer &write) { write(utf8); };
}

Producer text(const QString &line)
{
    return bytes(line.toUtf8());
}

void print(const QString &line)
{
    auto entry = std::make_shared<Entry>();
    entry->filled = true;
    entry->lines = {text(line)};
    queue().push(std::move(entry));
}

void printLater(Producer producer)
{
    auto entry = std::make_shared<Entry>();
    entry->filled = true;
    entry->lines = {std::move(producer)};
    queue().push(std::move(entry));
}

void flush()
{
    queue().flush();
}

Sink setSink(Sink sink)
{
    return queue().setSink(std::move(sink));
}

} // namespace Diagnostics
