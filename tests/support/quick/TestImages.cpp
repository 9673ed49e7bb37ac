#include "TestImages.h"

#include <QBuffer>
#include <QImageWriter>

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
