#include "TestImages.h"

#include <QBuffer>
#include <QImageReader>
#include <QImageWriter>

#include <cstdlib>

QImage filled(QSize size, QColor color, QImage::Format format)
{
    QImage image(size, format);
    image.fill(color);
    return image;
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.write(image);
    return bytes;
}

QString pngBase64(QSize size, QColor color)
{
    return QString::fromLatin1(encoded(filled(size, color, QImage::Format_ARGB32), "png").toBase64());
}

QImage uploadedImage(const QByteArray &body)
{
    const qsizetype start = body.indexOf(QByteArray("\xff\xd8\xff", 3));
    if (start < 0)
        return {};
    QBuffer buffer;
    buffer.setData(body.mid(start));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    return reader.read();
}

bool near(QRgb pixel, QColor colour, int tolerance)
{
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance
        && std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}
