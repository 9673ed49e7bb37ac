/*
 * Walks JSON text in place with one cursor, checking syntax and reading strings without building a
 * document tree. Callers open a container with enter, call next before each element (and name
 * before each object value), then read or skip the value. One m_first flag lets next tell the
 * first element, which needs no comma, from later ones. Any error goes through fail, which sets
 * m_failed and moves the cursor to the end, so every later call sees no input and fails too; atEnd
 * confirms only white space remains.
 */
#include "JsonReader.h"

#include "HexDigit.h"

#include <QUtf8StringView>

#include <utility>

namespace {

constexpr int maxDepth = 64;
constexpr int maxNumberDigits = 15;

// Encodes one code point: U+00E9 gives 0xC3 0xA9, and code points from U+10000 up take four bytes.
void appendUtf8(QByteArray &out, char32_t c)
{
    if (c < 0x80) {
        out.append(char(c));
    } else if (c < 0x800) {
        out.append(char(0xC0 | (c >> 6)));
        out.append(char(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.append(char(0xE0 | (c >> 12)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    } else {
        out.append(char(0xF0 | (c >> 18)));
        out.append(char(0x80 | ((c >> 12) & 0x3F)));
        out.append(char(0x80 | ((c >> 6) & 0x3F)));
        out.append(char(0x80 | (c & 0x3F)));
    }
}

} // namespace

// Holds pointers into text, which must outlive the reader.
JsonReader::JsonReader(QByteArrayView text)
    : m_p(text.data())
    , m_end(text.data() + text.size())
{
}

bool JsonReader::fail()
{
    m_failed = true;
    m_p = m_end;
    return false;
}

void JsonReader::skipSpace()
{
    while (m_p < m_end && (*m_p == ' ' || *m_p == '\t' || *m_p == '\n' || *m_p == '\r'))
        ++m_p;
}

char JsonReader::peek()
{
    skipSpace();
    // 0 stands for the end of text; no JSON token starts with it, so callers reject it.
    return m_p < m_end ? *m_p : 0;
}

bool JsonReader::enter(char open)
{
    if (peek() != open)
        return fail();
    ++m_p;
    m_first = true;
    return true;
}

bool JsonReader::next(char open)
{
    const char close = open == '{' ? '}' : ']';
    const char c = peek();
    // m_first is cleared before the element is read, so a nested enter can set it for its own
    // first element without confusing this loop: in "[[1],2]" the outer next then demands the
    // comma before 2.
    const bool first = std::exchange(m_first, false);
    if (c == close) {
        ++m_p;
        return false;
    }
    // The first element needs no comma and nothing is consumed; only running out of text fails
    // here.
    if (first)
        return c != 0 || fail();
    if (c != ',')
        return fail();
    ++m_p;
    return true;
}

std::optional<QByteArray> JsonReader::name()
{
    std::optional<QByteArray> text = string();
    if (!text || peek() != ':') {
        fail();
        return std::nullopt;
    }
    ++m_p;
    return text;
}

std::optional<QByteArray> JsonReader::string()
{
    if (peek() != '"') {
        fail();
        return std::nullopt;
    }
    ++m_p;
    QByteArray out;
    const char *run = m_p;
    while (true) {
        if (m_p >= m_end) {
            fail();
            return std::nullopt;
        }
        const auto c = static_cast<unsigned char>(*m_p);
        // Plain bytes build up as a run from run to m_p and are copied, after a UTF-8 check, only
        // at a quote or a backslash.
        if (c == '"' || c == '\\') {
            const QByteArrayView plain(run, m_p - run);
            if (!QUtf8StringView(plain).isValidUtf8()) {
                fail();
                return std::nullopt;
            }
            if (c == '"' && out.isEmpty()) {
                // No escapes: one copy of the text as it stands.
                ++m_p;
                return plain.toByteArray();
            }
            out.append(plain);
            ++m_p;
            if (c == '"')
                return out;
            if (!readEscape(out))
                return std::nullopt;
            run = m_p;
            continue;
        }
        // Raw control characters below 0x20 must be escaped inside a JSON string.
        if (c < 0x20) {
            fail();
            return std::nullopt;
        }
        ++m_p;
    }
}

// After a backslash: one escape, written to `out` as UTF-8.
bool JsonReader::readEscape(QByteArray &out)
{
    if (m_p >= m_end)
        return fail();
    const char c = *m_p++;
    switch (c) {
    case '"': out.append('"'); return true;
    case '\\': out.append('\\'); return true;
    case '/': out.append('/'); return true;
    case 'b': out.append('\b'); return true;
    case 'f': out.append('\f'); return true;
    case 'n': out.append('\n'); return true;
    case 'r': out.append('\r'); return true;
    case 't': out.append('\t'); return true;
    case 'u': break;
    default: return fail();
    }
    const auto unit = [this]() -> int {
        if (m_end - m_p < 4)
            return -1;
        int value = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hexDigitValue(m_p[i]);
            if (digit < 0)
                return -1;
            value = value * 16 + digit;
        }
        m_p += 4;
        return value;
    };
    const int first = unit();
    if (first < 0 || (first >= 0xDC00 && first <= 0xDFFF))
        return fail();
    if (first < 0xD800 || first > 0xDBFF) {
        appendUtf8(out, char32_t(first));
        return true;
    }
    // A high surrogate: only as the first half of a pair.
    if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
        return fail();
    m_p += 2;
    const int second = unit();
    if (second < 0xDC00 || second > 0xDFFF)
        return fail();
    appendUtf8(out, char32_t(0x10000 + ((first - 0xD800) << 10) + (second - 0xDC00)));
    return true;
}

bool JsonReader::skipNumber()
{
    const char *start = m_p;
    if (m_p < m_end && *m_p == '-')
        ++m_p;
    // Integer and fraction digits are counted together: "-12.5" counts 3.
    int digits = 0;
    if (m_p < m_end && *m_p == '0') {
        ++m_p;
        ++digits;
    } else {
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
            ++m_p;
            ++digits;
        }
    }
    if (digits == 0)
        return fail();
    if (m_p < m_end && *m_p == '.') {
        ++m_p;
        int fraction = 0;
        while (m_p < m_end && *m_p >= '0' && *m_p <= '9') {
            ++m_p;
            ++fraction;
        }
        if (fraction == 0)
            return fail();
        digits += fraction;
    }
    // Exponents and long numbers are left to the whole-document reading (its range rules).
    if (digits > maxNumberDigits || (m_p < m_end && (*m_p == 'e' || *m_p == 'E')))
        return fail();
    return m_p > start;
}

bool JsonReader::skipValue(int depth)
{
    // Nesting beyond maxDepth fails, which bounds the recursion on deeply nested input.
    if (depth > maxDepth)
        return fail();
    const char c = peek();
    switch (c) {
    case '"':
        return string().has_value();
    case '{':
        // enter cannot fail here, since peek just showed the bracket; errors inside show up in
        // m_failed once next returns false.
        enter('{');
        while (next('{')) {
            if (!name() || !skipValue(depth + 1))
                return false;
        }
        return !m_failed;
    case '[':
        enter('[');
        while (next('[')) {
            if (!skipValue(depth + 1))
                return false;
        }
        return !m_failed;
    case 't':
    case 'f':
    case 'n': {
        const QByteArrayView word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        // The literal must be spelled out in full: "nul" at the end of the text fails, and so does
        // "trux".
        if (m_end - m_p < word.size() || QByteArrayView(m_p, word.size()) != word)
            return fail();
        m_p += word.size();
        return true;
    }
    default:
        return skipNumber();
    }
}

bool JsonReader::skip()
{
    return skipValue(1);
}

// True only if nothing but white space follows and no call has failed.
bool JsonReader::atEnd()
{
    skipSpace();
    return !m_failed && m_p == m_end;
}
