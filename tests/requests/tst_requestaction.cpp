// The six calls without an image: their wire form against the loopback fake backend, and the
// failures that end a call before it leaves the machine.
#include "AppSettings.h"
#include "FakeBackend.h"
#include "Network.h"
#include "RequestChecks.h"
#include "PerformRequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using Performer = std::function<void(RequestCompletion)>;
// Performer needs a metatype to serve as a QTest data column.
Q_DECLARE_METATYPE(Performer)

namespace {

// Every request in wireForm must carry these five headers, in addition to the row's own.
const HeaderList DefaultHeaders{{"X-User-Agent", "ios"},
                                {"Accept-Language", "en"},
                                {"Accept", "application/json"},
                                {"Content-Type", "application/json"},
                                {"Fm", "yes"}};

template<class P>
Performer performer(P parameters, const WeskRequest<P> &action)
{
    // parameters are copied into the lambda, while action is held by reference. That relies on the
    // request constants staying alive, which the constants test checks by comparing their
    // addresses.
    return [parameters, &action](RequestCompletion completion) {
        // Each call builds a new RequestAction, so a row could be performed more than once without
        // shared state.
        RequestAction<P>(parameters).perform(action, std::move(completion));
    };
}

} // namespace

class TestRequestAction : public QObject
{
    Q_OBJECT

    std::unique_ptr<FinishedRequests> m_finished;

private slots:
    void init()
    {
        // QtTest runs init before each test function and each data row, so the finished requests
        // seen through the shared Network start from an empty record every time.
        m_finished = std::make_unique<FinishedRequests>(Network::shared());
    }

    void cleanup()
    {
        // The watcher is dropped first, then the base address is cleared, so no test inherits a
        // fake backend's address or an invalid base.
        m_finished.reset();
        AppSettings::setBackendBaseUrl(QString());
    }

    void wireForm_data()
    {
        QTest::addColumn<Performer>("perform");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<HeaderList>("extraHeaders");
        QTest::addColumn<QByteArray>("body"); // JSON text; empty: no body

        // Methods are compared byte for byte as stored, so "get" here is expected in lower case,
        // while add_follow_up sends "POST".
        QTest::newRow("get_pelmor_chats")
            << performer(GetPelmorChats{"acc-1"}, get_pelmor_chats()) << "/api/pelmor/get_all_chats"
            << QByteArray("get") << HeaderList{{"Account-Id", "acc-1"}} << QByteArray();
        QTest::newRow("get_selection_chats")
            << performer(GetSelectionChats{"acc-2"}, get_selection_chats()) << "/api/pelmor/get_selection_chats"
            << QByteArray("get") << HeaderList{{"Account-Id", "acc-2"}} << QByteArray();
        // The e-mail goes out as a header named "email", with no body.
        QTest::newRow("get_account_id_by_email")
            << performer(GetAccountIDByEmail{"user@example.com"}, get_account_id_by_email())
            << "/api/get_account_id_by_email" << QByteArray("get")
            << HeaderList{{"email", "user@example.com"}} << QByteArray();
        // A POST that carries no body.
        QTest::newRow("connect_pelmor_to_quist_account")
            << performer(ConnectPelmorToQuistAccount{"acc-3"}, connect_pelmor_to_quist_account())
            << "/api/connect_pelmor" << QByteArray("post") << HeaderList{{"Account-Id", "acc-3"}} << QByteArray();
        // The check mark is spliced in as a plain literal between two raw strings because raw
        // strings do not process \x escapes.
        QTest::newRow("add_response_to_selection_chat")
            << performer(AddResponseToSelectionChat{"acc-4", "sel-1", "An **analysis** \xE2\x9C\x93", {"Why?", "How?"}},
                         add_response_to_selection_chat())
            << "/api/pelmor/add_response_to_selection_chat" << QByteArray("post")
            << HeaderList{{"Account-Id", "acc-4"}, {"selection-chat-id", "sel-1"}}
            << QByteArray(R"({"response":"An **analysis** )" "\xE2\x9C\x93" R"(","followUps":["Why?","How?"]})");
        // An empty follow-up list is still sent as "followUps":[] rather than left out.
        QTest::newRow("add_response_to_selection_chat, no follow-ups")
            << performer(AddResponseToSelectionChat{"acc-4", "sel-2", "text", {}}, add_response_to_selection_chat())
            << "/api/pelmor/add_response_to_selection_chat" << QByteArray("post")
            << HeaderList{{"Account-Id", "acc-4"}, {"selection-chat-id", "sel-2"}}
            << QByteArray(R"({"response":"text","followUps":[]})");
        QTest::newRow("add_follow_up_to_selection_chat")
            << performer(AddFollowUpToSelectionChat{"acc-5", "sel-3", "What is this?", "A chart."},
                         add_follow_up_to_selection_chat())
            << "/api/pelmor/add_follow_up_to_selection_chat" << QByteArray("POST")
            << HeaderList{{"Account-Id", "acc-5"}, {"selection-chat-id", "sel-3"}}
            << QByteArray(R"({"follow_up":"What is this?","follow_up_response":"A chart."})");
        // A lone surrogate has no UTF-8 form: it goes out as U+FFFD.
        QTest::newRow("add_follow_up_to_selection_chat, lone surrogate")
            << performer(AddFollowUpToSelectionChat{"acc-5", "sel-4", QString("Why ") + QChar(0xD800) + "?",
                                                    QString("A") + QChar(0xDC00) + "\x01."},
                         add_follow_up_to_selection_chat())
            << "/api/pelmor/add_follow_up_to_selection_chat" << QByteArray("POST")
            << HeaderList{{"Account-Id", "acc-5"}, {"selection-chat-id", "sel-4"}}
            << QByteArray("{\"follow_up\":\"Why \xEF\xBF\xBD?\",\"follow_up_response\":\"A\xEF\xBF\xBD\\u0001.\"}");
    }

