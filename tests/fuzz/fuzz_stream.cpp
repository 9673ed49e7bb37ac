// The stream decoder and the line splitter: however the bytes are cut into pieces, the text and
// the lines that come out are those of the whole body read at once.
#include "LineSplitter.h"
#include "Utf8StreamDecoder.h"

#include "FuzzCuts.h"

#include <cstdint>
#include <cstdlib>

namespace {

struct Decoded
{
    QString text;
    QStringList lines;
};

// Feeds `body` cut after each offset in `cuts`.
Decoded run(QByteArrayView body, const QList<qsizetype> &cuts)
{
    Utf8StreamDecoder decoder;
    LineSplitter splitter;
    Decoded out;
    qsizetype from = 0;
    auto feed = [&](qsizetype to) {
        const QString text = decoder.decode(body.sliced(from, to - from));
        out.text += text;
        out.lines += splitter.feed(text);
        from = to;
    };
    for (qsizetype cut : cuts)
        feed(cut);
    feed(body.size());
    const QString rest = decoder.finish();
    out.text += rest;
    out.lines += splitter.feed(rest);
    if (const auto last = splitter.finish())
        out.lines.append(*last);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const FuzzCuts input(data, size);
    const QByteArrayView body = input.bytes;
    const QList<qsizetype> &cuts = input.cuts;
    const Decoded whole = run(body, {});
    const Decoded pieces = run(body, cuts);
    if (whole.text != pieces.text || whole.lines != pieces.lines)
        std::abort();
    for (const QString &line : whole.lines)
        for (QChar c : line)
            if (LineSplitter::isLineBreak(c.unicode()))
                std::abort();
    return 0;
}
