// The rules every road to the backend shares: which header values may be sent, and how a
// reply ended (an HTTP status, a broken transfer, or a body Qt could not decode), the latter
// against the loopback fake backend.
#include "FakeBackend.h"
#include "Gzip.h"
#include "Network.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QtTest>

// ScriptedReply and Network::ReplyOutcome are registered as metatypes so QTest::addColumn and
// QFETCH can carry them as data columns; the outcome and reply columns below depend on it.
Q_DECLARE_METATYPE(ScriptedReply)
Q_DECLARE_METATYPE(Network::ReplyOutcome)

class TestNetwork : public QObject
{
    Q_OBJECT

private slots:
    // Each row gives a candidate value, whether Network accepts it, and the exact bytes it must be
    // sent as. The accepted rows run from plain ASCII through tab, blanks and tilde to non-ASCII
    // text, including the C1 NEL and the line separator, which go out as their UTF-8 bytes. The
    // refused rows are ASCII control characters other than tab, and DEL.
    void headerValues_data()
    {
        QTest::addColumn<QString>("value");
        QTest::addColumn<bool>("acceptable");
        QTest::addColumn<QByteArray>("wire");

        QTest::newRow("plain id") << "acc-7" << true << QByteArray("acc-7");
        QTest::newRow("e-mail") << "me+x@example.com" << true << QByteArray("me+x@example.com");
        // A null QString and an empty one are both acceptable, and both must come out as empty
        // bytes rather than null ones.
        QTest::newRow("null") << QString() << true << QByteArray("");
        QTest::newRow("empty") << QString("") << true << QByteArray("");
        QTest::newRow("tab and blanks") << " a\tb " << true << QByteArray(" a\tb ");
        QTest::newRow("non-ASCII as UTF-8") << QStringLiteral("é👋") << true << QByteArray("\xC3\xA9\xF0\x9F\x91\x8B");
        QTest::newRow("C1 control NEL") << QStringLiteral("a\u0085b") << true << QByteArray("a\xC2\x85" "b");
        QTest::newRow("line separator") << QStringLiteral("a\u2028b") << true << QByteArray("a\xE2\x80\xA8" "b");
        QTest::newRow("tilde, last before DEL") << "a~" << true << QByteArray("a~");
        // CR LF followed by text shaped like a second header line is the case that would split one
        // field into two on the wire.
        QTest::newRow("CR LF") << "a@b.c\r\nX-Injected: 1" << false << QByteArray();
        QTest::newRow("LF") << "id\nX" << false << QByteArray();
        QTest::newRow("CR") << "id\rX" << false << QByteArray();
        QTest::newRow("NUL") << QString("id") + QChar(0) + "x" << false << QByteArray();
        QTest::newRow("ESC") << "a\x1b[31m@b.c" << false << QByteArray();
        QTest::newRow("unit separator") << "a\x1f" << false << QByteArray();
        QTest::newRow("vertical tab") << "a\vb" << false << QByteArray();
        QTest::newRow("DEL") << "a\x7f" "b" << false << QByteArray();
    }

    // Checks that the predicate and the conversion agree: headerValue yields bytes exactly when
    // isAcceptableHeaderValue says true, and those bytes equal the wire column byte for byte.
    void headerValues()
    {
        QFETCH(QString, value);
        QFETCH(bool, acceptable);
        QFETCH(QByteArray, wire);
        QCOMPARE(Network::isAcceptableHeaderValue(value), acceptable);
        const std::optional<QByteArray> bytes = Network::headerValue(value);
        QCOMPARE(bytes.has_value(), acceptable);
        if (bytes) {
            QCOMPARE(*bytes, wire);
            QVERIFY(!bytes->isNull()); // Qt would drop the field
        }
    }

    // Each row is a scripted reply from the fake backend, the outcome Network::replyOutcome must
    // report for it, and the status Network::httpStatus must report.
    void replyOutcomes_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<Network::ReplyOutcome>("outcome");
        QTest::addColumn<int>("status"); // -1: none
        using Outcome = Network::ReplyOutcome;
        const QByteArray json(R"({"a":"b"})");

