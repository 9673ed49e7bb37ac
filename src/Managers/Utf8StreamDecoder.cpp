#include "Utf8StreamDecoder.h"

#include <cstring>

namespace {
constexpr char16_t replacementCharacter = 0xFFFD;
} // namespace

void Utf8StreamDecoder::decode(QByteArrayView bytes, QString &out)
{
    // Every byte yields at most one UTF-16 unit (a 4-byte sequence yields two), so the text
    // is written straight into room made for all of it and trimmed at the end.
    const qsizetype start = out.size();
    out.resize(start + bytes.size() + 1);
    char16_t *dst = reinterpret_cast<char16_t *>(out.data()) + start;
    const auto *p = reinterpret_cast<const uchar *>(bytes.data());
    const uchar *const end = p + bytes.size();
    while (p < end) {
        if (m_needed == 0) {
            // Runs of ASCII, the bulk of most answers, eight bytes at a time.
            while (end - p >= 8) {
                quint64 word;
                std::memcpy(&word, p, sizeof word);
                if (word & 0x8080808080808080ULL)
                    break;
                for (int i = 0; i < 8; ++i)
                    dst[i] = p[i];
                dst += 8;
                p += 8;
            }
            if (p == end)
                break;
            const uchar b = *p++;
            if (b < 0x80) {
                *dst++ = b;
                continue;
            }
            m_lower = 0x80;
            m_upper = 0xBF;
            if (b >= 0xC2 && b <= 0xDF) {
                m_needed = 1;
                m_codePoint = b & 0x1F;
            } else if (b >= 0xE0 && b <= 0xEF) {
                m_needed = 2;
                m_codePoint = b & 0x0F;
                if (b == 0xE0)
                    m_lower = 0xA0; // no overlong forms
                else if (b == 0xED)
                    m_upper = 0x9F; // no surrogates
            } else if (b >= 0xF0 && b <= 0xF4) {
                m_needed = 3;
                m_codePoint = b & 0x07;
                if (b == 0xF0)
                    m_lower = 0x90; // no overlong forms
                else if (b == 0xF4)
                    m_upper = 0x8F; // nothing above U+10FFFF
            } else {
                *dst++ = replacementCharacter; // stray continuation or invalid lead
            }
            continue;
        }
        const uchar b = *p;
        if (b < m_lower || b > m_upper) {
            // The sequence so far cannot be completed: replace it, then look at this byte
            // again as the start of something new.
            m_needed = 0;
            *dst++ = replacementCharacter;
            continue;
        }
        ++p;
        m_lower = 0x80;
        m_upper = 0xBF;
        m_codePoint = (m_codePoint << 6) | (b & 0x3F);
        if (--m_needed == 0) {
            if (m_codePoint < 0x10000) {
                *dst++ = char16_t(m_codePoint);
            } else {
                *dst++ = QChar::highSurrogate(m_codePoint);
                *dst++ = QChar::lowSurrogate(m_codePoint);
            }
        }
    }
    out.truncate(dst - reinterpret_cast<const char16_t *>(out.constData()));
}

void Utf8StreamDecoder::finish(QString &out)
{
    if (m_needed > 0) {
        m_needed = 0;
        out.append(QChar(replacementCharacter));
    }
}
