#include "AppWindow.h"

#include <QGuiApplication>
#include <QPointer>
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
    if (target->isVisible())
        target->hide();
}

void bringBack()
{
    QWindow *target = window();
    if (!target)
        return;
    target->show();
    target->raise();
    target->requestActivate();
}

} // namespace AppWindow
