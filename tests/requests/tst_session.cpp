// SessionHandler against the loopback fake backend: outcomes, delivery, headers, timeouts.
#include "FakeBackend.h"
#include "Slowdown.h"
#include "Network.h"
#include "Gzip.h"
#include "RequestChecks.h"
#include "Network.h"
#include "Session.h"

#include <QJsonDocument>
#include <QScopeGuard>
#include <QtTest>

Q_DECLARE_METATYPE(ScriptedReply)

namespace {

std::optional<QJsonObject> object(const QByteArray &json)
{
    if (json.isEmpty())
        return std::nullopt;
    return QJsonDocument::fromJson(json).object();
}

// The body bound the bound tests run under: a few KB.
constexpr qint64 bodyLimit = 4096;

QUrl urlOf(const FakeBackend &backend, const QString &path = QStringLiteral("/x"))
{
    return QUrl(backend.baseUrl() + path);
}

} // namespace

class TestSession : public QObject
{
    Q_OBJECT

private slots:
    void outcomes_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body"); // expected object as JSON text; empty: none

        QTest::newRow("200 object") << ScriptedReply::json(200, QByteArray(R"({"a":"b"})")) << 200
                                    << QByteArray(R"({"a":"b"})");
        QTest::newRow("404 object") << ScriptedReply::json(404, QByteArray(R"({"Error":"nope"})")) << 404
                                    << QByteArray(R"({"Error":"nope"})");
        QTest::newRow("400 object") << ScriptedReply::json(400, QByteArray(R"({"x":1})")) << 400
                                    << QByteArray(R"({"x":1})");
        QTest::newRow("401 object") << ScriptedReply::json(401, QByteArray(R"({"x":1})")) << 401
                                    << QByteArray(R"({"x":1})");
        QTest::newRow("503 object") << ScriptedReply::json(503, QByteArray(R"({"x":1})")) << 503
                                    << QByteArray(R"({"x":1})");
        // Every status is handed on with its body, whatever error Qt makes of it.
        for (const int code : {405, 407, 409, 410, 418, 422, 429, 501, 502, 504}) {
            QTest::addRow("%d object", code) << ScriptedReply::json(code, QByteArray(R"({"x":1})")) << code
                                             << QByteArray(R"({"x":1})");
        }
        ScriptedReply proxyChallenge = ScriptedReply::json(407, QByteArray(R"({"x":1})"));
        proxyChallenge.headers.append(qMakePair(QByteArray("Proxy-Authenticate"), QByteArray("Basic realm=\"p\"")));
        QTest::newRow("407 with a challenge") << proxyChallenge << 407 << QByteArray(R"({"x":1})");
        // A redirect Qt cannot follow is reported with its status (Qt keeps no body of it).
        QTest::newRow("302 without a Location") << ScriptedReply::json(302, QByteArray(R"({"x":1})")) << 302 << QByteArray();
        QTest::newRow("200 empty") << ScriptedReply::json(200, QByteArray()) << 200 << QByteArray();
        QTest::newRow("200 array") << ScriptedReply::json(200, QByteArray(R"([{"a":"b"}])")) << 200 << QByteArray();
        QTest::newRow("200 scalar") << ScriptedReply::json(200, QByteArray("5")) << 200 << QByteArray();
        QTest::newRow("200 text") << ScriptedReply::text(200, "hello") << 200 << QByteArray();
        QTest::newRow("500 unparsable") << ScriptedReply::text(500, "oops") << 500 << QByteArray();

        // Pieces with pauses, a UTF-8 character split between two of them.
        const QList<QByteArray> pieces{"{\"t\":\"gr", "\xC3", "\xBC\xC3\x9F", "e\",\"n\":", "[1,2]}"};
        QTest::newRow("chunked pieces") << ScriptedReply::stream(pieces, 20) << 200
                                        << QByteArray("{\"t\":\"gr\xC3\xBC\xC3\x9F" "e\",\"n\":[1,2]}");
        QTest::newRow("length-framed pieces")
            << ScriptedReply::stream(pieces, 20, ScriptedReply::Framing::ContentLength) << 200
            << QByteArray("{\"t\":\"gr\xC3\xBC\xC3\x9F" "e\",\"n\":[1,2]}");
        QTest::newRow("close-delimited") << ScriptedReply::stream(pieces, 5, ScriptedReply::Framing::CloseDelimited)
                                         << 200 << QByteArray("{\"t\":\"gr\xC3\xBC\xC3\x9F" "e\",\"n\":[1,2]}");

