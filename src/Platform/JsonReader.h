#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <optional>

// Reads JSON text in one pass, value by value, without building a document: for bodies large
// enough that a whole QJsonDocument would cost several times their size.
//
// It takes a strict subset of what QJsonDocument takes: RFC 8259 JSON in valid UTF-8, strings
// whose escapes name Unicode scalar values (a lone surrogate escape is not taken), integers and
// plain decimals of at most 15 digits, nesting at most 64 deep. Text outside that subset, or
// not JSON at all, makes the reader fail; a caller then reads the text as a whole document,
// which decides those cases. Once failed, every call answers "nothing" or false.
class JsonReader
{
public:
    explicit JsonReader(QByteArrayView text);

    bool failed() const { return m_failed; }

    // The first character of the next value ('"', '{', '[', or that of a number or literal),
    // or 0 at the end of the text or after a failure.
    char peek();

    // Enters the object or array that comes next ('{' or '['); fails otherwise.
    bool enter(char open);
    // Inside an object or array entered with `open`: true when another member or element
    // follows (its separator read), false at the closing bracket (read) or on a failure.
    bool next(char open);
    // An object member's name, its ':' read.
    std::optional<QByteArray> name();
    // A string value, unescaped, as UTF-8.
    std::optional<QByteArray> string();
    // Checks and passes over the next value, whatever it is.
    bool skip();
    // True when only white space is left (the text is one whole value).
    bool atEnd();

private:
    bool fail();
    void skipSpace();
    bool skipValue(int depth);
    bool skipNumber();
    bool readEscape(QByteArray &out);

    const char *m_p;
    const char *m_end;
    bool m_failed = false;
    bool m_first = true; // the next call to next() is the first in its container
};
