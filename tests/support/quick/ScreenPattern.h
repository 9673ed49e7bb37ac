#pragma once

#include <QImage>
#include <QRasterWindow>

class QScreen;

// A known picture over the whole screen, for checking the pixels of screen grabs.

// A colour unique to every pixel of a screen up to 4096 x 4096 pixels, so that a shifted
// capture cannot pass.
QRgb patternAt(int x, int y);

// The pattern as an image of `size` pixels.
QImage patternImage(QSize size);

// A frameless window over the whole screen showing the pattern, one colour per device pixel.
class PatternWindow : public QRasterWindow
{
public:
    explicit PatternWindow(QScreen *screen);

protected:
    void paintEvent(QPaintEvent *) override;

private:
    QImage m_pattern;
};
