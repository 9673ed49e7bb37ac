#include "ScreenCapture.h"

#include "AppWindow.h"
#include "PortalScreenshot.h"

#include <QCoro/QCoroFuture>
#include <QGuiApplication>
#include <QMutex>
#include <QPixmap>
#include <QThreadPool>
#include <QPointer>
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

QString noPixelsError(const QRectF &rect)
{
    return QStringLiteral("Screen capture failed: the region %1,%2 %3x%4 holds no pixels of the screen")
        .arg(rect.x())
        .arg(rect.y())
        .arg(rect.width())
        .arg(rect.height());
}

// The part of the rectangle that lies on the screen, in desktop coordinates; nothing (and why)
// when nothing can be grabbed.
std::optional<QRectF> partToGrab(QScreen *screen, const QRectF &rectInScreenCoordinates, QString *errorDescription)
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
    const QRectF onScreen = rectInScreenCoordinates.intersected(QRectF(screen->geometry()));
    if (onScreen.isEmpty()) {
        setError(errorDescription, noPixelsError(rectInScreenCoordinates));
        return std::nullopt;
    }
    return onScreen;
}

// The screen a desktop rectangle lies on: the one under its centre, else the user's screen.
QScreen *screenHolding(const QRectF &rect)
{
    if (!qGuiApp)
        return nullptr;
    if (QScreen *under = QGuiApplication::screenAt(rect.center().toPoint()))
        return under;
    return AppWindow::screen();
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

// One connection to the X server for the pixels of every grab, opened at the first grab (on
// a worker thread) and kept: opening one takes from a few to hundreds of milliseconds. Null
// when it cannot be opened. Used under grabConnectionMutex() only.
QMutex &grabConnectionMutex()
{
    static QMutex mutex;
    return mutex;
}

// The one thread the grabs run on: the X protocol library takes each reply's block from the
// heap of the thread that reads it, and one thread finds the block of its last 33 MB reply
// again, its pages already touched (a thread of the global pool each time touched a new block
// every time, hundreds of milliseconds at 3840 x 2160).
QThreadPool *grabThread()
{
    static QThreadPool *pool = [] {
        auto *one = new QThreadPool;
        one->setMaxThreadCount(1);
        one->setExpiryTimeout(-1);
        return one;
    }();
    return pool;
}

xcb_connection_t *grabConnection()
{
    static xcb_connection_t *connection = nullptr;
    static bool tried = false;
    if (!tried) {
        tried = true;
        connection = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(connection)) {
            xcb_disconnect(connection);
            connection = nullptr;
        }
    }
    return connection && !xcb_connection_has_error(connection) ? connection : nullptr;
}

// The pixels of `area` of `root` (root coordinates, the window system's own pixels), cut to
// the root's size: nothing when nothing of it lies on the root or the pixels are not 32-bit
// RGB. Runs on a worker thread: `c` is the application's own connection (the X protocol
// library lets any thread send requests and wait for their replies), and the server handles
// them after every request the main thread sent before.
std::optional<QImage> grabRootAreaOverXcb(xcb_connection_t *c, xcb_window_t root, QRect area)
{
    xcb_generic_error_t *error = nullptr;
    XcbReply<xcb_get_geometry_reply_t> rootFrame(xcb_get_geometry_reply(c, xcb_get_geometry(c, root), &error));
    std::free(error);
    if (!rootFrame)
        return std::nullopt;
    area = area.intersected(QRect(0, 0, rootFrame->width, rootFrame->height));
    if (area.isEmpty() || !rootPixelsAreRgb32(xcb_get_setup(c), root, rootFrame->depth))
        return std::nullopt;

    // The pixels come over a connection of the grabs' own (grabConnection()). Read over the
    // application's connection, the X protocol library holds that connection's lock while the
    // reply comes in (33 MB for a 3840 x 2160 screen; the first time in a process its block
    // is touched for the first time then, for hundreds of milliseconds), and the main thread,
    // which takes the lock for every event it reads and every request it sends, waits as long.
    // The round trip above went over the application's connection: the server has handled
    // everything the application asked for before, and the image is taken after it.
    QMutexLocker grabbing(&grabConnectionMutex());
    xcb_connection_t *reader = grabConnection();
    if (!reader)
        reader = c;
    error = nullptr;
    XcbReply<xcb_get_image_reply_t> pixels(xcb_get_image_reply(
        reader,
        xcb_get_image(reader, XCB_IMAGE_FORMAT_Z_PIXMAP, root, area.x(), area.y(), area.width(), area.height(),
                      ~0u),
        &error));
    std::free(error);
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

// The screen's pixels under `window` (its whole area, as far as it lies on the root).
std::optional<QImage> grabBeneathOverXcb(xcb_connection_t *c, xcb_window_t window)
{
    xcb_generic_error_t *error = nullptr;
    XcbReply<xcb_get_geometry_reply_t> frame(xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &error));
    std::free(error);
    if (!frame)
        return std::nullopt;
    error = nullptr;
    XcbReply<xcb_translate_coordinates_reply_t> where(
        xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, frame->root, 0, 0), &error));
    std::free(error);
    if (!where)
        return std::nullopt;
    return grabRootAreaOverXcb(c, frame->root, QRect(where->dst_x, where->dst_y, frame->width, frame->height));
}

