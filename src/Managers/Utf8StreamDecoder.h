#pragma once

#include <QByteArrayView>
#include <QString>

// Incremental UTF-8 decoder for bodies that arrive in pieces.
//
// A character split across pieces is held back until its last byte arrives, so the text
// handed out only ever holds whole characters (a character above U+FFFF comes out as one
// complete surrogate pair). A malformed sequence becomes U+FFFD, one per maximal ill-formed
// subpart (the replacement practice recommended by Unicode, also used by web browsers): the
// bytes of a sequence that cannot be completed are replaced together and the byte that broke
// it is decoded afresh.
class Utf8StreamDecoder
{
public:
    // Decodes `bytes` after whatever earlier calls left incomplete and appends every
    // character they complete to `out`.
    void decode(QByteArrayView bytes, QString &out);
    QString decode(QByteArrayView bytes)
    {
        QString out;
        decode(bytes, out);
        return out;
    }

    // End of input: an incomplete sequence still held becomes one U+FFFD, appended to `out`.
    void finish(QString &out);
    QString finish()
    {
        QString out;
        finish(out);
        return out;
    }

    // True while the bytes of an unfinished character are held back.
    bool hasPending() const { return m_needed > 0; }

private:
    char32_t m_codePoint = 0;
    int m_needed = 0;       // continuation bytes still expected
    uchar m_lower = 0x80;   // allowed range of the next continuation byte
    uchar m_upper = 0xBF;
};
