#include "ScreenCapture.h"

#include "PortalScreenshot.h"

#include <QCoro/QCoroFuture>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>

#if QT_CONFIG(xcb) && defined(PELMOR_HAVE_XCB)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#define PELMOR_GRAB_OVER_XCB 1
#endif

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

#ifdef PELMOR_GRAB_OVER_XCB

// Replies and errors of the X protocol library are plain malloc() blocks.
struct FreeWithFree
{
    void operator()(void *p) const { std::free(p); }
};
template<typename T>
using XcbReply = std::unique_ptr<T, FreeWithFree>;

// Whether pixels of `depth` on the screen of `root` are 32 bits each with red, green and blue in
// the low three bytes, in this machine's byte order: what QImage::Format_RGB32 holds, apart
// from the top byte.
bool rootPixelsAreRgb32(const xcb_setup_t *setup, xcb_window_t root, uint8_t depth)
{
    const bool littleEndianHost = QSysInfo::ByteOrder == QSysInfo::LittleEndian;
    if ((setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST) != littleEndianHost)
        return false;
    bool thirtyTwoBits = false;
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
        if (f.data->depth == depth)
            thirtyTwoBits = f.data->bits_per_pixel == 32 && f.data->scanline_pad == 32;
    if (!thirtyTwoBits)
        return false;
    for (auto s = xcb_setup_roots_iterator(setup); s.rem; xcb_screen_next(&s)) {
        if (s.data->root != root)
            continue;
        for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d)) {
            if (d.data->depth != depth)
                continue;
            for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
                if (v.data->visual_id != s.data->root_visual)
                    continue;
                return (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR
                        || v.data->_class == XCB_VISUAL_CLASS_DIRECT_COLOR)
                    && v.data->red_mask == 0xff0000 && v.data->green_mask == 0xff00
                    && v.data->blue_mask == 0xff;
            }
        }
    }
    return false;
}

// Runs on a worker thread. The connection is the application's own: the X protocol library
// lets any thread send requests and wait for their replies, and the server handles them after
// every request the main thread sent before.
std::optional<QImage> grabBeneathOverXcb(xcb_connection_t *c, xcb_window_t window)
{
    xcb_generic_error_t *error = nullptr;
    const auto dropError = [&error] {
        std::free(error);
        error = nullptr;
    };

    // The window's root and size; then where it lies on the root, and the root's size.
    XcbReply<xcb_get_geometry_reply_t> frame(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error));
    dropError();
    if (!frame)
        return std::nullopt;
    const xcb_window_t root = frame->root;
    const xcb_translate_coordinates_cookie_t whereCookie = xcb_translate_coordinates(c, window, root, 0, 0);
    const xcb_get_geometry_cookie_t rootCookie = xcb_get_geometry(c, root);
    XcbReply<xcb_translate_coordinates_reply_t> where(xcb_translate_coordinates_reply(c, whereCookie, &error));
    dropError();
    XcbReply<xcb_get_geometry_reply_t> rootFrame(xcb_get_geometry_reply(c, rootCookie, &error));
    dropError();
    if (!where || !rootFrame)
        return std::nullopt;
    const QRect area = QRect(where->dst_x, where->dst_y, frame->width, frame->height)
                           .intersected(QRect(0, 0, rootFrame->width, rootFrame->height));
    if (area.isEmpty() || !rootPixelsAreRgb32(xcb_get_setup(c), root, rootFrame->depth))
        return std::nullopt;

    XcbReply<xcb_get_image_reply_t> pixels(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, area.x(), area.y(), area.width(), area.height(),
                      ~0u),
        &error));
    dropError();
    if (!pixels || pixels->depth != rootFrame->depth)
        return std::nullopt;
    uchar *data = xcb_get_image_data(pixels.get());
    const qsizetype length = xcb_get_image_data_length(pixels.get());
    const qsizetype bytesPerLine = length / area.height();
    if (bytesPerLine < qsizetype(area.width()) * 4 || bytesPerLine % 4 != 0)
        return std::nullopt;

    // Opaque, as QImage::Format_RGB32 wants its top byte.
    for (int y = 0; y < area.height(); ++y) {
        auto *line = reinterpret_cast<quint32 *>(data + y * bytesPerLine);
        for (int x = 0; x < area.width(); ++x)
            line[x] |= 0xff000000u;
    }
    // The image keeps the reply's block and frees it when the last copy of the image goes.
    xcb_get_image_reply_t *block = pixels.release();
    return QImage(data, area.width(), area.height(), bytesPerLine, QImage::Format_RGB32,
                  [](void *p) { std::free(p); }, block);
}

#endif

} // namespace

