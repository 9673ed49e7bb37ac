#include "ScreenSelectionManager.h"

#include "AppWindow.h"
#include "Diagnostics.h"
#include "ScreenCapture.h"
#include "WindowAccessor.h"

#include <QBackingStore>
#include <QCursor>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QRegion>
#include <QScreen>
#include <QStyleHints>
#include <QTimer>
#include <QWindow>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

namespace {

// The system blue of the rubber band: translucent fill, opaque stroke.
const QColor kBandBlue(0, 122, 255);
constexpr qreal kBandFillAlpha = 0.25;
constexpr qreal kBandStrokeWidth = 2.0;
// How far the stroke (centred on the rectangle's edge, antialiased) reaches either side.
constexpr int kStrokeReach = 2;

// Without a compositing manager an X11 window cannot show what lies beneath it, and the
// picker cannot tell cheaply whether one runs: on X11 it always shows a grab of the screen.
bool windowSystemNeedsBackdrop()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

QRegion bandArea(const std::optional<QRectF> &band)
{
    if (!band)
        return {};
    return QRegion(band->toAlignedRect().adjusted(-kStrokeReach, -kStrokeReach, kStrokeReach, kStrokeReach));
}

// The part of the band whose pixels are plain fill, untouched by the stroke.
QRegion bandInterior(const std::optional<QRectF> &band)
{
    if (!band)
        return {};
    // The whole units inside the band.
    const QRectF shrunk = band->adjusted(kStrokeReach, kStrokeReach, -kStrokeReach, -kStrokeReach);
    const QRect inner(QPoint(int(std::ceil(shrunk.left())), int(std::ceil(shrunk.top()))),
                      QPoint(int(std::floor(shrunk.right())) - 1, int(std::floor(shrunk.bottom())) - 1));
    return inner.isValid() ? QRegion(inner) : QRegion();
}

} // namespace

