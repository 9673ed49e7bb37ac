#pragma once

#include <QColor>
#include <QImage>
#include <QQuickPaintedItem>
#include <QtQml/qqmlregistration.h>

// Draws an image clipped to a rounded rectangle, optionally stroked along that outline.
// `fillMode` Fill covers the whole item and crops what overflows (aspect ratio kept); Fit shows
// the whole image centred inside the item (aspect ratio kept), and the clip and stroke follow
// the image. The implicit size is the image's size.
class RoundedImage : public QQuickPaintedItem
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QImage image READ image WRITE setImage NOTIFY imageChanged)
    Q_PROPERTY(FillMode fillMode READ fillMode WRITE setFillMode NOTIFY fillModeChanged)
    Q_PROPERTY(qreal radius READ radius WRITE setRadius NOTIFY radiusChanged)
    Q_PROPERTY(QColor borderColor READ borderColor WRITE setBorderColor NOTIFY borderColorChanged)
    Q_PROPERTY(qreal borderWidth READ borderWidth WRITE setBorderWidth NOTIFY borderWidthChanged)
    // The rectangle the image occupies inside the item.
    Q_PROPERTY(QRectF paintedRect READ paintedRect NOTIFY paintedRectChanged)

public:
    enum FillMode { Fill, Fit };
    Q_ENUM(FillMode)

    explicit RoundedImage(QQuickItem *parent = nullptr);

    QImage image() const { return m_image; }
    void setImage(const QImage &image);
    FillMode fillMode() const { return m_fillMode; }
    void setFillMode(FillMode mode);
    qreal radius() const { return m_radius; }
    void setRadius(qreal radius);
    QColor borderColor() const { return m_borderColor; }
    void setBorderColor(const QColor &color);
    qreal borderWidth() const { return m_borderWidth; }
    void setBorderWidth(qreal width);
    QRectF paintedRect() const;

    void paint(QPainter *painter) override;

    // Where `imageSize` lands inside `bounds` for the mode, and which part of the image shows.
    static QRectF targetRect(QSizeF imageSize, const QRectF &bounds, FillMode mode);
    static QRectF sourceRect(QSizeF imageSize, const QRectF &bounds, FillMode mode);

signals:
    void imageChanged();
    void fillModeChanged();
    void radiusChanged();
    void borderColorChanged();
    void borderWidthChanged();
    void paintedRectChanged();

protected:
    void geometryChange(const QRectF &newGeometry, const QRectF &oldGeometry) override;

private:
    QImage m_image;
    FillMode m_fillMode = Fill;
    qreal m_radius = 0;
    QColor m_borderColor = Qt::transparent;
    qreal m_borderWidth = 0;
};
