/*
 * Reads a multipart/form-data request body into its parts. boundaryOf checks the Content-Type and
 * extracts the boundary. parse walks the body one delimiter at a time, using the same quote-aware
 * splitter for each part's Content-Disposition. Any layout error or broken limit makes the whole
 * parse return nothing rather than a partial list.
 */
#include "MultipartForm.h"

#include <QPair>

namespace MultipartForm {
namespace {

// "type; key=value; key="quoted; value"" → the type (first entry, empty value), then each
// parameter with its key in lower case and its value unquoted.
QList<QPair<QByteArray, QByteArray>> splitHeaderValue(const QByteArray &value)
{
    QList<QPair<QByteArray, QByteArray>> out;
    QByteArray token;
    QList<QByteArray> tokens;
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value.at(i);
        // Inside quotes a backslash and the byte after it are copied together, so an escaped quote
        // does not end the quoted run and a following ';' stays in the token.
        if (quoted && c == '\\' && i + 1 < value.size()) {
            token += c;
            token += value.at(++i);
            continue;
        }
        if (c == '"')
            quoted = !quoted;
        if (c == ';' && !quoted) {
            tokens << token;
            token.clear();
            continue;
        }
        token += c;
    }
    tokens << token;

    for (qsizetype t = 0; t < tokens.size(); ++t) {
        const QByteArray item = tokens.at(t).trimmed();
        if (t == 0) {
            out.append({item.toLower(), {}});
            continue;
        }
        const qsizetype eq = item.indexOf('=');
        // Drops tokens with no '=' or an empty key, such as a bare "foo" or "=x".
        if (eq <= 0)
            continue;
        const QByteArray key = item.left(eq).trimmed().toLower();
        QByteArray raw = item.mid(eq + 1).trimmed();
        if (raw.size() >= 2 && raw.startsWith('"') && raw.endsWith('"')) {
            QByteArray unquoted;
            for (qsizetype i = 1; i + 1 < raw.size(); ++i) {
                // Keeps only the escaped byte; the i + 2 bound leaves a backslash just before the
                // closing quote as itself. For example "a\"b" becomes a"b.
                if (raw.at(i) == '\\' && i + 2 < raw.size())
                    ++i;
                unquoted += raw.at(i);
            }
            raw = unquoted;
        }
        out.append({key, raw});
    }
    return out;
}

QByteArray paramOf(const QList<QPair<QByteArray, QByteArray>> &params, const QByteArray &key,
                   bool *present = nullptr)
{
    // Starts at 1 because entry 0 is the type, not a parameter; with duplicate keys the first one
    // wins.
    for (qsizetype i = 1; i < params.size(); ++i) {
        if (params.at(i).first == key) {
            if (present)
                *present = true;
            return params.at(i).second;
        }
    }
    if (present)
        *present = false;
    return {};
}

} // namespace

std::optional<QByteArray> boundaryOf(const QByteArray &contentType)
{
    const auto params = splitHeaderValue(contentType);
    if (params.isEmpty() || params.first().first != "multipart/form-data")
        return std::nullopt;
    const QByteArray boundary = paramOf(params, "boundary");
    if (boundary.isEmpty() || boundary.size() > 70)
        return std::nullopt;
    for (const char c : boundary)
        if (c == '\r' || c == '\n')
            return std::nullopt;
    return boundary;
}

std::optional<QList<Part>> parse(const QByteArray &contentType, const QByteArray &body)
{
    const auto boundary = boundaryOf(contentType);
    if (!boundary || body.size() > MaxBodyBytes)
        return std::nullopt;
    // The CRLF before each later delimiter belongs to the delimiter, not to the preceding part's
    // data.
    const QByteArray delimiter = "--" + *boundary;
    const QByteArray nextDelimiter = "\r\n" + delimiter;

    qsizetype pos = 0;
    if (!body.startsWith(delimiter)) {
        pos = body.indexOf(nextDelimiter); // skip a preamble
        if (pos < 0)
            return std::nullopt;
        // Skips the CRLF so pos sits on the dashes, the same as when the body opens with the
        // delimiter.
        pos += 2;
    }

    QList<Part> parts;
    for (;;) {
        pos += delimiter.size();
        if (body.mid(pos, 2) == "--")
            return parts; // closing delimiter; anything after it is epilogue
        // Tolerates spaces and tabs after the delimiter before its CRLF.
        while (pos < body.size() && (body.at(pos) == ' ' || body.at(pos) == '\t'))
            ++pos;
        if (body.mid(pos, 2) != "\r\n")
            return std::nullopt;
        pos += 2;
        // A part beyond MaxParts fails the whole body rather than being dropped.
        if (parts.size() >= MaxParts)
            return std::nullopt;

        Part part;
        qsizetype dataStart = 0;
        // A blank line straight after the delimiter means the part has no headers.
        if (body.mid(pos, 2) == "\r\n") {
            dataStart = pos + 2; // a part without headers
        } else {
            const qsizetype headerEnd = body.indexOf("\r\n\r\n", pos);
            if (headerEnd < 0 || headerEnd - pos > MaxPartHeaderBytes)
                return std::nullopt;
            const QList<QByteArray> lines = body.mid(pos, headerEnd - pos).split('\n');
            for (QByteArray line : lines) {
                if (line.endsWith('\r'))
                    line.chop(1);
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0)
                    continue;
                const QByteArray name = line.left(colon).trimmed().toLower();
                const QByteArray value = line.mid(colon + 1).trimmed();
                if (name == "content-disposition") {
                    const auto params = splitHeaderValue(value);
                    // first() always exists because the splitter yields at least the type entry; a
                    // disposition that is not form-data is ignored.
                    if (params.first().first != "form-data")
                        continue;
                    part.name = paramOf(params, "name");
                    // hasFileName separates filename="" from a missing filename.
                    part.fileName = paramOf(params, "filename", &part.hasFileName);
                } else if (name == "content-type") {
                    part.contentType = value;
                }
            }
            dataStart = headerEnd + 4;
        }

        // Data ends only at CRLF plus the delimiter; a missing one, including a missing closing
        // delimiter, fails the parse.
        const qsizetype dataEnd = body.indexOf(nextDelimiter, dataStart);
        if (dataEnd < 0)
            return std::nullopt;
        part.data = body.mid(dataStart, dataEnd - dataStart);
        parts << part;
        // Skips the CRLF so the next loop starts on the delimiter's dashes.
        pos = dataEnd + 2;
    }
}

const Part *find(const QList<Part> &parts, const QByteArray &name)
{
    // The returned pointer points into parts and is only valid while that list is unchanged.
    for (const Part &p : parts)
        if (p.name == name)
            return &p;
    return nullptr;
}

} // namespace MultipartForm
