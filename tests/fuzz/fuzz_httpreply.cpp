// The streamed replies' parser: however the bytes of a reply are cut into pieces, the same body,
// status and end come out as from the whole read at once, and a broken reply is refused the same
// way; the body never holds more bytes than were fed.
#include "HttpWire.h"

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
    // The first byte says how many of the next bytes are cut points; the rest is the reply.
    if (size == 0)
        return 0;
    const size_t cutCount = std::min<size_t>(data[0] % 16, size - 1);
    const QByteArrayView wire(reinterpret_cast<const char *>(data + 1 + cutCount), qsizetype(size - 1 - cutCount));
    QList<qsizetype> cuts;
    for (size_t i = 0; i < cutCount; ++i) {
        const qsizetype cut = wire.isEmpty() ? 0 : data[1 + i] % (wire.size() + 1);
        if (cuts.isEmpty() || cut >= cuts.last())
            cuts.append(cut);
    }
    const Parsed whole = run(wire, {});
    const Parsed pieces = run(wire, cuts);
    if (whole.body != pieces.body || whole.fedOk != pieces.fedOk || whole.finished != pieces.finished
        || whole.closeEnds != pieces.closeEnds || whole.status != pieces.status)
        std::abort();
    if (whole.body.size() > wire.size())
        std::abort();
    return 0;
}
