#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>
#include <optional>

// Splits decoded text that arrives in pieces into lines. A line ends at LF, CR, CR LF,
// NEL (U+0085), LS (U+2028) or PS (U+2029); the break is not part of the line. Empty lines
// are never delivered (so CR LF, even split across pieces, is one break).
class LineSplitter
{
public:
    // Feeds the next piece of text; returns the lines it completes, in order.
    QStringList feed(QStringView text);

    // End of input: the last line if it had no final break and is not empty.
    std::optional<QString> finish();

    // Length of the line begun but not yet ended.
    qsizetype pendingLength() const { return m_partial.size(); }

    static constexpr bool isLineBreak(char16_t c) noexcept
    {
        return c == u'\n' || c == u'\r' || c == 0x0085 || c == 0x2028 || c == 0x2029;
    }

private:
    QString m_partial;
};
