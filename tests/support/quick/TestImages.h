#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <utility>

// Pictures the suites feed to the app, and their encoded forms.

// An image of one colour.
QImage filled(QSize size, QColor color, QImage::Format format = QImage::Format_RGB32);
// The image encoded in `format` ("png", "jpeg"...) by the image writer at its default quality.
QByteArray encoded(const QImage &image, const char *format);
// A PNG of one colour as base64 text, the form in which selection records hold their image.
QString pngBase64(QSize size, QColor color);

// Images in formats the app refuses from outside bytes, each of `size` pixels: an SVG whose
// only content is <image xlink:href> naming the local file `localFile` (Qt's SVG reader draws
// that file), a GIF (of one pixel) and a BMP. Rows: the format's name and its bytes.
QList<std::pair<QByteArray, QByteArray>> refusedImageSamples(const QString &localFile, QSize size);
// The image inside a multipart upload body: its first JPEG part; null when there is none.
QImage uploadedImage(const QByteArray &body);
// Whether a pixel is within `tolerance` of `colour` on each channel (JPEG moves colours a little).
bool near(QRgb pixel, QColor colour, int tolerance);
