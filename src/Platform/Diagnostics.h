#pragma once

#include <QByteArrayView>
#include <QString>
#include <functional>
#include <memory>

// Diagnostic lines of the app: plain lines on standard output, no levels, no log file.
//
// Every line goes through one queue, in the order the calls were made, and a writer thread of
// its own drains it to standard output: the calling thread never waits on write(1), whatever
// standard output is (terminal, pipe, file, a reader that stalls). Whatever is queued is
// written out when the program exits.
//
// A line may be reserved before its text is known (reserve()): its place in the order is
// fixed at that moment, and it is filled in later, possibly with text that is made on the
// writer thread (a Producer), so long lines never cost the main thread their building.
//
// Tests swap the sink to capture what would have been printed; lines then reach the sink on
// the thread that queued or filled them, still in queue order, with no writer thread.
namespace Diagnostics {

using Sink = std::function<void(const QString &line)>;

// Makes the text of one line (without its newline) by handing out pieces of UTF-8 in order.
using Writer = std::function<void(QByteArrayView piece)>;
using Producer = std::function<void(const Writer &write)>;

// Queues one line (a trailing newline is added).
void print(const QString &line);
// Queues one line whose text is made later, on the writer thread.
void printLater(Producer producer);

// A place in the queue for lines that are not known yet. Lines queued after it are written
// after whatever it is filled with. A slot dropped without being filled holds no line.
class Slot
{
public:
    Slot() = default;
    // Fills the place with these lines, in order (each one line). Once only; main thread or not.
    void fill(std::initializer_list<Producer> lines);
    void fill(const QList<Producer> &lines);
    bool isValid() const { return bool(d); }

    struct Data;

private:
    friend Slot reserve();
    std::shared_ptr<Data> d;
};
Slot reserve();

// A producer handing out `line` as it stands.
Producer text(const QString &line);
Producer bytes(QByteArray utf8);

// Waits until every line queued so far that can be written has been written (the queue is
// empty, or its head is a slot nobody has filled yet). For tests and benchmarks.
void flush();

// Replaces the sink; an empty sink restores standard output. Returns the previous sink.
// Lines already queued for standard output are written there first.
Sink setSink(Sink sink);

} // namespace Diagnostics