// The picker's window: a raster window that paints the backdrop (or transparency) and the
// rubber band, and reports the gesture to its manager.
class SelectionWindow final : public QWindow
{
public:
    // With `withBackdrop` the window is opaque and shows the backdrop once it is set;
    // without, it is transparent.
    SelectionWindow(ScreenSelectionManager *owner, QScreen *screen, bool withBackdrop)
        : QWindow(screen)
        , m_owner(owner)
        , m_store(this)
    {
        setSurfaceType(QSurface::RasterSurface);
        setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint
                 | Qt::BypassWindowManagerHint);
        if (!withBackdrop)
            makeTransparent();
        setCursor(Qt::CrossCursor);
        setGeometry(screen->geometry());
    }

    // Set before the window is shown.
    void setBackdrop(QImage backdrop)
    {
        m_backdrop = std::move(backdrop);
        m_painted = false;
    }

    // Opaque: made for a backdrop, not transparent.
    bool hasBackdropFormat() const { return format().alphaBufferSize() <= 0; }

    // For a window that has no backdrop after all. A window's alpha channel is chosen when
    // its native window is made: a created one is made again, with it, at once.
    void makeTransparent()
    {
        if (handle())
            destroy();
        m_backdrop = QImage();
        m_painted = false;
        QSurfaceFormat format = this->format();
        format.setAlphaBufferSize(8);
        setFormat(format);
        create();
    }

    // Paints the whole window (the backdrop, or transparency) into the backing store on a
    // worker thread, then calls `done` on the main thread; show the window after that. A
    // whole-screen buffer is large (33 MB at 3840 x 2160) and its first touch is slow: painted
    // on the main thread it held that thread for hundreds of milliseconds at every opening.
    // The store stays in its painting state until the worker is done; nothing else paints a
    // window that is not on the screen.
    void paintAhead(std::function<void()> done)
    {
        if (m_store.size() != size())
            m_store.resize(size());
        // beginPaint() clears what it is given on a buffer with an alpha channel (on Wayland
        // the buffer of an opaque window has one too): on X11 the whole window is given, on
        // Wayland a single pixel; the worker paints every pixel either way.
        const QRect whole(QPoint(0, 0), size());
        m_store.beginPaint(windowSystemNeedsBackdrop() ? QRegion(whole) : QRegion(0, 0, 1, 1));
        QPaintDevice *device = m_store.paintDevice();
        if (!device || device->devType() != QInternal::Image) {
            // No image to hand to a worker: the window paints itself when it is shown.
            m_store.endPaint();
            m_painted = false;
            done();
            return;
        }
        m_band.reset();
        m_dirty = QRegion();
        m_aheadPending = true;
        m_paintingAhead = QtConcurrent::run([image = static_cast<QImage *>(device), backdrop = m_backdrop, whole] {
            QPainter painter(image);
            paintBackdrop(painter, QRegion(whole), backdrop, whole.size());
        });
        m_paintingAhead.then(this, [this, done = std::move(done)] {
            m_aheadPending = false;
            m_store.endPaint();
            m_painted = true;
            done();
        });
    }

    // The backdrop is no more needed once the window is off the screen.
    void dropBackdrop() { m_backdrop = QImage(); }

    ~SelectionWindow() override
    {
        // The worker paints into this window's buffer: it ends before the buffer goes.
        if (m_aheadPending) {
            m_paintingAhead.waitForFinished();
            m_store.endPaint();
        }
    }

    void setBand(std::optional<QRectF> band)
    {
        if (band == m_band)
            return;
        // Only what differs between the old and the new band is repainted: the shared
        // interior is fill in both.
        const QRegion changed =
            (bandArea(m_band) | bandArea(band)) - (bandInterior(m_band) & bandInterior(band));
        m_band = band;
        m_dirty |= changed;
        requestUpdate();
    }

    // Paints the window without the band and puts it on the screen right now, before the
    // window is hidden. Without a compositor the window's last pixels stay on the screen
    // until the windows beneath repaint; they must not hold the band when the region is
    // captured.
    void clearBandNow()
    {
        const QRegion area = bandArea(m_band);
        m_band.reset();
        if (!area.isEmpty() && isExposed())
            paintNow(area);
        m_dirty = QRegion();
    }

protected:
    bool event(QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::UpdateRequest:
            if (!m_dirty.isEmpty() && isExposed())
                paintNow(m_dirty);
            m_dirty = QRegion();
            return true;
        case QEvent::Close:
            notifyCancelled();
            break;
        case QEvent::UngrabMouse:
            notifyCancelled();
            break;
        default:
            break;
        }
        return QWindow::event(event);
    }

    // Sent when the window is first shown and whenever the window system needs part of it
    // again. The whole window is painted once; after that the backing store holds what is
    // on screen (every change of the band is painted into it at once), so a part the window
    // system lost is only handed to it again.
    void paintEvent(QPaintEvent *event) override
    {
        event->accept();
        if (!isExposed())
            return;
        if (!m_painted) {
            paintNow(QRegion(QRect(QPoint(0, 0), size())));
            m_painted = true;
            return;
        }
        const QRegion area = event->region() & QRect(QPoint(0, 0), size());
        if (!area.isEmpty())
            m_store.flush(area);
    }

    // The window system confirms the size when the window shows: only a new size is painted
    // anew.
    void resizeEvent(QResizeEvent *) override
    {
        if (m_store.size() == size())
            return;
        m_store.resize(size());
        m_painted = false;
    }

    void hideEvent(QHideEvent *event) override
    {
        m_pressedAt.reset();
        m_panning = false;
        notifyCancelled();
        QWindow::hideEvent(event);
    }

    // A pan is the pointer moving while the left button is held: the first move past the
    // platform's drag distance from where the button went down begins it (from that point),
    // later moves change it and the release ends it. A press and release with less movement
    // in between is a click, no pan, and does nothing.
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        if (event->button() == Qt::LeftButton) {
            m_pressedAt = event->position();
            m_panning = false;
        }
    }

    void mouseMoveEvent(QMouseEvent *event) override
    {
        event->accept();
        if (!m_pressedAt || !m_owner)
            return;
        if (!m_panning) {
            if (!WindowAccessor::isPastDragDistance(*m_pressedAt, event->position(),
                                                    QGuiApplication::styleHints()->startDragDistance()))
                return;
            m_panning = true;
            m_owner->began(this, *m_pressedAt);
        }
        m_owner->changed(this, event->position());
    }

    void mouseReleaseEvent(QMouseEvent *event) override
    {
        event->accept();
        if (event->button() != Qt::LeftButton)
            return;
        const bool panning = std::exchange(m_panning, false);
        m_pressedAt.reset();
        if (panning && m_owner)
            m_owner->ended(this, event->position());
    }

    // Escape lets the user out, before or during a drag.
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() != Qt::Key_Escape) {
            QWindow::keyPressEvent(event);
            return;
        }
        event->accept();
        m_pressedAt.reset();
        m_panning = false;
        if (m_owner)
            m_owner->escaped(this);
    }

