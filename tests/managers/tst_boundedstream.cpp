// The bounded stream's idle time: the transfer fails when the backend sends nothing for the
// request's transfer timeout, and only then: data that keeps coming, however long the whole
// takes, keeps it open. Against the loopback fake backend, with a short timeout.
#include "BoundedStream.h"

#include "FakeBackend.h"

#include <QCoroTask>
#include <QtTest>

namespace {

struct Read
{
    QString text;
    BoundedStream::End end = BoundedStream::End::Open;
    QString error;
};

QCoro::Task<> readAll(BoundedStream &stream, Read *out)
{
    for (;;) {
        BoundedStream::Next next = stream.next();
        BoundedStream::Piece piece = co_await next;
        out->text += piece.text;
        if (piece.end != BoundedStream::End::Open) {
            out->end = piece.end;
            out->error = piece.error;
            co_return;
        }
    }
}

} // namespace

Q_DECLARE_METATYPE(BoundedStream::End)

class TestBoundedStream : public QObject
{
    Q_OBJECT

private slots:
    void idleTime_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QString>("text");
        QTest::addColumn<BoundedStream::End>("end");
        QTest::addColumn<QString>("error");
        const QString idle = QStringLiteral("the backend sent nothing for 0.4 seconds");
        QTest::newRow("no reply at all") << ScriptedReply::never() << QString() << BoundedStream::End::Failed << idle;
        QTest::newRow("a pause past the idle time mid-body")
            << ScriptedReply::stream({"par", "tial"}, 1500) << QString("par") << BoundedStream::End::Failed << idle;
        // Eight pieces 150 ms apart: 1.05 s in all, far longer than the idle time.
        QTest::newRow("pieces within the idle time")
            << ScriptedReply::stream({"a", "b", "c", "d", "e", "f", "g", "h"}, 150) << QString("abcdefgh")
            << BoundedStream::End::Body << QString();
    }

    void idleTime()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(QString, text);
        QFETCH(BoundedStream::End, end);
        QFETCH(QString, error);
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/s", reply);
        QNetworkRequest request(QUrl(backend.baseUrl() + "/s"));
        request.setTransferTimeout(400);
        BoundedStream stream(request, "POST", "{}", 1024, BoundedStream::Connections::Own, this);
        Read read;
        QCoro::Task<> task = readAll(stream, &read);
        QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), 10000);
        QCOMPARE(read.text, text);
        QCOMPARE(read.end, end);
        QCOMPARE(read.error, error);
    }
};

QTEST_GUILESS_MAIN(TestBoundedStream)
#include "tst_boundedstream.moc"
