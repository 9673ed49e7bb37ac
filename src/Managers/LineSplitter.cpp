/*
 * Carries text across pieces in m_partial, so a line split over several pieces comes out whole.
 */
#include "LineSplitter.h"

QStringList LineSplitter::feed(QStringView text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!isLineBreak(text[i].unicode()))
            continue;
        m_partial.append(text.mid(start, i - start));
        // An empty line, such as the gap between CR and LF, is dropped here.
        if (!m_partial.isEmpty()) {
            lines.append(m_partial);
            m_partial.clear();
        }
        start = i + 1;
    }
    m_partial.append(text.mid(start));
    return lines;
}

std::optional<QString> LineSplitter::finish()
{
    if (m_partial.isEmpty())
        return std::nullopt;
    QString last = std::move(m_partial);
    m_partial.clear();
    return last;
}