        ScriptedReply cut = ScriptedReply::stream({R"({"a":)", R"("b"})"}, 10, ScriptedReply::Framing::ContentLength);
        cut.ending = ScriptedReply::Ending::CloseMidBody;
        QTest::newRow("closed mid-body") << cut << 500 << QByteArray();

        // A compressed body is handed on inflated; one Qt cannot or will not inflate (broken,
        // or over its decompression-bomb ratio) is no body: a failure like a broken transfer,
        // even where its bytes, inflated, would have made an object.
        const auto gzip = [](int code, const QByteArray &body) {
            ScriptedReply r = ScriptedReply::stream({body.left(body.size() / 2), body.mid(body.size() / 2)}, 10);
            r.status = code;
            r.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
            return r;
        };
        QTest::newRow("gzip object") << gzip(200, gzipped(R"({"a":"b"})")) << 200 << QByteArray(R"({"a":"b"})");
        QTest::newRow("404 gzip object") << gzip(404, gzipped(R"({"a":"b"})")) << 404 << QByteArray(R"({"a":"b"})");
        QTest::newRow("broken gzip") << gzip(200, brokenGzip()) << 500 << QByteArray();
        QTest::newRow("broken gzip, 404") << gzip(404, brokenGzip()) << 500 << QByteArray();
        QTest::newRow("gzip over the ratio limit")
            << gzip(200, gzipped("{\"a\":\"" + QByteArray(16 * 1024 * 1024, 'a') + "\"}")) << 500 << QByteArray();
        // Bodies over 256 KB are parsed on a worker; the outcome is the same.
        const QByteArray large = "{\"big\":\"" + QByteArray(300 * 1024, 'x') + "\",\"n\":[1,2]}";
        QTest::newRow("large object") << ScriptedReply::json(200, large) << 200 << large;
        QTest::newRow("large text") << ScriptedReply::text(404, QByteArray(300 * 1024, 'x')) << 404 << QByteArray();
    }

    // Every outcome is delivered once, on the main thread, after perform() has returned.
    void outcomes()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/x", reply);
        RequestOutcome outcome;
        auto *handler = new SessionHandler(outcome.completion(), urlOf(backend));
        QPointer<SessionHandler> alive(handler);
        handler->perform();
        QCOMPARE(outcome.calls, 0);
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, status);
        QCOMPARE(outcome.body, object(body));
        QVERIFY(outcome.onMainThread);
        QTRY_VERIFY(alive.isNull()); // the handler is released after delivery
        QVERIFY(backend.awaitSentinel(Network::shared()));
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(backend.requestCount(), 1);
    }

    void refusedConnection()
    {
        RequestOutcome outcome;
        auto *handler = new SessionHandler(outcome.completion(),
                                           QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(FakeBackend::refusedPort())));
        handler->perform();
        QCOMPARE(outcome.calls, 0);
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, 500);
        QCOMPARE(outcome.body, std::nullopt);
        QVERIFY(outcome.onMainThread);
    }

    // Without any change by the caller the request carries exactly the five default fields
    // (plus the transport fields the HTTP layer adds itself).
    void defaultHeadersOnTheWire()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/x", ScriptedReply::json(200, QByteArray("{}")));
        RequestOutcome outcome;
        (new SessionHandler(outcome.completion(), urlOf(backend)))->perform();
        QTRY_COMPARE(outcome.calls, 1);

        const RecordedRequest r = backend.requests().first();
        QCOMPARE(r.method, QByteArray("GET"));
        const HeaderList own = ownHeaders(r);
        const HeaderList expected{{"Accept", "application/json"},
                                  {"Accept-Language", "en"},
                                  {"Content-Type", "application/json"},
                                  {"Fm", "yes"},
                                  {"X-User-Agent", "ios"}};
        QCOMPARE(own, expected);
        QVERIFY(r.body.isEmpty());
    }

    // "set" replaces, "add" appends after a comma; names keep their letter case on the wire.
    void headerSetAndAdd()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/x", ScriptedReply::json(200, QByteArray("{}")));
        RequestOutcome outcome;
        auto *handler = new SessionHandler(outcome.completion(), urlOf(backend));
        handler->addAccountIDToHeader("first");
        handler->addAccountIDToHeader("second");
        handler->addValueToHeader("x-list", "a");
        handler->addValueToHeader("X-List", "b");
        handler->request.setValue("text/plain", "content-type");
        handler->request.httpMethod = "post";
        handler->assignJSONHTTPBody(QJsonObject{{"k", "v"}});
        handler->perform();
        QTRY_COMPARE(outcome.calls, 1);

        const RecordedRequest r = backend.requests().first();
        QCOMPARE(r.method, QByteArray("post"));
        QCOMPARE(r.header("Account-Id"), QByteArray("second"));
        QCOMPARE(r.header("x-list"), QByteArray("a, b"));
        QCOMPARE(r.header("content-type"), QByteArray("text/plain"));
        int contentTypes = 0;
        for (const auto &h : r.headers)
            contentTypes += h.first.compare("content-type", Qt::CaseInsensitive) == 0;
        QCOMPARE(contentTypes, 1);
        QCOMPARE(r.body, QByteArray(R"({"k":"v"})"));
    }

    // A field set to an empty value, null or not, goes out as an empty field.
    void emptyHeaderValuesAreSent()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/x", ScriptedReply::json(200, QByteArray("{}")));
        RequestOutcome outcome;
        auto *handler = new SessionHandler(outcome.completion(), urlOf(backend));
        handler->addAccountIDToHeader(QString());
        handler->addValueToHeader("email", QString(""));
        handler->perform();
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, 200);
        const RecordedRequest r = backend.requests().first();
        QVERIFY(r.hasHeader("Account-Id"));
        QCOMPARE(r.header("Account-Id"), QByteArray());
        QVERIFY(r.hasHeader("email"));
        QCOMPARE(r.header("email"), QByteArray());
    }

    // A request runs with the 60 s idle timeout unless the caller set its own on the request;
    // the resource timeout a caller chose is in force too. (Both abort for real: see
    // idleTimeoutAborts and resourceTimeoutAborts.)
    void timeoutsInForce()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/x", ScriptedReply::json(200, QByteArray("{}")));
        FinishedRequests finished(Network::shared());

        RequestOutcome plain;
        (new SessionHandler(plain.completion(), urlOf(backend)))->perform();
        QTRY_COMPARE(plain.calls, 1);
        QCOMPARE(finished.requests.size(), 1);
        QCOMPARE(finished.requests.at(0).transferTimeout(), 60000);
        QCOMPARE(Network::resourceTimeoutMs(finished.requests.at(0)),
                 int(SessionConfiguration::defaultResourceTimeout * 1000));

        RequestOutcome adjusted;
        auto *handler = new SessionHandler(adjusted.completion(), urlOf(backend));
        handler->sessionConfiguration.timeoutIntervalForResource = 360;
        handler->request.timeoutInterval = 300;
        handler->perform();
        QTRY_COMPARE(adjusted.calls, 1);
        QCOMPARE(finished.requests.size(), 2);
        QCOMPARE(finished.requests.at(1).transferTimeout(), 300000);
        QCOMPARE(Network::resourceTimeoutMs(finished.requests.at(1)), 360000);
    }

    void bodyBound_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body"); // expected object as JSON text; empty: none

        // A JSON object of exactly `size` bytes.
        const auto objectOf = [](qsizetype size) { return "{\"a\":\"" + QByteArray(size - 8, 'a') + "\"}"; };
        const auto inPieces = [](const QByteArray &body, qsizetype count, ScriptedReply::Framing framing) {
            QList<QByteArray> pieces;
            const qsizetype step = (body.size() + count - 1) / count;
            for (qsizetype at = 0; at < body.size(); at += step)
                pieces << body.mid(at, step);
            return ScriptedReply::stream(pieces, 0, framing);
        };
        const QByteArray atBound = objectOf(bodyLimit);
        const QByteArray overBound = objectOf(bodyLimit + 1);
        using Framing = ScriptedReply::Framing;

        QTest::newRow("at the bound, length-framed") << ScriptedReply::json(200, atBound) << 200 << atBound;
        QTest::newRow("at the bound, 64 chunks") << inPieces(atBound, 64, Framing::Chunked) << 200 << atBound;
        QTest::newRow("at the bound, close-delimited") << inPieces(atBound, 8, Framing::CloseDelimited) << 200 << atBound;
        QTest::newRow("one byte over, length-framed") << ScriptedReply::json(200, overBound) << 500 << QByteArray();
        QTest::newRow("one byte over, 64 chunks") << inPieces(overBound, 64, Framing::Chunked) << 500 << QByteArray();
        QTest::newRow("one byte over, close-delimited") << inPieces(overBound, 8, Framing::CloseDelimited) << 500 << QByteArray();
        QTest::newRow("one byte over, 404") << ScriptedReply::json(404, overBound) << 500 << QByteArray();

        // The bound counts the body as handed out, after inflation.
        ScriptedReply inflating = ScriptedReply::json(200, gzipped(overBound));
        inflating.headers.append(qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip")));
        QTest::newRow("gzip inflating one byte over") << inflating << 500 << QByteArray();

        // A body that would take minutes to end: dropped once it passes the bound.
        ScriptedReply endless = ScriptedReply::stream(QList<QByteArray>(100'000, QByteArray(1024, ' ')), 2);
        QTest::newRow("endless chunked") << endless << 500 << QByteArray();
    }

    // The body a handler keeps is bounded: a body up to the bound is delivered, one past it
    // fails like a broken transfer, whatever its status, framing or encoding.
    void bodyBound()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(int, status);
        QFETCH(QByteArray, body);

        const qint64 previous = SessionHandler::setResponseByteLimit(bodyLimit);
        const auto restore = qScopeGuard([previous] { SessionHandler::setResponseByteLimit(previous); });
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/x", reply);
        RequestOutcome outcome;
        (new SessionHandler(outcome.completion(), urlOf(backend)))->perform();
        QTRY_COMPARE_WITH_TIMEOUT(outcome.calls, 1, 5000);
        QCOMPARE(outcome.status, status);
        QCOMPARE(outcome.body, object(body));
    }

    // The request's idle timeout drops a reply that never comes.
    void idleTimeoutAborts()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/x", ScriptedReply::never());
        RequestOutcome outcome;
        auto *handler = new SessionHandler(outcome.completion(), urlOf(backend));
        handler->request.timeoutInterval = 0.2;
        handler->perform();
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, 500);
        QCOMPARE(outcome.body, std::nullopt);
    }

    // The resource timeout ends a transfer that keeps making progress but takes too long.
    void resourceTimeoutAborts()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        QList<QByteArray> pieces{"{\"a\":\""};
        for (int i = 0; i < 40; ++i)
            pieces << "x";
        pieces << "\"}";
        backend.setReply("/x", ScriptedReply::stream(pieces, 50)); // about 2 s in all
        RequestOutcome outcome;
        auto *handler = new SessionHandler(outcome.completion(), urlOf(backend));
        handler->request.timeoutInterval = 1; // never idle that long
        handler->sessionConfiguration.timeoutIntervalForResource = 0.3;
        handler->perform();
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, 500);
        QCOMPARE(outcome.body, std::nullopt);
    }

    void unsendableHeaderValue_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        QTest::newRow("CRLF in e-mail") << "email" << "a@b.c\r\nX-Injected: 1";
        QTest::newRow("LF in id") << "Account-Id" << "id\nX-Injected: 1";
        QTest::newRow("CR in id") << "selection-chat-id" << "id\rX";
        QTest::newRow("NUL in id") << "account-id" << QString("id") + QChar(0) + "x";
        QTest::newRow("ESC in e-mail") << "email" << "a\x1b[2J@b.c";
        QTest::newRow("DEL in id") << "Account-Id" << "id\x7f";
    }

    // A header value with a control character other than TAB, or DEL, is never sent: local
    // failure before perform() returns.
    void unsendableHeaderValue()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        FakeBackend backend;
        QVERIFY(backend.listen());
        RequestOutcome outcome;
        auto *handler = new SessionHandler(outcome.completion(), urlOf(backend));
        QPointer<SessionHandler> alive(handler);
        handler->addValueToHeader(field, value);
        handler->perform();
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, 500);
        QCOMPARE(outcome.body, std::optional(QJsonObject{{"Error", "Invalid header value"}}));
        QTRY_VERIFY(alive.isNull());
        QVERIFY(backend.awaitSentinel(Network::shared()));
        QCOMPARE(backend.requestCount(), 0);
        QCOMPARE(outcome.calls, 1);
    }

    // The body bound ends the transfer: against a body that never ends, the backend sees the
    // connection closed within a second of the bound (256 MiB, streamed fast over loopback)
    // having been sent, with no more than a few MB sent after it (the loopback connection's own
    // buffers hold a few MB; 8 MiB is the margin), and the request fails like a broken transfer.
    void bodyBoundEndsTheTransfer()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/x", ScriptedReply::endless(QByteArray(256 * 1024, ' ')));
        RequestOutcome outcome;
        (new SessionHandler(outcome.completion(), urlOf(backend)))->perform();
        QTRY_VERIFY_WITH_TIMEOUT(!backend.transfers().isEmpty() && backend.transfers().first().closedByClient(), 60000);
        QString seen;
        const bool soon = backend.transfers().first().closedSoonAfter(SessionHandler::maxResponseBytes, 1000 * kSlowdown, 8 * 1024 * 1024, &seen);
        qInfo("%s", qPrintable(seen));
        QVERIFY2(soon, qPrintable(seen));
        QTRY_COMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, 500);
        QCOMPARE(outcome.body, std::nullopt);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
