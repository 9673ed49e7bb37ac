// The shape tests that decide whether a backend reply can be used, over good and bad bodies.
#include "ReplyShapes.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

// JSON written with ' for " (the fixtures hold no apostrophes); empty text: no body at all.
std::optional<QJsonObject> body(QByteArray json)
{
    // Empty text stands for a reply with no body at all, so the "no body" rows reach the parser as
    // nullopt rather than as an empty object.
    if (json.isEmpty())
        return std::nullopt;
    // Every ' becomes ", which works only because no fixture holds an apostrophe inside a string.
    json.replace('\'', '"');
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    // A fixture that is not valid JSON, or not an object, stops the whole run through qFatal, so a
    // typo can never pass as an expected parse failure.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        qFatal("bad fixture: %s", json.constData());
    return doc.object();
}

// "title=U:text|A:text;title2=" in title order.
QString render(const ChatMap &map)
{
    // Chats come out in the map's own iteration order; the "two chats" row expects Empty before
    // Trip.
    QStringList chats;
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        QStringList messages;
        for (const MessageDetails &m : it.value())
            messages << (m.From == From::User ? "U:" : "A:") + m.MessageContent;
        // A chat with no messages still gives "title=", as in "Empty=".
        chats << it.key() + "=" + messages.join('|');
    }
    // A map with no chats joins to the empty string, which is not null and so still counts as a
    // successful parse.
    return chats.join(';');
}

// All the reply-shape tests share these three columns. A null QString() in expected means the
// parser must return nullopt, while "" means success with empty output.
void addColumns()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("expected"); // null: the reply fails
}

} // namespace

class TestReplyShapes : public QObject
{
    Q_OBJECT

private slots:
    void chatList_data()
    {
        addColumns();
        // Two chats: Trip holds a user message then an assistant message, and Empty holds none.
        // They render as "Empty=;Trip=U:Plan it|A:Sure".
        QTest::newRow("two chats") << 200
            << QByteArray("{'Chats':{'Trip':[{'role':'user','content':'Plan it'},{'role':'assistant','content':'Sure'}],'Empty':[]}}")
            << "Empty=;Trip=U:Plan it|A:Sure";
        QTest::newRow("role letter case") << 200 << QByteArray("{'Chats':{'T':[{'role':'User','content':'x'}]}}") << "T=A:x";
        // An extra string key inside a message and an extra top-level key are both accepted.
        QTest::newRow("other string keys ignored") << 200
            << QByteArray("{'Chats':{'T':[{'role':'user','content':'x','id':'7'}]},'Other':1}") << "T=U:x";
        // Expected "" is non-null, so an empty Chats object must parse to an empty map.
        QTest::newRow("empty Chats") << 200 << QByteArray("{'Chats':{}}") << "";
        // A well-formed body still fails when the status is not 200.
        QTest::newRow("status 404") << 404 << QByteArray("{'Chats':{'T':[]}}") << QString();
        QTest::newRow("no body") << 200 << QByteArray() << QString();
        QTest::newRow("empty object") << 200 << QByteArray("{}") << QString();
        // The key is matched case by case, so 'chats' counts as missing.
        QTest::newRow("no Chats key") << 200 << QByteArray("{'chats':{}}") << QString();
        QTest::newRow("Chats an array") << 200 << QByteArray("{'Chats':[]}") << QString();
        QTest::newRow("chat not an array") << 200 << QByteArray("{'Chats':{'T':{'role':'user'}}}") << QString();
        QTest::newRow("message not an object") << 200 << QByteArray("{'Chats':{'T':['hi']}}") << QString();
        // Chat A is valid, but the numeric 'n' in chat B fails the whole reply, not just that
        // chat; a string extra key, as in the row above, is fine.
        QTest::newRow("numeric value in one message") << 200
            << QByteArray("{'Chats':{'A':[{'role':'user','content':'ok'}],'B':[{'role':'user','content':'x','n':1}]}}")
            << QString();
        // A null role fails just as a missing one does.
        QTest::newRow("null value") << 200 << QByteArray("{'Chats':{'T':[{'role':null,'content':'x'}]}}") << QString();
        QTest::newRow("nested object") << 200
            << QByteArray("{'Chats':{'T':[{'role':'user','content':{'t':'x'}}]}}") << QString();
        QTest::newRow("missing content") << 200 << QByteArray("{'Chats':{'T':[{'role':'user'}]}}") << QString();
        QTest::newRow("missing role") << 200 << QByteArray("{'Chats':{'T':[{'content':'x'}]}}") << QString();
    }

