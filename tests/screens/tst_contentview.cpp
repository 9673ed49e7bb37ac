// The root view's logic: the screen choice, the steps run when the home screen appears, and
// the two list-reply handlers.

#include "AccountManager.h"
#include "AppSettings.h"
#include "ChatListBody.h"
#include "ChatViewModel.h"
#include "ContentView.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "Network.h"
#include "SelectionChatManager.h"
#include "Session.h"
#include "UpdaterController.h"
#include "UserDefaults.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Turns a row's body into what the handlers take: a null QByteArray stands for no body at all and
// gives nullopt, while any other text is parsed. Text that is not a JSON object, such as "[1]" or
// a cut-off document, still gives an empty object rather than nullopt, because
// QJsonDocument::fromJson then returns an empty document.
std::optional<QJsonObject> jsonBody(const QByteArray &text)
{
    // isNull, not isEmpty: the rows pass QByteArray() for "no body", which is null, whereas a
    // parsed "{}" is a present but empty object.
    if (text.isNull())
        return std::nullopt;
    return QJsonDocument::fromJson(text).object();
}

// Re-serialises a literal in compact form, so expected log lines match what the handler prints
// whatever spacing the literal was written with.
QString compact(const QByteArray &text)
{
    return QString::fromUtf8(QJsonDocument::fromJson(text).toJson(QJsonDocument::Compact));
}

// user and ai build messages tagged with their sender; the reply rows expect "user" roles to
// become From::User and other roles From::AI.
MessageDetails user(const QString &text) { return {text, From::User}; }
MessageDetails ai(const QString &text) { return {text, From::AI}; }
} // namespace

// Needed so ChatMap can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(ChatMap)

class TestContentView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void firstLaunchChoosesWelcomeAndSendsNothing();
    void accountLinkedFollowsStoredFlagLive();
    void homeScreenAppearRunsItsStepsInOrder();
    void homeScreenAppearWithoutUpdaterSkipsTheCheck();
    void homeScreenAppearWithUnusableBackendAddress();

    void chatListReply_data();
    void chatListReply();
    void longChatListIsReadOffTheMainThreadInItsTurn();
    void longChatListLoadPrintsWhatTheHandlerPrints_data();
    void longChatListLoadPrintsWhatTheHandlerPrints();
    void chatListBodyReadChatByChat_data();
    void chatListBodyReadChatByChat();
    void chatListBodyMeetsAModelChangedMeanwhile();
    void selectionChatsReply_data();
    void selectionChatsReply();
    void longSelectionListIsParsedOffTheMainThread();
    void chatMapTextFormStaysOnOneLine();

private:
    // Holds every settings and defaults file for the whole run; it is removed only when the test
    // object is destroyed.
    QTemporaryDir m_dir;
    // Every line printed through Diagnostics during one test, in order; tests compare the whole
    // list, so both count and order matter.
    QStringList m_lines;
    // A fresh local backend for each test, so request counts and scripted replies never carry
    // over.
    std::unique_ptr<FakeBackend> m_backend;
    // Each test gets its own defaults file; see the counter in init.
    std::unique_ptr<UserDefaults> m_defaults;
};

void TestContentView::initTestCase()
{
    // Keeps QStandardPaths away from the real user locations while the tests run.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    // Both formats are pointed at the temporary directory, so no QSettings written by the code
    // under test lands in the user's real settings.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    // With no feed, the home-screen test expects the line "Update check skipped: no update feed
    // configured" instead of a network check.
    AppSettings::setUpdateFeedUrl(QString());
}

void TestContentView::init()
{
    m_lines.clear();
    // The sink captures this, so it must be cleared in cleanup before the next test installs its
    // own.
    Diagnostics::setSink([this](const QString &line) { m_lines << line; });
    m_backend = std::make_unique<FakeBackend>();
    // listen must succeed first; only then does baseUrl name a port that answers.
    QVERIFY(m_backend->listen());
    AppSettings::setBackendBaseUrl(m_backend->baseUrl());
    // The counter grows with every init call, so the first test uses defaults-1.conf, the next
    // defaults-2.conf, and flags stored by one test are never read by another.
    static int n = 0;
    m_defaults = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("defaults-%1.conf").arg(++n)));
}

