/*
 * Takes a screenshot through the desktop portal's D-Bus Screenshot call and turns the file it
 * names into an RGB32 QImage. start() subscribes to the Response signal on the predicted request
 * path and then makes the asynchronous call. onCallReturned moves the subscription if the portal
 * names another path. onResponse checks the answer and hands the reading and decoding of the file
 * to a worker thread. Every ending passes through m_finished, so finished() is emitted at most
 * once, and a single-shot timer bounds the whole wait.
 */
#include "PortalScreenshot.h"

#include "UntrustedImage.h"

#include <QBuffer>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QFile>
#include <QDBusPendingCallWatcher>
#include <QImageReader>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroSignal>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PortalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString ScreenshotInterface = QStringLiteral("org.freedesktop.portal.Screenshot");
const QString RequestInterface = QStringLiteral("org.freedesktop.portal.Request");

// A screenshot file larger than this is not read (a 16K x 16K PNG stays far below it).
constexpr qint64 MaximumFileSize = qint64(512) * 1024 * 1024;

// The interval given to the timer of each new object; changing it affects only objects built
// later.
int g_defaultTimeoutMs = 30000;

QString failed(const QString &why)
{
    return QStringLiteral("Screen capture failed: ") + why;
}

QString newToken()
{
    // The 8 random hex digits are zero-padded; the counter keeps two tokens of one process apart
    // even if their random parts collide.
    static quint32 serial = 0;
    return QStringLiteral("pelmor%1_%2")
        .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'))
        .arg(++serial);
}

QString describeCallError(const QDBusError &error)
{
    // Maps bus-level errors to a reason a user can act on. Any other error, including one the
    // portal itself returns, keeps its name and message.
    switch (error.type()) {
    case QDBusError::ServiceUnknown:
        return failed(QStringLiteral("there is no desktop portal on the session bus (%1)").arg(error.name()));
    case QDBusError::UnknownObject:
    case QDBusError::UnknownInterface:
    case QDBusError::UnknownMethod:
        return failed(QStringLiteral("the desktop portal offers no screenshots (%1)").arg(error.name()));
    case QDBusError::NoReply:
    case QDBusError::Timeout:
    case QDBusError::TimedOut:
        return failed(QStringLiteral("the desktop portal did not answer"));
    case QDBusError::Disconnected:
        return failed(QStringLiteral("there is no session bus"));
    default:
        return failed(QStringLiteral("the desktop portal refused the screenshot (%1: %2)")
                          .arg(error.name(), error.message()));
    }
}

// The whole of an open file descriptor's regular file, or the reason it cannot be had.
std::optional<QByteArray> readRegularFile(int fd, QString *why)
{
    struct stat info {};
    // The checks use fstat on the descriptor that is already open, so they apply to the file that
    // is actually read. An empty file, or one over MaximumFileSize, is refused before anything is
    // allocated.
    if (::fstat(fd, &info) != 0) {
        *why = QString::fromLocal8Bit(std::strerror(errno));
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        *why = QStringLiteral("it is not a regular file");
        return std::nullopt;
    }
    if (info.st_size <= 0) {
        *why = QStringLiteral("it is empty");
        return std::nullopt;
    }
    if (info.st_size > MaximumFileSize) {
        *why = QStringLiteral("it is too large (%1 bytes)").arg(info.st_size);
        return std::nullopt;
    }
    QByteArray bytes;
    bytes.resize(qsizetype(info.st_size));
    qsizetype done = 0;
    // Short reads simply continue and EINTR retries, until the buffer is full or the file ends.
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = QString::fromLocal8Bit(std::strerror(errno));
            return std::nullopt;
        }
        if (n == 0)
            break; // the file shrank while it was read: decode what is there
        done += n;
    }
    // Keeps only what was read when the file ended early.
    bytes.truncate(done);
    return bytes;
}

} // namespace

PortalScreenshot::PortalScreenshot(QObject *parent)
    : PortalScreenshot(QDBusConnection::sessionBus(), parent)
{
}

PortalScreenshot::PortalScreenshot(const QDBusConnection &bus, QObject *parent)
    : QObject(parent)
    , m_bus(bus)
{
    // Single shot: one interval covers the whole exchange, from the call to the Response.
    m_timeout.setSingleShot(true);
    m_timeout.setInterval(g_defaultTimeoutMs);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        // Asks the portal to drop the pending request before reporting the failure.
        closeRequest();
        fail(failed(QStringLiteral("the desktop portal did not answer within %1 s")
                        .arg(m_timeout.interval() / 1000.0)));
    });
}

PortalScreenshot::~PortalScreenshot()
{
    // Only a request that started but got no answer is closed. unsubscribe always runs, so the bus
    // keeps no Response connection to a destroyed object.
    if (m_started && !m_answered)
        closeRequest();
    unsubscribe();
}

