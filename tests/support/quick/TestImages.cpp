/*
 * Makes the pictures the suites send to the app and reads back what the app uploads: one-colour
 * images and their encoded bytes, samples in refused formats, the JPEG inside an upload body, and
 * a colour comparison that allows for lossy coding.
 */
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
    // ARGB32 gives the PNG an alpha channel; base64 output is ASCII, so Latin-1 reads it exactly.
    return QString::fromLatin1(encoded(filled(size, color, QImage::Format_ARGB32), "png").toBase64());
}

QList<std::pair<QByteArray, QByteArray>> refusedImageSamples(const QString &localFile, QSize size)
{
    // Width, height and the escaped path fill %1, %2 and %3; escaping keeps a quote or ampersand
    // in the path from breaking the attribute.
    const QByteArray svg = QStringLiteral(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" "
        "width=\"%1\" height=\"%2\"><image x=\"0\" y=\"0\" width=\"%1\" height=\"%2\" xlink:href=\"%3\"/></svg>")
        .arg(size.width()).arg(size.height()).arg(localFile.toHtmlEscaped()).toUtf8();
    // Qt writes no GIF: one red pixel, written out.
    static const char gif[] = "GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00"
                              ",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02\x44\x01\x00;";
    // sizeof gif - 1 keeps the zero bytes inside the GIF and drops only the literal's closing NUL.
    return {{"svg naming a local file", svg},
            {"gif", QByteArray(gif, sizeof gif - 1)},
            {"bmp", encoded(filled(size, Qt::darkGreen), "bmp")}};
}

QImage uploadedImage(const QByteArray &body)
{
    // Everything from the first occurrence of this marker on goes to the JPEG reader; a body
    // without it gives a null image.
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
    // Alpha is not compared; (42, 118, 203) is near (40, 120, 200) at tolerance 3, the largest
    // difference being 3.
    return std::abs(qRed(pixel) - colour.red()) <= tolerance && std::abs(qGreen(pixel) - colour.green()) <= tolerance
        && std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}