void TestContentView::cleanup()
{
    // Detached first, so nothing printed while the collaborators are torn down is added to
    // m_lines.
    Diagnostics::setSink({});
    m_defaults.reset();
    m_backend.reset();
    // Clears the address of the backend just destroyed; this also undoes the unusable address one
    // test sets.
    AppSettings::setBackendBaseUrl(QString());
}

void TestContentView::firstLaunchChoosesWelcomeAndSendsNothing()
{
    ContentView view;
    // The spy is attached before the defaults are set, so a signal fired while setting them would
    // be counted; a new file holds no flag, so the value stays false and nothing fires.
    QSignalSpy linked(&view, &ContentView::accountLinkedChanged);
    view.setUserDefaults(m_defaults.get());
    QCOMPARE(view.accountLinked(), false);
    QCOMPARE(linked.count(), 0);
    QCOMPARE(m_defaults->linkedAccountID(), QString());
    QCOMPARE(m_defaults->linkedAccountUsername(), QString());
    // Nothing is sent while the welcome screen shows.
    QVERIFY(m_backend->awaitSentinel(Network::shared()));
    QCOMPARE(m_backend->requestCount(), 0);
    QVERIFY(m_lines.isEmpty());
}

void TestContentView::accountLinkedFollowsStoredFlagLive()
{
    ContentView view;
    view.setUserDefaults(m_defaults.get());
    // Attached after setUserDefaults this time, so it counts only the change made through
    // m_defaults.
    QSignalSpy linked(&view, &ContentView::accountLinkedChanged);
    m_defaults->setAccountLinked(true);
    QCOMPARE(linked.count(), 1); // at once, not on a later turn
    QCOMPARE(view.accountLinked(), true);

    // A second object over the same file sees the stored flag on a later launch.
    const QString path = m_defaults->fileName();
    // The first object is destroyed before a second one opens the same path, which stands for a
    // later launch reading the stored flag.
    m_defaults.reset();
    UserDefaults again(path);
    QCOMPARE(again.accountLinked(), true);
}

void TestContentView::homeScreenAppearRunsItsStepsInOrder()
{
    // All three stored values are set before the view is wired, so onHomeScreenAppear finds a
    // linked account with id and username.
    m_defaults->setLinkedAccountID(QStringLiteral("acc-7"));
    m_defaults->setLinkedAccountUsername(QStringLiteral("Ada"));
    m_defaults->setAccountLinked(true);

    AccountManager account;
    ChatViewModel chats;
    SelectionChatManager selections;
    UpdaterController updater;
    ContentView view;
    view.setUserDefaults(m_defaults.get());
    view.setAccountManager(&account);
    view.setChatViewModel(&chats);
    view.setSelectionChatManager(&selections);
    view.setUpdaterController(&updater);

    // Both list endpoints are scripted to succeed: one chat "Trip" holding a user and an assistant
    // message, and one selection record "s1".
    m_backend->setReply(QStringLiteral("/api/pelmor/get_all_chats"),
                        ScriptedReply::json(200, QByteArray(R"({"Chats":{"Trip":[{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"}]}})")));
    m_backend->setReply(QStringLiteral("/api/pelmor/get_selection_chats"),
                        ScriptedReply::json(200, QByteArray(R"({"SelectionChats":{"s1":{"response":"R"}}})")));

    // Records signal order; the first three entries must already be there when onHomeScreenAppear
    // returns, before either reply is in.
    QStringList order;
    connect(&account, &AccountManager::linkedAccountIDChanged, this, [&] { order << "id"; });
    connect(&account, &AccountManager::linkedAccountUsernameChanged, this, [&] { order << "username"; });
    connect(&updater, &UpdaterController::updateCheckRequested, this, [&] { order << "update check"; });

    view.onHomeScreenAppear();

    // The stored account is in the model before any reply has come.
    QCOMPARE(order, (QStringList{"id", "username", "update check"}));
    QCOMPARE(account.linkedAccountID(), QStringLiteral("acc-7"));
    QCOMPARE(account.linkedAccountUsername(), QStringLiteral("Ada"));
    // The update check prints its skip line because initTestCase emptied the feed address.
    QCOMPARE(m_lines, QStringList{QStringLiteral("Update check skipped: no update feed configured")});

    // QTRY waits because both requests go out asynchronously; each must carry the stored id in its
    // Account-Id header.
    QTRY_COMPARE(m_backend->requestCount(), 2);
    const auto chatRequests = m_backend->requestsTo(QStringLiteral("/api/pelmor/get_all_chats"));
    const auto selectionRequests = m_backend->requestsTo(QStringLiteral("/api/pelmor/get_selection_chats"));
    QCOMPARE(chatRequests.size(), 1);
    QCOMPARE(selectionRequests.size(), 1);
    QCOMPARE(chatRequests.first().header("Account-Id"), QByteArray("acc-7"));
    QCOMPARE(selectionRequests.first().header("Account-Id"), QByteArray("acc-7"));

    // The chat reply lands in the dormant tabs, with the "assistant" role read as From::AI; the
    // open tabs stay empty.
    QTRY_COMPARE(chats.dormantTabs().value(QStringLiteral("Trip")),
                 (QList<MessageDetails>{user("Hi"), ai("Hello")}));
    QTRY_COMPARE(selections.ids(), QStringList{QStringLiteral("s1")});
    QVERIFY(chats.tabs().isEmpty());
}

