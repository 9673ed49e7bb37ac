// HTTP/1.1 on the wire for the streamed replies, without sockets: the request head as it is
// written, replies of every framing parsed from bytes cut at every place, and the body's content
// coding undone within a bound.
#include "HttpWire.h"

#include "Gzip.h"

#include <QtTest>

using HttpWire::BodyDecoder;
using HttpWire::ReplyParser;

namespace {

// How a reply is expected to end, as replyShapes checks it. ByItself needs every feed to succeed,
// the parser finished and closed() true. AtClose needs every feed to succeed, the parser not
// finished before the close and closed() true. Broken needs a failed feed, closed() false and an
// error. CutShort needs every feed to succeed, no finish, closed() false and an error.
enum class Ending {
    ByItself, // the reply ends where its framing says
    AtClose,  // the reply ends when the peer closes the connection
    Broken,   // the bytes are no reply: feed fails
    CutShort, // the peer closes before the reply ends
};

// The outcome of one run of parse(). The body gathers every byte the parser delivered over all the
// pieces. The status and error are read after the last piece.
struct Parsed
{
    QByteArray body;
    // Starts true and is only ever ANDed, so one failed feed keeps it false. Because &&
    // short-circuits, no later piece is fed after a failure, and a Broken reply's body holds only
    // what came before the failing piece.
    bool fedOk = true;
    // Read before closed() is asked, so it is true only when the reply's own framing ended it.
    bool finishedBeforeClose = false;
    bool closeEnds = false;
    int status = 0;
    QString error;
};

// Feeds `wire` in the pieces `cuts` makes of it, then closes.
Parsed parse(const QByteArray &wire, const QList<qsizetype> &cuts)
{
    ReplyParser parser;
    Parsed out;
    qsizetype from = 0;
    for (qsizetype to : cuts) {
        // The cuts must ascend and lie within the wire. For a 10-byte wire and cuts {3}, this
        // feeds bytes 0..2 here and 3..9 below. A cut at 0 gives an empty first piece, which the
        // parser has to accept.
        out.fedOk = out.fedOk && parser.feed(QByteArrayView(wire).sliced(from, to - from), out.body);
        from = to;
    }
    // The tail from the last cut to the end. It is empty when the last cut equals wire.size(). It
    // is the whole wire when cuts is empty.
    out.fedOk = out.fedOk && parser.feed(QByteArrayView(wire).sliced(from), out.body);
    // finished() is taken before closed(), so finishedBeforeClose and closeEnds can disagree. That
    // is how AtClose differs from ByItself.
    out.finishedBeforeClose = parser.finished();
    out.closeEnds = parser.closed();
    out.status = parser.status();
    out.error = parser.error();
    return out;
}

// Used for every coding in bodyCodings. It feeds `coded` in pieces of pieceSize, and qMin shortens
// the last one: 10 bytes in pieces of 4 go in as 4, 4 and 2. Each call gets only the room still
// left, room - out.size(). The loop stops at the first result other than Taken, so *last is the
// result that ended it. With empty input, decode is never called and *last keeps the caller's
// value.
QByteArray gzipPieces(const QByteArray &coded, BodyDecoder &decoder, qsizetype pieceSize, qint64 room,
                      BodyDecoder::Result *last)
{
    QByteArray out;
    for (qsizetype at = 0; at < coded.size(); at += pieceSize) {
        *last = decoder.decode(QByteArrayView(coded).sliced(at, qMin(pieceSize, coded.size() - at)), out,
                               room - out.size());
        if (*last != BodyDecoder::Result::Taken)
            break;
    }
    return out;
}

} // namespace

// Lets Ending be a column type for addColumn and QFETCH.
Q_DECLARE_METATYPE(Ending)

