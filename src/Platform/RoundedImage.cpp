/*
 * Implements the QML item that paints an image clipped to a rounded rectangle with an optional
 * stroke. Each setter stores its value, emits its signal and schedules a repaint. paintedRect
 * depends on the image, fill mode and item size, so setImage, setFillMode and geometryChange also
 * emit paintedRectChanged. paint places the image with targetRect, picks the visible part with
 * sourceRect, clips to the outline and then strokes inside it.
 */
#include "RoundedImage.h"

#include <QPainter>
#include <QPainterPath>

RoundedImage::RoundedImage(QQuickItem *parent)
    : QQuickPaintedItem(parent)
{
    setAntialiasing(true);
}

void RoundedImage::setImage(const QImage &image)
{
    // Only a null image replacing a null image is skipped; any other image, even an equal one, is
    // stored and signalled.
    if (image.isNull() && m_image.isNull())
        return;
    m_image = image;
    setImplicitSize(image.width(), image.height());
    emit imageChanged();
    emit paintedRectChanged();
    update();
}

void RoundedImage::setFillMode(FillMode mode)
{
    if (mode == m_fillMode)
        return;
    m_fillMode = mode;
    emit fillModeChanged();
    emit paintedRectChanged();
    update();
}

void RoundedImage::setRadius(qreal radius)
{
    if (qFuzzyCompare(radius, m_radius))
        return;
    // The radius does not move the painted rectangle, so paintedRectChanged is not emitted here.
    m_radius = radius;
    emit radiusChanged();
    update();
}

void RoundedImage::setBorderColor(const QColor &color)
{
    if (color == m_borderColor)
        return;
    m_borderColor = color;
    emit borderColorChanged();
    update();
}

void RoundedImage::setBorderWidth(qreal width)
{
    if (qFuzzyCompare(width, m_borderWidth))
        return;
    m_borderWidth = width;
    emit borderWidthChanged();
    update();
}

void RoundedImage::geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry)
{
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    if (newGeometry.size() != oldGeometry.size())
        emit paintedRectChanged();
}

QRectF RoundedImage::targetRect(QSizeF imageSize, const QRectF &bounds, FillMode mode)
{
    if (mode == Fill || imageSize.isEmpty())
        return bounds;
    // Fit example: a 400x200 image in 100x100 bounds becomes 100x50, centred at (0,25).
    const QSizeF fitted = imageSize.scaled(bounds.size(), Qt::KeepAspectRatio);
    return QRectF(bounds.x() + (bounds.width() - fitted.width()) / 2,
                  bounds.y() + (bounds.height() - fitted.height()) / 2, fitted.width(), fitted.height());
}

QRectF RoundedImage::sourceRect(QSizeF imageSize, const QRectF &bounds, FillMode mode)
{
    if (mode == Fit || imageSize.isEmpty() || bounds.isEmpty())
        return QRectF(QPointF(0, 0), imageSize);
    // Fill: the largest part of the image with the item's aspect ratio, centred.
    const QSizeF part = bounds.size().scaled(imageSize, Qt::KeepAspectRatio);
    return QRectF((imageSize.width() - part.width()) / 2, (imageSize.height() - part.height()) / 2,
                  part.width(), part.height());
}

QRectF RoundedImage::paintedRect() const
{
    return targetRect(m_image.size(), boundingRect(), m_fillMode);
}

void RoundedImage::paint(QPainter *painter)
{
    const QRectF target = paintedRect();
    if (target.isEmpty())
        return;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath outline;
    outline.addRoundedRect(target, m_radius, m_radius);
    if (!m_image.isNull()) {
        painter->save();
        painter->setClipPath(outline);
        painter->drawImage(target, m_image, sourceRect(m_image.size(), boundingRect(), m_fillMode));
        // Restoring drops the clip before the border is drawn.
        painter->restore();
    }
    if (m_borderWidth > 0 && m_borderColor.alpha() > 0) {
        // A pen straddles its path, so insetting by half the width keeps the stroke inside the
        // outline; the radius shrinks by the same amount, clamped at 0.
        const qreal inset = m_borderWidth / 2;
        QPainterPath stroke;
        stroke.addRoundedRect(target.adjusted(inset, inset, -inset, -inset),
                              std::max<qreal>(0, m_radius - inset), std::max<qreal>(0, m_radius - inset));
        painter->setPen(QPen(m_borderColor, m_borderWidth));
        painter->setBrush(Qt::NoBrush);
        painter->drawPath(stroke);
    }
}
