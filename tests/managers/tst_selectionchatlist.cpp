// The selection-chat list read in one pass (readSelectionChatList) against the whole-document
// reading it stands in for: for every body it takes, the same ids and the same records; every
// body it leaves is one the whole-document reading decides.
#include "ReplyShapes.h"
#include "SelectionChatList.h"
#include "Session.h"

#include <QJsonArray>
#include <QtTest>

// Each row of sameAsWholeDocument gives one reply body to both readers. idsInCodePointOrder checks
// the order and lookups of the list the one-pass reader builds.
class tst_SelectionChatList : public QObject
{
    Q_OBJECT
private slots:
    void sameAsWholeDocument_data();
    void sameAsWholeDocument();
    void idsInCodePointOrder();
};

namespace {

// What the whole-document reading makes of a body with status 200.
std::optional<SelectionChatList> wholeDocument(const QByteArray &body)
{
    // The status is fixed at 200 so that only the body decides. An empty optional from the parse
    // stage ends the reading before fromObject runs.
    const std::optional<QJsonObject> records = parseSelectionChats(200, SessionHandler::parseObject(body));
    if (!records)
        return std::nullopt;
    return SelectionChatList::fromObject(*records);
}

QStringList idsOf(const SelectionChatList &list)
{
    QStringList ids;
    // The list is walked by index, so the result keeps the list's own order. Two lists compare
    // equal only with the same ids in the same order.
    for (qsizetype i = 0; i < list.size(); ++i)
        ids << list.idAt(i);
    return ids;
}

QByteArray body(const QByteArray &records)
{
    // Wraps record text in the shape both readers expect. For example, body("") gives
    // {"SelectionChats":{}}, which is the empty-list row; rows needing another ending trim the
    // result.
    return R"({"SelectionChats":{)" + records + "}}";
}

} // namespace

void tst_SelectionChatList::sameAsWholeDocument_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("taken"); // read in one pass (else left to the whole document)
        QTest::addColumn<QJsonObject>("first"); // the first record as the app reads it, when taken

        // This is the record expected from the reordered row. QJsonObject equality ignores key
        // order, so it must match although the body lists its fields backwards.
        const QJsonObject full{{"image", "iVBORw0KGgo="}, {"response", "An analysis."}, {"follow_ups", QJsonArray{"Why?", "How?"}},
                               {"follow_up_chats", QJsonArray{QJsonObject{{"follow_up", "Q"}, {"follow_up_response", "A"}}}}};
        // The ids arrive unsorted (s1, s2, s0) with spaces around one colon. First is empty, so
        // only agreement with the whole-document reading is checked.
        QTest::newRow("plain records")
            << body(R"("s1":{"image":"iVBORw0KGgo=","response":"An analysis.","follow_ups":["Why?","How?"],)"
                    R"("follow_up_chats":[{"follow_up":"Q","follow_up_response":"A"}]},"s2":{}, "s0" : { } )")
            << true << QJsonObject();
        QTest::newRow("fields in another order, spaces between")
            << body(R"( "s1" : { "follow_up_chats" : [ { "follow_up_response" : "A" , "follow_up" : "Q" } ] ,)"
                    R"( "follow_ups" : [ "Why?" , "How?" ] , "response" : "An analysis." , "image" : "iVBORw0KGgo=" } )")
            << true << full;
        // The record text ends in one extra closing brace, and chopped(1) removes one. That leaves
        // just the braces closing the record, SelectionChats and the document.
        QTest::newRow("escapes")
            << body(R"("s\u00e9\n":{"response":"tab\there \"q\" \\ \/ \ud83d\ude00 \u00e9\b\f\r"}})").chopped(1)
            << true << QJsonObject{{"response", QStringLiteral("tab\there \"q\" \\ / \U0001F600 \u00e9\b\f\r")}};
        // SelectionChats sits between members whose values use every JSON kind. The reader must
        // step over them and over the nested unknown field "extra", which the expected record
        // omits.
        QTest::newRow("other members and keys, nested")
            << QByteArray(R"({"Other":[1,-2.5,true,false,null,{"a":[[]]}],"SelectionChats":{"s1":{"extra":{"x":[1,{"y":"z"}]},)"
                          R"("response":"r"}},"More":"m"})")
            << true << QJsonObject{{"response", "r"}};
        QTest::newRow("fields of other types count as missing")
            << body(R"("s1":{"image":5,"response":null,"follow_ups":"Why?","follow_up_chats":{}})") << true << QJsonObject();
        // The record keeps only its response: a follow_ups array with one non-string element is
        // dropped whole, not filtered.
        QTest::newRow("a follow-up that is not a string")
            << body(R"("s1":{"response":"r","follow_ups":["a",1,"b"]})") << true << QJsonObject{{"response", "r"}};
        QTest::newRow("follow-up chats: an element not an object")
            << body(R"("s1":{"follow_up_chats":[{"follow_up":"Q","follow_up_response":"A"},"x"]})") << true << QJsonObject();
        QTest::newRow("follow-up chats: a value not a string")
            << body(R"("s1":{"follow_up_chats":[{"follow_up":"Q","follow_up_response":"A","n":1}]})") << true << QJsonObject();
        // Pairs lacking follow_up or follow_up_response are skipped, and the extra string key "k"
        // is left out of the surviving pair.
        QTest::newRow("follow-up chats: pairs lacking a key skipped")
            << body(R"("s1":{"follow_up_chats":[{"follow_up":"Q"},{"follow_up_response":"A"},{"follow_up":"Q2","follow_up_response":"A2","k":"v"}]})")
            << true << QJsonObject{{"follow_up_chats", QJsonArray{QJsonObject{{"follow_up", "Q2"}, {"follow_up_response", "A2"}}}}};
        QTest::newRow("empty list") << body("") << true << QJsonObject();
        QTest::newRow("ids sorted by code point after composition")
            << body(QByteArray(R"("b":{},"B":{},"\u00e9":{},"e\u0301":{},"\uff01":{},"\ud83d\ude00":{},"10":{},"9":{})")) << true
            << QJsonObject();

        // Left to the whole document, which decides them.
        QTest::newRow("a lone high surrogate") << body(R"("s1":{"response":"\ud800"})") << false << QJsonObject();
        QTest::newRow("a lone low surrogate") << body(R"("s1":{"response":"\udc00"})") << false << QJsonObject();
        QTest::newRow("a high surrogate before a letter") << body(R"("s1":{"response":"\ud800\u0041"})") << false << QJsonObject();
        // Duplicates, whether of an id, a field or SelectionChats itself, are declined rather than
        // settled by either copy.
        QTest::newRow("an id given twice") << body(R"("s1":{},"s1":{"response":"r"})") << false << QJsonObject();
        QTest::newRow("a field given twice") << body(R"("s1":{"response":"a","response":"b"})") << false << QJsonObject();
        QTest::newRow("SelectionChats given twice") << QByteArray(R"({"SelectionChats":{},"SelectionChats":{"s":{}}})") << false
                                                    << QJsonObject();
        // An exponent is valid JSON yet declined, while numbers written like 1 or -2.5 in the
        // Other row are taken.
        QTest::newRow("an exponent") << body(R"("s1":{"n":1e3})") << false << QJsonObject();
        QTest::newRow("a leading zero") << body(R"("s1":{"n":01})") << false << QJsonObject();
        QTest::newRow("a record not an object") << body(R"("s1":"text")") << false << QJsonObject();
        QTest::newRow("SelectionChats not an object") << QByteArray(R"({"SelectionChats":[]})") << false << QJsonObject();
        QTest::newRow("no SelectionChats") << QByteArray(R"({"Other":{}})") << false << QJsonObject();
        QTest::newRow("an array") << QByteArray("[]") << false << QJsonObject();
        // chopped(2) removes the closing braces of SelectionChats and the document, leaving the
        // body unterminated.
        QTest::newRow("cut short") << body(R"("s1":{"response":"r"})").chopped(2) << false << QJsonObject();
        QTest::newRow("garbage after") << body(R"("s1":{})") + "x" << false << QJsonObject();
        QTest::newRow("a trailing comma") << body(R"("s1":{},)") << false << QJsonObject();
        QTest::newRow("a trailing comma in a record") << body(R"("s1":{"response":"r",})") << false << QJsonObject();
        QTest::newRow("a control character in a string") << body("\"s1\":{\"response\":\"a\tb\"}") << false << QJsonObject();
        QTest::newRow("invalid UTF-8") << body("\"s1\":{\"response\":\"\xC3\x28\"}") << false << QJsonObject();
        QTest::newRow("an unknown escape") << body(R"("s1":{"response":"\x"})") << false << QJsonObject();
        QTest::newRow("a misspelt literal") << body(R"("s1":{"n":tru})") << false << QJsonObject();
        // A field holds one hundred nested arrays. The body is well-formed yet still declined.
        QTest::newRow("deep nesting") << body(R"("s1":{"n":)" + QByteArray(100, '[') + QByteArray(100, ']') + "}") << false
                                      << QJsonObject();
    }

