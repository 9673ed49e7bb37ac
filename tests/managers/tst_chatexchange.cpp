// The chat model's streamed exchanges against the loopback fake backend: the title stream,
// registering a chat, the streamed answer and its save.
#include "AccountManager.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "Gzip.h"
#include "MessageListModel.h"

#include <QAbstractItemModelTester>
#include <QJsonObject>
#include <QtTest>

// Waits for a started exchange to end.
#define FINISH(task) QTRY_VERIFY_WITH_TIMEOUT((task).isReady(), 10000)

namespace {
const QString titlePath = "/api/pelmor/determine_tab_title";
const QString createPath = "/api/pelmor/create_ai_chat";
const QString answerPath = "/api/pelmor/ai_chat";
const QString savePath = "/api/pelmor/save_ai_chat";
const QString account = "acc-7";

MessageDetails user(const QString &text) { return {text, From::User}; }
MessageDetails ai(const QString &text) { return {text, From::AI}; }

QStringList keysOf(const RecordedRequest &r)
{
    QStringList keys = r.json().object().keys();
    keys.sort();
    return keys;
}

QString field(const RecordedRequest &r, const QString &key)
{
    return r.json().object().value(key).toString();
}

int headerCount(const RecordedRequest &r, const QByteArray &name)
{
    int n = 0;
    for (const auto &h : r.headers)
        n += h.first.compare(name, Qt::CaseInsensitive) == 0;
    return n;
}

ScriptedReply answer(const QList<QByteArray> &pieces, int pauseMs = 0)
{
    return ScriptedReply::stream(pieces, pauseMs);
}
} // namespace

class TestChatExchange : public QObject
{
    Q_OBJECT

    std::unique_ptr<FakeBackend> backend;
    QStringList printed;


    // Lets any request that is still on its way arrive.
    void settle() { QTest::qWait(150); }

    QStringList contents(const QList<RecordedRequest> &requests, const QString &key)
    {
        QStringList values;
        for (const auto &r : requests)
            values << field(r, key);
        return values;
    }

private slots:
    void init()
    {
        backend = std::make_unique<FakeBackend>();
        QVERIFY(backend->listen());
        backend->setReply(createPath, ScriptedReply::json(200, "{}"));
        backend->setReply(savePath, ScriptedReply::json(200, "{}"));
        AppSettings::setBackendBaseUrl(backend->baseUrl());
        printed.clear();
        Diagnostics::setSink([this](const QString &line) { printed << line; });
    }

    void cleanup()
    {
        Diagnostics::setSink({});
        AppSettings::setBackendBaseUrl(QString());
        backend.reset();
    }

    // ---- the title -----------------------------------------------------------------------

