// The loopback fake backend itself: what it records and how it plays replies.
#include "FakeBackend.h"

#include <QTcpSocket>
#include <QtTest>

// Drives a FakeBackend over real loopback TCP and checks both sides of one exchange: what the
// server recorded from a raw request, and the bytes it wrote back. exchange() connects, writes a
// raw request and collects everything until the peer closes or three seconds pass. Each test makes
// its own listening backend and scripts its reply before sending, so no state carries between
// tests.
class TestFakeBackend : public QObject
{
    Q_OBJECT

    // Sends one raw request and reads until the server closes the connection (the requests
    // ask it to), or 3 s at most.
    static QByteArray exchange(FakeBackend &backend, const QByteArray &raw)
    {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, backend.port());
        if (!socket.waitForConnected(2000))
            return {};
        socket.write(raw);
        QByteArray got;
        QElapsedTimer t;
        t.start();
        // Events are pumped between 20 ms waits so that work driven by this thread's event loop
        // can run while the client waits; waitForReadyRead alone only watches this one socket.
        while (t.elapsed() < 3000 && socket.state() == QAbstractSocket::ConnectedState) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            socket.waitForReadyRead(20);
            got += socket.readAll();
        }
        // Bytes that arrive together with the close are still in the buffer after the loop ends,
        // so they are read once more here.
        got += socket.readAll();
        return got;
    }

private slots:
    void recordsRequestAsSent()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        // Close-delimited framing sends the pieces back to back with nothing between them and ends
        // the body by closing, so "ab" then "c" arrive as "abc" right after the blank line.
        ScriptedReply reply = ScriptedReply::stream({"ab", "c"}, 10, ScriptedReply::Framing::CloseDelimited);
        backend.setReply("/x", reply);
        const QByteArray got = exchange(backend,
            "post /x?q=1 HTTP/1.1\r\nHost: a\r\naccount-id: 7\r\nContent-Length: 3\r\nConnection: close\r\n\r\nxyz");
        QCOMPARE(backend.requestCount(), 1);
        const RecordedRequest r = backend.requests().first();
        QCOMPARE(r.method, QByteArray("post"));
        QCOMPARE(r.path(), QString("/x"));
        QCOMPARE(r.header("account-id"), QByteArray("7"));
        // The method and header names are recorded as sent: the lowercase "post" is kept, and this
        // lookup does not find "account-id" under a different letter case.
        QVERIFY(!r.hasHeader("Account-Id"));
        QCOMPARE(r.body, QByteArray("xyz"));
        QVERIFY(got.startsWith("HTTP/1.1 200 OK\r\n"));
        QVERIFY(got.endsWith("\r\n\r\nabc"));
    }

    void chunkedAndDefault404()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        // A reply queued with enqueue() answers one request only, unlike setReply(); the second
        // exchange below finds nothing left and gets the default 404.
        backend.enqueue("/s", ScriptedReply::stream({"\xC3", "\xBC"}));
        const QByteArray got = exchange(backend, "GET /s HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        QVERIFY(got.contains("Transfer-Encoding: chunked"));
        // Default framing is chunked: each one-byte piece becomes its own chunk with hex size 1,
        // so a two-byte character is split across chunks, and a zero-size chunk ends the body.
        QVERIFY(got.endsWith("1\r\n\xC3\r\n1\r\n\xBC\r\n0\r\n\r\n"));
        const QByteArray again = exchange(backend, "GET /s HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
        QVERIFY(again.startsWith("HTTP/1.1 404"));
    }
};

QTEST_GUILESS_MAIN(TestFakeBackend)
#include "tst_fakebackend.moc"