class TestHttpWire : public QObject
{
    Q_OBJECT

private slots:
    void requestHead_data()
    {
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QList<HttpWire::Header>>("headers");
        QTest::addColumn<QByteArray>("head");
        // Caller fields must appear in the given order, right after Host, with their names' case
        // kept.
        const QList<HttpWire::Header> json{{"Content-Type", "application/json"}, {"account-id", "abc"},
                                           {"Cookie", "a=1; b=2"}};
        const QByteArray tail = "Connection: Keep-Alive\r\nAccept-Encoding: gzip, deflate\r\n"
                                "Accept-Language: en,*\r\nUser-Agent: Mozilla/5.0\r\n\r\n";
        // The fragment is dropped, the query stays percent-encoded, and Host carries the port
        // because the URL gives one.
        QTest::newRow("path, query, port, fields in order")
            << QUrl("http://127.0.0.1:8080/api/x?a=b%20c#frag") << json
            << "POST /api/x?a=b%20c HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Type: application/json\r\n"
               "account-id: abc\r\nCookie: a=1; b=2\r\nContent-Length: 7\r\n" + tail;
        // With no path, the request target is "/". Host has no port when the URL gives none, even
        // for https.
        QTest::newRow("no path, no port") << QUrl("https://example.org") << QList<HttpWire::Header>{}
                                          << "POST / HTTP/1.1\r\nHost: example.org\r\nContent-Length: 7\r\n" + tail;
        // An IPv6 host keeps its brackets in Host.
        QTest::newRow("IPv6 address") << QUrl("http://[::1]:81/p") << QList<HttpWire::Header>{}
                                      << "POST /p HTTP/1.1\r\nHost: [::1]:81\r\nContent-Length: 7\r\n" + tail;
        // The caller's Connection replaces the default Keep-Alive and takes the caller's place.
        // The other defaults follow Content-Length.
        QTest::newRow("a field of the request replaces the default")
            << QUrl("http://h/p") << QList<HttpWire::Header>{{"Connection", "close"}}
            << QByteArray("POST /p HTTP/1.1\r\nHost: h\r\nConnection: close\r\nContent-Length: 7\r\n"
               "Accept-Encoding: gzip, deflate\r\nAccept-Language: en,*\r\nUser-Agent: Mozilla/5.0\r\n\r\n");
    }

    void requestHead()
    {
        QFETCH(QUrl, url);
        QFETCH(QList<HttpWire::Header>, headers);
        QFETCH(QByteArray, head);
        // The 7 and "en,*" passed here become Content-Length: 7 and Accept-Language: en,* in every
        // expected head.
        QCOMPARE(HttpWire::requestHead(url, "POST", headers, 7, "en,*"), head);
    }