// The root window of the X screen the application runs on ($DISPLAY names it).
const xcb_screen_t *applicationXScreen(xcb_connection_t *c)
{
    int number = 0;
    char *host = nullptr;
    int display = 0;
    if (xcb_parse_display(nullptr, &host, &display, &number))
        std::free(host);
    for (auto s = xcb_setup_roots_iterator(xcb_get_setup(c)); s.rem; xcb_screen_next(&s), --number)
        if (number == 0)
            return s.data;
    return nullptr;
}

xcb_connection_t *applicationConnection()
{
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
    if (!connection || xcb_connection_has_error(connection))
        return nullptr;
    return connection;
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
    if (!qGuiApp || !AppWindow::screen())
        return false;
    return road() == Road::DesktopPortal || platformAllowsGrabs();
}

QRect logicalToPixels(const QRectF &logical, const QRectF &area, QSize pixels)
{
    if (logical.isEmpty() || area.isEmpty() || pixels.isEmpty())
        return {};
    // What floating point leaves of a position that lies on a pixel's edge.
    constexpr double Slack = 1e-3;
    const double sx = double(pixels.width()) / area.width();
    const double sy = double(pixels.height()) / area.height();
    const auto first = [](double units, double scale, int limit) {
        return int(std::clamp(std::floor(units * scale + Slack), 0.0, double(limit)));
    };
    const auto end = [](double units, double scale, int limit) {
        return int(std::clamp(std::ceil(units * scale - Slack), 0.0, double(limit)));
    };
    const int left = first(logical.left() - area.left(), sx, pixels.width());
    const int right = end(logical.right() - area.left(), sx, pixels.width());
    const int top = first(logical.top() - area.top(), sy, pixels.height());
    const int bottom = end(logical.bottom() - area.top(), sy, pixels.height());
    if (right <= left || bottom <= top)
        return {};
    return QRect(left, top, right - left, bottom - top);
}

QRect portalScreenshotArea(QSize pixels, const QRect &screen, const QRect &desktop)
{
    if (desktop == screen || pixels.isEmpty())
        return screen;
    // The shape that matches the image better.
    const auto mismatch = [pixels](const QRect &r) {
        return std::abs(double(pixels.width()) * r.height() - double(pixels.height()) * r.width())
            / (double(r.width()) * r.height());
    };
    return mismatch(desktop) <= mismatch(screen) ? desktop : screen;
}

std::optional<Frozen> outputPart(const Frozen &whole, const QRect &output)
{
    const QRect pixels = logicalToPixels(output, whole.area, whole.image.size());
    if (pixels.isEmpty())
        return std::nullopt;
    return Frozen{pixels == whole.image.rect() ? whole.image : whole.image.copy(pixels), output};
}

QCoro::Task<std::optional<Frozen>> portalScreenshot(QString *errorDescription, QScreen *output)
{
    QPointer<QScreen> screen(output ? output : AppWindow::screen());
    QCoro::Task<PortalScreenshot::Result> taking = PortalScreenshot::take();
    PortalScreenshot::Result result = co_await taking;
    if (!result.image) {
        setError(errorDescription, result.error);
        co_return std::nullopt;
    }
    if (!screen) {
        setError(errorDescription, QStringLiteral("Screen capture failed: there is no screen"));
        co_return std::nullopt;
    }
    Frozen whole;
    whole.area = portalScreenshotArea(result.image->size(), screen->geometry(), screen->virtualGeometry());
    whole.image = std::move(*result.image);
    if (!output)
        co_return whole;
    // A whole desktop is many megabytes to copy: on a worker.
    QFuture<std::optional<Frozen>> cutting = QtConcurrent::run(
        [whole = std::move(whole), geometry = screen->geometry()] { return outputPart(whole, geometry); });
    std::optional<Frozen> part = co_await cutting;
    if (!part)
        setError(errorDescription, QStringLiteral("Screen capture failed: the screenshot does not show the screen"));
    co_return part;
}

