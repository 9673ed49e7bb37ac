#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>
#include <memory>

// HTTP/1.1 as it goes over one connection, for replies read as a stream: the request's head as
// the app writes it, and a reply parsed from bytes cut at any place. No sockets here: the reader
// owns the connection and hands over whatever has arrived.
namespace HttpWire {

using Header = QPair<QByteArray, QByteArray>;

// The value of the Accept-Language field, from the system's locale ("en,*" for the C locale).
QByteArray acceptLanguage();

// The head of a request for `url` (http or https): request line, Host, `headers` in their order,
// Content-Length, then Connection, Accept-Encoding (the codings `BodyDecoder` reads),
// Accept-Language and User-Agent unless `headers` has them. Ends with the empty line.
QByteArray requestHead(const QUrl &url, QByteArrayView method, const QList<Header> &headers,
                       qint64 bodyLength, QByteArrayView language);

// One reply read from the connection. `feed` takes bytes as they arrive and hands out the body
// bytes (still content-coded) however the body is framed: Content-Length, chunked, or up to the
// close of the connection. Interim (1xx) replies are skipped. The head is bounded
// (`maxHeadBytes`), and so is every line of the chunked framing (`maxChunkLineBytes`).
class ReplyParser
{
public:
    static constexpr qsizetype maxHeadBytes = 64 * 1024;
    static constexpr qsizetype maxChunkLineBytes = 4 * 1024;

    // Takes `data`, appending the body bytes in it to `body`. False once the reply is broken
    // (`error()` says how); nothing after that is taken.
    bool feed(QByteArrayView data, QByteArray &body);
    // The peer closed the connection: true when that ends the body (a body framed by the close,
    // or a reply already complete), false when it cuts the reply short.
    bool closed();

    bool headDone() const { return m_headDone; }
    bool finished() const { return m_step == Step::Done; }
    bool failed() const { return m_step == Step::Failed; }
    QString error() const { return m_error; }
    int status() const { return m_status; }
    // The fields of the final reply's head, in their order, names as sent.
    const QList<Header> &headers() const { return m_headers; }
    // The values of field `name` (any letter case), in their order.
    QList<QByteArray> values(QByteArrayView name) const;

private:
    enum class Step { StatusLine, HeaderLine, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Done, Failed };
    enum class Framing { Length, Chunked, Close };

    enum class Line { Whole, Partial, TooLong };
    // Takes one line from `data` at `at` into m_line, which may not grow past `limit`.
    Line takeLine(QByteArrayView data, qsizetype &at, qsizetype limit);
    bool fail(const QString &error);
    bool headLine(QByteArrayView line);
    bool endOfHead();
    bool chunkSizeLine(QByteArrayView line);

    Step m_step = Step::StatusLine;
    Framing m_framing = Framing::Close;
    QByteArray m_line;
    qsizetype m_headBytes = 0; // of the head's whole lines
    qint64 m_left = 0; // body bytes (Length) or chunk bytes still to come
    int m_status = 0;
    bool m_headDone = false;
    QList<Header> m_headers;
    QString m_error;
};

// The body's content coding undone: gzip and deflate are inflated, identity (or no coding)
// passes as it is, as does a coding it does not know.
class BodyDecoder
{
public:
    explicit BodyDecoder(const QList<QByteArray> &contentEncoding);
    ~BodyDecoder();
    BodyDecoder(const BodyDecoder &) = delete;
    BodyDecoder &operator=(const BodyDecoder &) = delete;

    enum class Result {
        Taken,  // all of `data` decoded
        Full,   // more than `room` bytes came out: `out` holds room + 1 of them, the rest is dropped
        Broken, // the data is no valid coding of its kind
    };
    // Appends what `data` decodes to, never more than `room` + 1 bytes, to `out`.
    Result decode(QByteArrayView data, QByteArray &out, qint64 room);

private:
    struct Inflater;
    std::unique_ptr<Inflater> m_inflater; // none: identity
};

} // namespace HttpWire
