/*
 * Encodes QImages to image-file bytes by running QImageWriter into an in-memory buffer, and offers
 * coroutine wrappers that run the same encoding on a QtConcurrent worker. A private encode() does
 * all of the work. toData gives it no PNG level, while recordImageText fixes PNG at
 * RecordPngZlibLevel and base64-encodes the result. The wrappers take the image and the type by
 * value, so the coroutine frame keeps them alive until the worker's result is awaited.
 */
#include "PelmorExtensions.h"

#include <QBuffer>
#include <QImageWriter>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>
#include <cmath>

namespace PelmorExtensions {
namespace {

bool isLossy(const QByteArray &format)
{
    return format == "jpeg" || format == "jpg";
}

// Qt's PNG writer takes its compression as 0-100 and hands zlib (value * 9 / 91).
int pngCompressionFor(int zlibLevel)
{
    // Rounds up so that Qt's truncating division gives back the same level: level 1 becomes
    // (91+8)/9 = 11, and 11*9/91 = 1; level 9 becomes 91, and 0 stays 0.
    return (std::clamp(zlibLevel, 0, 9) * 91 + 8) / 9;
}

std::optional<QByteArray> encode(const QImage &image, const char *fileType, double compression,
                                 std::optional<int> pngZlibLevel)
{
    if (image.isNull() || !fileType)
        return std::nullopt;
    // The comparisons below use lower case, so "JPG" and "Png" match them too.
    const QByteArray format = QByteArray(fileType).toLower();
    if (format.isEmpty())
        return std::nullopt;

    QByteArray bytes;
    QBuffer buffer(&bytes);
    if (!buffer.open(QIODevice::WriteOnly))
        return std::nullopt;
    QImageWriter writer(&buffer, format);
    if (!writer.canWrite())
        return std::nullopt;
    if (isLossy(format)) {
        // NaN counts as best quality. Example: 0.85 gives quality 85, and 1.7 is clamped to 100.
        const double factor = std::isnan(compression) ? 1.0 : std::clamp(compression, 0.0, 1.0);
        writer.setQuality(int(std::lround(factor * 100.0)));
    }
    if (pngZlibLevel && format == "png")
        writer.setCompression(pngCompressionFor(*pngZlibLevel));
    // A writer that reports success but produces no bytes still counts as a failure.
    if (!writer.write(image) || bytes.isEmpty())
        return std::nullopt;
    return bytes;
}

} // namespace

std::optional<QByteArray> toData(const QImage &image, const char *fileType, double compression)
{
    return encode(image, fileType, compression, std::nullopt);
}

QCoro::Task<std::optional<QByteArray>> toDataOffMainThread(QImage image, QByteArray fileType,
                                                           double compression)
{
    // The future is a named local on purpose: g++ 12 miscompiles a QtConcurrent::run() call
    // written inside the co_await expression (the captured values are destroyed twice).
    QFuture<std::optional<QByteArray>> future = QtConcurrent::run(
        [](const QImage &image, const QByteArray &fileType, double compression) {
            return toData(image, fileType.constData(), compression);
        },
        image, fileType, compression);
    co_return co_await future;
}

std::optional<QString> recordImageText(const QImage &image)
{
    const std::optional<QByteArray> png = encode(image, "png", 1.0, RecordPngZlibLevel);
    if (!png)
        return std::nullopt;
    return QString::fromLatin1(png->toBase64());
}

QCoro::Task<std::optional<QString>> encodeRecordImage(QImage image)
{
    QFuture<std::optional<QString>> future =
        QtConcurrent::run([](const QImage &image) { return recordImageText(image); }, image);
    co_return co_await future;
}

} // namespace PelmorExtensions
