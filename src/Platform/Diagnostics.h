#pragma once

#include <QString>
#include <functional>

// Diagnostic lines of the app: plain lines on standard output, no levels, no log file.
// Tests swap the sink to capture what would have been printed.
namespace Diagnostics {

using Sink = std::function<void(const QString &line)>;

// Writes one line (a trailing newline is added) and flushes.
void print(const QString &line);

// Replaces the sink; an empty sink restores standard output. Returns the previous sink.
Sink setSink(Sink sink);

} // namespace Diagnostics
