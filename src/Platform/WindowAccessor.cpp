#include "WindowAccessor.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPointer>
#include <QQuickWindow>
#include <QScreen>
#include <QStyleHints>

#include <algorithm>

#if QT_CONFIG(xcb) && defined(PELMOR_HAVE_XCB)
#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#define PELMOR_MOVE_OVER_XCB 1
#endif

namespace {

#ifdef PELMOR_MOVE_OVER_XCB

struct FreeWithFree
{
    void operator()(void *p) const { std::free(p); }
};

xcb_atom_t internAtom(xcb_connection_t *c, const char *name)
{
    std::unique_ptr<xcb_intern_atom_reply_t, FreeWithFree> reply(
        xcb_intern_atom_reply(c, xcb_intern_atom(c, false, uint16_t(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Asks an EWMH window manager to move `window` with the pointer, as if its own title bar had
// been pressed at `pressedAt` (root coordinates): the window then moves by exactly as much as
// the pointer moved since the press, the part under the pointer stays under it. False when
// no window manager that takes such requests runs.
bool askWindowManagerToMove(xcb_connection_t *c, xcb_window_t window, QPoint pressedAt)
{
    const xcb_setup_t *setup = xcb_get_setup(c);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    const xcb_atom_t moveResize = internAtom(c, "_NET_WM_MOVERESIZE");
    const xcb_atom_t supported = internAtom(c, "_NET_SUPPORTED");
    if (moveResize == XCB_ATOM_NONE || supported == XCB_ATOM_NONE)
        return false;
    std::unique_ptr<xcb_get_property_reply_t, FreeWithFree> list(xcb_get_property_reply(
        c, xcb_get_property(c, false, root, supported, XCB_ATOM_ATOM, 0, 4096), nullptr));
    if (!list || list->format != 32)
        return false;
    const auto *atoms = static_cast<const xcb_atom_t *>(xcb_get_property_value(list.get()));
    const int count = xcb_get_property_value_length(list.get()) / 4;
    if (std::find(atoms, atoms + count, moveResize) == atoms + count)
        return false;
    // The events of a quick gesture may reach the app after the button is up already (a window
    // manager that holds the pointer for a moment on a press delivers them late). A move asked
    // for then would follow the pointer until the next click: only while the button is down.
    std::unique_ptr<xcb_query_pointer_reply_t, FreeWithFree> pointer(
        xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr));
    if (!pointer || !(pointer->mask & XCB_KEY_BUT_MASK_BUTTON_1))
        return false;

    xcb_client_message_event_t message;
    std::memset(&message, 0, sizeof message);
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = moveResize;
    message.data.data32[0] = uint32_t(pressedAt.x());
    message.data.data32[1] = uint32_t(pressedAt.y());
    message.data.data32[2] = 8; // _NET_WM_MOVERESIZE_MOVE
    message.data.data32[3] = XCB_BUTTON_INDEX_1;
    message.data.data32[4] = 1; // asked by an application
    // The pointer is ours until the button goes up; the window manager must be able to take it.
    xcb_ungrab_pointer(c, XCB_CURRENT_TIME);
    xcb_send_event(c, false, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char *>(&message));
    xcb_flush(c);
    return true;
}

// A point of the desktop in the window system's own pixels. Qt keeps each screen's origin in
// those pixels and scales the rest of the screen by its device pixel ratio.
QPoint toNativePixels(QPointF global, QScreen *screen)
{
    if (!screen)
        return global.toPoint();
    const QPointF origin = screen->geometry().topLeft();
    return (origin + (global - origin) * screen->devicePixelRatio()).toPoint();
}

#endif

bool isTouch(const QMouseEvent *event)
{
    const QInputDevice *device = event->device();
    return device
        && (device->type() == QInputDevice::DeviceType::TouchScreen
            || device->type() == QInputDevice::DeviceType::TouchPad);
}

} // namespace

WindowAccessor::WindowAccessor(QQuickItem *parent)
    : QQuickItem(parent)
{
    // A press on the bare background lands here and is taken, so nothing behind sees it.
    setAcceptedMouseButtons(Qt::LeftButton);
}

WindowAccessor::~WindowAccessor()
{
    if (m_watched)
        m_watched->removeEventFilter(this);
}

void WindowAccessor::styleWindow(QQuickWindow *window)
{
    if (!window)
        return;
    window->setColor(Qt::transparent);
}

bool WindowAccessor::isPastDragDistance(QPointF pressedAt, QPointF now, int dragDistance)
{
    return (now - pressedAt).manhattanLength() >= std::max(1, dragDistance);
}

void WindowAccessor::itemChange(ItemChange change, const ItemChangeData &data)
{
    QQuickItem::itemChange(change, data);
    if (change != ItemSceneChange)
        return;
    watchWindow(data.window);
    if (!data.window)
        return;
    // Styled one main-loop turn later, once the content is in place; if the item has left
    // its window by then, nothing happens.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (QQuickWindow *w = window()) {
                styleWindow(w);
                emit windowStyled();
            }
        },
        Qt::QueuedConnection);
}

void WindowAccessor::watchWindow(QQuickWindow *window)
{
    if (m_watched == window)
        return;
    if (m_watched)
        m_watched->removeEventFilter(this);
    m_watched = window;
    m_pressPending = false;
    // Sees every mouse event before the window hands it to its items.
    if (window)
        window->installEventFilter(this);
}

bool WindowAccessor::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_watched)
        return false;
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        m_pressPending = mouse->button() == Qt::LeftButton && mouse->buttons() == Qt::LeftButton
            && !isTouch(mouse) && !isOnDisabledControl(m_watched, mouse->scenePosition());
        m_pressGlobal = mouse->globalPosition();
        return false; // the items decide who takes it
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!m_pressPending)
            return false;
        if (!(mouse->buttons() & Qt::LeftButton)) {
            m_pressPending = false;
            return false;
        }
        if (!isPastDragDistance(m_pressGlobal, mouse->globalPosition(),
                                QGuiApplication::styleHints()->startDragDistance()))
            return false;
        m_pressPending = false;
        if (!pressTakenByBackground(mouse))
            return false; // the control that took the press has the drag (a scroll, a selection)
        // The window system has the pointer from here on: whoever holds the press lets it go,
        // so no list goes on scrolling and no button fires when the move ends.
        if (!mouse->points().isEmpty()) {
            const QEventPoint &point = mouse->points().constFirst();
            mouse->setExclusiveGrabber(point, nullptr);
            mouse->clearPassiveGrabbers(point);
        }
        emit backgroundDragStarted(startMove(m_watched));
        return true;
    }
    case QEvent::MouseButtonRelease:
    case QEvent::Hide:
    case QEvent::FocusOut:
    case QEvent::UngrabMouse:
        m_pressPending = false;
        return false;
    default:
        return false;
    }
}