    void titleLines_data()
    {
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("title"); // null: no chat is created
        QTest::addColumn<QStringList>("lines");

        QTest::newRow("three lines") << QList<QByteArray>{"Trip\nPlanning\n[DONE]\n"} << 200
                                     << "TripPlanning" << QStringList{"Trip", "Planning", "[DONE]"};
        QTest::newRow("every break, split, marker without break")
            << QList<QByteArray>{"Tr", "ip\r", "\nPl", "an\r", "ni\xC2\x85", "ng\xE2\x80\xA8\xE2\x80", "\xA9[DO", "NE]"}
            << 200 << "TripPlanning" << QStringList{"Trip", "Plan", "ni", "ng", "[DONE]"};
        QTest::newRow("empty lines skipped") << QList<QByteArray>{"\n\nTrip\n\r\n\n[DONE]\n"} << 200
                                             << "Trip" << QStringList{"Trip", "[DONE]"};
        QTest::newRow("marker with a blank is text") << QList<QByteArray>{"[DONE] \nx\n[DONE]\n"} << 200
                                                     << "[DONE] x" << QStringList{"[DONE] ", "x", "[DONE]"};
        QTest::newRow("data prefix is text") << QList<QByteArray>{"data: [DONE]\n[DONE]\n"} << 200
                                             << "data: [DONE]" << QStringList{"data: [DONE]", "[DONE]"};
        QTest::newRow("nothing after the marker is read") << QList<QByteArray>{"A\n[DONE]\n", "B\n"} << 200
                                                          << "A" << QStringList{"A", "[DONE]"};
        QTest::newRow("multibyte split across pieces") << QList<QByteArray>{"Gr\xC3", "\xBC\xC3", "\x9F" "e \xF0\x9F", "\x91\x8B\n[DONE]\n"}
                                                       << 200 << QStringLiteral("Grüße 👋")
                                                       << QStringList{QStringLiteral("Grüße 👋"), "[DONE]"};
        QTest::newRow("error status is read too") << QList<QByteArray>{"Trip\n[DONE]\n"} << 404 << "Trip"
                                                  << QStringList{"Trip", "[DONE]"};
        QTest::newRow("407 is read too") << QList<QByteArray>{"Trip\n[DONE]\n"} << 407 << "Trip"
                                         << QStringList{"Trip", "[DONE]"};
        QTest::newRow("no marker") << QList<QByteArray>{"Trip\nPlanning\n"} << 200 << QString()
                                   << QStringList{"Trip", "Planning"};
        QTest::newRow("marker in other case") << QList<QByteArray>{"Trip\n[done]"} << 200 << QString()
                                              << QStringList{"Trip", "[done]"};
        QTest::newRow("empty body") << QList<QByteArray>{} << 200 << QString() << QStringList{};
    }

    void titleLines()
    {
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(int, status);
        QFETCH(QString, title);
        QFETCH(QStringList, lines);

        ScriptedReply reply = ScriptedReply::stream(pieces, 5);
        reply.status = status;
        backend->setReply(titlePath, reply);
        backend->setReply(answerPath, answer({"Sure."}));

        ChatViewModel model;
        const ChatMap dormant{{"Old chat", {user("hi")}}};
        model.setDormantTabs(dormant);
        QCoro::Task<> task = model.createTabForMessage("Plan a trip", account);
        FINISH(task);

        if (title.isNull()) {
            settle();
            QCOMPARE(printed, lines);
            QVERIFY(model.tabs().isEmpty());
            QCOMPARE(model.activeTab(), QString());
            QVERIFY(backend->requestsTo(createPath).isEmpty());
            QVERIFY(backend->requestsTo(answerPath).isEmpty());
            return;
        }
        QCOMPARE(printed, lines + QStringList{"HERE"});
        QCOMPARE(model.activeTab(), title);
        QCOMPARE(model.tabs(), (ChatMap{{title, {user("Plan a trip"), ai("Sure.")}}}));
        QCOMPARE(model.dormantTabs(), dormant);
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        QCOMPARE(field(backend->requestsTo(createPath).value(0), "Title"), title);
        QCOMPARE(field(backend->requestsTo(answerPath).value(0), "Title"), title);
        QCOMPARE(field(backend->requestsTo(savePath).value(0), "Title"), title);
    }

    void titleFailures_data()
    {
        QTest::addColumn<bool>("refused");
        QTest::addColumn<QList<QByteArray>>("pieces");
        QTest::addColumn<QStringList>("linesBeforeError");
        QTest::newRow("refused connection") << true << QList<QByteArray>{} << QStringList{};
        QTest::newRow("closed mid-body") << false << QList<QByteArray>{"Trip\n", "Plan"} << QStringList{"Trip"};
    }

