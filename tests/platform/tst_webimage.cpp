// Which addresses images may come from, and how fetched images are shared and decoded.
#include "FakeBackend.h"
#include "TestImages.h"
#include "WebImage.h"

#include <QTemporaryDir>
#include <QtTest>

class TestWebImage : public QObject
{
    Q_OBJECT

    // "images.example" resolves to the loopback fake backend and is allowed, until the guard
    // returned goes.
    static auto imagesExampleOnLoopback()
    {
        WebImageFetcher *fetcher = WebImageFetcher::instance();
        fetcher->clearCache();
        fetcher->setResolver([](const QString &, auto done) { done({QHostAddress(QHostAddress::LocalHost)}); });
        fetcher->setAddressJudge([](const QString &host, const QHostAddress &) { return host == QLatin1String("images.example"); });
        return qScopeGuard([fetcher] {
            fetcher->setResolver({});
            fetcher->setAddressJudge({});
            fetcher->clearCache();
        });
    }

private slots:
    void publicAddresses_data()
    {
        QTest::addColumn<QString>("address");
        QTest::addColumn<bool>("isPublic");

        const std::pair<const char *, bool> rows[] = {
            {"93.184.216.34", true},
            {"8.8.8.8", true},
            {"172.32.0.1", true},
            {"2606:4700::1111", true},
            {"::ffff:93.184.216.34", true},
            {"0.0.0.0", false},
            {"127.0.0.1", false},
            {"127.255.0.9", false},
            {"10.1.2.3", false},
            {"172.16.0.1", false},
            {"172.31.255.255", false},
            {"192.168.1.20", false},
            {"100.64.0.1", false},
            {"169.254.169.254", false},
            {"192.0.2.1", false},
            {"224.0.0.251", false},
            {"239.255.255.250", false},
            {"255.255.255.255", false},
            {"::", false},
            {"::1", false},
            {"::ffff:127.0.0.1", false},
            {"::ffff:10.0.0.1", false},
            {"64:ff9b::a00:1", false},
            {"2002:c0a8:101::1", false},
            {"2002:5db8:d822::1", true},
            {"fe80::1", false},
            {"fc00::1", false},
            {"fd12:3456::1", false},
            {"fec0::1", false},
            {"ff02::1", false},
            {"2001:db8::1", false},
            {"2001:0:4136:e378::1", false},
        };
        for (const auto &[address, isPublic] : rows)
            QTest::newRow(address) << QString::fromLatin1(address) << isPublic;
    }

    void publicAddresses()
    {
        QFETCH(QString, address);
        QFETCH(bool, isPublic);
        const QHostAddress parsed(address);
        QVERIFY(!parsed.isNull());
        QCOMPARE(WebImageFetcher::isPublicAddress(parsed), isPublic);
    }

    // Two views asking for the same image at once share one request; a later one is served from
    // the cache.
    void oneRequestPerImage()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply(QStringLiteral("/a.png"), ScriptedReply::text(200, encoded(filled(QSize(8, 8), Qt::red), "png")));
        WebImageFetcher *fetcher = WebImageFetcher::instance();
        const auto restore = imagesExampleOnLoopback();
        const QUrl url(QStringLiteral("http://images.example:%1/a.png").arg(backend.port()));
        QList<QByteArray> got;
        QObject context;
        for (int i = 0; i < 2; ++i)
            fetcher->fetch(url, &context, [&got](const QByteArray &bytes, const QString &) { got << bytes; });
        QTRY_COMPARE(got.size(), 2);
        fetcher->fetch(url, &context, [&got](const QByteArray &bytes, const QString &) { got << bytes; });
        QTRY_COMPARE(got.size(), 3);
        QVERIFY(!got[0].isEmpty());
        QCOMPARE(got[1], got[0]);
        QCOMPARE(got[2], got[0]);
        QCOMPARE(backend.requestCount(), 1);
    }

    // The byte cap ends the transfer: against an image body that never ends (and announces no
    // length), the backend sees the connection closed within a second of the cap having been
    // sent, with no more than a few MB sent after it (8 MiB margin for the loopback connection's
    // own buffers), and the fetch fails.
    void byteCapEndsTheTransfer()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        backend.setReply(QStringLiteral("/endless.png"), ScriptedReply::endless(QByteArray(64 * 1024, 'p')));
        WebImageFetcher *fetcher = WebImageFetcher::instance();
        const auto restore = imagesExampleOnLoopback();
        QStringList errors;
        QObject context;
        fetcher->fetch(QUrl(QStringLiteral("http://images.example:%1/endless.png").arg(backend.port())), &context,
                       [&errors](const QByteArray &, const QString &error) { errors << error; });
        QTRY_VERIFY_WITH_TIMEOUT(!backend.transfers().isEmpty() && backend.transfers().first().closedByClient(), 10000);
        QString seen;
        const bool soon = backend.transfers().first().closedSoonAfter(WebImageFetcher::MaxBytes, 1000, 8 * 1024 * 1024, &seen);
        qInfo("%s", qPrintable(seen));
        QVERIFY2(soon, qPrintable(seen));
        QTRY_COMPARE(errors, QStringList{QStringLiteral("larger than 5242880 bytes")});
    }

    void decodesAtMostAtTheSizeDrawn_data()
    {
        QTest::addColumn<QSize>("image");
        QTest::addColumn<QSize>("maxSize");
        QTest::addColumn<QSize>("decoded");
        QTest::addColumn<QByteArray>("format");

        QTest::newRow("smaller: as it is") << QSize(80, 40) << QSize(500, 600) << QSize(80, 40) << QByteArray("png");
        QTest::newRow("wide png") << QSize(2000, 1000) << QSize(500, 600) << QSize(500, 250) << QByteArray("png");
        QTest::newRow("tall jpeg") << QSize(400, 4000) << QSize(500, 600) << QSize(60, 600) << QByteArray("jpeg");
    }

    void decodesAtMostAtTheSizeDrawn()
    {
        QFETCH(QSize, image);
        QFETCH(QSize, maxSize);
        QFETCH(QSize, decoded);
        QFETCH(QByteArray, format);
        QCOMPARE(WebImageLoader::decode(encoded(filled(image, Qt::blue), format.constData()), maxSize).size(), decoded);
        QVERIFY(WebImageLoader::decode("not an image", maxSize).isNull());
    }

    // An image of any format but PNG and JPEG is refused like a non-image (its alt text shows):
    // an SVG never gets to draw a local file it names.
    void refusesEveryFormatButPngAndJpeg_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QVERIFY(m_dir.isValid());
        const QString localPng = m_dir.filePath("local.png");
        QVERIFY(filled(QSize(40, 30), Qt::magenta).save(localPng));
        for (const auto &[name, bytes] : refusedImageSamples(localPng, QSize(40, 30)))
            QTest::newRow(name.constData()) << bytes;
    }

    void refusesEveryFormatButPngAndJpeg()
    {
        QFETCH(QByteArray, bytes);
        QVERIFY(!QImage::fromData(bytes).isNull()); // Qt alone would read it
        QVERIFY(WebImageLoader::decode(bytes, QSize(500, 600)).isNull());
    }

private:
    QTemporaryDir m_dir; // holds the local file the SVG names
};

QTEST_MAIN(TestWebImage)
#include "tst_webimage.moc"
