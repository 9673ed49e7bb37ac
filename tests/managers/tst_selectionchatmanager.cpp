// The selection-chat store and the rule by which the sidebar lists a record.
#include "SelectionChatManager.h"
#include "TestImages.h"

#include <QImageReader>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// In a 4x3 image every pixel gets a different colour, so comparing one pixel after decoding
// catches a shifted or different picture.
QImage pattern(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            image.setPixel(x, y, qRgb(x * 40, y * 60, 128));
    return image;
}

// This is the bitwise CRC-32 that PNG chunks carry: reflected polynomial 0xEDB88320, starting from
// all ones and inverted at the end.
quint32 crc32(const QByteArray &data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (const char c : data) {
        crc ^= uchar(c);
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise. The polynomial
        // is therefore XORed in only for a set bit, with no branch.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// A real PNG whose header claims a picture far larger than any image allocation allows.
QByteArray pngClaimingSize(quint32 width, quint32 height)
{
    // Only the IHDR size fields and CRC are rewritten. The image data still holds the 2x2 pattern,
    // so the header's claim and the pixels disagree.
    QByteArray png = encoded(pattern(2, 2), "png");
    // Signature (8) + length (4) + "IHDR" (4), then width and height, big-endian.
    auto put32 = [&](qsizetype at, quint32 v) {
        for (int i = 0; i < 4; ++i)
            png[at + i] = char((v >> (24 - 8 * i)) & 0xFF);
    };
    put32(16, width);
    put32(20, height);
    // The CRC field starts at 29, which is 16 plus 13 data bytes, and mid(12, 17) starts at the
    // chunk type. Recomputing it keeps the altered chunk consistent.
    put32(29, crc32(png.mid(12, 17))); // CRC over "IHDR" and its 13 data bytes
    return png;
}

QJsonArray strings(const QStringList &list)
{
    QJsonArray a;
    for (const QString &s : list)
        a.append(s);
    return a;
}

// Undefined arguments leave their key out, so record(png) holds only "image". An explicit null or
// number is inserted as given.
QJsonObject record(const QJsonValue &image, const QJsonValue &response = QJsonValue::Undefined,
                   const QJsonValue &followUps = QJsonValue::Undefined)
{
    QJsonObject r{{"image", image}};
    if (!response.isUndefined())
        r.insert("response", response);
    if (!followUps.isUndefined())
        r.insert("follow_ups", followUps);
    return r;
}

// This is the base64 of a 4x3 PNG, used by most rows and by decodedImageIsTheCapture.
const QString png = QString::fromLatin1(encoded(pattern(4, 3), "png").toBase64());

// The ids the sidebar lists: those whose record yields its capture.
QStringList listedIDs(const SelectionChatManager &store)
{
    QStringList out;
    for (const QString &id : store.ids()) {
        // decodeImage is called with the record alone. A null image means the record is not
        // listed.
        if (!SelectionChatManager::decodeImage(store.record(id)).isNull())
            out << id;
    }
    return out;
}

} // namespace

class TestSelectionChatManager : public QObject
{
    Q_OBJECT

private slots:
    // Listed rows need an image string of strict base64 that decodes as PNG or JPEG, a string
    // response, and a follow_ups array of strings, which may be empty. Other keys are ignored even
    // when malformed, as the follow_up_chats of 42 shows.
    void listing_data()
    {
        QTest::addColumn<QJsonObject>("rec");
        QTest::addColumn<bool>("listed");
        const QJsonArray questions = strings({"Why?", "How?"});
        const QString jpeg = QString::fromLatin1(encoded(pattern(5, 5), "jpeg").toBase64());
        QString unpadded = png;
        while (unpadded.endsWith('='))
            unpadded.chop(1);
        if (unpadded == png) // keep the row meaningful: make a sample whose length needs padding
            unpadded.chop(1);

        QTest::newRow("complete") << record(png, "Analysis", questions) << true;
        QTest::newRow("no questions") << record(png, "Analysis", QJsonArray()) << true;
        QTest::newRow("jpeg") << record(jpeg, "Analysis", questions) << true;
        QJsonObject extra = record(png, "Analysis", questions);
        extra.insert("follow_up_chats", 42);
        extra.insert("anything", "else");
        QTest::newRow("other keys ignored") << extra << true;

        QTest::newRow("only image") << record(png) << false;
        QTest::newRow("no follow-ups") << record(png, "Analysis") << false;
        // One non-string element is enough to refuse the whole record.
        QTest::newRow("non-string follow-up") << record(png, "Analysis", QJsonArray{"Why?", 3}) << false;
        QTest::newRow("follow-ups a string") << record(png, "Analysis", "Why?") << false;
        QTest::newRow("response a number") << record(png, 7, questions) << false;
        QTest::newRow("image a list") << record(QJsonArray{png}, "Analysis", questions) << false;
        QTest::newRow("base64 with a line break")
            << record(png.left(8) + "\n" + png.mid(8), "Analysis", questions) << false;
        // The ninth character is replaced, keeping the length, so only the stray character can
        // cause the refusal.
        QTest::newRow("base64 with a stray character")
            << record(png.left(8) + "*" + png.mid(9), "Analysis", questions) << false;
        QTest::newRow("base64 with a trailing blank") << record(png + " ", "Analysis", questions) << false;
        QTest::newRow("base64 without padding") << record(unpadded, "Analysis", questions) << false;
        // The first character becomes '-', which is in the URL-safe alphabet but not the standard
        // one.
        QTest::newRow("url-safe alphabet") << record("-" + png.mid(1), "Analysis", questions) << false;
        QTest::newRow("data URL") << record("data:image/png;base64," + png, "Analysis", questions) << false;
        QTest::newRow("empty image") << record("", "Analysis", questions) << false;
        QTest::newRow("bytes that are no image")
            << record(QString::fromLatin1(QByteArray("just some text, not a picture").toBase64()), "Analysis", questions)
            << false;
        const QByteArray bigPng = encoded(pattern(64, 64), "png");
        // Dropping the last 40 bytes of a 64x64 PNG keeps a valid header over incomplete data. A
        // partly decoded picture is still refused.
        QTest::newRow("PNG cut short in its pixels")
            << record(QString::fromLatin1(bigPng.left(bigPng.size() - 40).toBase64()), "Analysis", questions) << false;
        // Only the signature, the IHDR chunk and a few bytes after it remain.
        QTest::newRow("PNG cut short after its header")
            << record(QString::fromLatin1(bigPng.left(40).toBase64()), "Analysis", questions) << false;
        QTest::newRow("image beyond the allocation limit")
            << record(QString::fromLatin1(pngClaimingSize(100000, 100000).toBase64()), "Analysis", questions) << false;
        // Only PNG and JPEG are read: an SVG naming a local picture, a GIF, a BMP are no images.
        static QTemporaryDir dir;
        // dir is static because the rows run after this function returns. A local QTemporaryDir
        // would delete local.png before any row naming it is decoded.
        QVERIFY(dir.isValid());
        const QString localPng = dir.filePath("local.png");
        QVERIFY(pattern(40, 30).save(localPng));
        // Each sample pairs a row name with encoded bytes, and every one is expected unlisted.
        for (const auto &[name, bytes] : refusedImageSamples(localPng, QSize(40, 30)))
            QTest::newRow(name.constData()) << record(QString::fromLatin1(bytes.toBase64()), "Analysis", questions) << false;
    }

    // Decoded no larger than drawn: fitting within the pixels asked for, or just covering
    // them; never enlarged; the capture's own size reported.
    void decodesAtTheSizeDrawn_data()
    {
        QTest::addColumn<QByteArray>("format");
        QTest::addColumn<QSize>("full");
        QTest::addColumn<QSize>("pixels");
        QTest::addColumn<int>("scale");
        QTest::addColumn<QSize>("decoded");
        // Scale travels through the table as an int and is cast back in decodesAtTheSizeDrawn.
        const int fit = int(SelectionChatManager::Scale::Fit);
        const int cover = int(SelectionChatManager::Scale::Cover);
        // Fit takes the smaller ratio, min(1600/2400, 500/1000) = 0.5, giving 1200 x 500 within
        // the asked pixels.
        QTest::newRow("png fits") << QByteArray("png") << QSize(2400, 1000) << QSize(1600, 500) << fit << QSize(1200, 500);
        QTest::newRow("jpeg fits") << QByteArray("jpeg") << QSize(2400, 1000) << QSize(1600, 500) << fit << QSize(1200, 500);
        // Cover takes the larger ratio so both sides reach the asked size. Both 480/2400 and
        // 200/1000 are 0.2, giving exactly 480 x 200.
        QTest::newRow("png covers") << QByteArray("png") << QSize(2400, 1000) << QSize(480, 200) << cover << QSize(480, 200);
        // For 500 x 2000, 480/500 = 0.96 beats 200/2000 = 0.1. The height becomes 1920, far beyond
        // 200, so that the width is covered.
        QTest::newRow("tall png covers") << QByteArray("png") << QSize(500, 2000) << QSize(480, 200) << cover << QSize(480, 1920);
        // A picture already within the asked pixels stays 300 x 100.
        QTest::newRow("smaller: as it is") << QByteArray("png") << QSize(300, 100) << QSize(1600, 500) << fit << QSize(300, 100);
        // An invalid QSize asks for no size, so the capture decodes whole.
        QTest::newRow("no pixels: full size") << QByteArray("png") << QSize(2400, 1000) << QSize() << fit << QSize(2400, 1000);
    }

    void decodesAtTheSizeDrawn()
    {
        QFETCH(QByteArray, format);
        QFETCH(QSize, full);
        QFETCH(QSize, pixels);
        QFETCH(int, scale);
        QFETCH(QSize, decoded);
        const QJsonObject rec = record(QString::fromLatin1(encoded(filled(full, Qt::blue), format.constData()).toBase64()),
                                       "a", QJsonArray());
        QSize fullSize;
        const QImage image = SelectionChatManager::decodeImage(rec, pixels, SelectionChatManager::Scale(scale), &fullSize);
        QCOMPARE(image.size(), decoded);
        // fullSize reports the encoded picture's own size whatever size it was decoded at.
        QCOMPARE(fullSize, full);
    }

    void listing()
    {
        QFETCH(QJsonObject, rec);
        QFETCH(bool, listed);
        QCOMPARE(!SelectionChatManager::decodeImage(rec).isNull(), listed);
        // The cheap first step never turns away a record the whole rule lists.
        if (listed)
            QVERIFY(SelectionChatManager::fieldsQualify(rec));
    }

    void decodedImageIsTheCapture()
    {
        const QImage image = SelectionChatManager::decodeImage(record(png, "a", QJsonArray()));
        QCOMPARE(image.size(), QSize(4, 3));
        // Pixel (3,2) of the pattern is qRgb(120, 120, 128). PNG is lossless, so the decoded pixel
        // must match exactly.
        QCOMPARE(image.pixel(3, 2), pattern(4, 3).pixel(3, 2));
    }

    void hugeClaimedSizeDoesNotAllocate()
    {
        // Just over the limit in one dimension: refused from the header alone.
        const qint64 limit = qint64(QImageReader::allocationLimit()) * 1024 * 1024;
        const quint32 width = 4096;
        // This gives the smallest height whose 4-byte pixels at width 4096 exceed the limit in
        // bytes. With a 256 MB limit that is 268435456 / 16384 + 1 = 16385.
        const quint32 height = quint32(limit / (4 * width)) + 1;
        const QJsonObject rec = record(QString::fromLatin1(pngClaimingSize(width, height).toBase64()), "a", QJsonArray());
        QVERIFY(SelectionChatManager::decodeImage(rec).isNull());
    }

    void recordLifecycle()
    {
        SelectionChatManager store;
        QSignalSpy changed(&store, &SelectionChatManager::selectionChatsChanged);
        QVERIFY(store.isEmpty());
        QCOMPARE(listedIDs(store), QStringList());

        // A capture's record holds only the image and is not listed until its analysis is in.
        store.putRecord("s1", record(png));
        QVERIFY(!store.isEmpty());
        QCOMPARE(listedIDs(store), QStringList());
        // setRecordValue adds a field to the existing record and leaves image in place.
        store.setRecordValue("s1", "response", "Analysis");
        store.setRecordValue("s1", "follow_ups", strings({"Why?"}));
        QCOMPARE(listedIDs(store), QStringList{"s1"});
        QCOMPARE(store.record("s1"), record(png, "Analysis", strings({"Why?"})));
        // There is one emission per change: the putRecord and the two setRecordValue calls.
        QCOMPARE(changed.count(), 3);

        // Putting a record under a known id replaces it entirely.
        QJsonObject full = record(png, "Old", strings({"Q"}));
        full.insert("follow_up_chats", QJsonArray{QJsonObject{{"follow_up", "Q"}, {"follow_up_response", "A"}}});
        store.putRecord("s2", full);
        // This drops response, follow_ups and follow_up_chats, so s2 stays unlisted while s1 is
        // untouched.
        store.putRecord("s2", record(png));
        QCOMPARE(store.record("s2"), record(png));
        QCOMPARE(listedIDs(store), QStringList{"s1"});
    }

    void listLoadReplacesEverything()
    {
        SelectionChatManager store;
        store.putRecord("local", record(png, "a", QJsonArray()));
        const QJsonObject listed = record(png, "b", QJsonArray());
        // The earlier local record is discarded and all five entries are stored. That includes
        // "broken", whose image "!!" does not decode.
        store.setSelectionChats(QJsonObject{{"b", listed}, {"B", listed}, {"10", listed}, {"9", listed},
                                            {"broken", record("!!", "b", QJsonArray())}});
        QVERIFY(store.record("local").isEmpty());
        // The ids come in code-point order, digits before uppercase before lowercase. "10"
        // precedes "9" by its first character, and "broken" is stored though not listed.
        QCOMPARE(store.ids(), (QStringList{"10", "9", "B", "b", "broken"}));
        QCOMPARE(listedIDs(store), (QStringList{"10", "9", "B", "b"}));
        // Records added one by one take their place in the order.
        store.putRecord("a", listed);
        // setRecordValue on an unknown id creates the record, so "A" joins the ids. Putting "b"
        // again keeps a single entry.
        store.setRecordValue("A", "response", "r");
        store.putRecord("b", listed);
        store.setRecordValue(QStringLiteral("\U0001F600"), "response", "r");
        store.putRecord(QStringLiteral("\uFF01"), listed);
        // U+FF01 precedes U+1F600 by code point, although its UTF-16 unit 0xFF01 is larger than
        // the surrogate 0xD83D.
        QCOMPARE(store.ids(), (QStringList{"10", "9", "A", "B", "a", "b", "broken", QStringLiteral("\uFF01"), QStringLiteral("\U0001F600")}));
        // An empty object clears the store.
        store.setSelectionChats({});
        QVERIFY(store.isEmpty());
        QCOMPARE(store.ids(), QStringList());
        QCOMPARE(listedIDs(store), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestSelectionChatManager)
#include "tst_selectionchatmanager.moc"
