#include "ScreenCapture.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>

namespace ScreenCapture {
namespace {

bool platformAllowsGrabs()
{
    // Wayland compositors hand no client the pixels of other clients' surfaces;
    // QScreen::grabWindow returns nothing there.
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void setError(QString *errorDescription, const QString &text)
{
    if (errorDescription)
        *errorDescription = text;
}

} // namespace

bool isAvailable()
{
    return qGuiApp && QGuiApplication::primaryScreen() && platformAllowsGrabs();
}

QRect screenRelativeRect(const QRect &rect, const QRect &screenGeometry)
{
    const QRect onScreen = rect.intersected(screenGeometry);
    if (onScreen.isEmpty())
        return {};
    return onScreen.translated(-screenGeometry.topLeft());
}

std::optional<QImage> grab(const QRect &rectInScreenCoordinates, QString *errorDescription)
{
    return grab(qGuiApp ? QGuiApplication::primaryScreen() : nullptr, rectInScreenCoordinates,
                errorDescription);
}

std::optional<QImage> grab(QScreen *screen, const QRect &rectInScreenCoordinates,
                           QString *errorDescription)
{
    if (!screen) {
        setError(errorDescription, QStringLiteral("Screen capture failed: there is no screen"));
        return std::nullopt;
    }
    if (!platformAllowsGrabs()) {
        setError(errorDescription,
                 QStringLiteral("Screen capture is not available with the %1 window system")
                     .arg(QGuiApplication::platformName()));
        return std::nullopt;
    }
    const QRect relative = screenRelativeRect(rectInScreenCoordinates, screen->geometry());
    if (relative.isEmpty()) {
        setError(errorDescription,
                 QStringLiteral("Screen capture failed: the region %1,%2 %3x%4 holds no pixels of the screen")
                     .arg(rectInScreenCoordinates.x())
                     .arg(rectInScreenCoordinates.y())
                     .arg(rectInScreenCoordinates.width())
                     .arg(rectInScreenCoordinates.height()));
        return std::nullopt;
    }

    // Window 0 grabs the screen itself; the offset is relative to the screen's origin and is
    // given in the screen's logical units. The pixmap holds device pixels.
    QImage image;
    {
        const QPixmap pixmap = screen->grabWindow(0, relative.x(), relative.y(), relative.width(),
                                                  relative.height());
        image = pixmap.toImage();
    } // the pixmap is gone: the image owns its pixels alone and changes below copy nothing
    if (image.isNull()) {
        setError(errorDescription,
                 QStringLiteral("Screen capture failed: the window system returned no image"));
        return std::nullopt;
    }
    // One image pixel per size unit from here on.
    image.setDevicePixelRatio(1.0);
    return image;
}

} // namespace ScreenCapture