private:
    void notifyCancelled()
    {
        if (m_owner)
            m_owner->cancelled(this);
    }

    // The backdrop (or transparency) over `area` of a window of `windowSize`.
    static void paintBackdrop(QPainter &painter, const QRegion &area, const QImage &backdrop, QSize windowSize)
    {
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        const qreal scaleX = backdrop.isNull() ? 1.0 : qreal(backdrop.width()) / windowSize.width();
        const qreal scaleY = backdrop.isNull() ? 1.0 : qreal(backdrop.height()) / windowSize.height();
        for (const QRect &r : area) {
            if (backdrop.isNull()) {
                painter.fillRect(r, Qt::transparent);
            } else {
                const QRectF source(r.x() * scaleX, r.y() * scaleY, r.width() * scaleX, r.height() * scaleY);
                painter.drawImage(QRectF(r), backdrop, source);
            }
        }
    }

    void paintNow(const QRegion &region)
    {
        if (m_store.size() != size())
            m_store.resize(size());
        const QRegion area = region & QRect(QPoint(0, 0), size());
        if (area.isEmpty())
            return;
        m_store.beginPaint(area);
        {
            QPainter painter(m_store.paintDevice());
            paintBackdrop(painter, area, m_backdrop, size());
            if (m_band) {
                painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
                painter.setClipRegion(area);
                painter.setRenderHint(QPainter::Antialiasing);
                QColor fill = kBandBlue;
                fill.setAlphaF(kBandFillAlpha);
                const QRectF band = *m_band;
                painter.fillRect(band, fill);
                QPen pen(kBandBlue, kBandStrokeWidth);
                pen.setJoinStyle(Qt::MiterJoin);
                painter.setPen(pen);
                painter.setBrush(Qt::NoBrush);
                painter.drawRect(band);
            }
        }
        m_store.endPaint();
        m_store.flush(area);
    }

    QPointer<ScreenSelectionManager> m_owner;
    QBackingStore m_store;
    QImage m_backdrop;
    std::optional<QRectF> m_band;
    QRegion m_dirty;
    bool m_painted = false; // the whole window is in the backing store
    QFuture<void> m_paintingAhead; // the worker painting into the store, see paintAhead()
    bool m_aheadPending = false;   // and the store is in its painting state until it is done
    std::optional<QPointF> m_pressedAt; // the left button is down, since this point
    bool m_panning = false;             // and the pointer has moved since
};

ScreenSelectionManager::ScreenSelectionManager(QObject *parent)
    : QObject(parent)
{
}

ScreenSelectionManager::~ScreenSelectionManager()
{
    // Closing the picker with its owner is no user's cancellation: no completion.
    m_window = nullptr;
    qDeleteAll(std::exchange(m_kept, {}));
    // A grab still running talks to the window system over the application's connection:
    // it ends before the application can go.
    m_pendingBackdrop.waitForFinished();
}