    void chatList()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        const std::optional<ChatMap> map = parseChatList(status, body(json));
        // The parse must succeed exactly when expected is non-null. Rendering is compared only on
        // success, so failing rows need no text.
        QCOMPARE(map.has_value(), !expected.isNull());
        if (map)
            QCOMPARE(render(*map), expected);
    }

    void selectionChats_data()
    {
        addColumns();
        // Records pass through as JSON, empty ones included. The expected text lists keys
        // alphabetically because it is compared as an exact string.
        QTest::newRow("records") << 200
            << QByteArray("{'SelectionChats':{'s1':{'image':'aGk=','response':'r','follow_ups':['q']},'s2':{}}}")
            << "{'s1':{'follow_ups':['q'],'image':'aGk=','response':'r'},'s2':{}}";
        QTest::newRow("empty") << 200 << QByteArray("{'SelectionChats':{}}") << "{}";
        QTest::newRow("status 500") << 500 << QByteArray("{'SelectionChats':{}}") << QString();
        // No body with a failing status; both reasons lead to nullopt.
        QTest::newRow("no body") << 500 << QByteArray() << QString();
        QTest::newRow("empty object") << 200 << QByteArray("{}") << QString();
        QTest::newRow("not an object") << 200 << QByteArray("{'SelectionChats':[]}") << QString();
        // One record that is not an object fails the reply, even though s1 is valid.
        QTest::newRow("a record not an object") << 200 << QByteArray("{'SelectionChats':{'s1':{},'s2':'x'}}") << QString();
    }

    void selectionChats()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        const std::optional<QJsonObject> chats = parseSelectionChats(status, body(json));
        QCOMPARE(chats.has_value(), !expected.isNull());
        if (chats)
            QCOMPARE(describeJson(*chats), QString(expected).replace('\'', '"'));
    }

    void accountLookup_data()
    {
        addColumns();
        // Extra fields are ignored; a result renders as "accountID/username", for example
        // "a-1/Ann".
        QTest::newRow("found") << 200 << QByteArray("{'AccountID':'a-1','Username':'Ann','Extra':true}") << "a-1/Ann";
        QTest::newRow("no Username") << 200 << QByteArray("{'AccountID':'a-1'}") << QString();
        // Both fields must be strings; a numeric AccountID fails.
        QTest::newRow("numeric id") << 200 << QByteArray("{'AccountID':1,'Username':'Ann'}") << QString();
        QTest::newRow("status 404") << 404 << QByteArray("{'AccountID':'a-1','Username':'Ann'}") << QString();
        QTest::newRow("empty object") << 200 << QByteArray("{}") << QString();
        QTest::newRow("no body") << 500 << QByteArray() << QString();
    }

    void accountLookup()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        const std::optional<AccountLookup> found = parseAccountLookup(status, body(json));
        QCOMPARE(found.has_value(), !expected.isNull());
        if (found)
            QCOMPARE(found->accountID + "/" + found->username, expected);
    }

    void createdSelectionChat_data()
    {
        addColumns();
        QTest::newRow("created") << 200 << QByteArray("{'SelectionChatID':'sel-1','Other':[]}") << "sel-1";
        QTest::newRow("no id") << 200 << QByteArray("{'Other':'x'}") << QString();
        QTest::newRow("numeric id") << 200 << QByteArray("{'SelectionChatID':5}") << QString();
        // A 201 with a valid id still fails, so only the 200 status used in these rows succeeds.
        QTest::newRow("status 201") << 201 << QByteArray("{'SelectionChatID':'sel-1'}") << QString();
        QTest::newRow("empty object") << 200 << QByteArray("{}") << QString();
        QTest::newRow("no body") << 200 << QByteArray() << QString();
    }

    void createdSelectionChat()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        const std::optional<QString> id = parseCreatedSelectionChatID(status, body(json));
        QCOMPARE(id.has_value(), !expected.isNull());
        if (id)
            QCOMPARE(*id, expected);
    }

    void imageAnalysis_data()
    {
        addColumns();
        // Only the first Data element is used, and its second entry is 'ignored'. The result
        // renders as the response followed by each FollowUps question, joined by '|'.
        QTest::newRow("analysis") << 200
            << QByteArray("{'Data':[{'response':'# Chart','follow_ups':{'FollowUps':['Why?','How?'],'More':[]}},{'response':'ignored'}]}")
            << "# Chart|Why?|How?";
        QTest::newRow("no follow-ups") << 200 << QByteArray("{'Data':[{'response':'r','follow_ups':{'FollowUps':[]}}]}") << "r";
        // An empty Data list fails, since there is no first element to read.
        QTest::newRow("empty Data") << 200 << QByteArray("{'Data':[]}") << QString();
        QTest::newRow("Data not a list") << 200 << QByteArray("{'Data':{'response':'r'}}") << QString();
        // The first element is valid, but the non-object 'x' after it still fails the reply, so
        // every element is checked.
        QTest::newRow("Data holds a non-object") << 200
            << QByteArray("{'Data':[{'response':'r','follow_ups':{'FollowUps':[]}},'x']}") << QString();
        QTest::newRow("no response") << 200 << QByteArray("{'Data':[{'follow_ups':{'FollowUps':[]}}]}") << QString();
        QTest::newRow("numeric response") << 200 << QByteArray("{'Data':[{'response':1,'follow_ups':{'FollowUps':[]}}]}") << QString();
        // follow_ups must be an object holding FollowUps, not a bare list.
        QTest::newRow("follow_ups a list") << 200 << QByteArray("{'Data':[{'response':'r','follow_ups':['a']}]}") << QString();
        QTest::newRow("no FollowUps") << 200 << QByteArray("{'Data':[{'response':'r','follow_ups':{'Other':['a']}}]}") << QString();
        QTest::newRow("non-string question") << 200
            << QByteArray("{'Data':[{'response':'r','follow_ups':{'FollowUps':['a',2]}}]}") << QString();
        // Other lists inside follow_ups are checked too. 'More':[] passes in the first row, but
        // 'Other':[2] fails here.
        QTest::newRow("another list with a number") << 200
            << QByteArray("{'Data':[{'response':'r','follow_ups':{'FollowUps':['a'],'Other':[2]}}]}") << QString();
        QTest::newRow("status 500") << 500 << QByteArray("{'Data':[{'response':'r','follow_ups':{'FollowUps':[]}}]}") << QString();
        QTest::newRow("no body") << 200 << QByteArray() << QString();
    }

    void imageAnalysis()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        const std::optional<ImageAnalysis> analysis = parseImageAnalysis(status, body(json));
        QCOMPARE(analysis.has_value(), !expected.isNull());
        if (analysis)
            QCOMPARE((QStringList{analysis->response} + analysis->followUps).join('|'), expected);
    }

    void followUpResponse_data()
    {
        addColumns();
        QTest::newRow("answer") << 200 << QByteArray("{'Response':'**Yes**'}") << "**Yes**";
        // An empty answer is still an answer; expected "" is non-null.
        QTest::newRow("empty answer") << 200 << QByteArray("{'Response':''}") << "";
        // 'response' in lower case does not count as 'Response'.
        QTest::newRow("lower-case key") << 200 << QByteArray("{'response':'x'}") << QString();
        QTest::newRow("numeric") << 200 << QByteArray("{'Response':3}") << QString();
        QTest::newRow("status 404") << 404 << QByteArray("{'Response':'x'}") << QString();
        QTest::newRow("no body") << 200 << QByteArray() << QString();
    }

    void followUpResponse()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, json);
        QFETCH(QString, expected);
        const std::optional<QString> answer = parseFollowUpResponse(status, body(json));
        QCOMPARE(answer.has_value(), !expected.isNull());
        if (answer)
            QCOMPARE(*answer, expected);
    }

    void describeIsOneLine()
    {
        // The newline sits inside a string value to test escaping, and the number checks that
        // non-string values round-trip.
        const QJsonObject object{{"Error", "line one\nline two"}, {"n", 1}};
        const QString text = describeJson(object);
        // describeJson must escape the newline rather than emit it raw, yet its text must parse
        // back to an equal object.
        QVERIFY(!text.contains('\n'));
        QCOMPARE(QJsonDocument::fromJson(text.toUtf8()).object(), object);
    }
};

// The tests run without a GUI application object.
QTEST_GUILESS_MAIN(TestReplyShapes)
#include "tst_replyshapes.moc"