    void replyShapes_data()
    {
        QTest::addColumn<QByteArray>("wire");
        QTest::addColumn<Ending>("ending");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body"); // for a broken or cut reply: what came before
        const QByteArray ok = "HTTP/1.1 200 OK\r\n";
        const QByteArray chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
        QTest::newRow("length") << ok + "Content-Length: 5\r\n\r\nhello" << Ending::ByItself << 200 << QByteArray("hello");
        // Only the 3 bytes the length allows reach the body. The extra "lo" is not counted, and
        // the reply still ends by itself.
        QTest::newRow("length, bytes after it") << ok + "Content-Length: 3\r\n\r\nhello" << Ending::ByItself << 200
                                                << QByteArray("hel");
        QTest::newRow("length 0") << ok + "Content-Length: 0\r\n\r\n" << Ending::ByItself << 200 << QByteArray();
        // Equal lengths, as a comma list or in a second field with a lower-case name, count as one
        // length. Compare "lengths that differ", which breaks.
        QTest::newRow("length, repeated alike") << ok + "Content-Length: 2, 2\r\ncontent-length: 2\r\n\r\nhi"
                                                << Ending::ByItself << 200 << QByteArray("hi");
        QTest::newRow("chunked") << chunked + "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n" << Ending::ByItself << 200
                                 << QByteArray("hello world");
        QTest::newRow("chunk extensions and trailer")
            << chunked + "5;name=value\r\nhello\r\n3 ; x=\"y\"\r\n!!!\r\n0;last\r\nX-Trailer: 1\r\n\r\n"
            << Ending::ByItself << 200 << QByteArray("hello!!!");
        // Lines may end in a bare LF, and the hex size "A" is 10.
        QTest::newRow("chunked, bare LF, upper-case hex") << QByteArray("HTTP/1.1 200 OK\nTransfer-Encoding: chunked\n\nA\nabcdefghij\n0\n\n")
                                                          << Ending::ByItself << 200 << QByteArray("abcdefghij");
        // 0x1a is 26 and 0x1F is 31, so the body is 26 x's then 31 y's.
        QTest::newRow("chunk sizes of two digits") << chunked + "1a\r\n" + QByteArray(26, 'x') + "\r\n1F\r\n" + QByteArray(31, 'y')
                                                          + "\r\n0\r\n\r\n"
                                                   << Ending::ByItself << 200 << QByteArray(26, 'x') + QByteArray(31, 'y');
        // Chunked framing takes precedence: the body is the 3 chunk bytes, not the 2 the length
        // gives.
        QTest::newRow("chunked wins over length")
            << ok + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" << Ending::ByItself << 200
            << QByteArray("abc");
        QTest::newRow("up to the close") << ok + "Content-Type: text/plain\r\n\r\nall of it" << Ending::AtClose << 200
                                         << QByteArray("all of it");
        QTest::newRow("HTTP/1.0 up to the close") << QByteArray("HTTP/1.0 200 OK\r\n\r\nold") << Ending::AtClose << 200 << QByteArray("old");
        // The 100 and 103 interim heads are skipped. The status reported is the final 200.
        QTest::newRow("interim replies first") << "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early\r\nLink: x\r\n\r\n" + ok
                                                      + "Content-Length: 2\r\n\r\nok"
                                               << Ending::ByItself << 200 << QByteArray("ok");
        // A 204 ends at its head with neither a length nor a close.
        QTest::newRow("204 has no body") << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << Ending::ByItself << 204 << QByteArray();
        QTest::newRow("status without a reason") << QByteArray("HTTP/1.1 404\r\nContent-Length: 4\r\n\r\ngone") << Ending::ByItself
                                                 << 404 << QByteArray("gone");
        // A line starting with a space continues the field above it.
        QTest::newRow("folded field") << ok + "X-A: one\r\n two\r\nContent-Length: 1\r\n\r\n." << Ending::ByItself << 200
                                      << QByteArray(".");

        QTest::newRow("bad chunk size") << chunked + "zz\r\nhello\r\n0\r\n\r\n" << Ending::Broken << 200 << QByteArray();
        QTest::newRow("no chunk size") << chunked + ";x\r\nhello\r\n0\r\n\r\n" << Ending::Broken << 200 << QByteArray();
        QTest::newRow("chunk size followed by junk") << chunked + "5 x\r\nhello\r\n" << Ending::Broken << 200 << QByteArray();
        // Sixteen hex digits, 16^15, above what the parser takes.
        QTest::newRow("chunk size too large") << chunked + "1000000000000000\r\n" << Ending::Broken << 200 << QByteArray();
        // The first 3 bytes are delivered as the chunk. Feed fails when "lo" sits where the
        // chunk's line end should be.
        QTest::newRow("chunk longer than its size") << chunked + "3\r\nhello\r\n0\r\n\r\n" << Ending::Broken << 200
                                                    << QByteArray("hel");
        // A chunk-size line of over 5000 bytes fails rather than being buffered.
        QTest::newRow("chunk line too long") << chunked + "5;" + QByteArray(5000, 'x') + "\r\nhello\r\n" << Ending::Broken
                                             << 200 << QByteArray();
        // A head of over 70 KB fails.
        QTest::newRow("head too long") << ok + "X-A: " + QByteArray(70 * 1024, 'x') + "\r\n\r\n" << Ending::Broken << 200
                                       << QByteArray();
        // 3000 heads of 100 Continue fail. The status left is the last one read, 100.
        QTest::newRow("endless interim replies") << QByteArray("HTTP/1.1 100 Continue\r\n\r\n").repeated(3000)
                                                 << Ending::Broken << 100 << QByteArray();
        QTest::newRow("lengths that differ") << ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello"
                                             << Ending::Broken << 200 << QByteArray();
        QTest::newRow("length not a number") << ok + "Content-Length: -5\r\n\r\nhello" << Ending::Broken << 200 << QByteArray();
        // With no status line, status stays 0.
        QTest::newRow("no status line") << QByteArray("hello\r\n\r\n") << Ending::Broken << 0 << QByteArray();
        QTest::newRow("field without a colon") << ok + "no colon\r\n\r\n" << Ending::Broken << 200 << QByteArray();

        QTest::newRow("missing body end, length") << ok + "Content-Length: 10\r\n\r\nhello" << Ending::CutShort << 200
                                                  << QByteArray("hello");
        QTest::newRow("missing body end, chunked") << chunked + "5\r\nhello\r\n" << Ending::CutShort << 200
                                                   << QByteArray("hello");
        QTest::newRow("missing trailer end") << chunked + "5\r\nhello\r\n0\r\n" << Ending::CutShort << 200
                                             << QByteArray("hello");
        QTest::newRow("missing chunk end") << chunked + "5\r\nhello" << Ending::CutShort << 200 << QByteArray("hello");
        // The close lands inside the head, after the status line is known, so status is 200 with
        // no body.
        QTest::newRow("closed in the head") << ok + "Content-Len" << Ending::CutShort << 200 << QByteArray();
        // An empty wire: status 0 and an error, because no reply arrived.
        QTest::newRow("closed before a reply") << QByteArray() << Ending::CutShort << 0 << QByteArray();
    }

