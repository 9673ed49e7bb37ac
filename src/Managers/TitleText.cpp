/*
 * Builds a title by copying, in order, every UTF-16 unit of the streamed text that the range test
 * below does not reject.
 */
#include "TitleText.h"

namespace {

bool removedFromTitles(char16_t c)
{
    // Every range lies below the surrogates, so both halves of a pair always pass and astral
    // characters stay whole.
    return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

QString displayableTitle(QStringView streamed)
{
    QString out;
    out.reserve(streamed.size());
    for (const QChar c : streamed) {
        if (!removedFromTitles(c.unicode()))
            out.append(c);
    }
    return out;
}
