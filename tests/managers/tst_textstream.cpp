// Pure text helpers of the streamed chat: incremental UTF-8 decoding, line splitting and
// code-point ordering.
#include "CodePointOrder.h"
#include "LineSplitter.h"
#include "Utf8StreamDecoder.h"

#include <QtTest>

namespace {
// The replacement character U+FFFD. Rows below write each expected replacement as one R, so the
// R's in an expected string count how many replacements the decoder must make.
const QString R = QStringLiteral("\uFFFD");

// Decodes with one decoder fed in slices that end at each offset in cuts, then the rest, then
// finish, all appended to one string. Offsets must rise and stay within the array, and an empty
// list means a single call. Example: four bytes with cuts {1, 3} are fed as [0,1), [1,3) and
// [3,4).
QString decodeInPieces(const QByteArray &bytes, const QList<qsizetype> &cuts)
{
    Utf8StreamDecoder decoder;
    QString out;
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        // The second argument of sliced is a length, hence cut minus the previous cut.
        decoder.decode(QByteArrayView(bytes).sliced(from, cut - from), out);
        from = cut;
    }
    decoder.decode(QByteArrayView(bytes).sliced(from), out);
    // Called last so that bytes held back as an incomplete sequence still come out; the rows
    // truncated at the end expect their final R from here.
    decoder.finish(out);
    return out;
}
} // namespace

