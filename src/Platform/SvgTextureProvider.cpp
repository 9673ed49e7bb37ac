/*
 * Draws one bundled SVG from the ":/Pelmor/" resources into a transparent premultiplied ARGB image
 * of the size the view asks for, and hands it back in a texture factory of its own. A side left at
 * zero follows the SVG's aspect ratio: a 24 x 16 SVG asked for at width 48 and height 0 comes out
 * 48 x round(16 * 48 / 24) = 48 x 32. A side that would round to nothing is kept at 1 pixel: a 300
 * x 1 SVG at width 10 gives 10 x 1.
 */
#include "SvgTextureProvider.h"

#include <QPainter>
#include <QQuickWindow>
#include <QSvgRenderer>

namespace {

class StandaloneTextureFactory final : public QQuickTextureFactory
{
public:
    explicit StandaloneTextureFactory(QImage image)
        : m_image(std::move(image))
    {
    }

    // No TextureCanUseAtlas: a texture of the image's own size.
    QSGTexture *createTexture(QQuickWindow *window) const override { return window->createTextureFromImage(m_image); }
    // The size and byte count come from the one image, so they always match the texture made from
    // it.
    QSize textureSize() const override { return m_image.size(); }
    int textureByteCount() const override { return int(m_image.sizeInBytes()); }
    QImage image() const override { return m_image; }

private:
    QImage m_image;
};

} // namespace

SvgTextureProvider::SvgTextureProvider()
    : QQuickImageProvider(QQuickImageProvider::Texture)
{
}

QQuickTextureFactory *SvgTextureProvider::requestTexture(const QString &id, QSize *size, const QSize &requestedSize)
{
    // An empty id would name the resource prefix itself, and a slash would reach below it: only
    // files lying directly under the prefix are served.
    if (id.isEmpty() || id.contains(QLatin1Char('/')))
        return nullptr;
    QSvgRenderer renderer(QStringLiteral(":/Pelmor/") + id);
    if (!renderer.isValid())
        return nullptr;
    // The requested size; a side not given follows the image's aspect ratio; nothing
    // requested: the image's own size.
    const QSize natural = renderer.defaultSize();
    // With no default size there is nothing to scale against, and the aspect-ratio divisions below
    // would divide by zero.
    if (natural.isEmpty())
        return nullptr;
    QSize target = natural;
    if (requestedSize.width() > 0 && requestedSize.height() > 0)
        target = requestedSize;
    else if (requestedSize.width() > 0)
        target = QSize(requestedSize.width(), qMax(1, qRound(qreal(natural.height()) * requestedSize.width() / natural.width())));
    else if (requestedSize.height() > 0)
        target = QSize(qMax(1, qRound(qreal(natural.width()) * requestedSize.height() / natural.height())), requestedSize.height());
    QImage image(target, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        renderer.render(&painter, QRectF(QPointF(0, 0), QSizeF(target)));
    }
    // The caller may pass no size pointer.
    if (size)
        *size = target;
    return new StandaloneTextureFactory(std::move(image));
}
