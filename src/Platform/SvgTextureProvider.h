#pragma once

#include <QQuickImageProvider>

// Serves the app's bundled SVG images ("image://svg/<file name>", the files of the Pelmor
// module's resources) drawn at the size the view asks for (its sourceSize, else the image's
// own size), each into a texture of its own.
//
// For an image on the start-up path: it is drawn straight from the SVG, without the image
// decoder plugins, and its texture is not put in the shared texture atlas, which the first
// image placed there has to create at its full size. The pixels are those of an Image
// showing the same file at the same size.
class SvgTextureProvider : public QQuickImageProvider
{
public:
    SvgTextureProvider();

    QQuickTextureFactory *requestTexture(const QString &id, QSize *size, const QSize &requestedSize) override;
};