    void titleFailures()
    {
        QFETCH(bool, refused);
        QFETCH(QList<QByteArray>, pieces);
        QFETCH(QStringList, linesBeforeError);
        if (refused) {
            AppSettings::setBackendBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(FakeBackend::refusedPort()));
        } else {
            ScriptedReply reply = ScriptedReply::stream(pieces, 5);
            reply.ending = ScriptedReply::Ending::CloseMidBody;
            backend->setReply(titlePath, reply);
        }
        ChatViewModel model;
        QCoro::Task<> task = model.createTabForMessage("Plan a trip", account);
        FINISH(task);
        QCOMPARE(printed.mid(0, linesBeforeError.size()), linesBeforeError);
        QCOMPARE(printed.size(), linesBeforeError.size() + 1);
        if (refused)
            QCOMPARE(printed.last(), QString("Stream error: Connection refused"));
        else
            QVERIFY2(printed.last().startsWith("Stream error: "), qPrintable(printed.last()));
        QVERIFY(model.tabs().isEmpty());
        QCOMPARE(model.activeTab(), QString());
        settle();
        QVERIFY(backend->requestsTo(createPath).isEmpty());
        QVERIFY(backend->requestsTo(answerPath).isEmpty());
    }

    void tabOpenBeforeAnswerRequest()
    {
        backend->setReply(titlePath, ScriptedReply::text(200, "Trip\n[DONE]\n"));
        backend->setReply(answerPath, answer({"ok"}));
        ChatViewModel model;
        model.setDormantTabs({{"Listed", {}}});
        QString activeAtRequest;
        ChatMap tabsAtRequest;
        connect(backend.get(), &FakeBackend::requestReceived, this, [&](const RecordedRequest &r) {
            if (r.path() == answerPath) {
                activeAtRequest = model.activeTab();
                tabsAtRequest = model.tabs();
            }
        });
        QCoro::Task<> task = model.createTabForMessage("Go", account);
        FINISH(task);
        QCOMPARE(activeAtRequest, QString("Trip"));
        QVERIFY(tabsAtRequest.contains("Trip"));
        QCOMPARE(model.dormantTabTitles(), QStringList{"Listed"});
    }

    // A streamed title that is empty or already open gets a free title, used by every later
    // request of that chat; no open tab loses its messages and the prompt is not lost.
    void streamedTitleIsMadeFree_data()
    {
        QTest::addColumn<QByteArray>("titleReply");
        QTest::addColumn<QStringList>("openTitles");
        QTest::addColumn<QStringList>("dormantTitles");
        QTest::addColumn<QString>("chosen");
        QTest::newRow("empty title") << QByteArray("[DONE]\n") << QStringList{} << QStringList{"Tab 1"} << "Tab 2";
        QTest::newRow("empty title, open Tab 1") << QByteArray("\n[DONE]") << QStringList{"Tab 1"} << QStringList{} << "Tab 2";
        QTest::newRow("title of an open tab") << QByteArray("Trip\n[DONE]\n") << QStringList{"Trip"} << QStringList{} << "Trip 2";
        QTest::newRow("numbered one taken too") << QByteArray("Trip\n[DONE]\n") << QStringList{"Trip", "Trip 2"}
                                                << QStringList{"Trip"} << "Trip 3";
        QTest::newRow("listed but not open") << QByteArray("Trip\n[DONE]\n") << QStringList{} << QStringList{"Trip"} << "Trip";
    }

    void streamedTitleIsMadeFree()
    {
        QFETCH(QByteArray, titleReply);
        QFETCH(QStringList, openTitles);
        QFETCH(QStringList, dormantTitles);
        QFETCH(QString, chosen);
        backend->setReply(titlePath, ScriptedReply::text(200, titleReply));
        backend->setReply(answerPath, answer({"Answer"}));

        ChatMap open, dormant;
        for (const QString &t : openTitles)
            open.insert(t, {user("earlier in " + t), ai("reply")});
        for (const QString &t : dormantTitles)
            dormant.insert(t, {user("listed " + t)});
        ChatViewModel model;
        model.setTabs(open);
        model.setDormantTabs(dormant);

        QCoro::Task<> task = model.createTabForMessage("Prompt", account);
        FINISH(task);
        QCOMPARE(model.activeTab(), chosen);
        ChatMap expected = open;
        expected.insert(chosen, {user("Prompt"), ai("Answer")});
        QCOMPARE(model.tabs(), expected);
        QCOMPARE(model.dormantTabs(), dormant);
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        QCOMPARE(field(backend->requestsTo(createPath).value(0), "Title"), chosen);
        QCOMPARE(field(backend->requestsTo(answerPath).value(0), "Title"), chosen);
        QCOMPARE(field(backend->requestsTo(savePath).value(0), "Title"), chosen);
        QCOMPARE(field(backend->requestsTo(savePath).value(0), "Content"), QString("Answer"));
    }

    // ---- the four requests ------------------------------------------------------------------

    void headerSetsOfAllFourRequests()
    {
        ScriptedReply title = ScriptedReply::text(200, "Trip\n[DONE]\n");
        title.headers.append(qMakePair(QByteArray("Set-Cookie"), QByteArray("pelmor_session=abc; Path=/")));
        backend->setReply(titlePath, title);
        backend->setReply(answerPath, answer({"ok"}));
        ChatViewModel model;
        QCoro::Task<> task = model.createTabForMessage("Plan a trip", account);
        FINISH(task);
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);

        const RecordedRequest t = backend->requestsTo(titlePath).value(0);
        const RecordedRequest c = backend->requestsTo(createPath).value(0);
        const RecordedRequest a = backend->requestsTo(answerPath).value(0);
        const RecordedRequest s = backend->requestsTo(savePath).value(0);
        for (const RecordedRequest &r : {t, c, a, s}) {
            QCOMPARE(r.method, QByteArray("POST"));
            QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
            QCOMPARE(headerCount(r, "Content-Type"), 1);
        }
        QCOMPARE(headerCount(t, "account-id"), 0);
        for (const RecordedRequest &r : {c, a, s}) {
            QCOMPARE(r.header("account-id"), account.toUtf8()); // lower case, as written
            QCOMPARE(headerCount(r, "account-id"), 1);
        }
        QCOMPARE(a.header("Accept"), QByteArray("text/event-stream"));
        QCOMPARE(headerCount(a, "Accept"), 1);
        QCOMPARE(headerCount(t, "Accept"), 0);

        QCOMPARE(keysOf(t), QStringList{"Message"});
        QCOMPARE(field(t, "Message"), QString("Plan a trip"));
        QCOMPARE(keysOf(c), QStringList{"Title"});
        QCOMPARE(keysOf(a), (QStringList{"Message", "Title"}));
        QCOMPARE(field(a, "Message"), QString("Plan a trip"));
        QCOMPARE(keysOf(s), (QStringList{"Content", "Role", "Title"}));
        QCOMPARE(field(s, "Role"), QString("assistant"));
        QVERIFY(!s.body.contains(' ')); // compact JSON
        QVERIFY(!s.body.contains('\n'));

        // The shared session keeps the cookie it was given; the answer's own session does not.
        QVERIFY(c.headerIgnoringCase("Cookie").contains("pelmor_session=abc"));
        QCOMPARE(headerCount(a, "Cookie"), 0);
    }

    // Whatever the prompt holds, the bodies are valid JSON carrying it.
    void bodiesCarryAnyText()
    {
        backend->setReply(answerPath, answer({"ok"}));
        const QString prompt = QStringLiteral("say \"hi\" \\ \t\r\n\u0001 é 👋 ") + QChar(0xD800) + "end";
        ChatViewModel model;
        model.setTabs({{"Tab \"1\"", {}}});
        model.switchActiveTab("Tab \"1\"");
        QCoro::Task<> task = model.sendPrompt(prompt, account);
        FINISH(task);
        const RecordedRequest a = backend->requestsTo(answerPath).value(0);
        QVERIFY(a.json().isObject());
        QCOMPARE(field(a, "Message"), QString(prompt).replace(QChar(0xD800), QChar(0xFFFD)));
        QCOMPARE(field(a, "Title"), QString("Tab \"1\""));
    }

    void invalidBaseAddressChangesNothing()
    {
        AppSettings::setBackendBaseUrl("not a url");
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QCoro::Task<> first = model.createTabForMessage("a", account);
        QCoro::Task<> second = model.sendPrompt("b", account);
        QVERIFY(first.isReady());
        QVERIFY(second.isReady());
        QCOMPARE(printed, QStringList{});
        QCOMPARE(model.tabs(), (ChatMap{{"Chat", {}}}));
    }

    // An account id the header rule refuses (one that would break out of its header line, or
    // carries any other control character) is never written to the wire, on either road.
    void refusedAccountIdNeverReachesTheWire_data()
    {
        QTest::addColumn<QString>("hostile");
        QTest::newRow("CR LF") << "acc\r\nX-Injected: 1";
        QTest::newRow("ESC") << "acc\x1b[2J";
        QTest::newRow("DEL") << "acc\x7f";
        QTest::newRow("NUL") << QString("acc") + QChar(0);
    }

    void refusedAccountIdNeverReachesTheWire()
    {
        QFETCH(QString, hostile);
        backend->setReply(titlePath, ScriptedReply::text(200, "Trip\n[DONE]\n"));
        backend->setReply(answerPath, answer({"ok"}));
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QCoro::Task<> prompt = model.sendPrompt("hello", hostile);
        FINISH(prompt);
        QCOMPARE(printed.value(0), QString("HERE"));
        QVERIFY(printed.value(1).startsWith("Stream error: "));
        QCOMPARE(model.tabs().value("Chat"), (QList<MessageDetails>{user("hello"), ai("")}));

        printed.clear();
        QCoro::Task<> newChat = model.createTabForMessage("hello", hostile);
        FINISH(newChat);
        QCOMPARE(printed.size(), 1);
        QVERIFY(printed.value(0).startsWith("Stream error: "));
        settle();
        QCOMPARE(backend->requestCount(), 0);
    }

    // An empty account id (the account model's first value, or a null string) is still sent,
    // as an empty "account-id" field, on every request that carries one.
    void emptyAccountIdIsSent_data()
    {
        QTest::addColumn<QString>("id");
        QTest::newRow("null") << QString();
        QTest::newRow("the account model's first id") << AccountManager().linkedAccountID();
    }

    void emptyAccountIdIsSent()
    {
        QFETCH(QString, id);
        QVERIFY(!AccountManager().linkedAccountID().isNull());
        backend->setReply(titlePath, ScriptedReply::text(200, "Trip\n[DONE]\n"));
        backend->setReply(answerPath, answer({"ok"}));
        ChatViewModel model;
        QCoro::Task<> task = model.createTabForMessage("Plan a trip", id);
        FINISH(task);
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        for (const QString &path : {createPath, answerPath, savePath}) {
            const RecordedRequest r = backend->requestsTo(path).value(0);
            QVERIFY2(r.hasHeader("account-id"), qPrintable(path));
            QCOMPARE(r.header("account-id"), QByteArray());
            QCOMPARE(headerCount(r, "account-id"), 1);
        }
        QCOMPARE(headerCount(backend->requestsTo(titlePath).value(0), "account-id"), 0);
    }

    // ---- the answer ---------------------------------------------------------------------

    void answerArrivesInWholeCharacters()
    {
        // "Grüße 👋" split inside its multi-byte characters, with pauses between the pieces.
        backend->setReply(answerPath, answer({"G", "r\xC3", "\xBC\xC3", "\x9F" "e ", "\xF0\x9F", "\x91", "\x8B"}, 30));
        ChatViewModel model;
        model.setTabs({{"Chat", {user("earlier")}}});
        model.switchActiveTab("Chat");
        QAbstractItemModel *rows = model.activeMessages();
        QAbstractItemModelTester tester(rows, QAbstractItemModelTester::FailureReportingMode::QtTest);

        QStringList seen;
        QList<int> changedRows;
        connect(rows, &QAbstractItemModel::dataChanged, this,
                [&](const QModelIndex &from, const QModelIndex &to, const QList<int> &roles) {
                    QVERIFY(roles.contains(MessageListModel::ContentRole));
                    changedRows << from.row() << to.row();
                    seen << rows->data(from, MessageListModel::ContentRole).toString();
                });
        QSignalSpy inserted(rows, &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
        QSignalSpy titles(&model, &ChatViewModel::openTabTitlesChanged);

        QCoro::Task<> task = model.sendPrompt("Say hi", account);
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(inserted.at(0).at(1).toInt(), 1);
        QCOMPARE(inserted.at(0).at(2).toInt(), 2);
        FINISH(task);

        // The text only ever grows by whole characters: every state shown is one of these.
        const QStringList wholePrefixes{"G", "Gr", "Grü", "Grüß", "Grüße", "Grüße ", QStringLiteral("Grüße 👋")};
        QVERIFY2(seen.size() >= 2, "the answer should have grown while it arrived");
        qsizetype previous = -1;
        for (const QString &state : std::as_const(seen)) {
            const qsizetype at = wholePrefixes.indexOf(state);
            QVERIFY2(at > previous, qPrintable(state));
            previous = at;
        }
        QCOMPARE(seen.last(), QStringLiteral("Grüße 👋"));
        QCOMPARE(changedRows, QList<int>(seen.size() * 2, 2)); // only the AI message's row
        QCOMPARE(reset.count(), 0);
        QCOMPARE(titles.count(), 0);
        QCOMPARE(model.tabs().value("Chat"),
                 (QList<MessageDetails>{user("earlier"), user("Say hi"), ai(QStringLiteral("Grüße 👋"))}));
        QCOMPARE(printed, QStringList{"HERE"});
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        const RecordedRequest save = backend->requestsTo(savePath).first();
        QCOMPARE(field(save, "Content"), QStringLiteral("Grüße 👋"));
        QCOMPARE(field(save, "Title"), QString("Chat"));
    }

    void anyBodyIsTheAnswer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("framing");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("expected");
        const int length = int(ScriptedReply::Framing::ContentLength);
        const int chunked = int(ScriptedReply::Framing::Chunked);
        const int close = int(ScriptedReply::Framing::CloseDelimited);
        QTest::newRow("200 chunked") << 200 << chunked << QByteArray("Hello") << "Hello";
        QTest::newRow("200 length") << 200 << length << QByteArray("Hello") << "Hello";
        QTest::newRow("200 until close") << 200 << close << QByteArray("Hello") << "Hello";
        QTest::newRow("404 is read") << 404 << length << QByteArray("not found") << "not found";
        QTest::newRow("500 is read") << 500 << chunked << QByteArray("oops") << "oops";
        QTest::newRow("400 is read") << 400 << length << QByteArray("bad") << "bad";
        QTest::newRow("401 is read") << 401 << chunked << QByteArray("who?") << "who?";
        QTest::newRow("503 is read") << 503 << close << QByteArray("busy") << "busy";
        QTest::newRow("407 is read") << 407 << chunked << QByteArray("proxy?") << "proxy?";
        QTest::newRow("407 is read, length") << 407 << length << QByteArray("proxy?") << "proxy?";
        QTest::newRow("418 is read") << 418 << length << QByteArray("teapot") << "teapot";
        QTest::newRow("422 is read") << 422 << chunked << QByteArray("unprocessable") << "unprocessable";
        QTest::newRow("429 is read") << 429 << length << QByteArray("slow down") << "slow down";
        QTest::newRow("502 is read") << 502 << chunked << QByteArray("gateway") << "gateway";
        QTest::newRow("no framing removed") << 200 << chunked << QByteArray("data: x\n\n[DONE]") << "data: x\n\n[DONE]";
        QTest::newRow("malformed byte") << 200 << length << QByteArray("a\xFF" "b") << QStringLiteral("a\uFFFDb");
        QTest::newRow("cut character at end") << 200 << length << QByteArray("a\xF0\x9F") << QStringLiteral("a\uFFFD");
        QTest::newRow("empty") << 200 << length << QByteArray() << "";
        QTest::newRow("characters JSON escapes")
            << 200 << chunked << QByteArray("say \"hi\" \\ back\\slash\ttab\r\nline \x01\x1f\x7f end \xC3\xA9 \xF0\x9F\x91\x8B")
            << QStringLiteral("say \"hi\" \\ back\\slash\ttab\r\nline \u0001\u001f\u007f end é 👋");
        QTest::newRow("NUL inside") << 200 << length << QByteArray("a\0b", 3) << QStringView(u"a\0b", 3).toString();
    }

    void anyBodyIsTheAnswer()
    {
        QFETCH(int, status);
        QFETCH(int, framing);
        QFETCH(QByteArray, body);
        QFETCH(QString, expected);
        ScriptedReply reply = ScriptedReply::stream(body.isEmpty() ? QList<QByteArray>{} : QList<QByteArray>{body},
                                                    0, ScriptedReply::Framing(framing));
        reply.status = status;
        backend->setReply(answerPath, reply);
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QCoro::Task<> task = model.sendPrompt("q", account);
        FINISH(task);
        QCOMPARE(printed, QStringList{"HERE"});
        QCOMPARE(model.tabs().value("Chat"), (QList<MessageDetails>{user("q"), ai(expected)}));
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        QCOMPARE(field(backend->requestsTo(savePath).first(), "Content"), expected);
    }

    void failedAnswer_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<QString>("shown");
        QTest::newRow("refused connection") << "refused" << "";
        QTest::newRow("closed before any reply") << "closed" << "";
        QTest::newRow("closed mid-body, length") << "length" << "partial";
        QTest::newRow("closed mid-body, chunked") << "chunked" << "partial";
        QTest::newRow("error status, closed mid-body") << "status" << "partial";
    }

    void failedAnswer()
    {
        QFETCH(QString, how);
        QFETCH(QString, shown);
        if (how == "refused") {
            AppSettings::setBackendBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(FakeBackend::refusedPort()));
        } else if (how == "closed") {
            backend->setReply(answerPath, ScriptedReply::never());
            connect(backend.get(), &FakeBackend::requestReceived, this, [this](const RecordedRequest &r) {
                if (r.path() == answerPath)
                    QTimer::singleShot(20, backend.get(), [this] { backend->closeAllConnections(); });
            });
        } else {
            ScriptedReply reply = answer({"par", "tial"}, 10);
            reply.framing = how == "length" ? ScriptedReply::Framing::ContentLength : ScriptedReply::Framing::Chunked;
            reply.ending = ScriptedReply::Ending::CloseMidBody;
            if (how == "status")
                reply.status = 404;
            backend->setReply(answerPath, reply);
        }
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QCoro::Task<> task = model.sendPrompt("question", account);
        FINISH(task);
        QCOMPARE(model.tabs().value("Chat"), (QList<MessageDetails>{user("question"), ai(shown)}));
        QCOMPARE(printed.size(), 2);
        QCOMPARE(printed.at(0), QString("HERE"));
        if (how == "refused")
            QCOMPARE(printed.at(1), QString("Stream error: Connection refused"));
        else
            QVERIFY2(printed.at(1).startsWith("Stream error: "), qPrintable(printed.at(1)));
        settle();
        QVERIFY(backend->requestsTo(savePath).isEmpty());
    }

    // The answer stays where it started, whatever happens to the active tab, and is saved
    // only once its body has ended.
    void switchingTabsMidAnswer()
    {
        backend->setReply(answerPath, answer({"one ", "two ", "three"}, 80));
        ChatViewModel model;
        model.setTabs({{"A", {}}, {"B", {user("b")}}});
        model.switchActiveTab("A");
        QCoro::Task<> task = model.sendPrompt("count", account);
        QTRY_COMPARE(model.tabs().value("A").value(1).MessageContent, QString("one "));
        QVERIFY(backend->requestsTo(savePath).isEmpty());
        model.switchActiveTab("B");
        QCOMPARE(model.activeMessages()->rowCount(), 1);
        FINISH(task);
        QCOMPARE(model.tabs().value("A"), (QList<MessageDetails>{user("count"), ai("one two three")}));
        QCOMPARE(model.tabs().value("B"), QList<MessageDetails>{user("b")});
        QCOMPARE(model.activeTab(), QString("B"));
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        QCOMPARE(field(backend->requestsTo(savePath).first(), "Title"), QString("A"));
        QCOMPARE(field(backend->requestsTo(savePath).first(), "Content"), QString("one two three"));
    }

    // Two answers streaming into one tab at once each write their own AI message and save
    // their own text.
    void twoAnswersInOneTab()
    {
        backend->enqueue(answerPath, answer({"first-", "a", "b", "c"}, 40));
        backend->enqueue(answerPath, answer({"second-", "x", "y", "z"}, 40));
        ChatViewModel model;
        model.setTabs({{"Chat", {}}});
        model.switchActiveTab("Chat");
        QAbstractItemModelTester tester(model.activeMessages(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        QCoro::Task<> one = model.sendPrompt("p1", account);
        QTRY_COMPARE(backend->requestsTo(answerPath).size(), 1);
        QCoro::Task<> two = model.sendPrompt("p2", account);
        FINISH(one);
        FINISH(two);
        QCOMPARE(model.tabs().value("Chat"),
                 (QList<MessageDetails>{user("p1"), ai("first-abc"), user("p2"), ai("second-xyz")}));
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 2);
        QStringList saved = contents(backend->requestsTo(savePath), "Content");
        saved.sort();
        QCOMPARE(saved, (QStringList{"first-abc", "second-xyz"}));
    }

    // A tab closed (or replaced by the listed copy) while its answer streams is not brought
    // back or written into; the whole answer is still saved.
    void tabGoneMidAnswer_data()
    {
        QTest::addColumn<QString>("action");
        QTest::newRow("closed") << "close";
        QTest::newRow("closed and reopened from the list") << "reopen";
        QTest::newRow("reopened from the list while open") << "open";
    }

    void tabGoneMidAnswer()
    {
        QFETCH(QString, action);
        backend->setReply(answerPath, answer({"abc", "def", "ghi"}, 60));
        ChatViewModel model;
        const QList<MessageDetails> listed{user("from the backend")};
        model.setDormantTabs({{"Chat", listed}, {"Other", {}}});
        QVERIFY(model.openChat("Other"));
        QVERIFY(model.openChat("Chat"));
        QCoro::Task<> task = model.sendPrompt("go", account);
        QTRY_COMPARE(model.tabs().value("Chat").value(2).MessageContent, QString("abc"));
        if (action != "open")
            model.closeTab("Chat");
        if (action != "close")
            QVERIFY(model.openChat("Chat"));
        FINISH(task);

        if (action == "close") {
            QVERIFY(!model.tabs().contains("Chat"));
            QCOMPARE(model.openTabTitles(), QStringList{"Other"});
            QCOMPARE(model.activeTab(), QString());
        } else {
            QCOMPARE(model.tabs().value("Chat"), listed);
            QCOMPARE(model.activeTab(), QString("Chat"));
        }
        QCOMPARE(model.dormantTabs().value("Chat"), listed);
        QTRY_COMPARE(backend->requestsTo(savePath).size(), 1);
        QCOMPARE(field(backend->requestsTo(savePath).first(), "Title"), QString("Chat"));
        QCOMPARE(field(backend->requestsTo(savePath).first(), "Content"), QString("abcdefghi"));
    }
};

QTEST_GUILESS_MAIN(TestChatExchange)
#include "tst_chatexchange.moc"
