#pragma once

#include "ScreenCapture.h"

#include <QFuture>
#include <QHash>
#include <QImage>
#include <QObject>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <functional>
#include <optional>

class QScreen;
class QWindow;
class SelectionWindow;

// The screen-region picker: covers the main screen (the one that holds the app's window,
// AppWindow::screen()) with a borderless window that floats
// above everything and takes all mouse input, draws a translucent blue rubber band that
// follows a drag with the left button, and on release closes the window and hands the
// rectangle, in top-left-origin screen coordinates (the screen's origin included), to
// `completion`.
//
// The gesture is a pan: the first move with the left button held past the platform's drag
// distance (QStyleHints::startDragDistance) begins it (at the point where the button went
// down), further moves change it, the release ends it; the window being hidden or closed by
// the system, or a lost mouse grab, = cancelled (completion with nothing). A click, or a
// press that wobbles less than the drag distance, is no pan and does nothing: the picker
// stays open. Escape, before or during a drag, closes it as a cancellation does, with a line
// on standard output: the user is never held in a window that covers the screen.
//
// Where the window system cannot show the desktop through a transparent window (X11, where
// a compositing manager may be missing), the picker paints a grab of the screen taken just
// before it opens, so the user always sees what they select. The grab runs on a worker thread
// where it can (a whole large screen takes long): the picker's window exists at once but comes
// on the screen when the grab is done.
//
// In a Wayland session no window may see the others' pixels: the picker asks the desktop
// portal for a screenshot first (ScreenCapture's road decides) and shows it as a frozen
// backdrop; the region is then cut from that same screenshot (takeFrozenScreen()). When the
// portal gives none, no window shows: a line says why and the completion gets nothing.
//
// The window is painted whole (backdrop and all) into its backing store on a worker thread and
// shown when that is done, and it is kept, hidden, for the next selection on its screen: a
// whole-screen buffer (33 MB at 3840 x 2160) made, first touched or released on the main
// thread held it for hundreds of milliseconds at each opening and closing. The kept buffer
// costs that much memory per screen for the picker's life.
//
// Main thread only. The owner keeps the picker alive while a selection is open.
class ScreenSelectionManager : public QObject
{
    Q_OBJECT

public:
    using Completion = std::function<void(std::optional<QRectF>)>;

    explicit ScreenSelectionManager(QObject *parent = nullptr);
    ~ScreenSelectionManager() override;

    // Called at most once per opened selection, on the main thread, after the picker window
    // has left the screen: with the rectangle when the drag ends, with nothing when it is
    // cancelled. Never cleared by the picker; set it before each startSelection().
    Completion completion;

    // Opens the picker window over the main screen and returns at once; the result comes
    // through `completion`. Returns false when it could not open (no screen, no window):
    // the completion is then never called, and the caller brings back whatever it hid.
    // While a selection is already open, it leaves that one alone and returns true.
    bool startSelection();

    bool isOpen() const;

    // The screenshot the last selection showed on the portal road, with the desktop area the
    // picker's window covered when the drag ended; handed out once. Nothing on other roads.
    std::optional<ScreenCapture::Frozen> takeFrozenScreen();

    // The picker window while a selection is open (for tests), else null.
    QWindow *window() const;

    // The rubber band for a drag from `start` to `location`, in window coordinates: each
    // point held inside a window of size `area`, fractions kept (a point may fall between two
    // device pixels' worth of units); x, y = the smaller coordinates, width, height = the
    // absolute differences.
    static QRectF bandRect(QPointF start, QPointF location, QSize area);

    // A band rectangle in the coordinates of the whole desktop (top-left origin): the
    // window covers the screen exactly, so only the screen's origin is added.
    static QRectF screenRect(const QRectF &band, QPoint screenOrigin);

private:
    friend class SelectionWindow;

    // Gesture states, reported by the picker window. Events from a window that is no longer
    // the open picker's are ignored.
    void began(SelectionWindow *from, QPointF location);
    void changed(SelectionWindow *from, QPointF location);
    void ended(SelectionWindow *from, QPointF location);
    void cancelled(SelectionWindow *from);
    // The user pressed Escape: the picker closes as a cancelled one does, with a line saying so.
    void escaped(SelectionWindow *from);

    // The picker window of `screen`: the one kept from an earlier selection when it still
    // fits the screen, else a new one (created, not shown); null when none can be made.
    SelectionWindow *windowFor(QScreen *screen, bool withBackdrop);
    // Puts the window on the screen over `backdrop`, or over a grab taken now when there is
    // none; transparent when no grab can be had. The window shows once it is painted.
    void showWithBackdrop(SelectionWindow *window, std::optional<QImage> backdrop);
    void putOnScreen(SelectionWindow *window, bool fullScreen);

    // Takes the window off the screen and keeps it for the next selection; clears the drag.
    void cleanup();
    void finish(std::optional<QRectF> result);
    // The portal road: the screenshot first, then the window over it.
    QCoro::Task<> showOverPortalScreenshot(SelectionWindow *window, QScreen *screen);

    SelectionWindow *m_window = nullptr; // the open selection's window, one of m_kept
    QHash<QScreen *, SelectionWindow *> m_kept; // one picker window per screen, hidden between selections
    QFuture<std::optional<QImage>> m_pendingBackdrop; // the last backdrop grab started
    std::optional<QPointF> m_startPoint;
    QPoint m_screenOrigin;
    std::optional<ScreenCapture::Frozen> m_frozen; // the portal screenshot on view or last shown
};