// Each private slot is one QTest test. A slot ending in _data adds rows, and the slot of the same
// name without it runs once per row, reading the columns by name with QFETCH.
class TestTextStream : public QObject
{
    Q_OBJECT

private slots:
    // Invalid input is checked by how many R's replace it. A valid start that is cut short gives
    // one R for the whole prefix: two bytes of a three-byte form, then A, give R then A. The
    // overlong, surrogate and out-of-range rows give one R per byte.
    void utf8Decoding_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ascii") << QByteArray("plain text") << QStringLiteral("plain text");
        QTest::newRow("greeting") << QByteArray("Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x91\x8B")
                                  << QStringLiteral("Grüße 👋");
        QTest::newRow("truncated two-byte at end") << QByteArray("a\xC3") << QString("a" + R);
        QTest::newRow("truncated three-byte before ascii") << QByteArray("\xE2\x82" "A") << QString(R + "A");
        QTest::newRow("truncated four-byte at end") << QByteArray("\xF0\x9F\x91") << R;
        QTest::newRow("invalid lead") << QByteArray("x\xFFy") << QString("x" + R + "y");
        QTest::newRow("stray continuations") << QByteArray("\x80\xBF") << QString(R + R);
        QTest::newRow("overlong two-byte") << QByteArray("\xC0\xAF") << QString(R + R);
        QTest::newRow("overlong three-byte") << QByteArray("\xE0\x80\xAF") << QString(R + R + R);
        QTest::newRow("surrogate code point") << QByteArray("\xED\xA0\x80") << QString(R + R + R);
        QTest::newRow("above U+10FFFF") << QByteArray("\xF4\x90\x80\x80") << QString(R + R + R + R);
        // The highest code point is accepted whole and comes out as one surrogate pair.
        QTest::newRow("highest code point") << QByteArray("\xF4\x8F\xBF\xBF") << QString::fromUcs4(U"\U0010FFFF");
        // The example of maximal subparts from the Unicode standard (chapter 3).
        QTest::newRow("maximal subparts") << QByteArray("\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64")
                                          << QString("a" + R + R + R + "b" + R + "c" + R + R + "d");
    }

    // A row of n bytes runs n + 1 times. For three bytes the cuts are {}, {1}, {2} and {1, 2}.
    void utf8Decoding()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(decodeInPieces(bytes, {}), expected);
        // The same text whatever the split: at every single position, and byte by byte.
        for (qsizetype cut = 1; cut < bytes.size(); ++cut)
            QCOMPARE(decodeInPieces(bytes, {cut}), expected);
        // Offsets from 1 to size − 1, so every slice holds exactly one byte.
        QList<qsizetype> everyByte;
        for (qsizetype i = 1; i < bytes.size(); ++i)
            everyByte << i;
        QCOMPARE(decodeInPieces(bytes, everyByte), expected);
    }

    // Uses the form of decode that returns its text, keeping each call's result apart so the list
    // shows which byte completed which character.
    void utf8DeliversOnlyWholeCharacters()
    {
        // Fed one byte at a time, a character appears only with its last byte; an emoji
        // comes out as one whole surrogate pair.
        const QByteArray bytes("\xC3\xBC\xF0\x9F\x91\x8B" "a");
        const QStringList expected{"", "ü", "", "", "", "👋", "a"};
        Utf8StreamDecoder decoder;
        QStringList got;
        for (char b : bytes)
            got << decoder.decode(QByteArrayView(&b, 1));
        QCOMPARE(got, expected);
        // A stream that ends on a whole character leaves nothing held, so finish adds no R.
        QVERIFY(!decoder.hasPending());
        QCOMPARE(decoder.finish(), QString());
    }

    // The breaks recognised are LF, CR LF, a lone CR, U+0085, U+2028 and U+2029; tab, vertical tab
    // and form feed are not breaks. Empty lines are dropped, but spaces inside a line are kept, as
    // in " a ".
    void lineSplitting_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("LF") << QStringLiteral("Trip\nPlanning\n[DONE]\n") << QStringList{"Trip", "Planning", "[DONE]"};
        QTest::newRow("every break") << QStringLiteral("a\r\nb\rc\u0085d\u2028e\u2029f\n")
                                     << QStringList{"a", "b", "c", "d", "e", "f"};
        QTest::newRow("empty lines dropped") << QStringLiteral("\n\r\n a \n\r\n\n") << QStringList{" a "};
        QTest::newRow("last line without break") << QStringLiteral("one\ntwo") << QStringList{"one", "two"};
        QTest::newRow("nothing") << QString() << QStringList{};
        QTest::newRow("only breaks") << QStringLiteral("\r\n\u2028") << QStringList{};
        QTest::newRow("not breaks") << QStringLiteral("a\tb\u000Bc\u000Cd") << QStringList{"a\tb\u000Bc\u000Cd"};
    }

    // Each cut from 0 to the length, both ends included, splits the text across two feeds of a
    // fresh splitter, so cut 0 and the last cut each give one empty feed. Every split must give
    // the same lines, including the cut between CR and LF in the every-break row.
    void lineSplitting()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        for (qsizetype cut = 0; cut <= text.size(); ++cut) {
            LineSplitter splitter;
            QStringList lines = splitter.feed(QStringView(text).left(cut));
            lines += splitter.feed(QStringView(text).mid(cut));
            // finish returns the line still held, if any. The row whose last line has no break
            // depends on it.
            if (auto last = splitter.finish())
                lines << *last;
            QCOMPARE(lines, expected);
        }
    }

    // pendingLength is the length of the unfinished line held so far: 3, then 6. A lone CR ends
    // the line at once instead of waiting for a possible LF, so finish has nothing left.
    void lineSplitterHoldsPartialLine()
    {
        LineSplitter splitter;
        QCOMPARE(splitter.feed(u"[DO"), QStringList());
        QCOMPARE(splitter.pendingLength(), 3);
        QCOMPARE(splitter.feed(u"NE]"), QStringList());
        QCOMPARE(splitter.pendingLength(), 6);
        QCOMPARE(splitter.feed(u"\r"), QStringList{"[DONE]"});
        QCOMPARE(splitter.pendingLength(), 0);
        QCOMPARE(splitter.finish(), std::nullopt);
    }

    // less is the expected codePointLess(a, b). Order is by code point, not by UTF-16 unit: an
    // emoji's surrogates lie below U+E000 and U+FFFD, but its code point lies above both. Composed
    // forms come first: U+212B composes to U+00C5, which is below U+0100, and U+1100 U+1161
    // composes to U+AC00, which is above U+3131.
    void codePointOrder_data()
    {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("less");
        QTest::newRow("digits by character") << "Tab 10" << "Tab 2" << true;
        QTest::newRow("upper before lower") << "Zeta" << "alpha" << true;
        QTest::newRow("prefix first") << "Tab" << "Tab 1" << true;
        QTest::newRow("equal") << "same" << "same" << false;
        QTest::newRow("U+FFFD before emoji") << QStringLiteral("\uFFFD") << QStringLiteral("😀") << true;
        QTest::newRow("emoji after private use") << QStringLiteral("😀") << QStringLiteral("\uE000") << false;
        QTest::newRow("emojis by code point") << QStringLiteral("x😀") << QStringLiteral("x😁") << true;
        // Compared in the composed form: e + U+0301 is "é" (U+00E9), which comes after "f".
        QTest::newRow("decomposed accent after f") << QStringLiteral("f") << QStringLiteral("e\u0301") << true;
        QTest::newRow("composed and decomposed: decomposed first")
            << QStringLiteral("e\u0301") << QStringLiteral("\u00E9") << true;
        QTest::newRow("composed and decomposed, reversed")
            << QStringLiteral("\u00E9") << QStringLiteral("e\u0301") << false;
        QTest::newRow("Angstrom sign is A-ring") << QStringLiteral("\u212B") << QStringLiteral("\u0100") << true;
        QTest::newRow("Hangul jamo compose") << QStringLiteral("\u1100\u1161") << QStringLiteral("\u3131") << false;
        // NFC puts U+0323 before U+0302 by combining class and composes all three into U+1EAD,
        // which is above ã (U+00E3).
        QTest::newRow("marks reordered and composed")
            << QStringLiteral("a\u0302\u0323") << QStringLiteral("a\u0303") << false;
    }

    // The pair compares element by element, so the composed forms decide and the raw code points
    // only break ties. For example, e + U+0301 and U+00E9 compose alike, and raw U+0065 is below
    // U+00E9. sortedByCodePoint gets b first, so a must be moved ahead whenever it is less.
    void codePointOrder()
    {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, less);
        QCOMPARE(codePointLess(a, b), less);
        // The definition: composed forms by code point, then the strings themselves.
        const auto key = [](const QString &s) {
            return std::pair(s.normalized(QString::NormalizationForm_C).toUcs4(), s.toUcs4());
        };
        QCOMPARE(key(a) < key(b), less);
        // A list is sorted the same way.
        const QStringList sorted = sortedByCodePoint({b, a});
        QCOMPARE(sorted.first(), less ? a : b);
    }
};

// These helpers need only a core application, so the GUI-less main is enough.
QTEST_GUILESS_MAIN(TestTextStream)
#include "tst_textstream.moc"