SelectionWindow *ScreenSelectionManager::windowFor(QScreen *screen, bool withBackdrop)
{
    SelectionWindow *kept = m_kept.value(screen);
    if (kept && kept->geometry() == screen->geometry() && kept->screen() == screen
        && kept->hasBackdropFormat() == withBackdrop && kept->handle())
        return kept;
    // The screen changed its place or size, or was replaced: a new window for it. The old one
    // may still be inside one of its own event handlers.
    if (kept)
        kept->deleteLater();
    m_kept.remove(screen);
    auto *window = new SelectionWindow(this, screen, withBackdrop);
    window->create();
    if (!window->handle()) {
        delete window;
        return nullptr;
    }
    m_kept.insert(screen, window);
    // A screen that goes takes its window along.
    connect(screen, &QObject::destroyed, this, [this, screen] {
        if (SelectionWindow *gone = m_kept.take(screen)) {
            if (gone == m_window)
                cancelled(gone);
            gone->deleteLater();
        }
    });
    return window;
}

bool ScreenSelectionManager::startSelection()
{
    if (m_window)
        return true;
    // The main screen: the one the user works on, which holds the app's window.
    QScreen *screen = qGuiApp ? AppWindow::screen() : nullptr;
    if (!screen)
        return false;

    const bool throughPortal = ScreenCapture::road() == ScreenCapture::Road::DesktopPortal;
    const bool withBackdrop = throughPortal || windowSystemNeedsBackdrop();
    SelectionWindow *window = windowFor(screen, withBackdrop);
    if (!window)
        return false;
    m_window = window;
    m_startPoint.reset();
    m_screenOrigin = screen->geometry().topLeft();
    m_frozen.reset();

    if (throughPortal) {
        QCoro::Task<> showing = showOverPortalScreenshot(window, screen);
        Q_UNUSED(showing);
        return true;
    }

    if (!withBackdrop) {
        window->setBackdrop(QImage());
        window->paintAhead([this, window = QPointer<SelectionWindow>(window)] {
            if (window && window == m_window)
                putOnScreen(window, true); // a client cannot place its windows on every system
        });
        return true;
    }

    // The backdrop is taken before the window shows, so it holds the screen as the user left
    // it. A grab of a whole large screen takes long: where it can, it runs on a worker thread
    // and the window shows when it is done.
    if (auto pending = ScreenCapture::grabBeneathInBackground(window)) {
        m_pendingBackdrop = *pending;
        pending->then(this, [this, window = QPointer<SelectionWindow>(window)](std::optional<QImage> backdrop) {
            if (window && window == m_window)
                showWithBackdrop(window, std::move(backdrop));
        });
    } else {
        showWithBackdrop(window, std::nullopt);
    }
    return true;
}

void ScreenSelectionManager::putOnScreen(SelectionWindow *window, bool fullScreen)
{
    if (fullScreen)
        window->showFullScreen();
    else
        window->show();
    window->raise();
    window->requestActivate();
}

void ScreenSelectionManager::showWithBackdrop(SelectionWindow *window, std::optional<QImage> backdrop)
{
    if (!backdrop) {
        QScreen *screen = window->screen();
        if (screen)
            backdrop = ScreenCapture::grab(screen, screen->geometry());
    }
    if (backdrop)
        window->setBackdrop(std::move(*backdrop));
    else
        window->makeTransparent();
    window->paintAhead([this, window = QPointer<SelectionWindow>(window)] {
        if (window && window == m_window)
            putOnScreen(window, false);
    });
}