void TestContentView::homeScreenAppearWithoutUpdaterSkipsTheCheck()
{
    // Only the id is stored; with no UpdaterController set, the view prints no skip line, so
    // m_lines is empty right after the call.
    m_defaults->setLinkedAccountID(QStringLiteral("acc-1"));
    AccountManager account;
    ChatViewModel chats;
    SelectionChatManager selections;
    ContentView view;
    view.setUserDefaults(m_defaults.get());
    view.setAccountManager(&account);
    view.setChatViewModel(&chats);
    view.setSelectionChatManager(&selections);

    view.onHomeScreenAppear();
    QVERIFY(m_lines.isEmpty());
    QTRY_COMPARE(m_backend->requestCount(), 2);
    // Unscripted replies are 404 with no JSON: both loads fail and say so.
    QTRY_VERIFY(m_lines.contains(QStringLiteral("Error")));
    QTRY_VERIFY(m_lines.contains(QStringLiteral("GetSelectionChats error")));
}

void TestContentView::homeScreenAppearWithUnusableBackendAddress()
{
    // An address that cannot be used: both loads fail before anything is sent.
    AppSettings::setBackendBaseUrl(QStringLiteral("not an address"));
    AccountManager account;
    ChatViewModel chats;
    SelectionChatManager selections;
    ContentView view;
    view.setUserDefaults(m_defaults.get());
    view.setAccountManager(&account);
    view.setChatViewModel(&chats);
    view.setSelectionChatManager(&selections);

    view.onHomeScreenAppear();
    // Local failures are reported at once, the same way as failed replies.
    const QString body = compact(R"({"Error":"Invalid URL"})");
    // Chat list first, then selections, each printing its error header followed by the compact
    // body {"Error":"Invalid URL"}.
    QCOMPARE(m_lines, (QStringList{"Error", body, "GetSelectionChats error", body}));
    QCOMPARE(m_backend->requestCount(), 0);
}

