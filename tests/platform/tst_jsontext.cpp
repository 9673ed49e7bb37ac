// The one JSON writer of the bodies the app sends: string escapes, lone surrogates, and the
// two forms (the chat bodies' list of string fields, the request layer's object) agreeing.
#include "JsonText.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

class TestJsonText : public QObject
{
    Q_OBJECT

private slots:
    void strings_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("readBack"); // what a JSON reader takes from it

        // The high half is the surrogate that comes first in a pair, the low half the one that
        // follows.
        const QChar high(0xD83D), low(0xDC4B); // U+1F44B as a pair
        const QString fffd(QChar(0xFFFD));
        // A null QString is written as an empty JSON string.
        QTest::newRow("empty") << QString() << QByteArray(R"("")") << QString();
        QTest::newRow("plain") << QString("Trip plan") << QByteArray(R"("Trip plan")") << QString("Trip plan");
        QTest::newRow("quote and backslash") << QString(R"(a"b\c)") << QByteArray(R"("a\"b\\c")") << QString(R"(a"b\c)");
        QTest::newRow("named controls") << QString("\n\r\t\b\f") << QByteArray(R"("\n\r\t\b\f")") << QString("\n\r\t\b\f");
        QTest::newRow("other controls") << QString(QChar(0)) + QChar(0x1F) << QByteArray(R"("\u0000\u001f")")
                                        << QString(QChar(0)) + QChar(0x1F);
        QTest::newRow("DEL and slash as they stand") << QString("\x7f/") << QByteArray("\"\x7f/\"") << QString("\x7f/");
        // Non-ASCII, including U+2028, is written as raw UTF-8 rather than escaped.
        QTest::newRow("two and three bytes") << QStringLiteral("Grüße \u2028")
                                             << QByteArray("\"Gr\xC3\xBC\xC3\x9F" "e \xE2\x80\xA8\"")
                                             << QStringLiteral("Grüße \u2028");
        QTest::newRow("pair") << QString(high) + low << QByteArray("\"\xF0\x9F\x91\x8B\"") << QString(high) + low;
        // A lone surrogate is written as the UTF-8 bytes of U+FFFD, so the output is still valid
        // UTF-8.
        QTest::newRow("lone high") << QString("a") + high + "b" << QByteArray("\"a\xEF\xBF\xBD" "b\"") << "a" + fffd + "b";
        QTest::newRow("lone high at the end") << QString("a") + high << QByteArray("\"a\xEF\xBF\xBD\"") << "a" + fffd;
        QTest::newRow("lone low") << QString(low) + "b" << QByteArray("\"\xEF\xBF\xBD" "b\"") << fffd + "b";
        QTest::newRow("pair reversed") << QString(low) + high << QByteArray("\"\xEF\xBF\xBD\xEF\xBF\xBD\"") << fffd + fffd;
        // The first high has no low after it, so it alone is replaced. The second high pairs with
        // the low.
        QTest::newRow("two highs then low") << QString(high) + high + low
                                            << QByteArray("\"\xEF\xBF\xBD\xF0\x9F\x91\x8B\"") << fffd + high + low;
    }

    // Each string is written the same way by both forms, and reads back as the text with each
    // lone surrogate replaced.
    void strings()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, json);
        QFETCH(QString, readBack);

        // appendString writes the string alone, with its quotes. The rest of the test checks that
        // objectOfStrings and object() embed those same bytes.
        QByteArray out;
        JsonText::appendString(out, text);
        QCOMPARE(out, json);
        const QByteArray fields = JsonText::objectOfStrings({{QStringLiteral("k"), text}});
        QCOMPARE(fields, "{\"k\":" + json + "}");
        // object() gives an optional. For a single string field it must equal objectOfStrings
        // exactly.
        QCOMPARE(JsonText::object(QJsonObject{{"k", text}}), std::optional(fields));
        // Strings inside a list get the same escapes, joined by commas with no spaces.
        QCOMPARE(JsonText::object(QJsonObject{{"k", QJsonArray{text, text}}}),
                 std::optional("{\"k\":[" + json + "," + json + "]}"));

        QJsonParseError error;
        // Parsing the output back proves it is valid JSON. readBack is what a reader gets once
        // lone surrogates have become U+FFFD.
        const QJsonDocument document = QJsonDocument::fromJson(fields, &error);
        QCOMPARE(error.error, QJsonParseError::NoError);
        QCOMPARE(document.object().value("k").toString(), readBack);
    }

    void objects_data()
    {
        QTest::addColumn<QJsonObject>("object");
        QTest::addColumn<QByteArray>("json"); // empty: cannot be written

        QTest::newRow("empty") << QJsonObject{} << QByteArray("{}");
        // QJsonObject holds its keys sorted, so followUps is written before response whatever the
        // order in the literal.
        QTest::newRow("strings, keys in order") << QJsonObject{{"response", "x"}, {"followUps", QJsonArray{"a", "b"}}}
                                                << QByteArray(R"({"followUps":["a","b"],"response":"x"})");
        QTest::newRow("empty list") << QJsonObject{{"followUps", QJsonArray{}}} << QByteArray(R"({"followUps":[]})");
        // A number, null, bool, nested object or non-string in a list makes object() return
        // nullopt.
        QTest::newRow("number") << QJsonObject{{"n", 1}} << QByteArray();
        QTest::newRow("null") << QJsonObject{{"n", QJsonValue::Null}} << QByteArray();
        QTest::newRow("bool") << QJsonObject{{"b", true}} << QByteArray();
        QTest::newRow("nested object") << QJsonObject{{"o", QJsonObject{}}} << QByteArray();
        QTest::newRow("number in a list") << QJsonObject{{"l", QJsonArray{"a", 2}}} << QByteArray();
    }

    // The request layer's bodies: strings and lists of strings; anything else is not written.
    void objects()
    {
        QFETCH(QJsonObject, object);
        QFETCH(QByteArray, json);
        const std::optional<QByteArray> written = JsonText::object(object);
        if (json.isEmpty()) {
            QCOMPARE(written, std::nullopt);
            return;
        }
        QCOMPARE(written, std::optional(json));
        // A written object must parse back to the same QJsonObject.
        QCOMPARE(QJsonDocument::fromJson(*written).object(), object);
    }
};

QTEST_GUILESS_MAIN(TestJsonText)
#include "tst_jsontext.moc"
