// Image encoding: file types, the compression factor, the record's base64 PNG text, and the
// encoders that run off the main thread.
#include "PelmorExtensions.h"

#include <QBuffer>
#include <QImageReader>
#include <QThread>
#include <QtTest>

#include <cmath>

namespace {

// Smooth gradients with some detail: JPEG quality makes a visible difference in size.
QImage sampleImage(QSize size = QSize(320, 200))
{
    // Alpha is always 255, so a lossless round trip compares equal once converted back to ARGB32.
    // For example, pixel (40, 100) gets red 280 % 256 = 24, green 300 % 256 = 44 and blue 4000 %
    // 256 = 160.
    QImage image(size, QImage::Format_ARGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x)
            image.setPixel(x, y, qRgba((x * 7) % 256, (y * 3) % 256, (x * y) % 256, 255));
    return image;
}

// Detects the format from the bytes' content, not from any name, by reading an in-memory buffer.
// The result is empty when no image reader recognises the data.
QByteArray formatOf(const QByteArray &bytes)
{
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    return QImageReader::imageFormat(&buffer);
}

// Holds a coroutine's result, a done flag for polling from the event loop, and the thread the
// coroutine resumed on after its await.
template<typename T>
struct Awaited
{
    bool done = false;
    T value{};
    QThread *resumedOn = nullptr;
};

// Awaits the task and writes into *into, which must outlive the coroutine; callers never await the
// returned task, so these writes are the only way results come out.
template<typename T>
QCoro::Task<> awaitInto(QCoro::Task<T> task, Awaited<T> *into)
{
    into->value = co_await std::move(task);
    // Recorded after the co_await, so it names the thread that continued the coroutine, which the
    // test compares with the main thread.
    into->resumedOn = QThread::currentThread();
    into->done = true;
}

} // namespace

class TestPelmorExtensions : public QObject
{
    Q_OBJECT

private slots:
    // The file type is matched without regard to case, and jpg is encoded as JPEG. The lossless
    // flag marks the types whose pixels must survive exactly.
    void encodesTheFileType_data()
    {
        QTest::addColumn<QByteArray>("fileType");
        QTest::addColumn<QByteArray>("detected");
        QTest::addColumn<bool>("lossless");
        QTest::newRow("png") << QByteArray("png") << QByteArray("png") << true;
        QTest::newRow("PNG in capitals") << QByteArray("PNG") << QByteArray("png") << true;
        QTest::newRow("jpeg") << QByteArray("jpeg") << QByteArray("jpeg") << false;
        QTest::newRow("jpg") << QByteArray("jpg") << QByteArray("jpeg") << false;
        QTest::newRow("bmp") << QByteArray("bmp") << QByteArray("bmp") << true;
    }

    void encodesTheFileType()
    {
        QFETCH(QByteArray, fileType);
        QFETCH(QByteArray, detected);
        QFETCH(bool, lossless);
        const QImage image = sampleImage();
        // A factor of 1.0 is the best quality, so the JPEG rows check only size and format, while
        // the lossless rows also compare pixels.
        const std::optional<QByteArray> bytes = PelmorExtensions::toData(image, fileType.constData(), 1.0);
        QVERIFY(bytes);
        QCOMPARE(formatOf(*bytes), detected);
        const QImage decoded = QImage::fromData(*bytes);
        QCOMPARE(decoded.size(), image.size());
        if (lossless)
            QCOMPARE(decoded.convertToFormat(QImage::Format_ARGB32), image);
    }