void TestContentView::chatListReply_data()
{
    // Columns: reply status, body (null means none), dormant tabs before, dormant tabs expected
    // after, and the exact printed lines.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body"); // null: no body
    QTest::addColumn<ChatMap>("before");
    QTest::addColumn<ChatMap>("after");
    QTest::addColumn<QStringList>("lines");

    // Two titles, so a reply can be seen to replace one and leave the other alone.
    const ChatMap held{{"Old", {user("old question"), ai("old answer")}}, {"Keep", {ai("kept")}}};

    {
        // "Old" is replaced, "Keep" is absent from the reply and stays, "New" is added; the extra
        // string field "ts" does not stop a message being accepted.
        const QByteArray body = R"({"Chats":{"Old":[{"role":"user","content":"new"}],"New":[{"role":"assistant","content":"a"},{"role":"user","content":"b","ts":"1"}]}})";
        const ChatMap after{{"Old", {user("new")}}, {"Keep", {ai("kept")}}, {"New", {ai("a"), user("b")}}};
        // On success two lines come out: "Chats: " plus the compact Chats object, then
        // describeChatMap of the resulting dormant tabs.
        QTest::newRow("good: titles replaced, missing titles stay")
            << 200 << body << held << after
            << QStringList{"Chats: " + compact(R"({"Old":[{"role":"user","content":"new"}],"New":[{"role":"assistant","content":"a"},{"role":"user","content":"b","ts":"1"}]})"),
                           describeChatMap(after)};
    }
    {
        // The role is compared exactly: only "user" becomes From::User, while "User" and "USER"
        // fall to From::AI.
        const QByteArray body = R"({"Chats":{"T":[{"role":"User","content":"x"},{"role":"USER","content":"y"},{"role":"user","content":"z"}]}})";
        const ChatMap after{{"T", {ai("x"), ai("y"), user("z")}}};
        QTest::newRow("role letter case counts") << 200 << body << ChatMap{} << after
                                                 << QStringList{"Chats: " + compact(R"({"T":[{"role":"User","content":"x"},{"role":"USER","content":"y"},{"role":"user","content":"z"}]})"),
                                                                describeChatMap(after)};
    }
    // An empty Chats object is still a success: both lines are printed and no title changes.
    QTest::newRow("empty Chats with 200: nothing changes")
        << 200 << QByteArray(R"({"Chats":{}})") << held << held
        << QStringList{"Chats: {}", describeChatMap(held)};
    {
        const QByteArray body = R"({"Chats":{"Old":[{"role":"user","content":"new"}]}})";
        // Any status but 200 rejects even a well-formed body, printing "Error" and the compact
        // body.
        QTest::newRow("404 with good Chats: nothing changes")
            << 404 << body << held << held << QStringList{"Error", compact(body)};
    }
    QTest::newRow("empty object with 200") << 200 << QByteArray("{}") << held << held << QStringList{"Error", "{}"};
    // The key is matched with its case, so "chats" counts as missing.
    QTest::newRow("no Chats key") << 200 << QByteArray(R"({"chats":{}})") << held << held
                                  << QStringList{"Error", compact(R"({"chats":{}})")};
    {
        // A number in one field rejects the entire reply, unlike the string "ts" in the first row.
        const QByteArray body = R"({"Chats":{"Old":[{"role":"user","content":"new","n":3}]}})";
        QTest::newRow("a number in one message fails the whole list")
            << 200 << body << held << held << QStringList{"Error", compact(body)};
    }
    // With no body only "Error" is printed, since there is nothing to show.
    QTest::newRow("transport failure: no body") << 500 << QByteArray() << held << held << QStringList{"Error"};
}

void TestContentView::chatListReply()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(ChatMap, before);
    QFETCH(ChatMap, after);
    QFETCH(QStringList, lines);

    ChatViewModel chats;
    // An open copy of "Old" with different content, to show the handler touches only the dormant
    // tabs.
    const ChatMap openTabs{{"Old", {user("open copy")}}};
    chats.setDormantTabs(before);
    chats.setTabs(openTabs);
    chats.setActiveTab(QStringLiteral("Old"));

    handleChatListReply(status, jsonBody(body), &chats);

    QCOMPARE(chats.dormantTabs(), after);
    QCOMPARE(m_lines, lines);
    // Open tabs keep their own copies.
    QCOMPARE(chats.tabs(), openTabs);
    QCOMPARE(chats.activeTab(), QStringLiteral("Old"));
}

namespace {
// A list long enough to be read on a worker: `chats` chats of 50 messages.
QByteArray longChatList(int chats, const QString &tag)
{
    // Each of the `chats` chats holds 50 messages alternating user (even m) and assistant (odd m);
    // the content carries the tag, escaped quotes, a newline and "é", so escaping is exercised.
    QJsonObject all;
    for (int c = 0; c < chats; ++c) {
        QJsonArray messages;
        for (int m = 0; m < 50; ++m)
            messages.append(QJsonObject{{"role", m % 2 ? "assistant" : "user"},
                                        {"content", QStringLiteral("%1 \"%2\" of %3\né").arg(tag).arg(m).arg(c)}});
        const QStringList named{QStringLiteral("Old"), QStringLiteral("Caf\u00e9"), QStringLiteral("\uff21 wide"),
                                QStringLiteral("\U0001F600 smile"), QStringLiteral("Zeta")};
        // The first five chats get names with non-ASCII characters, one needing a surrogate pair;
        // later ones are "Chat 7" and so on. Index 4 is "Zeta", which the duplicate-title row
        // relies on.
        all.insert(c < named.size() ? named.at(c) : QStringLiteral("Chat %1").arg(c), messages);
    }
    // Compact output starting with {"Chats":{, which chatListBodyReadChatByChat_data slices away
    // to get the bare members.
    return QJsonDocument(QJsonObject{{"Chats", all}}).toJson(QJsonDocument::Compact);
}

// What the handler does with one reply on the spot: the model after it and the lines.
QPair<ChatMap, QStringList> handledAtOnce(const ChatMap &before, int status, const QByteArray &body)
{
    QStringList lines;
    // The sink is swapped only for this call, so the reference run's lines stay out of m_lines;
    // the previous sink is put back before returning.
    const Diagnostics::Sink previous = Diagnostics::setSink([&lines](const QString &line) { lines << line; });
    ChatViewModel chats;
    chats.setDormantTabs(before);
    // As a reply's completion gets it: the object, or nothing when the body is not one.
    handleChatListReply(status, SessionHandler::parseObject(body), &chats);
    Diagnostics::setSink(previous);
    return {chats.dormantTabs(), lines};
}
} // namespace

