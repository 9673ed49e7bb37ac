/*
 * Writes compact JSON as UTF-8 bytes straight into a QByteArray, with no QJsonDocument in between.
 * appendString does the real work: both object writers call it for every key and every string
 * value, and it converts UTF-16 to UTF-8 while escaping. objectOfStrings reserves a worst-case
 * size first and squeezes the buffer afterwards. object walks a QJsonObject and gives up at the
 * first value that is neither a string nor an array of strings.
 */
#include "JsonText.h"

#include <QJsonArray>
#include <QJsonValue>

namespace JsonText {

void appendString(QByteArray &out, QStringView text)
{
    static constexpr char hex[] = "0123456789abcdef";
    const qsizetype used = out.size();
    out.resize(used + text.size() * 6 + 2); // "\u00XX" is the widest form of one unit
    char *d = out.data() + used;
    const char16_t *p = text.utf16();
    const char16_t *const end = p + text.size();
    *d++ = '"';
    while (p < end) {
        const char16_t c = *p++;
        if (c < 0x80) {
            if (c >= 0x20 && c != u'"' && c != u'\\') {
                *d++ = char(c);
                continue;
            }
            *d++ = '\\';
            switch (c) {
            case u'"': *d++ = '"'; break;
            case u'\\': *d++ = '\\'; break;
            case u'\n': *d++ = 'n'; break;
            case u'\r': *d++ = 'r'; break;
            case u'\t': *d++ = 't'; break;
            case u'\b': *d++ = 'b'; break;
            case u'\f': *d++ = 'f'; break;
            default:
                *d++ = 'u';
                *d++ = '0';
                *d++ = '0';
                *d++ = hex[c >> 4];
                *d++ = hex[c & 0xF];
            }
            continue;
        }
        // Example: U+00E9 takes the two-byte branch, writing 0xC0|(0xE9>>6)=0xC3 and then
        // 0x80|(0xE9&0x3F)=0xA9. A high surrogate followed by a low one becomes one code point and
        // uses up both units; an unpaired surrogate of either kind becomes U+FFFD.
        char32_t cp = c;
        if (QChar::isSurrogate(c)) {
            if (QChar::isHighSurrogate(c) && p < end && QChar::isLowSurrogate(*p))
                cp = QChar::surrogateToUcs4(c, *p++);
            else
                cp = 0xFFFD;
        }
        if (cp < 0x800) {
            *d++ = char(0xC0 | (cp >> 6));
        } else if (cp < 0x10000) {
            *d++ = char(0xE0 | (cp >> 12));
            *d++ = char(0x80 | ((cp >> 6) & 0x3F));
        } else {
            *d++ = char(0xF0 | (cp >> 18));
            *d++ = char(0x80 | ((cp >> 12) & 0x3F));
            *d++ = char(0x80 | ((cp >> 6) & 0x3F));
        }
        *d++ = char(0x80 | (cp & 0x3F));
    }
    *d++ = '"';
    // Cuts off the unused worst-case room, so the buffer ends just after the closing quote.
    out.truncate(d - out.constData());
}

QByteArray objectOfStrings(std::initializer_list<std::pair<QString, QString>> fields)
{
    qsizetype estimate = 2;
    for (const auto &[key, value] : fields)
        estimate += (key.size() + value.size()) * 6 + 6; // room for the widest escapes
    QByteArray out;
    out.reserve(estimate);
    out.append('{');
    bool first = true;
    for (const auto &[key, value] : fields) {
        if (!first)
            out.append(',');
        first = false;
        appendString(out, key);
        out.append(':');
        appendString(out, value);
    }
    out.append('}');
    out.squeeze();
    return out;
}

std::optional<QByteArray> object(const QJsonObject &object)
{
    QByteArray out;
    out.append('{');
    bool first = true;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!first)
            out.append(',');
        first = false;
        appendString(out, it.key());
        out.append(':');
        const QJsonValue value = it.value();
        if (value.isString()) {
            appendString(out, value.toString());
            continue;
        }
        // Any other value type drops the whole result, even though part of the object has already
        // been written.
        if (!value.isArray())
            return std::nullopt;
        out.append('[');
        const QJsonArray list = value.toArray();
        for (qsizetype i = 0; i < list.size(); ++i) {
            if (!list.at(i).isString())
                return std::nullopt;
            if (i > 0)
                out.append(',');
            appendString(out, list.at(i).toString());
        }
        out.append(']');
    }
    out.append('}');
    return out;
}

} // namespace JsonText