void tst_SelectionChatList::sameAsWholeDocument()
    {
        QFETCH(QByteArray, body);
        QFETCH(bool, taken);
        QFETCH(QJsonObject, first);
        const std::optional<SelectionChatList> read = readSelectionChatList(body);
        // For a declined body nothing more is checked, since such a row only says the body is left
        // to the other reading.
        QCOMPARE(read.has_value(), taken);
        if (!read)
            return;
        // Whenever the one-pass reader takes a body, the whole-document reading must succeed too.
        // It must give the same ids in the same order and an equal record at each index.
        const std::optional<SelectionChatList> whole = wholeDocument(body);
        QVERIFY(whole.has_value());
        QCOMPARE(idsOf(*read), idsOf(*whole));
        for (qsizetype i = 0; i < read->size(); ++i)
            QCOMPARE(read->recordAt(i), whole->recordAt(i));
        // An empty first means the row checks agreement only. Otherwise the record at index 0 must
        // also equal it.
        if (!first.isEmpty())
            QCOMPARE(read->recordAt(0), first);
    }

void tst_SelectionChatList::idsInCodePointOrder()
    {
        const std::optional<SelectionChatList> read =
            readSelectionChatList(body(R"("b":{},"B":{},"\u00e9":{},"e\u0301":{},"\uff01":{},"\ud83d\ude00":{},"10":{},"9":{},)"
                                       R"("e\u0301x":{},"\u00e9a":{})"));
        QVERIFY(read);
        QCOMPARE(idsOf(*read), (QStringList{"10", "9", "B", "b", QStringLiteral("e\u0301"), QStringLiteral("\u00e9"),
                                            QStringLiteral("\u00e9a"), QStringLiteral("e\u0301x"),
                                            QStringLiteral("\uff01"), QStringLiteral("\U0001F600")}));
        QCOMPARE(read->indexOf(QStringLiteral("\u00e9")), 5);
        QCOMPARE(read->indexOf(QStringLiteral("e\u0301")), 4);
        QCOMPARE(read->indexOf(QStringLiteral("e\u0301x")), 7);
        QCOMPARE(read->indexOf("c"), -1);
        // lowerBound gives the insertion point: "C" (U+0043) sorts after "B" and before "b", so
        // three ids precede it.
        QCOMPARE(read->lowerBound("C"), 3);
    }

QTEST_GUILESS_MAIN(tst_SelectionChatList)
#include "tst_selectionchatlist.moc"