// The expected outcome is built by running the handler at once on each reply in turn; the deferred
// path must then give the same lines and model.
void TestContentView::longChatListIsReadOffTheMainThreadInItsTurn()
{
    const ChatMap held{{"Old", {user("old question")}}, {"Keep", {ai("kept")}}};
    const QByteArray longList = longChatList(120, QStringLiteral("long")); // over 256 KB: read on a worker
    const QByteArray shortList = R"({"Chats":{"Old":[{"role":"user","content":"later"}]}})";
    const auto afterLong = handledAtOnce(held, 200, longList);
    // Starts from afterLong's model, so afterBoth is the state after the long reply and then the
    // short one.
    const auto afterBoth = handledAtOnce(afterLong.first, 200, shortList);

    ChatViewModel chats;
    chats.setDormantTabs(held);
    receiveChatListBody(200, longList, &chats);
    // This direct print is held back too: m_lines is still empty at the check below, and "between"
    // finally sits between the two replies' lines.
    Diagnostics::print(QStringLiteral("between"));
    handleChatListReply(200, jsonBody(shortList), &chats);
    // Neither has taken effect: the short reply waits for the long one, which is on a worker.
    QCOMPARE(chats.dormantTabs(), held);
    QVERIFY(m_lines.isEmpty());

    // Five lines: two from the long reply, "between", and two from the short one.
    QTRY_COMPARE(m_lines.size(), 5);
    QCOMPARE(m_lines, afterLong.second + QStringList{"between"} + afterBoth.second);
    QCOMPARE(chats.dormantTabs(), afterBoth.first); // the later reply wins for "Old"
    QCOMPARE(chats.dormantTabs().value("Old"), QList<MessageDetails>{user("later")});
}

void TestContentView::longChatListLoadPrintsWhatTheHandlerPrints_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    // The status the handler is expected to see for this reply, which for a cut connection is 500
    // with no body.
    QTest::addColumn<int>("status");  // as the handler takes it
    QTest::addColumn<QByteArray>("body");

    // Over the wire the body goes to a worker piece by piece as it arrives, and is read there.
    const QByteArray longList = longChatList(400, QStringLiteral("wire"));
    QVERIFY(longList.size() > 256 * 1024);
    QList<QByteArray> pieces;
    // 4096-byte pieces; the last one may be shorter.
    for (qsizetype at = 0; at < longList.size(); at += 4096)
        pieces << longList.mid(at, 4096);
    QTest::newRow("200, one length") << ScriptedReply::json(200, longList) << 200 << longList;
    QTest::newRow("404, one length") << ScriptedReply::json(404, longList) << 404 << longList;
    QTest::newRow("200, 4 KB chunks") << ScriptedReply::stream(pieces) << 200 << longList;
    const QByteArray shortList = R"({"Chats":{"Old":[{"role":"user","content":"later"}]}})";
    QTest::newRow("200, a short list") << ScriptedReply::json(200, shortList) << 200 << shortList;
    // Only the first 20 pieces are sent before the connection closes, so the expected lines are
    // those for status 500 and a null body.
    ScriptedReply cut = ScriptedReply::stream(pieces.mid(0, 20));
    cut.ending = ScriptedReply::Ending::CloseMidBody;
    QTest::newRow("closed mid-body") << cut << 500 << QByteArray();
}

