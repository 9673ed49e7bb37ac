/*
 * Paints a position-coded picture: patternAt gives each pixel's colour, patternImage fills an
 * image with it row by row, and PatternWindow shows that image full-screen at device resolution.
 */
#include "ScreenPattern.h"

#include <QPainter>
#include <QScreen>

QRgb patternAt(int x, int y)
{
    // Red and green are x and y modulo 256, blue packs their high parts: (300, 5) gives red 44,
    // green 5, blue 16.
    return qRgb(x % 256, y % 256, ((x / 256) << 4) | (y / 256));
}

PatternWindow::PatternWindow(QScreen *screen)
{
    setScreen(screen);
    setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
    setGeometry(screen->geometry());
    const qreal ratio = screen->devicePixelRatio();
    // Sized in device pixels and tagged with the ratio, so it draws at the window's logical size:
    // 1440 x 900 at ratio 2 gives 2880 x 1800.
    const QSize pixels = (QSizeF(screen->geometry().size()) * ratio).toSize();
    m_pattern = patternImage(pixels);
    m_pattern.setDevicePixelRatio(ratio);
}

void PatternWindow::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.drawImage(0, 0, m_pattern);
}

QImage patternImage(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            line[x] = patternAt(x, y);
    }
    return image;
}
