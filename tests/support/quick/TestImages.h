#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <QString>

// Pictures the suites feed to the app, and their encoded forms.

// An image of one colour.
QImage filled(QSize size, QColor color, QImage::Format format = QImage::Format_RGB32);
// The image encoded in `format` ("png", "jpeg"...) by the image writer at its default quality.
QByteArray encoded(const QImage &image, const char *format);
// A PNG of one colour as base64 text, the form in which selection records hold their image.
QString pngBase64(QSize size, QColor color);

// The image inside a multipart upload body: its first JPEG part; null when there is none.
QImage uploadedImage(const QByteArray &body);
// Whether a pixel is within `tolerance` of `colour` on each channel (JPEG moves colours a little).
bool near(QRgb pixel, QColor colour, int tolerance);