Road roadFor(QStringView platformName, QByteArrayView waylandDisplay, QByteArrayView sessionType)
{
    if (platformName.startsWith(QLatin1String("wayland")))
        return Road::DesktopPortal;
    // An X11 client of XWayland sees no native Wayland window's pixels.
    if (platformName == QLatin1String("xcb") && (!waylandDisplay.isEmpty() || sessionType == "wayland"))
        return Road::DesktopPortal;
    return Road::WindowSystemGrab;
}

Road road()
{
    const QString platform = qGuiApp ? QGuiApplication::platformName() : QString();
    const QByteArray display = qgetenv("WAYLAND_DISPLAY");
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    return roadFor(platform, display, session);
}

bool isAvailable()
{
    if (!qGuiApp || !QGuiApplication::primaryScreen())
        return false;
    return road() == Road::DesktopPortal || platformAllowsGrabs();
}

QRect logicalToPixels(const QRect &logical, const QRect &area, QSize pixels)
{
    if (logical.isEmpty() || area.isEmpty() || pixels.isEmpty())
        return {};
    const double sx = double(pixels.width()) / area.width();
    const double sy = double(pixels.height()) / area.height();
    const auto edge = [](double units, double scale, int limit) {
        return std::clamp(int(std::lround(units * scale)), 0, limit);
    };
    const int left = edge(logical.left() - area.left(), sx, pixels.width());
    const int right = edge(logical.left() + logical.width() - area.left(), sx, pixels.width());
    const int top = edge(logical.top() - area.top(), sy, pixels.height());
    const int bottom = edge(logical.top() + logical.height() - area.top(), sy, pixels.height());
    if (right <= left || bottom <= top)
        return {};
    return QRect(left, top, right - left, bottom - top);
}

QRect portalScreenshotArea(QSize pixels)
{
    QScreen *screen = qGuiApp ? QGuiApplication::primaryScreen() : nullptr;
    if (!screen)
        return QRect(QPoint(0, 0), pixels);
    const QRect primary = screen->geometry();
    const QRect desktop = screen->virtualGeometry();
    if (desktop == primary || pixels.isEmpty())
        return primary;
    // The shape that matches the image better.
    const auto mismatch = [pixels](const QRect &r) {
        return std::abs(double(pixels.width()) * r.height() - double(pixels.height()) * r.width())
            / (double(r.width()) * r.height());
    };
    return mismatch(desktop) < mismatch(primary) ? desktop : primary;
}

QCoro::Task<std::optional<Frozen>> portalScreenshot(QString *errorDescription)
{
    QCoro::Task<PortalScreenshot::Result> taking = PortalScreenshot::take();
    PortalScreenshot::Result result = co_await taking;
    if (!result.image) {
        setError(errorDescription, result.error);
        co_return std::nullopt;
    }
    Frozen frozen;
    frozen.area = portalScreenshotArea(result.image->size());
    frozen.image = std::move(*result.image);
    co_return frozen;
}

QCoro::Task<Shot> capture(QRect rectInScreenCoordinates, std::optional<Frozen> frozen)
{
    Shot shot;
    if (road() == Road::WindowSystemGrab) {
        shot.image = grab(rectInScreenCoordinates, &shot.error);
        co_return shot;
    }
    if (!frozen) {
        QCoro::Task<std::optional<Frozen>> taking = portalScreenshot(&shot.error);
        frozen = co_await taking;
        if (!frozen)
            co_return shot;
    }
    const QRect pixels = logicalToPixels(rectInScreenCoordinates, frozen->area, frozen->image.size());
    if (pixels.isEmpty()) {
        shot.error = QStringLiteral("Screen capture failed: the region %1,%2 %3x%4 holds no pixels of the screen")
                         .arg(rectInScreenCoordinates.x())
                         .arg(rectInScreenCoordinates.y())
                         .arg(rectInScreenCoordinates.width())
                         .arg(rectInScreenCoordinates.height());
        co_return shot;
    }
    if (pixels == frozen->image.rect()) {
        shot.image = std::move(frozen->image);
        co_return shot;
    }
    // A large cut copies many megabytes: on a worker.
    QFuture<QImage> cutting = QtConcurrent::run([image = std::move(frozen->image), pixels] { return image.copy(pixels); });
    QImage part = co_await cutting;
    shot.image = std::move(part);
    co_return shot;
}

std::optional<QFuture<std::optional<QImage>>> grabBeneathInBackground(QWindow *window)
{
#ifdef PELMOR_GRAB_OVER_XCB
    if (!window || !window->handle() || window->isVisible() || !platformAllowsGrabs())
        return std::nullopt;
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection))
        return std::nullopt;
    const auto id = xcb_window_t(window->winId());
    return QtConcurrent::run([connection, id] { return grabBeneathOverXcb(connection, id); });
#else
    Q_UNUSED(window);
    return std::nullopt;
#endif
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
