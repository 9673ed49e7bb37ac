// What a streamed chat title keeps of its characters.
#include "TitleText.h"

#include <QtTest>

class TestTitleText : public QObject
{
    Q_OBJECT

private slots:
    // Removed: the embedding and override controls U+202A to U+202E, the isolates U+2066 to
    // U+2069, C0 controls including tab and escape, DEL and C1 controls. Kept: right-to-left
    // letters, the marks U+200E, U+200F and U+061C, and surrogate pairs.
    void displayableTitle_data()
    {
        QTest::addColumn<QString>("streamed");
        QTest::addColumn<QString>("kept");

        QTest::newRow("plain") << "Trip planning" << "Trip planning";
        QTest::newRow("right-to-left letters stay") << QStringLiteral("שלום עולם") << QStringLiteral("שלום עולם");
        QTest::newRow("marks stay") << QStringLiteral("a\u200Eb\u200Fc\u061Cd") << QStringLiteral("a\u200Eb\u200Fc\u061Cd");
        QTest::newRow("embeddings and overrides") << QStringLiteral("\u202Aa\u202Bb\u202Cc\u202Dd\u202Ee") << "abcde";
        QTest::newRow("isolates") << QStringLiteral("\u2066a\u2067b\u2068c\u2069d") << "abcd";
        QTest::newRow("C0 controls, tab and escape") << QStringLiteral("a\u0000b\u0009c\u001Bd\u001Fe") << "abcde";
        QTest::newRow("DEL and C1 controls") << QStringLiteral("a\u007Fb\u0080c\u009Bd\u009Fe") << "abcde";
        // Each kept character sits just outside a removed range: U+0020 and U+007E around C0 and
        // DEL, U+00A0 after C1, U+2029 and U+202F around U+202A to U+202E, and U+2065 and U+206A
        // around the isolates.
        QTest::newRow("neighbours of the ranges stay")
            << QStringLiteral("\u0020\u007E\u00A0\u2029\u202F\u2065\u206A") << QStringLiteral("\u0020\u007E\u00A0\u2029\u202F\u2065\u206A");
        QTest::newRow("emoji (surrogate pairs) stay") << QStringLiteral("Grüße 👋") << QStringLiteral("Grüße 👋");
        QTest::newRow("nothing but controls") << QStringLiteral("\u202E\u0001\u2066") << "";
        QTest::newRow("empty") << "" << "";
    }

    void displayableTitle()
    {
        QFETCH(QString, streamed);
        QFETCH(QString, kept);
        // The leading :: reaches the free function, which this slot's own name would otherwise
        // hide.
        QCOMPARE(::displayableTitle(streamed), kept);
    }
};

QTEST_MAIN(TestTitleText)
#include "tst_titletext.moc"
