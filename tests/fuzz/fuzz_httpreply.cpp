// The streamed replies' parser: however the bytes of a reply are cut into pieces, the same body,
// status and end come out as from the whole read at once, and a broken reply is refused the same
// way; the body never holds more bytes than were fed.
#include "HttpWire.h"

#include "FuzzCuts.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Parsed
{
    QByteArray body;
    bool fedOk = true;
    bool finished = false;
    bool closeEnds = false;
    int status = 0;
};

Parsed run(QByteArrayView wire, const QList<qsizetype> &cuts)
{
    HttpWire::ReplyParser parser;
    Parsed out;
    qsizetype from = 0;
    for (qsizetype to : cuts) {
        out.fedOk = parser.feed(wire.sliced(from, to - from), out.body) && out.fedOk;
        from = to;
    }
    out.fedOk = parser.feed(wire.sliced(from), out.body) && out.fedOk;
    out.finished = parser.finished();
    out.closeEnds = parser.closed();
    out.status = parser.status();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const FuzzCuts input(data, size);
    const QByteArrayView wire = input.bytes;
    const QList<qsizetype> &cuts = input.cuts;
    const Parsed whole = run(wire, {});
    const Parsed pieces = run(wire, cuts);
    if (whole.body != pieces.body || whole.fedOk != pieces.fedOk || whole.finished != pieces.finished
        || whole.closeEnds != pieces.closeEnds || whole.status != pieces.status)
        std::abort();
    if (whole.body.size() > wire.size())
        std::abort();
    return 0;
}