void TestContentView::longChatListLoadPrintsWhatTheHandlerPrints()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    const ChatMap held{{"Keep", {ai("kept")}}};
    const auto expected = handledAtOnce(held, status, body);
    m_backend->setReply(QStringLiteral("/api/pelmor/get_all_chats"), reply);
    ChatViewModel chats;
    chats.setDormantTabs(held);
    // The full path: request for account "acc", reply from the backend, then the handler; its
    // lines and model must equal the direct run's.
    loadChatList(QStringLiteral("acc"), &chats);
    QTRY_COMPARE(m_lines.size(), expected.second.size());
    QVERIFY(m_lines == expected.second);
    QVERIFY(chats.dormantTabs() == expected.first);
}

void TestContentView::chatListBodyReadChatByChat_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Whether readGoodChatListBody accepts the body; in every row the final result must still
    // equal the whole-document handler's.
    QTest::addColumn<bool>("readChatByChat"); // false: left to the whole-document reading

    // Large enough to be read on a worker; the members of "Chats" without their braces.
    const QByteArray list = longChatList(120, QStringLiteral("body"));
    // {"Chats":{ is 10 bytes, so mid(10) drops it and size-12 also drops the closing "}}"; for a
    // list of L bytes this keeps bytes 10 to L-3.
    const QByteArray members = list.mid(10, list.size() - 12);
    QVERIFY(list.startsWith(R"({"Chats":{)") && members.size() > 256 * 1024);
    const QByteArray bad = R"("Bad":[{"role":"user","content":"x","n":1}])";
    QTest::newRow("good list") << 200 << list << true;
    QTest::newRow("other members and spaces around")
        << 200 << QByteArray(" {\n \"Note\" : [1, 2.50, {\"x\": null}, \"\\u00e9\"] ,\"Chats\" : {" + members + "}\t}\r\n") << true;
    // The reader does not look at the status; the handler still rejects the 404 afterwards.
    QTest::newRow("404 with a good list") << 404 << list << true;
    QTest::newRow("one bad message") << 200 << QByteArray(R"({"Chats":{)" + members + "," + bad + "}}") << false;
    const auto withChat = [&](const QByteArray &chat) { return QByteArray(R"({"Chats":{)" + members + "," + chat + "}}"); };
    QTest::newRow("escapes in a message")
        << 200 << withChat(R"("Zz":[{"content":"a\n\"b\" \u00e9 \ud83d\ude00 \/","role":"user"},{"role":"assistant","content":""}])") << true;
    QTest::newRow("a message without role") << 200 << withChat(R"("Zz":[{"content":"x"}])") << false;
    QTest::newRow("a message without content") << 200 << withChat(R"("Zz":[{"role":"user"}])") << false;
    QTest::newRow("role given twice") << 200 << withChat(R"("Zz":[{"role":"user","role":"ai","content":"x"}])") << false;
    QTest::newRow("a message not an object") << 200 << withChat(R"("Zz":["x"])") << false;
    QTest::newRow("a chat not an array") << 200 << withChat(R"("Zz":{})") << false;
    QTest::newRow("a lone surrogate in a message") << 200 << withChat(R"("Zz":[{"role":"user","content":"\udc00"}])") << false;
    // "Zeta" appears once here and again among the members, chat 4 of longChatList.
    QTest::newRow("a title given twice") << 200 << QByteArray(R"({"Chats":{"Zeta":[],)" + members + "}}") << false;
    // Valid JSON, but an escaped title makes the chat-by-chat reader decline; the whole-document
    // reading then decides.
    QTest::newRow("an escaped title") << 200 << QByteArray(R"({"Chats":{"T\u00e9":[],)" + members + "}}") << false;
    // mid(1) drops the list's leading brace, giving {"Chats":{},"Chats":{...}}.
    QTest::newRow("Chats given twice") << 200 << QByteArray(R"({"Chats":{},)" + list.mid(1)) << false;
    QTest::newRow("not JSON: cut short") << 200 << list.chopped(1) << false;
    QTest::newRow("not JSON: garbage after") << 200 << QByteArray(list + " x") << false;
    QTest::newRow("an array") << 200 << QByteArray("[" + list + "]") << false;
}

