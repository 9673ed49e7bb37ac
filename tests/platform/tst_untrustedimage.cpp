// Images from outside bytes are read as PNG or JPEG only: the reader's format is fixed from the
// signature before anything is decoded.
#include "TestImages.h"
#include "UntrustedImage.h"

#include <QBuffer>
#include <QImageReader>
#include <QTemporaryDir>
#include <QtTest>

class TestUntrustedImage : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QString localPng; // a picture on the local disk that no outside image may show

    static QImage readRestricted(QByteArray bytes)
    {
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer);
        if (!UntrustedImage::restrictReader(reader))
            return {};
        return reader.read();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        localPng = dir.filePath("local.png");
        QVERIFY(filled(QSize(40, 30), Qt::magenta).save(localPng));
    }

    void formatFromTheSignature_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QByteArray>("format");

        QTest::newRow("png") << QByteArray("\x89PNG\r\n\x1a\n rest", 13) << QByteArray("png");
        QTest::newRow("jpeg") << QByteArray("\xff\xd8\xff\xe0", 4) << QByteArray("jpeg");
        QTest::newRow("png signature cut short") << QByteArray("\x89PNG\r\n\x1a", 7) << QByteArray();
        QTest::newRow("jpeg start of image alone") << QByteArray("\xff\xd8", 2) << QByteArray();
        QTest::newRow("png signature later") << QByteArray(" \x89PNG\r\n\x1a\n", 9) << QByteArray();
        QTest::newRow("svg") << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\"/>") << QByteArray();
        QTest::newRow("gif") << QByteArray("GIF89a") << QByteArray();
        QTest::newRow("bmp") << QByteArray("BM") << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }

    void formatFromTheSignature()
    {
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, format);
        QCOMPARE(UntrustedImage::formatOf(head).toByteArray(), format);
    }

    // What Qt would make of each sample left to itself, and what the restricted reader makes.
    void onlyPngAndJpegAreRead_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("read");

        const QImage picture = filled(QSize(40, 30), Qt::blue);
        QTest::newRow("png") << encoded(picture, "png") << true;
        QTest::newRow("jpeg") << encoded(picture, "jpeg") << true;
        for (const auto &[name, bytes] : refusedImageSamples(localPng, QSize(40, 30)))
            QTest::newRow(name.constData()) << bytes << false;
        // A file of another format with a PNG name or a PNG signature in front is still read as PNG,
        // and fails.
        QTest::newRow("png signature before an svg")
            << QByteArray("\x89PNG\r\n\x1a\n", 8) + refusedImageSamples(localPng, QSize(40, 30)).constFirst().second
            << false;
        QTest::newRow("text") << QByteArray("not an image") << false;
    }

    void onlyPngAndJpegAreRead()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, read);

        const QImage image = readRestricted(bytes);
        QCOMPARE(!image.isNull(), read);
        if (read)
            QCOMPARE(image.size(), QSize(40, 30));
    }

    // The danger itself: left to guess, Qt draws the local file named inside an SVG.
    void anUnrestrictedReaderShowsTheLocalFile()
    {
        const QByteArray svg = refusedImageSamples(localPng, QSize(40, 30)).constFirst().second;
        const QImage drawn = QImage::fromData(svg);
        QVERIFY(!drawn.isNull());
        QCOMPARE(QColor(drawn.pixel(20, 15)), QColor(Qt::magenta));
        QVERIFY(readRestricted(svg).isNull());
    }
};

QTEST_MAIN(TestUntrustedImage)
#include "tst_untrustedimage.moc"
