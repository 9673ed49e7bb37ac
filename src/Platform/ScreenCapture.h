#pragma once

#include <QByteArrayView>
#include <QFuture>
#include <QImage>
#include <QRect>
#include <QString>
#include <QStringView>
#include <optional>

#include <QCoro/QCoroTask>

class QScreen;
class QWindow;

// Screenshots of the screen the user works on: the one that holds the app's window
// (AppWindow::screen()), whichever screen is the primary one.
//
// Rectangles are in top-left-origin desktop coordinates, in the same units as
// QScreen::geometry() (the screen's origin included), and keep fractions of a unit: a region
// dragged out on a screen with 2 pixels per point starts and ends on any device pixel. The image comes back at the screen's
// full pixel size: on a screen with 2 pixels per point a 100 x 100 region yields a
// 200 x 200 image. Its device pixel ratio is 1, so its size is its pixel size: every later
// size test and every encoding works on pixels.
//
// Two roads lead to the pixels, and road() alone chooses: on a plain X11 session the window
// system hands them over (grab()); in a Wayland session, the app on the wayland platform or on
// xcb through XWayland, only the desktop portal can (PortalScreenshot). capture() takes the
// road chosen, so its callers never need to know which one ran.
namespace ScreenCapture {

enum class Road {
    WindowSystemGrab, // QScreen::grabWindow on X11
    DesktopPortal,    // org.freedesktop.portal.Screenshot
};

// The road for a Qt platform plugin and the session's WAYLAND_DISPLAY and XDG_SESSION_TYPE.
Road roadFor(QStringView platformName, QByteArrayView waylandDisplay, QByteArrayView sessionType);
// The road of this app on this session.
Road road();

// What a capture brings: the image, or why there is none.
struct Shot {
    std::optional<QImage> image; // device pixels, device pixel ratio 1
    QString error;
};

// A screenshot taken earlier, and the desktop area it shows (top-left-origin desktop
// coordinates, QScreen::geometry() units). The region picker keeps the one it showed, so that
// the region is cut from the very pixels the user saw.
struct Frozen {
    QImage image;
    QRect area;
};

// The pixels of `rectInScreenCoordinates`, by the road of this session. With `frozen`, on the
// portal road the region is cut from that screenshot instead of a new one being taken. Main
// thread; the portal road waits for the portal and decodes and cuts off the main thread.
QCoro::Task<Shot> capture(QRectF rectInScreenCoordinates, std::optional<Frozen> frozen = std::nullopt);

// A screenshot through the portal, and the area it shows. The portal shows the whole desktop
// (every output); with `output`, only that screen's part is kept (outputPart()).
QCoro::Task<std::optional<Frozen>> portalScreenshot(QString *errorDescription, QScreen *output = nullptr);
// The area of the desktop that a portal screenshot of `pixels` shows: the whole desktop
// `desktop` of several screens, unless the image has the shape of the one screen `screen`
// only.
QRect portalScreenshotArea(QSize pixels, const QRect &screen, const QRect &desktop);

// The part of `whole` that shows the screen with geometry `output` (desktop coordinates), cut
// at the screenshot's own pixels per unit (a layout of screens of several scales comes at the
// largest of them). Nothing when the screenshot does not show that screen.
std::optional<Frozen> outputPart(const Frozen &whole, const QRect &output);

// Every pixel of an image of `pixels` that lies under `logical`, for an image that shows the
// desktop area `area` (top-left-origin desktop coordinates): the area's origin is taken away
// and each axis scaled by the image's pixels per unit (a device pixel ratio, fractional
// scaling included), with no rounding on the way; a pixel counts when any of its area lies
// under the rectangle (a difference of a thousandth of a pixel, which floating point leaves
// behind, counts as none). Held inside the image; empty when nothing of it lies on the image.
QRect logicalToPixels(const QRectF &logical, const QRectF &area, QSize pixels);

// Whether capture() can work at all on this session (on the portal road the portal's answer
// tells).
bool isAvailable();

// The pixels inside `rectInScreenCoordinates` of the screen that holds it (the user's screen
// when none does). The part outside the screen is cut off. Nothing when capture is unavailable, the rectangle is empty or misses the
// screen, or the grab fails; `errorDescription` (when given) then says why.
// Main thread only (it talks to the window system).
std::optional<QImage> grab(const QRectF &rectInScreenCoordinates, QString *errorDescription = nullptr);

// What a grab off the main thread yields: the image, or nothing and why.
struct Grab
{
    std::optional<QImage> image;
    QString errorDescription;
};

// grab(), with the pixels read from the window system on a worker thread where it can (X11
// with 24-bit colour in 32-bit pixels): the calling (main) thread only starts it, however
// large the screen. The pixels are those grab() returns. Elsewhere grab() runs on the calling
// thread and the future has finished already. Start it on the main thread.
QFuture<Grab> grabInBackground(const QRectF &rectInScreenCoordinates);
QFuture<Grab> grabInBackground(QScreen *screen, const QRectF &rectInScreenCoordinates);

// The same for an explicit screen (used for the picker's backdrop).
std::optional<QImage> grab(QScreen *screen, const QRectF &rectInScreenCoordinates,
                           QString *errorDescription = nullptr);

// The screen's pixels under `window`, a window that has been created (it has a native handle)
// but is not on the screen yet, taken without holding the main thread: the window system is
// asked from a worker thread, over the application's own connection, so the grab comes after
// every window change the application asked for before. The image holds device pixels (device
// pixel ratio 1) and covers the window's whole area as far as it lies on the screen.
//
// Nothing at all when this window system or its pixel format does not allow it here (only X11
// with 24-bit colour in 32-bit pixels does); the future yields nothing when the grab itself
// failed. Either way the caller may still grab on the main thread.
std::optional<QFuture<std::optional<QImage>>> grabBeneathInBackground(QWindow *window);

// Finishes once the window system has handled every request the application made before the
// call, waited for on a worker thread (X11; elsewhere it has finished already). A window shown
// or hidden just after the X server was given a whole-screen image to draw holds the main
// thread in Qt's own round trip until the server is done, for hundreds of milliseconds the
// first time a 3840 x 2160 picker shows.
QFuture<void> windowSystemCaughtUp();

// The part of `rect` that lies on a screen with geometry `screenGeometry`, as the offset
// from the screen's origin that QScreen::grabWindow(0, ...) expects; empty when nothing of it
// lies on the screen.
QRect screenRelativeRect(const QRect &rect, const QRect &screenGeometry);

} // namespace ScreenCapture