QCoro::Task<Shot> capture(QRectF rectInScreenCoordinates, std::optional<Frozen> frozen)
{
    Shot shot;
    if (road() == Road::WindowSystemGrab) {
        // A whole 4K screen is 33 MB through the window system's connection: read on a worker.
        QFuture<Grab> pending = grabInBackground(rectInScreenCoordinates);
        Grab grabbed = co_await pending;
        shot.image = std::move(grabbed.image);
        shot.error = std::move(grabbed.errorDescription);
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
        shot.error = noPixelsError(rectInScreenCoordinates);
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
    xcb_connection_t *connection = applicationConnection();
    if (!connection)
        return std::nullopt;
    const auto id = xcb_window_t(window->winId());
    return QtConcurrent::run(grabThread(), [connection, id] { return grabBeneathOverXcb(connection, id); });
#else
    Q_UNUSED(window);
    return std::nullopt;
#endif
}

QFuture<void> windowSystemCaughtUp()
{
#ifdef PELMOR_GRAB_OVER_XCB
    xcb_connection_t *connection = QGuiApplication::platformName() == QLatin1String("xcb") ? applicationConnection() : nullptr;
    if (connection) {
        return QtConcurrent::run([connection] {
            // Any request with a reply: the server answers once it has handled all before it.
            std::free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
        });
    }
#endif
    return QtFuture::makeReadyFuture();
}

QRect screenRelativeRect(const QRect &rect, const QRect &screenGeometry)
{
    const QRect onScreen = rect.intersected(screenGeometry);
    if (onScreen.isEmpty())
        return {};
    return onScreen.translated(-screenGeometry.topLeft());
}

QFuture<Grab> grabInBackground(const QRectF &rectInScreenCoordinates)
{
    return grabInBackground(screenHolding(rectInScreenCoordinates), rectInScreenCoordinates);
}

QFuture<Grab> grabInBackground(QScreen *screen, const QRectF &rectInScreenCoordinates)
{
    Grab result;
    const std::optional<QRectF> part = partToGrab(screen, rectInScreenCoordinates, &result.errorDescription);
    if (!part)
        return QtFuture::makeReadyFuture(result);
#ifdef PELMOR_GRAB_OVER_XCB
    xcb_connection_t *connection = QGuiApplication::platformName() == QLatin1String("xcb") ? applicationConnection() : nullptr;
    const xcb_screen_t *xScreen = connection ? applicationXScreen(connection) : nullptr;
    if (xScreen && rootPixelsAreRgb32(xcb_get_setup(connection), xScreen->root, xScreen->root_depth)) {
        // Qt keeps the screen's origin in the window system's pixels and scales the rest of
        // the screen by its device pixel ratio, as QScreen::grabWindow() does.
        const QRect geometry = screen->geometry();
        const qreal ratio = screen->devicePixelRatio();
        const QSize screenPixels(qRound(geometry.width() * ratio), qRound(geometry.height() * ratio));
        const QRect pixels = logicalToPixels(*part, geometry, screenPixels);
        if (pixels.isEmpty()) {
            result.errorDescription = noPixelsError(rectInScreenCoordinates);
            return QtFuture::makeReadyFuture(result);
        }
        const QRect native = pixels.translated(geometry.topLeft());
        const xcb_window_t root = xScreen->root;
        return QtConcurrent::run(grabThread(), [connection, root, native] {
            Grab grabbed;
            grabbed.image = grabRootAreaOverXcb(connection, root, native);
            if (!grabbed.image)
                grabbed.errorDescription = QStringLiteral("Screen capture failed: the window system returned no image");
            return grabbed;
        });
    }
#endif
    result.image = grab(screen, rectInScreenCoordinates, &result.errorDescription);
    return QtFuture::makeReadyFuture(result);
}

std::optional<QImage> grab(const QRectF &rectInScreenCoordinates, QString *errorDescription)
{
    return grab(screenHolding(rectInScreenCoordinates), rectInScreenCoordinates, errorDescription);
}

std::optional<QImage> grab(QScreen *screen, const QRectF &rectInScreenCoordinates,
                           QString *errorDescription)
{
    const std::optional<QRectF> part = partToGrab(screen, rectInScreenCoordinates, errorDescription);
    if (!part)
        return std::nullopt;
    // The window system is asked for whole units: the units that hold the part, relative to
    // the screen's origin.
    const QRect units = part->toAlignedRect();
    const QRect relative = screenRelativeRect(units, screen->geometry());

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
    // The pixels under the part itself.
    const QRect pixels = logicalToPixels(*part, relative.translated(screen->geometry().topLeft()), image.size());
    if (pixels.isEmpty()) {
        setError(errorDescription, noPixelsError(rectInScreenCoordinates));
        return std::nullopt;
    }
    if (pixels != image.rect())
        image = image.copy(pixels);
    return image;
}

} // namespace ScreenCapture
