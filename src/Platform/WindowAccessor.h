#pragma once

#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QQuickWindow;

// Reaches the window that hosts the content and styles it: not opaque, a clear background,
// movable by dragging its background. Put it behind the content, filling the window: a
// press that no view in front takes lands here and starts a system move of the window.
class WindowAccessor : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT

public:
    explicit WindowAccessor(QQuickItem *parent = nullptr);

    // The styling applied to the hosting window. Transparency needs an alpha channel in the
    // window's surface; PelmorApp asks for one before any window is created.
    static void styleWindow(QQuickWindow *window);

signals:
    // The window was styled (one main-loop turn after the item entered it).
    void windowStyled();
    // A press on the background asked the window system to move the window. `started` is
    // false where the window system declines (for instance with no window manager).
    void backgroundDragStarted(bool started);

protected:
    void itemChange(ItemChange change, const ItemChangeData &data) override;
    void mousePressEvent(QMouseEvent *event) override;
};