    // Whatever the cut (at every byte, and one byte at a time), the same body, status and end.
    void replyShapes()
    {
        QFETCH(QByteArray, wire);
        QFETCH(Ending, ending);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        // Every place for the small replies; about 2,000 places spread over a long one.
        QList<QList<qsizetype>> cutsList;
        // For a 100-byte wire the step is 1, giving single cuts at 0..100. The 75,000 bytes of
        // "endless interim replies" (3000 × 25) give a step of 37.
        const qsizetype step = qMax<qsizetype>(1, wire.size() / 2000);
        for (qsizetype at = 0; at <= wire.size(); at += step)
            cutsList.append(QList<qsizetype>{at});
        QList<qsizetype> everyByte;
        // One list cutting after every byte, so the parser gets one byte per feed. For a wire of 0
        // or 1 bytes it is empty and the wire goes in one feed.
        for (qsizetype at = 1; at < wire.size(); ++at)
            everyByte.append(at);
        cutsList.append(everyByte);
        for (const QList<qsizetype> &cuts : std::as_const(cutsList)) {
            const Parsed p = parse(wire, cuts);
            // The byte-at-a-time list shows as -1.
            const QByteArray where = "cut at " + QByteArray::number(cuts.size() == 1 ? cuts.first() : -1);
            QVERIFY2(p.body == body, where + ": " + p.body.left(80));
            QVERIFY2(p.status == status, where);
            switch (ending) {
            case Ending::ByItself:
                QVERIFY2(p.fedOk && p.finishedBeforeClose && p.closeEnds, where);
                break;
            case Ending::AtClose:
                QVERIFY2(p.fedOk && !p.finishedBeforeClose && p.closeEnds, where);
                break;
            case Ending::Broken:
                QVERIFY2(!p.fedOk && !p.closeEnds && !p.error.isEmpty(), where);
                break;
            case Ending::CutShort:
                QVERIFY2(p.fedOk && !p.finishedBeforeClose && !p.closeEnds && !p.error.isEmpty(), where);
                break;
            }
        }
    }

    void replyFields()
    {
        ReplyParser parser;
        QByteArray body;
        // One feed holding the whole head. Set-Cookie appears twice, the second time in lower
        // case.
        QVERIFY(parser.feed("HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\nContent-Encoding:  gzip \r\nset-cookie: b=2\r\n\r\n", body));
        QVERIFY(parser.headDone());
        // values() matches names whatever their case and keeps repeated fields in arrival order.
        QCOMPARE(parser.values("Set-Cookie"), (QList<QByteArray>{"a=1", "b=2"}));
        // The spaces around "gzip" are trimmed.
        QCOMPARE(parser.values("content-encoding"), (QList<QByteArray>{"gzip"}));
    }