    // Each row must yield no bytes. The test function also tries a null type pointer with a valid
    // image on every row.
    void yieldsNothingWhenItCannotEncode_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<QByteArray>("fileType");
        QTest::newRow("null image") << QImage() << QByteArray("png");
        QTest::newRow("unknown file type") << sampleImage() << QByteArray("no-such-type");
        QTest::newRow("empty file type") << sampleImage() << QByteArray("");
    }

    void yieldsNothingWhenItCannotEncode()
    {
        QFETCH(QImage, image);
        QFETCH(QByteArray, fileType);
        QCOMPARE(PelmorExtensions::toData(image, fileType.constData(), 1.0), std::optional<QByteArray>());
        QCOMPARE(PelmorExtensions::toData(sampleImage(), nullptr, 1.0), std::optional<QByteArray>());
    }

    // Rows pair a factor with the in-range factor it must encode identically to: above 1 clamps to
    // 1, below 0 to 0, and NaN to 1. The 0.5 row only checks that the same factor gives the same
    // bytes.
    void jpegQualityFollowsTheCompressionFactor_data()
    {
        QTest::addColumn<double>("factor");
        QTest::addColumn<double>("sameAs");
        QTest::newRow("above 1 is 1") << 5.0 << 1.0;
        QTest::newRow("below 0 is 0") << -1.0 << 0.0;
        QTest::newRow("not a number is 1") << std::nan("") << 1.0;
        QTest::newRow("0.5 is quality 50") << 0.5 << 0.5;
    }

    void jpegQualityFollowsTheCompressionFactor()
    {
        QFETCH(double, factor);
        QFETCH(double, sameAs);
        const QImage image = sampleImage();
        const auto best = PelmorExtensions::toData(image, "jpeg", 1.0);
        const auto smallest = PelmorExtensions::toData(image, "jpeg", 0.0);
        QVERIFY(best && smallest);
        // Confirms quality changes the output for this image; otherwise the byte-equality checks
        // of clamped factors would prove nothing.
        QVERIFY(smallest->size() < best->size());
        QCOMPARE(PelmorExtensions::toData(image, "jpeg", factor), PelmorExtensions::toData(image, "jpeg", sameAs));
    }

    // The factor does not affect PNG: the bytes at 0.0 equal those at 1.0, and they decode to the
    // original pixels.
    void pngKeepsEveryPixelWhateverTheFactor()
    {
        const QImage image = sampleImage();
        const auto one = PelmorExtensions::toData(image, "png", 1.0);
        QVERIFY(one);
        QCOMPARE(PelmorExtensions::toData(image, "png", 0.0), one);
        QCOMPARE(QImage::fromData(*one).convertToFormat(QImage::Format_ARGB32), image);
    }

    void recordTextIsStrictBase64PngOnOneLine()
    {
        const QImage image = sampleImage(QSize(640, 400));
        const std::optional<QString> text = PelmorExtensions::recordImageText(image);
        QVERIFY(text);
        QVERIFY(!text->contains(QLatin1Char('\n')) && !text->contains(QLatin1Char('\r')));
        // With AbortOnBase64DecodingErrors the result converts to false on any character outside
        // the base64 alphabet, instead of silently skipping it.
        const auto decoded = QByteArray::fromBase64Encoding(text->toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        QVERIFY(decoded);
        QCOMPARE(formatOf(*decoded), QByteArray("png"));
        QCOMPARE(QImage::fromData(*decoded).convertToFormat(QImage::Format_ARGB32), image);
        // A null image gives no text at all, not an empty string.
        QCOMPARE(PelmorExtensions::recordImageText(QImage()), std::optional<QString>());
    }

    // The record's PNG is written at zlib's fastest level: every pixel as the default level
    // writes it.
    void recordPngIsFastAndKeepsEveryPixel_data()
    {
        // Rows cover an opaque image, varying alpha, an 8-bit gray format, an odd 257-pixel width,
        // and a single pixel.
        QTest::addColumn<QImage>("image");
        QImage translucent(300, 200, QImage::Format_ARGB32);
        for (int y = 0; y < translucent.height(); ++y)
            for (int x = 0; x < translucent.width(); ++x)
                translucent.setPixel(x, y, qRgba(x % 256, y % 256, (x ^ y) % 256, (x + y) % 256));
        // Each column's gray level is x mod 256, so the 257th column wraps back to 0.
        QImage gray(257, 129, QImage::Format_Grayscale8);
        for (int y = 0; y < gray.height(); ++y)
            for (int x = 0; x < gray.width(); ++x)
                gray.setPixel(x, y, qRgb(x % 256, x % 256, x % 256));
        QImage one(1, 1, QImage::Format_RGB32);
        one.fill(QColor(12, 34, 56));
        QTest::newRow("opaque, 640 x 400") << sampleImage(QSize(640, 400)).convertToFormat(QImage::Format_RGB32);
        QTest::newRow("translucent") << translucent;
        QTest::newRow("gray") << gray;
        QTest::newRow("one pixel") << one;
    }

    void recordPngIsFastAndKeepsEveryPixel()
    {
        QFETCH(QImage, image);
        const std::optional<QString> text = PelmorExtensions::recordImageText(image);
        QVERIFY(text);
        const QByteArray png = QByteArray::fromBase64(text->toLatin1());
        const std::optional<QByteArray> atDefaultLevel = PelmorExtensions::toData(image, "png", 1.0);
        QVERIFY(atDefaultLevel);
        // The record PNG and the default-level PNG are compressed differently but must decode to
        // the same image, and back to the source format exactly.
        QCOMPARE(QImage::fromData(png), QImage::fromData(*atDefaultLevel));
        QCOMPARE(QImage::fromData(png).convertToFormat(image.format()), image);

        // The zlib stream opens the first IDAT chunk; its header's level field (the top two
        // bits of its second byte) is 0 for the fastest levels, 2 for the default.
        const qsizetype idat = png.indexOf("IDAT");
        // The chunk type takes four bytes, so the zlib header's two bytes sit at idat + 4 and idat
        // + 5. The bound keeps the read of idat + 5 in range. For example, a second byte of 156
        // shifts to 2, and one of 1 shifts to 0.
        QVERIFY(idat > 0 && idat + 6 <= png.size());
        QCOMPARE(quint8(png.at(idat + 5)) >> 6, 0);
        QCOMPARE(quint8(atDefaultLevel->at(atDefaultLevel->indexOf("IDAT") + 5)) >> 6, 2);
    }

    // Starts three encodings without awaiting them, then lets the event loop run until all have
    // finished. The null image checks that the record encoder's empty result also comes back
    // through the coroutine.
    void offThreadEncodersResumeOnTheMainThread()
    {
        const QImage image = sampleImage(QSize(1280, 720));

        Awaited<std::optional<QString>> record;
        awaitInto(PelmorExtensions::encodeRecordImage(image), &record);
        Awaited<std::optional<QByteArray>> jpeg;
        awaitInto(PelmorExtensions::toDataOffMainThread(image, "jpeg", 0.8), &jpeg);
        Awaited<std::optional<QString>> nothing;
        awaitInto(PelmorExtensions::encodeRecordImage(QImage()), &nothing);

        // QTRY_VERIFY processes events while it polls, which is what lets the off-thread results
        // be delivered and the coroutines resume; it fails after its default timeout.
        QTRY_VERIFY(record.done && jpeg.done && nothing.done);
        // The off-thread results must equal the synchronous encoders' output for the same image
        // and factor.
        QCOMPARE(record.value, PelmorExtensions::recordImageText(image));
        QCOMPARE(jpeg.value, PelmorExtensions::toData(image, "jpeg", 0.8));
        QCOMPARE(nothing.value, std::optional<QString>());
        QCOMPARE(record.resumedOn, QThread::currentThread());
        QCOMPARE(jpeg.resumedOn, QThread::currentThread());
    }
};

// The encoders and QTRY_VERIFY need only QCoreApplication's event loop, not a GUI application.
QTEST_GUILESS_MAIN(TestPelmorExtensions)
#include "tst_pelmorextensions.moc"