        // Every status is a status, whatever error Qt gives it.
        for (const int status : {200, 201, 204, 400, 401, 403, 404, 405, 407, 409, 410, 418, 422, 429,
                                 500, 501, 502, 503, 504, 599}) {
            // Success codes, client errors and server errors up to 599 all map to HttpStatus
            // carrying that same code, so a status is never mistaken for a broken transfer.
            QTest::addRow("status %d", status) << ScriptedReply::json(status, json) << Outcome::HttpStatus << status;
        }
        // The 407 and 401 rows add an authentication challenge header. They check that the
        // challenge does not change the outcome from the plain status.
        ScriptedReply proxyChallenge = ScriptedReply::json(407, json);
        proxyChallenge.headers.append(qMakePair(QByteArray("Proxy-Authenticate"), QByteArray("Basic realm=\"x\"")));
        QTest::newRow("407 with a challenge") << proxyChallenge << Outcome::HttpStatus << 407;
        ScriptedReply hostChallenge = ScriptedReply::json(401, json);
        hostChallenge.headers.append(qMakePair(QByteArray("WWW-Authenticate"), QByteArray("Basic realm=\"x\"")));
        QTest::newRow("401 with a challenge") << hostChallenge << Outcome::HttpStatus << 401;

        // A redirect Qt does not follow is the reply; one it follows to nowhere is not.
        QTest::newRow("302 without a Location") << ScriptedReply::json(302, json) << Outcome::HttpStatus << 302;
        // With an ftp Location the 301 itself is expected as the outcome, with its status and no
        // transport failure.
        ScriptedReply otherScheme = ScriptedReply::json(301, json);
        otherScheme.headers.append(qMakePair(QByteArray("Location"), QByteArray("ftp://127.0.0.1/x")));
        QTest::newRow("301 to another scheme") << otherScheme << Outcome::HttpStatus << 301;
        // Here the redirect target is a refused port, so the expected outcome is a transport
        // failure. The expected status is still 307, the only status the reply ever received.
        ScriptedReply toRefused = ScriptedReply::json(307, json);
        toRefused.headers.append(qMakePair(QByteArray("Location"),
                                           QStringLiteral("http://127.0.0.1:%1/y").arg(FakeBackend::refusedPort()).toUtf8()));
        QTest::newRow("307 to a refused port") << toRefused << Outcome::TransportFailure << 307;

        // The body arrives in two chunks under a Content-Length header, and CloseMidBody drops the
        // connection before the declared length is delivered.
        ScriptedReply cut = ScriptedReply::stream({"{\"a\":", "\"b\"}"}, 10, ScriptedReply::Framing::ContentLength);
        cut.ending = ScriptedReply::Ending::CloseMidBody;
        QTest::newRow("closed mid-body") << cut << Outcome::TransportFailure << 200;
        // The same cut with a 404 shows that a broken transfer outranks an error status in the
        // outcome, while httpStatus still reports 404.
        ScriptedReply cutError = cut;
        cutError.status = 404;
        QTest::newRow("error status closed mid-body") << cutError << Outcome::TransportFailure << 404;