bool WindowAccessor::pressTakenByBackground(QMouseEvent *event) const
{
    if (event->points().isEmpty())
        return false;
    const QEventPoint &point = event->points().constFirst();
    // A row or a control that watches presses without taking them (a tap handler).
    if (!event->passiveGrabbers(point).isEmpty())
        return false;
    QObject *taker = event->exclusiveGrabber(point);
    if (!taker || taker == this)
        return true;
    // A list or scroll view takes a press that none of its content took: on its empty area.
    return taker->inherits("QQuickFlickable");
}

bool WindowAccessor::isOnDisabledControl(QQuickWindow *window, QPointF scenePosition)
{
    if (!window)
        return false;
    // The topmost item under the point, and every item it lies in.
    QQuickItem *item = window->contentItem();
    QPointF at = scenePosition;
    QList<QQuickItem *> chain;
    while (item) {
        chain.append(item);
        QQuickItem *child = item->childAt(at.x(), at.y());
        if (child)
            at = item->mapToItem(child, at);
        item = child;
    }
    // A disabled item takes no press, so the press reaches what lies beneath; a control that
    // takes presses when enabled is still no background when disabled.
    for (const QQuickItem *held : std::as_const(chain)) {
        // A MouseArea has an `enabled` switch of its own, which takes its buttons away.
        if (held->property("enabled").toBool())
            continue;
        const QVariant ownButtons = held->property("acceptedButtons");
        const Qt::MouseButtons buttons =
            ownButtons.isValid() ? ownButtons.value<Qt::MouseButtons>() : held->acceptedMouseButtons();
        if (buttons & Qt::LeftButton)
            return true;
    }
    return false;
}

bool WindowAccessor::startMove(QQuickWindow *window)
{
    if (!window)
        return false;
#ifdef PELMOR_MOVE_OVER_XCB
    if (QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
        if (!connection || xcb_connection_has_error(connection))
            return false;
        return askWindowManagerToMove(connection, xcb_window_t(window->winId()),
                                      toNativePixels(m_pressGlobal, window->screen()));
    }
#endif
    return window->startSystemMove();
}

void WindowAccessor::mousePressEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    // Taken, and nothing more: the window moves only once the pointer has moved far enough.
    event->accept();
}
