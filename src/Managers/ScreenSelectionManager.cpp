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

    // For a window that has no backdrop after all. A window's alpha channel is chosen when
    // its native window is made: a created one is made again, with it, when it is shown.
    void makeTransparent()
    {
        if (handle())
            destroy();
        m_backdrop = QImage();
        m_painted = false;
        QSurfaceFormat format = this->format();
        format.setAlphaBufferSize(8);
        setFormat(format);
    }

    // Makes the backing store's buffer now, before the window is on the screen: the first touch
    // of a whole-screen buffer is slow (hundreds of milliseconds at 3840 x 2160 on some
    // machines), and done here it runs while the picker waits for its screenshot anyway.
    void prepareBuffer()
    {
        if (m_store.size() != size())
            m_store.resize(size());
        m_store.beginPaint(QRect(QPoint(0, 0), size()));
        m_store.endPaint();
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

    void resizeEvent(QResizeEvent *) override
    {
        m_store.resize(size());
        m_painted = false;
    }

    void hideEvent(QHideEvent *event) override
    {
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
            painter.setCompositionMode(QPainter::CompositionMode_Source);
            const qreal scaleX = m_backdrop.isNull() ? 1.0 : qreal(m_backdrop.width()) / width();
            const qreal scaleY = m_backdrop.isNull() ? 1.0 : qreal(m_backdrop.height()) / height();
            for (const QRect &r : area) {
                if (m_backdrop.isNull()) {
                    painter.fillRect(r, Qt::transparent);
                } else {
                    const QRectF source(r.x() * scaleX, r.y() * scaleY, r.width() * scaleX,
                                        r.height() * scaleY);
                    painter.drawImage(QRectF(r), m_backdrop, source);
                }
            }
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
    SelectionWindow *window = std::exchange(m_window, nullptr);
    delete window;
    // A grab still running talks to the window system over the application's connection:
    // it ends before the application can go.
    m_pendingBackdrop.waitForFinished();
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
    auto *window = new SelectionWindow(this, screen, withBackdrop);
    window->create();
    if (!window->handle()) {
        delete window;
        return false;
    }
    m_window = window;
    m_startPoint.reset();
    m_screenOrigin = screen->geometry().topLeft();
    m_frozen.reset();

    if (throughPortal) {
        QCoro::Task<> showing = showOverPortalScreenshot(window, screen);
        Q_UNUSED(showing);
        // The portal is at work now; meanwhile the window's buffer is made.
        QTimer::singleShot(0, window, [window] { window->prepareBuffer(); });
        return true;
    }

    if (!withBackdrop) {
        window->showFullScreen(); // a client cannot place its windows on every system
        window->raise();
        window->requestActivate();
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
    window->show();
    window->raise();
    window->requestActivate();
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
    window->showFullScreen();
    window->raise();
    window->requestActivate();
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
    window->hide();
    // The window may be inside one of its own event handlers right now.
    window->deleteLater();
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