    // Content codings undone in pieces of any size; never more than the room and one byte
    // beyond it comes out, however far the data would inflate.
    void bodyCodings_data()
    {
        QTest::addColumn<QByteArray>("coding");
        QTest::addColumn<QByteArray>("coded");
        QTest::addColumn<qint64>("room");
        QTest::addColumn<BodyDecoder::Result>("result");
        QTest::addColumn<QByteArray>("plain");
        // 27 bytes × 2000, so 54,000 bytes of text.
        const QByteArray text = QByteArray("Trip planning, day by day.\n").repeated(2000);
        const QByteArray zlib = qCompress(text).mid(4); // Qt puts the length in front of zlib data
        // 16 MiB of one byte shrinks to a small gzip body. With a 4 MiB room, the output must stop
        // at 4 MiB + 1 however much more it would inflate to.
        const QByteArray bomb(16 * 1024 * 1024, 'a');
        // An empty coding column gives the decoder an empty list, which passes bytes through.
        QTest::newRow("identity") << QByteArray() << text << qint64(1 << 20) << BodyDecoder::Result::Taken << text;
        // With room 100, the result is Full and exactly 101 bytes come out.
        QTest::newRow("identity over the room") << QByteArray("identity") << text << qint64(100)
                                                << BodyDecoder::Result::Full << text.left(101);
        // A coding the decoder does not undo passes the bytes through unchanged, with result
        // Taken.
        QTest::newRow("unknown coding as it is") << QByteArray("compress") << text << qint64(1 << 20)
                                                 << BodyDecoder::Result::Taken << text;
        QTest::newRow("gzip") << QByteArray("gzip") << gzipped(text) << qint64(1 << 20) << BodyDecoder::Result::Taken << text;
        QTest::newRow("x-gzip") << QByteArray("x-gzip") << gzipped(text) << qint64(1 << 20) << BodyDecoder::Result::Taken
                                << text;
        QTest::newRow("deflate") << QByteArray("deflate") << zlib << qint64(1 << 20) << BodyDecoder::Result::Taken << text;
        QTest::newRow("gzip over the room") << QByteArray("gzip") << gzipped(text) << qint64(1000)
                                            << BodyDecoder::Result::Full << text.left(1001);
        QTest::newRow("gzip bomb stops at the room") << QByteArray("gzip") << gzipped(bomb) << qint64(4 * 1024 * 1024)
                                                     << BodyDecoder::Result::Full << bomb.left(4 * 1024 * 1024 + 1);
        // Only the result is checked for Broken. bodyCodings skips comparing the output.
        QTest::newRow("broken gzip") << QByteArray("gzip") << brokenGzip() << qint64(1 << 20)
                                     << BodyDecoder::Result::Broken << QByteArray();
    }

    void bodyCodings()
    {
        QFETCH(QByteArray, coding);
        QFETCH(QByteArray, coded);
        QFETCH(qint64, room);
        QFETCH(BodyDecoder::Result, result);
        QFETCH(QByteArray, plain);
        // Pieces of 1, 7 and 4096 bytes, then the whole input at once. The output must not depend
        // on where the pieces split.
        for (const qsizetype pieceSize : {qsizetype(1), qsizetype(7), qsizetype(4096), coded.size()}) {
            // Feeding byte by byte is skipped for coded input over 100,000 bytes.
            if (pieceSize == 1 && coded.size() > 100'000)
                continue;
            // A fresh decoder for each piece size, so state from one run never leaks into the
            // next.
            BodyDecoder decoder(coding.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{coding});
            // Stays Taken when `coded` is empty, because decode is never called.
            BodyDecoder::Result last = BodyDecoder::Result::Taken;
            const QByteArray out = gzipPieces(coded, decoder, pieceSize, room, &last);
            QCOMPARE(last, result);
            if (result != BodyDecoder::Result::Broken)
                QCOMPARE(out, plain);
        }
    }
};

QTEST_GUILESS_MAIN(TestHttpWire)
#include "tst_httpwire.moc"
