#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>
#include <optional>

#include <QCoro/QCoroTask>

// Image encoding used by the capture flow.
namespace PelmorExtensions {

// Encodes `image` as the bitmap file type `fileType` (a Qt image format name: "png",
// "jpeg"/"jpg", "bmp", ...) with the compression factor `compression`, or yields nothing
// (a null image, an unknown or unwritable file type, a failed write).
//
// The compression factor runs from 0.0 (smallest file) to 1.0 (best image); values outside
// that range are clamped. Lossy types (JPEG) take it as their quality, factor x 100.
// Lossless types (PNG, BMP, ...) keep every pixel whatever the factor, so it does not change
// their output: PNG is written at the encoder's default compression level.
//
// Pure function of its inputs: safe to call on any thread.
std::optional<QByteArray> toData(const QImage &image, const char *fileType, double compression);

// toData() on a worker thread; resumes on the thread that awaits it (the main thread).
QCoro::Task<std::optional<QByteArray>> toDataOffMainThread(QImage image, QByteArray fileType,
                                                           double compression);

// The zlib level of the record's PNG: the fastest that still compresses. PNG is lossless, so
// the pixels are those of the default level; at 3840 x 2160 it takes about a third less time
// for a few percent more bytes.
constexpr int RecordPngZlibLevel = 1;

// The image as a selection record stores it: PNG (compression factor 1.0, written at
// RecordPngZlibLevel) as standard base64 text without line breaks, or nothing when the
// encoding yields nothing.
// Pure function: safe to call on any thread.
std::optional<QString> recordImageText(const QImage &image);

// recordImageText() on a worker thread; resumes on the awaiting (main) thread, so a large
// capture never holds the main thread while it is encoded.
QCoro::Task<std::optional<QString>> encodeRecordImage(QImage image);

} // namespace PelmorExtensions
