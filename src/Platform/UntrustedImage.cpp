/*
 * Tells PNG or JPEG from an image's first bytes by their signatures, then pins a QImageReader to
 * that one format.
 */
#include "UntrustedImage.h"

#include <QIODevice>
#include <QImageReader>

namespace UntrustedImage {

QByteArrayView formatOf(QByteArrayView head)
{
    static constexpr char png[] = "\x89PNG\r\n\x1a\n";
    static constexpr char jpeg[] = "\xff\xd8\xff";
    if (head.startsWith(QByteArrayView(png, sizeof png - 1)))
        return "png";
    if (head.startsWith(QByteArrayView(jpeg, sizeof jpeg - 1)))
        return "jpeg";
    return {};
}

bool restrictReader(QImageReader &reader)
{
    QIODevice *device = reader.device();
    if (!device || !device->isReadable())
        return false;
    // peek() leaves the device where it stands, so the reader still starts at the image's first
    // byte; the count is that of the longer signature.
    const QByteArray head = device->peek(8);
    const QByteArrayView format = formatOf(head);
    if (format.isEmpty())
        return false;
    // Both switches are off, so the format set next is the only one the reader consults.
    reader.setAutoDetectImageFormat(false);
    reader.setDecideFormatFromContent(false);
    reader.setFormat(format.toByteArray());
    return true;
}

} // namespace UntrustedImage