void TestContentView::chatListBodyReadChatByChat()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, readChatByChat);
    QCOMPARE(readGoodChatListBody(body).has_value(), readChatByChat);
    // "Zeta" is held so that a list containing it must replace it.
    const ChatMap held{{"Keep", {ai("kept")}}, {"Zeta", {user("z")}}};
    const auto expected = handledAtOnce(held, status, body);

    ChatViewModel chats;
    chats.setDormantTabs(held);
    receiveChatListBody(status, body, &chats);
    QTRY_COMPARE(m_lines.size(), expected.second.size());
    QVERIFY(m_lines == expected.second);
    QVERIFY(chats.dormantTabs() == expected.first);
}

void TestContentView::chatListBodyMeetsAModelChangedMeanwhile()
{
    const QByteArray list = longChatList(120, QStringLiteral("late"));
    const ChatMap held{{"Keep", {ai("kept")}}};
    auto expected = handledAtOnce(held, 200, list);
    // The tab created below while the worker reads must survive the merge, so the expected model
    // gains an empty "Tab 1".
    expected.first.insert("Tab 1", {});

    ChatViewModel chats;
    chats.setDormantTabs(held);
    receiveChatListBody(200, list, &chats);
    chats.createNewUntitledTab(); // while the reply is read on a worker
    QTRY_COMPARE(m_lines.size(), 2);
    // The first line matches the direct run, but the last describes the merged model including
    // "Tab 1", so it is checked against expected.first.
    QCOMPARE(m_lines.first(), expected.second.first());
    QVERIFY(chats.dormantTabs() == expected.first);
    QCOMPARE(m_lines.last(), describeChatMap(expected.first));
}

// A selection list over 256 KB is parsed on a worker: nothing has changed when the call
// returns, the store takes the whole list later; a later reply that came meanwhile wins over
// an earlier one still being parsed.
void TestContentView::longSelectionListIsParsedOffTheMainThread()
{
    QJsonObject records;
    for (int i = 0; i < 5000; ++i)
        records.insert(QStringLiteral("sel-%1").arg(i, 4, 10, QLatin1Char('0')),
                       QJsonObject{{"response", QStringLiteral("analysis %1").arg(i)}, {"follow_ups", QJsonArray{"Why?"}}});
    // With ids whose order differs from UTF-16 order, from UTF-8 byte order (a decomposed
    // "é") and from case-blind order.
    QJsonObject sent = records;
    const QString decomposed = QStringLiteral("e\u0301");
    // Seven extra ids with empty records, giving 5007 in all.
    for (const QString &id : {QStringLiteral("\U0001F600"), QStringLiteral("\uFF01"), QStringLiteral("b"), QStringLiteral("B"),
                              QStringLiteral("f"), decomposed, QStringLiteral("\u00E9")})
        sent.insert(id, QJsonObject());
    const QByteArray longList = QJsonDocument(QJsonObject{{"SelectionChats", sent}}).toJson(QJsonDocument::Compact);
    QVERIFY(longList.size() > 256 * 1024);

    SelectionChatManager store;
    store.setSelectionChats(QJsonObject{{"old", QJsonObject{{"response", "kept"}}}});
    receiveSelectionChatsBody(200, longList, &store);
    // Right after the call the old store is untouched; the whole list replaces it later.
    QCOMPARE(store.ids(), QStringList{"old"});
    QTRY_COMPARE(store.count(), 5007);
    for (auto it = records.constBegin(); it != records.constEnd(); ++it)
        QCOMPARE(store.record(it.key()), it.value().toObject());
    QStringList ids = store.ids();
    QCOMPARE(ids.size(), 5007);
    // "B" sorts before "b", and the emoji ends up after U+FF01 although its UTF-16 surrogates sort
    // below it.
    QCOMPARE(ids.first(3), (QStringList{"B", "b", "f"}));
    QCOMPARE(ids.sliced(ids.size() - 5),
             (QStringList{"sel-4999", decomposed, QStringLiteral("\u00E9"), QStringLiteral("\uFF01"), QStringLiteral("\U0001F600")}));

    // The long reply came first, a short one after it: the short one stays.
    receiveSelectionChatsBody(200, longList, &store);
    // The short reply takes effect at once, and the long one still being parsed must not overwrite
    // it when done.
    receiveSelectionChatsBody(200, R"({"SelectionChats":{"later":{"response":"r"}}})", &store);
    QCOMPARE(store.ids(), QStringList{"later"});
    // Attached after the short reply, so it counts only the changes that follow.
    QSignalSpy changed(&store, &SelectionChatManager::selectionChatsChanged);
    // A marker reply parsed on a worker after the long one shows that one has been dealt with.
    QJsonObject marker = sent;
    marker.insert("marker", QJsonObject());
    receiveSelectionChatsBody(200, QJsonDocument(QJsonObject{{"SelectionChats", marker}}).toJson(QJsonDocument::Compact), &store);
    QTRY_COMPARE(store.count(), 5008);
    QCOMPARE(changed.size(), 1); // the earlier long reply never took effect
    // A successful selection reply prints nothing, unlike a chat-list reply.
    QVERIFY(m_lines.isEmpty());
}

