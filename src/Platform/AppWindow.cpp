#include "AppWindow.h"

#include <QGuiApplication>
#include <QPointer>
#include <QRect>
#include <QScreen>
#include <QWindow>

namespace AppWindow {
namespace {

QPointer<QWindow> &registered()
{
    static QPointer<QWindow> window;
    return window;
}

// The window hide() took when none was registered.
QPointer<QWindow> &lastHidden()
{
    static QPointer<QWindow> window;
    return window;
}

// Where and how large the window was when hide() took it off the screen.
struct Placement
{
    QPointer<QWindow> window;
    QRect geometry;
    QPointer<QScreen> screen;
};

Placement &placement()
{
    static Placement saved;
    return saved;
}

bool applicationPlacesWindows()
{
    // Wayland compositors place toplevel windows themselves and keep their place while they
    // are hidden.
    return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

// The screen that holds `target` as it is now.
QScreen *screenHolding(QWindow *target)
{
    if (applicationPlacesWindows()) {
        // Qt moves a window to another screen only once its centre has crossed over; the
        // window's frame is where the user sees it.
        if (QScreen *under = QGuiApplication::screenAt(target->frameGeometry().center()))
            return under;
    }
    return target->screen();
}

} // namespace

void setWindow(QWindow *window)
{
    registered() = window;
}

QWindow *window()
{
    if (registered())
        return registered();
    return lastHidden();
}

void hide()
{
    QWindow *target = registered();
    if (!target)
        target = QGuiApplication::focusWindow();
    if (!target)
        return;
    lastHidden() = target;
    if (!target->isVisible())
        return;
    placement() = {target, target->geometry(), screenHolding(target)};
    target->hide();
}

void bringBack()
{
    QWindow *target = window();
    if (!target)
        return;
    Placement &saved = placement();
    if (!target->isVisible() && saved.window == target) {
        if (target->size() != saved.geometry.size())
            target->resize(saved.geometry.size());
        // Given before the window is mapped again, the place goes to the window manager with
        // the window (as a place the user chose, not one left to it), so the window shows up
        // where it was.
        if (applicationPlacesWindows())
            target->setPosition(saved.geometry.topLeft());
    }
    saved.window = nullptr;
    target->show();
    target->raise();
    target->requestActivate();
}

QScreen *screen()
{
    QWindow *target = window();
    if (!target)
        target = QGuiApplication::focusWindow();
    QScreen *found = nullptr;
    if (target) {
        const Placement &saved = placement();
        if (!target->isVisible() && saved.window == target && saved.screen)
            found = saved.screen;
        else
            found = screenHolding(target);
    }
    return found ? found : QGuiApplication::primaryScreen();
}

} // namespace AppWindow