        // Compressed bodies: Qt inflates them; when it cannot or will not, the reply fails.
        const auto gzipReply = [](int status, const QByteArray &body) {
            // Splits the compressed body into two halves so it arrives in two chunks. The
            // Content-Encoding header makes Qt inflate the body itself.
            ScriptedReply r = ScriptedReply::stream({body.left(body.size() / 2), body.mid(body.size() / 2)}, 10);
            r.status = status;
            r.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
            return r;
        };
        // Sixteen MiB of one repeated letter inside a JSON string compresses to a tiny fraction of
        // its size. The rows using it expect the inflated-to-compressed ratio to trip Qt's limit
        // and end as DecodeFailure.
        const QByteArray bomb = gzipped("{\"a\":\"" + QByteArray(16 * 1024 * 1024, 'a') + "\"}");
        QTest::newRow("gzip") << gzipReply(200, gzipped(json)) << Outcome::HttpStatus << 200;
        QTest::newRow("gzip, 422") << gzipReply(422, gzipped(json)) << Outcome::HttpStatus << 422;
        // A body that is not valid gzip is a DecodeFailure whatever the status, yet the status is
        // still reported alongside it.
        QTest::newRow("broken gzip") << gzipReply(200, brokenGzip()) << Outcome::DecodeFailure << 200;
        QTest::newRow("broken gzip, 404") << gzipReply(404, brokenGzip()) << Outcome::DecodeFailure << 404;
        QTest::newRow("broken gzip, 422") << gzipReply(422, brokenGzip()) << Outcome::DecodeFailure << 422;
        QTest::newRow("gzip over the ratio limit") << gzipReply(200, bomb) << Outcome::DecodeFailure << 200;
        QTest::newRow("gzip over the ratio limit, 503") << gzipReply(503, bomb) << Outcome::DecodeFailure << 503;
    }

    // Each row gets a fresh loopback backend scripted at /x, sends one GET, and classifies the
    // reply only after finished. The reply's unique_ptr is declared after the manager, so it is
    // destroyed first.
    void replyOutcomes()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(Network::ReplyOutcome, outcome);
        QFETCH(int, status);
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/x", reply);
        QNetworkAccessManager manager;
        std::unique_ptr<QNetworkReply> r(manager.get(QNetworkRequest(QUrl(backend.baseUrl() + "/x"))));
        QSignalSpy finished(r.get(), &QNetworkReply::finished);
        // wait returns false if finished has not fired within 10 s, failing the row rather than
        // classifying a reply that is still running.
        QVERIFY(finished.wait(10000));
        QCOMPARE(Network::replyOutcome(*r), outcome);
        QCOMPARE(Network::httpStatus(*r).value_or(-1), status);
    }

    // A connection nothing accepts is a transport failure with no status at all. The
    // redirect-to-a-refused-port row differs because its reply did get a 307 first.
    void refusedConnectionIsATransportFailure()
    {
        QNetworkAccessManager manager;
        std::unique_ptr<QNetworkReply> r(manager.get(
            QNetworkRequest(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(FakeBackend::refusedPort())))));
        QSignalSpy finished(r.get(), &QNetworkReply::finished);
        QVERIFY(finished.wait(10000));
        QCOMPARE(Network::replyOutcome(*r), Network::ReplyOutcome::TransportFailure);
        QCOMPARE(Network::httpStatus(*r), std::nullopt);
    }

    // Rows give the NetworkError Network::qtErrorForHttpStatus must return for a status. 422 and
    // 502 have no dedicated enum value and fall to UnknownContentError and UnknownServerError.
    // Errors are stored as int so the column needs no extra metatype.
    void qtErrorsOfStatuses_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("error");
        QTest::newRow("200") << 200 << int(QNetworkReply::NoError);
        QTest::newRow("304") << 304 << int(QNetworkReply::NoError);
        QTest::newRow("407") << 407 << int(QNetworkReply::ProxyAuthenticationRequiredError);
        QTest::newRow("422") << 422 << int(QNetworkReply::UnknownContentError);
        QTest::newRow("500") << 500 << int(QNetworkReply::InternalServerError);
        QTest::newRow("502") << 502 << int(QNetworkReply::UnknownServerError);
    }

    void qtErrorsOfStatuses()
    {
        QFETCH(int, status);
        QFETCH(int, error);
        QCOMPARE(Network::qtErrorForHttpStatus(status), error);
    }
};

// QTEST_GUILESS_MAIN gives a QCoreApplication, whose event loop is enough for the network replies
// and QSignalSpy::wait. The moc include is needed because the Q_OBJECT class lives in this .cpp.
QTEST_GUILESS_MAIN(TestNetwork)
#include "tst_network.moc"
