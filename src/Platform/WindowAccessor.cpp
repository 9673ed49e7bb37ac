#include "WindowAccessor.h"

#include <QMouseEvent>
#include <QPointer>
#include <QQuickWindow>

WindowAccessor::WindowAccessor(QQuickItem *parent)
    : QQuickItem(parent)
{
    setAcceptedMouseButtons(Qt::LeftButton);
}

void WindowAccessor::styleWindow(QQuickWindow *window)
{
    if (!window)
        return;
    window->setColor(Qt::transparent);
}

void WindowAccessor::itemChange(ItemChange change, const ItemChangeData &data)
{
    QQuickItem::itemChange(change, data);
    if (change != ItemSceneChange || !data.window)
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

void WindowAccessor::mousePressEvent(QMouseEvent *event)
{
    QQuickWindow *w = window();
    if (!w || event->button() != Qt::LeftButton) {
        event->ignore();
        return;
    }
    event->accept();
    emit backgroundDragStarted(w->startSystemMove());
}
