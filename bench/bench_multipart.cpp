// JPEG export and multipart body of a screen capture, at full-HD and 4K sizes.
// Run by hand: ./bench_multipart [-iterations N]
#include "HTTPBody.h"
#include "Session.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>
#include <QtTest>

#include <QCoroTask>

namespace {

// Something like a desktop: a gradient, many small flat "widgets", and a photo-like noisy area.
QImage screenLike(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    QLinearGradient g(0, 0, w, h);
    g.setColorAt(0, QColor(30, 40, 70));
    g.setColorAt(1, QColor(200, 120, 60));
    p.fillRect(image.rect(), g);
    QRandomGenerator rng(42);
    for (int i = 0; i < 3000; ++i) {
        const QRect r(rng.bounded(w), rng.bounded(h), 8 + rng.bounded(160), 6 + rng.bounded(40));
        p.fillRect(r, QColor::fromRgb(rng.generate() | 0xFF000000));
    }
    p.end();
    for (int y = h / 2; y < h; ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < w / 2; ++x)
            line[x] = qRgb((x * 7 + y) & 0xFF, (y * 3 + int(rng.bounded(32))) & 0xFF, (x ^ y) & 0xFF);
    }
    return image;
}

} // namespace

class BenchMultipart : public QObject
{
    Q_OBJECT

    static void sizes()
    {
        QTest::addColumn<QImage>("image");
        QTest::newRow("1920x1080") << screenLike(1920, 1080);
        QTest::newRow("3840x2160") << screenLike(3840, 2160);
    }

private slots:
    void jpegExport_data() { sizes(); }

    // The encoder alone, on the calling thread.
    void jpegExport()
    {
        QFETCH(QImage, image);
        qsizetype bytes = 0;
        QBENCHMARK {
            bytes = HTTP_BodyForImage::encodeJpeg(image).value().size();
        }
        std::printf("  %dx%d: JPEG %lld bytes\n", image.width(), image.height(), qlonglong(bytes));
    }

    void multipartBody_data() { sizes(); }

    // What an upload does before it is sent: JPEG export on a worker thread, then the whole
    // multipart body assembled on the main thread and installed on the request.
    void multipartBody()
    {
        QFETCH(QImage, image);
        SessionHandler handler({}, QUrl(QStringLiteral("http://127.0.0.1:9/x")));
        HTTP_BodyForImage builder(&handler);
        QBENCHMARK {
            QVERIFY(QCoro::waitFor(builder.createMultipleImageHTTPBody(QStringLiteral("file"), {image})));
        }
        const QByteArray body = handler.request.httpBody.value();
        std::printf("  %dx%d: body %lld bytes, allocated %lld bytes\n", image.width(), image.height(),
                    qlonglong(body.size()), qlonglong(body.capacity()));
    }
};

QTEST_GUILESS_MAIN(BenchMultipart)
#include "bench_multipart.moc"