void TestContentView::selectionChatsReply_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("idsAfter");
    QTest::addColumn<QStringList>("lines");

    // Extra fields and an empty record are accepted; only "response" is read back from "b" further
    // down.
    QTest::newRow("good replaces the whole store")
        << 200 << QByteArray(R"({"SelectionChats":{"b":{"response":"r","extra":1},"c":{}}})")
        << QStringList{"b", "c"} << QStringList{};
    QTest::newRow("empty SelectionChats with 200 empties the store")
        << 200 << QByteArray(R"({"SelectionChats":{}})") << QStringList{} << QStringList{};
    QTest::newRow("500 with no body") << 500 << QByteArray() << QStringList{"a"}
                                      << QStringList{"GetSelectionChats error"};
    {
        // One record that is not an object rejects the entire reply and keeps "a".
        const QByteArray body = R"({"SelectionChats":{"b":"not a record"}})";
        QTest::newRow("a value that is not an object") << 200 << body << QStringList{"a"}
                                                       << QStringList{"GetSelectionChats error", compact(body)};
    }
    {
        const QByteArray body = R"({"SelectionChats":{"b":{}}})";
        QTest::newRow("good shape, status 403") << 403 << body << QStringList{"a"}
                                                << QStringList{"GetSelectionChats error", compact(body)};
    }
    QTest::newRow("empty object") << 200 << QByteArray("{}") << QStringList{"a"}
                                  << QStringList{"GetSelectionChats error", "{}"};
}

void TestContentView::selectionChatsReply()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, idsAfter);
    QFETCH(QStringList, lines);

    SelectionChatManager store;
    // The store starts with record "a"; rejected replies must leave exactly that.
    store.setSelectionChats(QJsonObject{{"a", QJsonObject{{"response", "kept"}}}});

    handleSelectionChatsReply(status, jsonBody(body), &store);

    QCOMPARE(store.ids(), idsAfter);
    QCOMPARE(m_lines, lines);
    // Checked only on rows that succeed and contain "b".
    if (!body.isNull() && status == 200 && idsAfter.contains("b"))
        QCOMPARE(store.record("b"), (QJsonObject{{"response", "r"}})); // what the app reads of it
}

void TestContentView::chatMapTextFormStaysOnOneLine()
{
    // A newline and quotes in both the title and the content must come out escaped.
    const ChatMap map{{"Line\nbreak", {user("a \"quoted\"\nsecond line")}}};
    const QString text = describeChatMap(map);
    QVERIFY(!text.contains('\n'));
    // The format is {"title": [role: "content"]}, with the role spelled user or ai.
    const QString expected = QString::fromUtf8(R"({"Line\nbreak": [user: "a \"quoted\"\nsecond line"]})");
    QCOMPARE(text, expected);
    QCOMPARE(describeChatMap({}), QStringLiteral("{}"));

    const ChatMap controls{{"t", {ai(QStringLiteral("a\tb\\c\r") + QChar(0x01) + QStringLiteral("\u00e9"))}}};
    const QString expectedControls = QString::fromUtf8("{\"t\": [ai: \"a\\tb\\\\c\\r\\u0001\u00e9\"]}");
    QCOMPARE(describeChatMap(controls), expectedControls);
}

// Runs with a QCoreApplication, so no GUI is needed.
QTEST_GUILESS_MAIN(TestContentView)
#include "tst_contentview.moc"
