#pragma once

#include <QPointF>
#include <QPointer>
#include <QQuickItem>
#include <QtQml/qqmlregistration.h>

class QMouseEvent;
class QQuickWindow;

// Reaches the window that hosts the content and styles it: not opaque, a clear background,
// movable by dragging its background.
//
// Put it behind the content, filling the window. It watches the window's mouse events: a left
// button press that no control takes (it lands on this item, or on the empty part of a list
// or scroll view, whose content did not take it) and then moves past the platform's drag
// distance with the button held asks the window system to move the window. A click never
// moves it; a wheel still scrolls, and a press that a control or a row takes stays theirs. A
// disabled control is no background either: a press on it moves nothing.
class WindowAccessor : public QQuickItem
{
    Q_OBJECT
    QML_ELEMENT

public:
    explicit WindowAccessor(QQuickItem *parent = nullptr);
    ~WindowAccessor() override;

    // The styling applied to the hosting window. Transparency needs an alpha channel in the
    // window's surface; PelmorApp asks for one before any window is created.
    static void styleWindow(QQuickWindow *window);

    // Whether the pointer, pressed at `pressedAt`, is now far enough away at `now` for a drag:
    // at least `dragDistance` (QStyleHints::startDragDistance) along the two axes together.
    static bool isPastDragDistance(QPointF pressedAt, QPointF now, int dragDistance);

    // Whether the point (window coordinates) lies on a control that is disabled: an item that
    // takes left-button presses when enabled, or one inside such an item.
    static bool isOnDisabledControl(QQuickWindow *window, QPointF scenePosition);

signals:
    // The window was styled (one main-loop turn after the item entered it).
    void windowStyled();
    // A drag on the background asked the window system to move the window. `started` is
    // false where the window system declines (for instance with no window manager).
    void backgroundDragStarted(bool started);

protected:
    void itemChange(ItemChange change, const ItemChangeData &data) override;
    bool eventFilter(QObject *watched, QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;

private:
    void watchWindow(QQuickWindow *window);
    // Whether the press that `event` continues was taken by no control: by this item, by
    // nobody, or by a list or scroll view with none of its content taking it.
    bool pressTakenByBackground(QMouseEvent *event) const;
    bool startMove(QQuickWindow *window);

    QPointer<QQuickWindow> m_watched;
    bool m_pressPending = false; // a left press whose drag has not been decided yet
    QPointF m_pressGlobal;        // where it was, in desktop coordinates
};
