/*
 * Writes HTTP/1.1 request heads and reads one reply from bytes that may arrive cut anywhere.
 * ReplyParser is a step machine: feed joins lines split across calls in m_line and reads the
 * status line and the fields. At the empty line, endOfHead picks the framing (Content-Length,
 * chunked, or up to the close) for the body bytes feed then appends, still content-coded. closed()
 * decides whether a close ends the reply or cuts it short. BodyDecoder, built from
 * Content-Encoding values, inflates gzip or deflate with zlib into a bounded output.
 */
#include "HttpWire.h"

#include "HexDigit.h"

#include <QLocale>

#include <zlib.h>

namespace HttpWire {

// Maps the locale name to a preference list: "de_DE" becomes "de-DE,en,*", "en_GB" becomes
// "en-GB,*" with no second English entry, and the C locale gives "en,*".
QByteArray acceptLanguage()
{
    QString name = QLocale::system().name();
    name.replace(u'_', u'-');
    if (name == QLatin1String("C"))
        return QByteArrayLiteral("en,*");
    if (name.startsWith(QLatin1String("en-")))
        return name.toLatin1() + ",*";
    return name.toLatin1() + ",en,*";
}

namespace {

// Field names are matched without letter case, so a caller's "host" field suppresses the default
// Host.
bool hasField(const QList<Header> &headers, QByteArrayView name)
{
    for (const Header &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QByteArrayView trimmed(QByteArrayView v)
{
    while (!v.isEmpty() && (v.front() == ' ' || v.front() == '\t'))
        v = v.sliced(1);
    while (!v.isEmpty() && (v.back() == ' ' || v.back() == '\t'))
        v.chop(1);
    return v;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

} // namespace

QByteArray requestHead(const QUrl &url, QByteArrayView method, const QList<Header> &headers,
                       qint64 bodyLength, QByteArrayView language)
{
    QByteArray target = url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (target.isEmpty())
        target = "/";
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    // An IPv6 literal contains colons, so it is bracketed before any port is added, e.g.
    // "[::1]:8080".
    if (host.contains(':'))
        host = '[' + host + ']';
    if (url.port() != -1)
        host += ':' + QByteArray::number(url.port());

    QByteArray head = method.toByteArray() + ' ' + target + " HTTP/1.1\r\n";
    const auto field = [&head](QByteArrayView name, QByteArrayView value) {
        head += name.toByteArray() + ": " + value.toByteArray() + "\r\n";
    };
    // Host goes first, then the caller's fields in their order; each default after them is written
    // only when the caller gave no field of that name.
    if (!hasField(headers, "Host"))
        field("Host", host);
    for (const Header &h : headers)
        field(h.first, h.second);
    if (!hasField(headers, "Content-Length"))
        field("Content-Length", QByteArray::number(bodyLength));
    if (!hasField(headers, "Connection"))
        field("Connection", "Keep-Alive");
    if (!hasField(headers, "Accept-Encoding"))
        field("Accept-Encoding", "gzip, deflate");
    if (!hasField(headers, "Accept-Language"))
        field("Accept-Language", language);
    if (!hasField(headers, "User-Agent"))
        field("User-Agent", "Mozilla/5.0");
    head += "\r\n";
    return head;
}

// ---- ReplyParser -------------------------------------------------------------------------

QList<QByteArray> ReplyParser::values(QByteArrayView name) const
{
    QList<QByteArray> found;
    for (const Header &h : m_headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            found.append(h.second);
    }
    return found;
}

bool ReplyParser::fail(const QString &error)
{
    m_step = Step::Failed;
    m_error = error;
    m_line.clear();
    return false;
}

ReplyParser::Line ReplyParser::takeLine(QByteArrayView data, qsizetype &at, qsizetype limit)
{
    // Takes bytes up to and including the next '\n', or all the rest when there is none, appending
    // to m_line so a line cut between feed calls is joined; the limit is checked on the joined
    // length before anything is appended.
    const qsizetype end = data.indexOf('\n', at);
    const qsizetype take = (end < 0 ? data.size() : end + 1) - at;
    if (m_line.size() + take > limit)
        return Line::TooLong;
    m_line.append(data.sliced(at, take));
    at += take;
    return end >= 0 ? Line::Whole : Line::Partial;
}

bool ReplyParser::feed(QByteArrayView data, QByteArray &body)
{
    qsizetype at = 0;
    while (at < data.size()) {
        switch (m_step) {
        case Step::Failed:
            return false;
        case Step::Done:
            return true; // bytes after the reply's end are not part of it
        case Step::StatusLine:
        case Step::HeaderLine: {
            // The limit shrinks by the whole head lines already counted, so it bounds the head as
            // a whole rather than each line.
            const Line taken = takeLine(data, at, maxHeadBytes - m_headBytes);
            if (taken == Line::TooLong)
                return fail(QStringLiteral("the reply's head is longer than %1 bytes").arg(maxHeadBytes));
            if (taken == Line::Partial)
                break;
            m_headBytes += m_line.size();
            QByteArrayView line(m_line);
            // A bare '\n' ending is accepted as well as CRLF.
            line.chop(line.endsWith("\r\n") ? 2 : 1);
            const bool ok = headLine(line);
            m_line.clear();
            if (!ok)
                return false;
            break;
        }
        case Step::Body: {
            // Under Close framing every byte is body; under Length framing at most m_left, and the
            // reply is Done when that reaches zero.
            qint64 take = data.size() - at;
            if (m_framing == Framing::Length)
                take = qMin(take, m_left);
            body.append(data.sliced(at, take));
            at += take;
            if (m_framing == Framing::Length) {
                m_left -= take;
                if (m_left == 0)
                    m_step = Step::Done;
            }
            break;
        }
        case Step::ChunkSize:
        case Step::ChunkEnd:
        case Step::Trailer: {
            const Line taken = takeLine(data, at, maxChunkLineBytes);
            if (taken == Line::TooLong)
                return fail(QStringLiteral("a line of the chunked body is longer than %1 bytes").arg(maxChunkLineBytes));
            if (taken == Line::Partial)
                break;
            QByteArrayView line(m_line);
            line.chop(line.endsWith("\r\n") ? 2 : 1);
            bool ok = true;
            if (m_step == Step::ChunkSize) {
                ok = chunkSizeLine(line);
            } else if (m_step == Step::ChunkEnd) {
                // The CRLF after a chunk's data must stand alone; anything else there means the
                // data ran past its declared size.
                if (!line.isEmpty())
                    ok = fail(QStringLiteral("a chunk of the body is longer than its size"));
                else
                    m_step = Step::ChunkSize;
            } else if (line.isEmpty()) {
                // Non-empty trailer lines are read and dropped until the empty line that ends the
                // reply.
                m_step = Step::Done; // trailer fields are not used
            }
            m_line.clear();
            if (!ok)
                return false;
            break;
        }
        case Step::ChunkData: {
            const qint64 take = qMin<qint64>(data.size() - at, m_left);
            body.append(data.sliced(at, take));
            at += take;
            m_left -= take;
            if (m_left == 0)
                m_step = Step::ChunkEnd;
            break;
        }
        }
    }
    return m_step != Step::Failed;
}

bool ReplyParser::headLine(QByteArrayView line)
{
    if (m_step == Step::StatusLine) {
        // HTTP/1.x SSS reason
        if (!line.startsWith("HTTP/1.") || line.size() < 12 || !isDigit(line[7]) || line[8] != ' '
            || !isDigit(line[9]) || !isDigit(line[10]) || !isDigit(line[11])
            || (line.size() > 12 && line[12] != ' '))
            return fail(QStringLiteral("the reply has no valid status line"));
        // For "HTTP/1.1 404 Not Found" the characters at 9 to 11 give 4*100 + 0*10 + 4 = 404;
        // clearing the fields keeps an interim reply's fields out of the final one.
        m_status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
        m_headers.clear();
        m_step = Step::HeaderLine;
        return true;
    }
    if (line.isEmpty())
        return endOfHead();
    if (line.front() == ' ' || line.front() == '\t') {
        // A folded line carries on the field before it.
        if (m_headers.isEmpty())
            return fail(QStringLiteral("the reply's head has a malformed field"));
        // A continuation is trimmed and joined with one space: "X: a" followed by "  b" gives "a
        // b".
        m_headers.last().second += ' ' + trimmed(line).toByteArray();
        return true;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0)
        return fail(QStringLiteral("the reply's head has a malformed field"));
    m_headers.append({line.first(colon).toByteArray(), trimmed(line.sliced(colon + 1)).toByteArray()});
    return true;
}

bool ReplyParser::endOfHead()
{
    // m_headDone stays false here, so a close before the final reply still counts as no reply.
    if (m_status >= 100 && m_status < 200) {
        m_step = Step::StatusLine; // an interim reply: the final one follows
        return true;
    }
    m_headDone = true;
    // 204 and 304 replies carry no body, whatever their fields say.
    if (m_status == 204 || m_status == 304) {
        m_step = Step::Done;
        return true;
    }
    const QList<QByteArray> codings = values("Transfer-Encoding");
    // Only the last coding of the last Transfer-Encoding field decides: "gzip, chunked" is
    // chunked, "chunked, gzip" is not.
    if (!codings.isEmpty() && codings.last().split(',').last().trimmed().toLower() == "chunked") {
        m_framing = Framing::Chunked;
        m_step = Step::ChunkSize;
        return true;
    }
    // When Transfer-Encoding is present but not chunked, Content-Length is ignored and the body
    // runs to the close.
    const QList<QByteArray> lengths = codings.isEmpty() ? values("Content-Length") : QList<QByteArray>();
    if (lengths.isEmpty()) {
        m_framing = Framing::Close;
        m_step = Step::Body;
        return true;
    }
    qint64 length = -1;
    for (const QByteArray &field : lengths) {
        for (const QByteArray &item : field.split(',')) {
            const QByteArray digits = item.trimmed();
            // At most 18 digits keeps each accepted value below qint64's maximum, so toLongLong
            // cannot overflow.
            bool ok = !digits.isEmpty() && digits.size() <= 18;
            for (const char c : digits)
                ok = ok && isDigit(c);
            const qint64 value = ok ? digits.toLongLong() : -1;
            // Every comma-separated item of every field must agree: "12, 12" gives 12, "12, 13"
            // fails.
            if (!ok || (length >= 0 && value != length))
                return fail(QStringLiteral("the reply's Content-Length is not a length"));
            length = value;
        }
    }
    m_framing = Framing::Length;
    m_left = length;
    m_step = length == 0 ? Step::Done : Step::Body;
    return true;
}

bool ReplyParser::chunkSizeLine(QByteArrayView line)
{
    // size in hex, then optional white space and extensions (";name=value"), which are not used
    qint64 size = 0;
    qsizetype i = 0;
    for (; i < line.size() && hexDigitValue(line[i]) >= 0; ++i) {
        // Reaching a 16th digit fails, so at most 15 hex digits (60 bits) are taken and size stays
        // within qint64.
        if (i == 15)
            return fail(QStringLiteral("a chunk size of the body is too large"));
        size = size * 16 + hexDigitValue(line[i]);
    }
    const QByteArrayView rest = trimmed(line.sliced(i));
    // A size needs at least one digit and may be followed only by white space or a ';' extension:
    // "1a;x=y" gives 26, "1a z" fails.
    if (i == 0 || (!rest.isEmpty() && rest.front() != ';'))
        return fail(QStringLiteral("the body has a malformed chunk size"));
    m_left = size;
    m_step = size == 0 ? Step::Trailer : Step::ChunkData;
    return true;
}

bool ReplyParser::closed()
{
    if (m_step == Step::Done)
        return true;
    // Only a body framed by the close is ended by it; an earlier failure keeps its own error text.
    if (m_step == Step::Body && m_framing == Framing::Close) {
        m_step = Step::Done;
        return true;
    }
    if (m_step != Step::Failed)
        fail(m_headDone ? QStringLiteral("the connection was closed before the reply's body ended")
                        : QStringLiteral("the connection was closed before a reply arrived"));
    return false;
}

// ---- BodyDecoder -------------------------------------------------------------------------

struct BodyDecoder::Inflater {
    z_stream stream{};
    bool ended = false;
    // MAX_WBITS + 32 lets zlib detect a gzip or zlib header; plain MAX_WBITS reads the zlib
    // format.
    explicit Inflater(int windowBits) { inflateInit2(&stream, windowBits); }
    ~Inflater() { inflateEnd(&stream); }
};

BodyDecoder::BodyDecoder(const QList<QByteArray> &contentEncoding)
{
    // Only the last listed coding is undone; an unknown or absent one leaves m_inflater empty, and
    // the bytes pass through.
    const QByteArray coding = contentEncoding.isEmpty() ? QByteArray() : contentEncoding.last().trimmed().toLower();
    if (coding == "gzip" || coding == "x-gzip")
        m_inflater = std::make_unique<Inflater>(MAX_WBITS + 32); // gzip (or zlib) header
    else if (coding == "deflate")
        m_inflater = std::make_unique<Inflater>(MAX_WBITS);
}

BodyDecoder::~BodyDecoder() = default;

BodyDecoder::Result BodyDecoder::decode(QByteArrayView data, QByteArray &out, qint64 room)
{
    if (!m_inflater) {
        // Data past room is cut to room + 1 bytes so the caller can tell the limit was exceeded:
        // with room 10, 15 bytes append 11 and return Full.
        if (data.size() > room) {
            out.append(data.first(room + 1));
            return Result::Full;
        }
        out.append(data);
        return Result::Taken;
    }
    if (m_inflater->ended)
        return Result::Taken; // bytes after the coded data's end are not part of it
    z_stream &s = m_inflater->stream;
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    s.avail_in = uInt(data.size());
    constexpr qint64 slice = 64 * 1024;
    qint64 produced = 0;
    for (;;) {
        // Each round asks zlib for at most 64 KiB and never past room + 1 in total; out is grown
        // for it, then shrunk to what came out.
        const qint64 want = qMin(slice, room + 1 - produced);
        const qsizetype at = out.size();
        out.resize(at + want);
        s.next_out = reinterpret_cast<Bytef *>(out.data() + at);
        s.avail_out = uInt(want);
        const int status = inflate(&s, Z_NO_FLUSH);
        const qint64 got = want - s.avail_out;
        out.resize(at + got);
        produced += got;
        if (status == Z_STREAM_END) {
            m_inflater->ended = true;
            // Later calls return Taken without reading; the final round may itself have reached
            // room + 1, hence the check.
            return produced > room ? Result::Full : Result::Taken;
        }
        if (status != Z_OK && status != Z_BUF_ERROR)
            return Result::Broken;
        if (produced > room)
            return Result::Full;
        if (s.avail_in == 0 && s.avail_out != 0)
            return Result::Taken;
        // Z_BUF_ERROR only means no progress was possible in this round, so it ends the call
        // rather than failing it.
        if (status == Z_BUF_ERROR && s.avail_out != 0)
            return Result::Taken;
    }
}

} // namespace HttpWire
