// SessionHandler against the loopback fake backend: outcomes, delivery, headers, timeouts.
#include "FakeBackend.h"
#include "RequestChecks.h"
#include "Session.h"

#include <QJsonDocument>
#include <QtTest>

Q_DECLARE_METATYPE(ScriptedReply)

namespace {

std::optional<QJsonObject> object(const QByteArray &json)
{
    if (json.isEmpty())
        return std::nullopt;
    return QJsonDocument::fromJson(json).object();
}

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
        QTest::qWait(20);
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

    // init_session() puts the session's request timeout back to 60 s; the request's own
    // timeout and the resource timeout a caller chose stay.
    void timeoutsInForce()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply("/x", ScriptedReply::json(200, QByteArray("{}")));

        struct Seen { double configRequest = 0; double configResource = 0; int transfer = 0; int resource = 0; int starts = 0; };
        Seen seen;
        SessionHandler::setStartObserver([&seen](const SessionHandler &h) {
            ++seen.starts;
            seen.configRequest = h.sessionConfiguration.timeoutIntervalForRequest;
            seen.configResource = h.sessionConfiguration.timeoutIntervalForResource;
            seen.transfer = h.networkRequest().transferTimeout();
            seen.resource = h.resourceTimeoutMs();
        });
        auto restore = qScopeGuard([] { SessionHandler::setStartObserver({}); });

        RequestOutcome plain;
        (new SessionHandler(plain.completion(), urlOf(backend)))->perform();
        QCOMPARE(seen.starts, 1);
        QCOMPARE(seen.configRequest, 60.0);
        QCOMPARE(seen.transfer, 60000);
        QCOMPARE(seen.configResource, SessionConfiguration::defaultResourceTimeout);

        RequestOutcome adjusted;
        auto *handler = new SessionHandler(adjusted.completion(), urlOf(backend));
        handler->sessionConfiguration.timeoutIntervalForRequest = 300;
        handler->sessionConfiguration.timeoutIntervalForResource = 360;
        handler->request.timeoutInterval = 300;
        handler->perform();
        QCOMPARE(seen.starts, 2);
        QCOMPARE(seen.configRequest, 60.0);
        QCOMPARE(seen.configResource, 360.0);
        QCOMPARE(seen.transfer, 300000);
        QCOMPARE(seen.resource, 360000);
        QTRY_COMPARE(plain.calls + adjusted.calls, 2);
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
    }

    // A header value with CR, LF or NUL is never sent: local failure before perform() returns.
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
        QTest::qWait(50);
        QCOMPARE(backend.requestCount(), 0);
        QCOMPARE(outcome.calls, 1);
    }
};

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