    // Method string, path, header names and values exactly as stored, the five default fields,
    // the JSON body, the 60 s timeouts; the reply comes back once, later, on the main thread.
    void wireForm()
    {
        QFETCH(Performer, perform);
        QFETCH(QString, path);
        QFETCH(QByteArray, method);
        QFETCH(HeaderList, extraHeaders);
        QFETCH(QByteArray, body);

        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        backend.setReply(path, ScriptedReply::json(200, QByteArray(R"({"ok":true})")));

        RequestOutcome outcome;
        perform(outcome.completion());
        // Zero calls right after perform shows the completion is never run synchronously on
        // success.
        QCOMPARE(outcome.calls, 0);

        // QTRY_COMPARE spins the event loop until the reply arrives or the default timeout
        // expires.
        QTRY_COMPARE(outcome.calls, 1);
        const QList<QNetworkRequest> finished = m_finished->to(path);
        QCOMPARE(finished.size(), 1);
        // The transfer timeout is 60000 ms, and the resource timeout below must equal
        // defaultResourceTimeout in seconds times 1000.
        QCOMPARE(finished.first().transferTimeout(), 60000);
        QCOMPARE(Network::resourceTimeoutMs(finished.first()),
                 int(SessionConfiguration::defaultResourceTimeout * 1000));
        QCOMPARE(outcome.status, 200);
        QCOMPARE(outcome.body, std::optional(QJsonObject{{"ok", true}}));
        // The completion must run on the main thread even though the reply comes from the network.
        QVERIFY(outcome.onMainThread);

        QCOMPARE(backend.requestCount(), 1);
        const RecordedRequest r = backend.requests().first();
        QCOMPARE(r.method, method);
        // The request target must equal the path exactly.
        QCOMPARE(r.target, path.toUtf8());
        HeaderList expected = DefaultHeaders + extraHeaders;
        // Sorting makes the check independent of the order the rows list their headers in;
        // ownHeaders(r) must come out in the same order.
        std::sort(expected.begin(), expected.end());
        QCOMPARE(ownHeaders(r), expected);
        if (body.isEmpty()) {
            QVERIFY(r.body.isEmpty());
        } else {
            // Bodies are compared as JSON objects, so key order and escaping do not matter, but
            // the missing newline below shows compact output.
            QCOMPARE(r.json().object(), QJsonDocument::fromJson(body).object());
            QVERIFY(!r.body.contains('\n')); // compact
        }
        // Once a later request through the same session has been answered, a second completion
        // would already have arrived, so the count of one is final.
        QVERIFY(backend.awaitSentinel(Network::shared()));
        QCOMPARE(outcome.calls, 1);
    }

