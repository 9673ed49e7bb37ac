#pragma once

#include <QByteArrayView>

class QImageReader;

// Images made from bytes that come from outside (a selection record's "image", an image fetched
// for Markdown, the desktop portal's screenshot file) are PNG or JPEG, nothing else. Other
// formats are never handed to Qt's image plugins: some of them read further files named
// inside the image (an SVG's <image xlink:href="/local/file.png"/>).
namespace UntrustedImage {

// "png" or "jpeg" when `head` (the first bytes) starts with that format's signature, and an
// empty name otherwise.
QByteArrayView formatOf(QByteArrayView head);

// Fixes `reader` to PNG or JPEG before anything is decoded: the format is told from the first
// bytes of the reader's device (set and open, positioned at the image's start), and the
// reader never decides the format from the content or asks another plugin. False when the bytes
// are neither; the reader is then not to be used (the image is refused like a non-image).
bool restrictReader(QImageReader &reader);

} // namespace UntrustedImage
