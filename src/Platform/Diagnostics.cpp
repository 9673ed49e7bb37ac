#include "Diagnostics.h"

#include <cstdio>

namespace Diagnostics {
namespace {
Sink &currentSink()
{
    static Sink sink;
    return sink;
}
} // namespace

void print(const QString &line)
{
    if (const Sink &sink = currentSink()) {
        sink(line);
        return;
    }
    const QByteArray bytes = line.toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

Sink setSink(Sink sink)
{
    Sink previous = std::move(currentSink());
    currentSink() = std::move(sink);
    return previous;
}

} // namespace Diagnostics