void PortalScreenshot::setTimeoutMs(int ms)
{
    // Intervals under 1 ms are raised to 1.
    m_timeout.setInterval(std::max(1, ms));
}

int PortalScreenshot::timeoutMs() const
{
    return m_timeout.interval();
}

void PortalScreenshot::setDefaultTimeoutMs(int ms)
{
    g_defaultTimeoutMs = std::max(1, ms);
}

int PortalScreenshot::defaultTimeoutMs()
{
    return g_defaultTimeoutMs;
}

QString PortalScreenshot::requestPath(const QString &uniqueName, const QString &token)
{
    // Example: the unique name ":1.42" with the token "abc" gives
    // /org/freedesktop/portal/desktop/request/1_42/abc.
    QString sender = uniqueName;
    if (sender.startsWith(QLatin1Char(':')))
        sender.remove(0, 1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return PortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

void PortalScreenshot::start()
{
    // A second start() does nothing, so one object runs one request.
    if (m_started)
        return;
    m_started = true;
    if (!m_bus.isConnected()) {
        fail(failed(QStringLiteral("there is no session bus")));
        return;
    }

    // Subscribed before the call: the portal may send the Response before its reply arrives.
    const QString token = newToken();
    if (!subscribe(requestPath(m_bus.baseService(), token))) {
        fail(failed(QStringLiteral("cannot listen for the desktop portal's answer (%1)")
                        .arg(m_bus.lastError().message())));
        return;
    }

    QDBusMessage call = QDBusMessage::createMethodCall(PortalService, PortalPath, ScreenshotInterface,
                                                       QStringLiteral("Screenshot"));
    QVariantMap options;
    options.insert(QStringLiteral("handle_token"), token);
    options.insert(QStringLiteral("interactive"), false);
    // The arguments are an empty parent-window string and the options; interactive false asks the
    // portal not to show its dialog.
    call << QString() << options;
    m_timeout.start();
    // The D-Bus call's own timeout uses the same interval as the timer, which has just started.
    const QDBusPendingCall pending = m_bus.asyncCall(call, m_timeout.interval());
    // The watcher is a child of this object, so it goes away with it. A reply that comes after the
    // Response or after the end is ignored in onCallReturned.
    auto *watcher = new QDBusPendingCallWatcher(pending, this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher *w) {
        w->deleteLater();
        onCallReturned(w->reply());
    });
}

bool PortalScreenshot::subscribe(const QString &path)
{
    // Bound to the portal's name: a Response sent by anyone else on that path is not delivered.
    const bool ok = m_bus.connect(PortalService, path, RequestInterface, QStringLiteral("Response"), this,
                                  SLOT(onResponse(uint,QVariantMap,QDBusMessage)));
    // The path is recorded only on success; onResponse and closeRequest rely on it.
    if (ok)
        m_subscribedPath = path;
    return ok;
}

void PortalScreenshot::unsubscribe()
{
    if (m_subscribedPath.isEmpty())
        return;
    m_bus.disconnect(PortalService, m_subscribedPath, RequestInterface, QStringLiteral("Response"), this,
                     SLOT(onResponse(uint,QVariantMap,QDBusMessage)));
    m_subscribedPath.clear();
}

void PortalScreenshot::onCallReturned(const QDBusMessage &reply)
{
    // The Response may already have arrived, or the run may have ended, for example through a
    // timeout; a late reply then changes nothing.
    if (m_answered || m_finished)
        return;
    if (reply.type() == QDBusMessage::ErrorMessage) {
        fail(describeCallError(QDBusError(reply)));
        return;
    }
    const QList<QVariant> arguments = reply.arguments();
    if (arguments.isEmpty() || arguments.constFirst().metaType() != QMetaType::fromType<QDBusObjectPath>()) {
        fail(failed(QStringLiteral("the desktop portal's reply names no request")));
        return;
    }
    const QString handle = arguments.constFirst().value<QDBusObjectPath>().path();
    if (handle != m_subscribedPath) {
        // A portal older than the handle_token convention: listen where it says.
        unsubscribe();
        if (!subscribe(handle))
            fail(failed(QStringLiteral("cannot listen for the desktop portal's answer")));
    }
}

void PortalScreenshot::onResponse(uint response, const QVariantMap &results, const QDBusMessage &message)
{
    // A Response on any path but the current request's is ignored, as is any answer that comes
    // after the run has ended.
    if (m_answered || m_finished || message.path() != m_subscribedPath)
        return;
    m_answered = true;
    m_timeout.stop();
    unsubscribe();

    // 0 goes on to read the file; 1 and 2 each have their own message; any other code is reported
    // with its number.
    switch (response) {
    case 0:
        break;
    case 1:
        fail(failed(QStringLiteral("the screenshot was cancelled (desktop portal response 1)")));
        return;
    case 2:
        fail(failed(QStringLiteral("the desktop portal ended the screenshot without one (response 2)")));
        return;
    default:
        fail(failed(QStringLiteral("the desktop portal answered %1").arg(response)));
        return;
    }
    const QVariant uri = results.value(QStringLiteral("uri"));
    // The uri must be a non-empty string; a value of any other type is refused, not converted.
    if (uri.metaType() != QMetaType::fromType<QString>() || uri.toString().isEmpty()) {
        fail(failed(QStringLiteral("the desktop portal's answer names no file")));
        return;
    }

    // Read at once (another screenshot may replace the file) and decode, off the main thread.
    QPointer<PortalScreenshot> self(this);
    // The worker's result arrives on this object's thread. The QPointer check drops it if the
    // object was destroyed meanwhile. Unlike fail(), this emits finished() directly, since it
    // already runs from the event loop.
    QtConcurrent::run(&PortalScreenshot::readImageFile, uri.toString())
        .then(this, [self](Result result) {
            if (!self || self->m_finished)
                return;
            self->m_finished = true;
            self->m_result = std::move(result);
            emit self->finished();
        });
}

PortalScreenshot::Result PortalScreenshot::readImageFile(const QString &uri)
{
    Result result;
    const QUrl url(uri, QUrl::StrictMode);
    // Only a file: URL with no host is taken, and StrictMode parsing rejects malformed text.
    if (!url.isValid() || !url.isLocalFile() || !url.host().isEmpty()) {
        result.error = failed(QStringLiteral("the desktop portal's file %1 is not a local file").arg(uri));
        return result;
    }
    const QString path = url.toLocalFile();
    // Not through a link, and never waiting on a pipe someone put there.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        result.error = failed(QStringLiteral("cannot open the desktop portal's file %1: %2")
                                  .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        return result;
    }
    QString why;
    const std::optional<QByteArray> bytes = readRegularFile(fd, &why);
    ::close(fd);
    if (!bytes) {
        result.error = failed(QStringLiteral("cannot use the desktop portal's file %1: %2").arg(path, why));
        return result;
    }

    // Decodes from the bytes already in memory, so the file is not opened a second time.
    QBuffer buffer;
    buffer.setData(*bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image;
    if (!UntrustedImage::restrictReader(reader)) {
        result.error = failed(QStringLiteral("the desktop portal's file %1 is not an image (only PNG and JPEG are read)").arg(path));
        return result;
    }
    if (!reader.read(&image) || image.isNull()) {
        result.error = failed(QStringLiteral("the desktop portal's file %1 is not an image (%2)")
                                  .arg(path, reader.errorString()));
        return result;
    }
    // One pixel format and a ratio of 1.0, so callers get the same layout whatever the portal
    // wrote.
    if (image.format() != QImage::Format_RGB32)
        image = std::move(image).convertToFormat(QImage::Format_RGB32);
    image.setDevicePixelRatio(1.0);
    result.image = std::move(image);
    return result;
}

void PortalScreenshot::fail(const QString &why)
{
    Result result;
    result.error = why;
    finishLater(std::move(result));
}

void PortalScreenshot::finishLater(Result result)
{
    // Sets both flags and stops the timer, so no later reply, Response or timeout can finish the
    // run again. finished() is queued, so a failure raised inside start() still reaches a caller
    // that connects only after start() returns.
    if (m_finished)
        return;
    m_finished = true;
    m_answered = true;
    m_timeout.stop();
    unsubscribe();
    m_result = std::move(result);
    QMetaObject::invokeMethod(this, &PortalScreenshot::finished, Qt::QueuedConnection);
}

void PortalScreenshot::closeRequest()
{
    // There is nothing to close before a subscription exists or when there is no bus.
    if (m_subscribedPath.isEmpty() || !m_bus.isConnected())
        return;
    // The portal may drop its request and any dialog it shows; no answer is awaited.
    QDBusMessage close = QDBusMessage::createMethodCall(PortalService, m_subscribedPath, RequestInterface,
                                                        QStringLiteral("Close"));
    // NoBlock sends the call without waiting for a reply.
    m_bus.call(close, QDBus::NoBlock);
}

QCoro::Task<PortalScreenshot::Result> PortalScreenshot::take()
{
    // The object lives in the coroutine frame. The finished() awaiter is set up after start(),
    // which works because every ending inside start() is queued.
    PortalScreenshot shot;
    shot.start();
    auto finished = qCoro(&shot, &PortalScreenshot::finished);
    co_await finished;
    co_return shot.result();
}