    void invalidUrl_data()
    {
        QTest::addColumn<QString>("base");
        QTest::newRow("not a URL") << "not a url";
        QTest::newRow("relative") << "/backend";
        QTest::newRow("other scheme") << "ftp://127.0.0.1";
        QTest::newRow("no host") << "http://";
        QTest::newRow("space") << " ";
        // A base with a query or a fragment is rejected as well.
        QTest::newRow("with a query") << "http://127.0.0.1:1/base?q=1";
        QTest::newRow("with a fragment") << "http://127.0.0.1:1/base#f";
    }

    // An address that forms no URL: (500, {"Error": "Invalid URL"}) before perform returns,
    // and no request is started.
    void invalidUrl()
    {
        QFETCH(QString, base);
        AppSettings::setBackendBaseUrl(base);
        RequestOutcome outcome;
        RequestAction<GetPelmorChats>(GetPelmorChats{"acc"}).perform(get_pelmor_chats(), outcome.completion());
        // Here the completion has already run before perform returns, with no event loop in
        // between.
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, 500);
        QCOMPARE(outcome.body, std::optional(QJsonObject{{"Error", "Invalid URL"}}));
        // A request through the same session, answered, after which a second call would show.
        FakeBackend sentinel;
        QVERIFY(sentinel.listen());
        // A request to a separate backend gives the session a chance to deliver anything stray
        // before the counts are checked.
        QVERIFY(sentinel.awaitSentinel(Network::shared()));
        QCOMPARE(outcome.calls, 1);
        // No request was ever started, so none finished.
        QVERIFY(m_finished->requests.isEmpty());
    }

    void headerInjection_data()
    {
        QTest::addColumn<Performer>("perform");
        // CRLF, a lone LF and a lone CR are each tried in a different field: the e-mail, the
        // account id and the selection-chat id.
        QTest::newRow("typed e-mail with CRLF")
            << performer(GetAccountIDByEmail{"a@b.c\r\nAccount-Id: someone-else"}, get_account_id_by_email());
        QTest::newRow("account id with LF")
            << performer(ConnectPelmorToQuistAccount{"acc\nX-Admin: 1"}, connect_pelmor_to_quist_account());
        QTest::newRow("selection-chat id with CR")
            << performer(AddFollowUpToSelectionChat{"acc", "sel\rX", "q", "a"}, add_follow_up_to_selection_chat());
    }

    // Outside text that would add header lines of its own is never sent.
    void headerInjection()
    {
        QFETCH(Performer, perform);
        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        RequestOutcome outcome;
        perform(outcome.completion());
        // The failure is reported synchronously, with 500 and an "Invalid header value" body.
        QCOMPARE(outcome.calls, 1);
        QCOMPARE(outcome.status, 500);
        QCOMPARE(outcome.body, std::optional(QJsonObject{{"Error", "Invalid header value"}}));
        QVERIFY(backend.awaitSentinel(Network::shared()));
        // Even after the sentinel, the backend has seen no request, so nothing of the injected
        // text reached the wire.
        QCOMPARE(backend.requestCount(), 0);
        QCOMPARE(outcome.calls, 1);
    }

    // The constants are built once; their address follows the base address setting.
    void constants()
    {
        // Both calls return the same object, which is what performer's stored reference depends
        // on.
        QCOMPARE(&get_pelmor_chats(), &get_pelmor_chats());
        AppSettings::setBackendBaseUrl("https://backend.example");
        // url() is built from the setting current at call time; value_or lets an absent URL
        // compare as an empty QUrl.
        QCOMPARE(get_selection_chats().url().value_or(QUrl()), QUrl("https://backend.example/api/pelmor/get_selection_chats"));
        AppSettings::setBackendBaseUrl("http://127.0.0.1:9");
        QCOMPARE(connect_pelmor_to_quist_account().url().value_or(QUrl()), QUrl("http://127.0.0.1:9/api/connect_pelmor"));
        AppSettings::setBackendBaseUrl("not an address");
        // An unusable base address gives no URL at all.
        QVERIFY(!connect_pelmor_to_quist_account().url());
    }
};

// Runs without a GUI application object.
QTEST_GUILESS_MAIN(TestRequestAction)
#include "tst_requestaction.moc"