QCoro::Task<> ScreenSelectionManager::showOverPortalScreenshot(SelectionWindow *window, QScreen *screen)
{
    QPointer<SelectionWindow> picker(window);
    QPointer<ScreenSelectionManager> self(this);
    QString error;
    // The portal shows every output: the picker shows its own screen's part.
    QCoro::Task<std::optional<ScreenCapture::Frozen>> taking = ScreenCapture::portalScreenshot(&error, screen);
    std::optional<ScreenCapture::Frozen> frozen = co_await taking;
    if (!self || !picker || picker != m_window)
        co_return; // closed meanwhile
    if (!frozen) {
        Diagnostics::print(error);
        cleanup();
        finish(std::nullopt);
        co_return;
    }
    window->setBackdrop(frozen->image);
    m_frozen = std::move(frozen);
    // The compositor places a full-screen window on its output; a client cannot place it.
    window->paintAhead([this, picker] {
        if (picker && picker == m_window)
            putOnScreen(picker, true);
    });
}

std::optional<ScreenCapture::Frozen> ScreenSelectionManager::takeFrozenScreen()
{
    return std::exchange(m_frozen, std::nullopt);
}

bool ScreenSelectionManager::isOpen() const
{
    return m_window != nullptr;
}

QWindow *ScreenSelectionManager::window() const
{
    return m_window;
}

QRectF ScreenSelectionManager::bandRect(QPointF start, QPointF location, QSize area)
{
    const auto held = [&area](QPointF p) {
        return QPointF(std::clamp(p.x(), 0.0, qreal(std::max(area.width(), 0))),
                       std::clamp(p.y(), 0.0, qreal(std::max(area.height(), 0))));
    };
    const QPointF a = held(start);
    const QPointF b = held(location);
    return QRectF(std::min(a.x(), b.x()), std::min(a.y(), b.y()), std::abs(a.x() - b.x()),
                  std::abs(a.y() - b.y()));
}

QRectF ScreenSelectionManager::screenRect(const QRectF &band, QPoint screenOrigin)
{
    return band.translated(screenOrigin);
}

void ScreenSelectionManager::began(SelectionWindow *from, QPointF location)
{
    if (!m_window || from != m_window)
        return;
    m_startPoint = location;
}

void ScreenSelectionManager::changed(SelectionWindow *from, QPointF location)
{
    if (!m_window || from != m_window || !m_startPoint)
        return;
    m_window->setBand(bandRect(*m_startPoint, location, m_window->size()));
}

void ScreenSelectionManager::ended(SelectionWindow *from, QPointF location)
{
    if (!m_window || from != m_window || !m_startPoint)
        return;
    const QRectF band = bandRect(*m_startPoint, location, m_window->size());
    const QRectF result = screenRect(band, m_screenOrigin);
    cleanup();
    finish(result);
}

void ScreenSelectionManager::cancelled(SelectionWindow *from)
{
    if (!m_window || from != m_window)
        return;
    cleanup();
    finish(std::nullopt);
}

void ScreenSelectionManager::escaped(SelectionWindow *from)
{
    if (!m_window || from != m_window)
        return;
    Diagnostics::print(QStringLiteral("Screen selection cancelled"));
    cleanup();
    finish(std::nullopt);
}

void ScreenSelectionManager::cleanup()
{
    m_startPoint.reset();
    SelectionWindow *window = std::exchange(m_window, nullptr);
    if (!window)
        return;
    // The screenshot was drawn over the whole window: that is the area it shows.
    if (m_frozen)
        m_frozen->area = QRect(m_screenOrigin, window->size());
    window->clearBandNow();
    // The window is kept, hidden, for the next selection on its screen: making a window and
    // its whole-screen buffer anew, and releasing them, held the main thread at every
    // opening and closing.
    window->hide();
    window->dropBackdrop();
}

void ScreenSelectionManager::finish(std::optional<QRectF> result)
{
    // Without a region the screenshot is of no more use.
    if (!result)
        m_frozen.reset();
    // A copy: the completion may replace itself, or drop this picker, while it runs.
    const Completion done = completion;
    if (done)
        done(result);
}
