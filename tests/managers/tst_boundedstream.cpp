// The bounded stream's idle time: the transfer fails when the backend sends nothing for the
// request's transfer timeout, and only then: data that keeps coming, however long the whole
// takes, keeps it open. And text that arrived faster than it was taken is handed out in
// pieces of bounded size. Against the loopback fake backend, with a short timeout.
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

    // A body that is all in before the first piece is taken comes in pieces of at most
    // maxPieceChars characters, whole and in order, never cut inside a surrogate pair, with
    // the end on the last piece only.
    void backlogComesInBoundedPieces()
    {
        const qsizetype cap = BoundedStream::maxPieceChars;
        const QString text = QString(cap - 1, u'a') + QString::fromUtf8("\xF0\x9F\x98\x80") // U+1F600
            + QString(cap, u'b') + QString::fromUtf8("\xE2\x82\xAC").repeated(2 * cap) + QStringLiteral("end");
        const QByteArray body = text.toUtf8();
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/s", ScriptedReply::stream({body}));
        BoundedStream stream(QNetworkRequest(QUrl(backend.baseUrl() + "/s")), "POST", "{}", 16 * 1024 * 1024,
                             BoundedStream::Connections::Own, this);
        QTRY_VERIFY(!backend.transfersTo("/s").isEmpty() && backend.transfersTo("/s").first().lastWriteAtMs >= 0);

        QList<BoundedStream::Piece> pieces;
        QCoro::Task<> task = [](BoundedStream &stream, QList<BoundedStream::Piece> *out) -> QCoro::Task<> {
            for (;;) {
                BoundedStream::Next next = stream.next();
                out->append(co_await next);
                if (out->constLast().end != BoundedStream::End::Open)
                    co_return;
            }
        }(stream, &pieces);
        QTRY_VERIFY_WITH_TIMEOUT(task.isReady(), 10000);

        QString joined;
        for (qsizetype i = 0; i < pieces.size(); ++i) {
            const BoundedStream::Piece &piece = pieces.at(i);
            QVERIFY2(piece.text.size() <= cap, qPrintable(QString::number(piece.text.size())));
            QVERIFY(piece.text.isEmpty() || !piece.text.back().isHighSurrogate());
            QCOMPARE(piece.end == BoundedStream::End::Open, i < pieces.size() - 1);
            joined += piece.text;
        }
        QCOMPARE(pieces.constLast().end, BoundedStream::End::Body);
        QCOMPARE(joined.size(), text.size());
        QVERIFY(joined == text);
    }
};

QTEST_GUILESS_MAIN(TestBoundedStream)
#include "tst_boundedstream.moc"
