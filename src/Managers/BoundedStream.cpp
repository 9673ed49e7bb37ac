#include "BoundedStream.h"

#include "Network.h"
#include "Utf8StreamDecoder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QThread>
#include <QTimer>

namespace {

// How much of a body Qt may hold ahead of the reads.
constexpr qint64 readBufferBytes = 64 * 1024;

// The thread every stream is read on.
class StreamThread : public QThread
{
public:
    StreamThread() : QThread(QCoreApplication::instance())
    {
        setObjectName(QStringLiteral("stream reader"));
        start();
    }
    ~StreamThread() override
    {
        quit();
        wait();
    }
};

StreamThread *streamThread()
{
    // Made on first use on the main thread; it ends with the application object.
    static QPointer<StreamThread> thread;
    if (!thread)
        thread = new StreamThread;
    return thread;
}

} // namespace

struct BoundedStream::State {
    QPointer<QObject> context;
    std::optional<Piece> ready;
    std::coroutine_handle<> waiting;
    bool asked = false;

    // On the main thread.
    void receive(Piece piece)
    {
        ready = std::move(piece);
        asked = false;
        if (waiting && context)
            std::exchange(waiting, {}).resume();
    }
};

// The reading side of one stream, on the stream thread.
class BoundedStreamWorker : public QObject
{
public:
    BoundedStreamWorker(std::weak_ptr<BoundedStream::State> state, const QNetworkRequest &request,
                        const QByteArray &method, const QByteArray &body, qint64 maxBytes,
                        BoundedStream::Connections connections)
        : m_state(std::move(state))
        , m_request(request)
        , m_method(method)
        , m_body(body)
        , m_maxBytes(maxBytes)
        , m_connections(connections)
    {
    }

    ~BoundedStreamWorker() override { closeTransfer(); }

    void start()
    {
        // A connection set of the stream's own, in every case: let go as soon as the transfer
        // ends, it takes the connection with it.
        m_ownSession = new QNetworkAccessManager(this);
        m_ownSession->setCookieJar(new QNetworkCookieJar(m_ownSession));
        m_reply = m_ownSession->sendCustomRequest(m_request, m_method, m_body);
        if (m_connections == BoundedStream::Connections::Shared) {
            // Cookies the reply sets are kept by the app's shared session.
            connect(m_reply, &QNetworkReply::metaDataChanged, this, [this] {
                const auto cookies = m_reply->header(QNetworkRequest::SetCookieHeader).value<QList<QNetworkCookie>>();
                if (cookies.isEmpty())
                    return;
                QMetaObject::invokeMethod(QCoreApplication::instance(), [cookies, url = m_reply->url()] {
                    Network::shared()->cookieJar()->setCookiesFromUrl(cookies, url);
                }, Qt::QueuedConnection);
            });
        }
        m_body = QByteArray();
        Network::limitReadBuffer(m_reply, readBufferBytes);
        connect(m_reply, &QNetworkReply::readyRead, this, &BoundedStreamWorker::pull);
        connect(m_reply, &QNetworkReply::finished, this, &BoundedStreamWorker::pull);
        m_frame = new QTimer(this);
        m_frame->setSingleShot(true);
        connect(m_frame, &QTimer::timeout, this, &BoundedStreamWorker::deliverWhenDue);
        // Qt holds back readyRead while more of the body is already on its way to this thread,
        // which a fast sender keeps so for good: the body would then pile up unseen in the
        // reply, past any bound. What has arrived is also taken once a frame, whatever Qt
        // signals.
        m_poll = new QTimer(this);
        m_poll->setInterval(BoundedStream::frameIntervalMs);
        connect(m_poll, &QTimer::timeout, this, &BoundedStreamWorker::pull);
        m_poll->start();
    }

    // The main thread waits for the next piece.
    void want()
    {
        m_wanted = true;
        pull();
        deliverWhenDue();
    }

private:
    // Takes what the reply holds, within the bound.
    void pull()
    {
        if (!m_reply || m_end != BoundedStream::End::Open)
            return;
        // Until the reply is drained, only a body Qt failed to decode fails it early: from then
        // on Qt hands out the raw bytes, none of which may be taken as text.
        if (m_reply->error() != QNetworkReply::NoError
            && Network::replyOutcome(*m_reply) == Network::ReplyOutcome::DecodeFailure) {
            m_end = BoundedStream::End::Failed;
            m_error = m_reply->errorString();
            closeTransfer();
            deliverWhenDue();
            return;
        }
        QByteArray bytes = m_reply->readAll();
        const bool overBound = bytes.size() > m_maxBytes - m_received;
        if (overBound)
            bytes.truncate(m_maxBytes - m_received);
        m_received += bytes.size();
        m_decoder.decode(bytes, m_text);
        if (overBound) {
            m_end = BoundedStream::End::OverBound;
            closeTransfer();
        } else if (m_reply->isFinished() && m_reply->bytesAvailable() == 0) {
            if (Network::replyOutcome(*m_reply) == Network::ReplyOutcome::HttpStatus) {
                m_decoder.finish(m_text);
                m_end = BoundedStream::End::Body;
            } else {
                m_end = BoundedStream::End::Failed;
                m_error = m_reply->errorString();
            }
            closeTransfer();
        }
        deliverWhenDue();
    }

    // Hands what has arrived to the main thread, at most once a frame.
    void deliverWhenDue()
    {
        if (!m_wanted || m_done || (m_text.isEmpty() && m_end == BoundedStream::End::Open))
            return;
        if (m_sinceDelivery.isValid() && m_sinceDelivery.elapsed() < BoundedStream::frameIntervalMs) {
            if (!m_frame->isActive())
                m_frame->start(int(BoundedStream::frameIntervalMs - m_sinceDelivery.elapsed()));
            return;
        }
        BoundedStream::Piece piece{std::exchange(m_text, QString()), m_end, m_error};
        m_wanted = false;
        m_done = m_end != BoundedStream::End::Open;
        m_sinceDelivery.start();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [state = m_state, piece = std::move(piece)]() mutable {
                if (const std::shared_ptr<BoundedStream::State> s = state.lock())
                    s->receive(std::move(piece));
            },
            Qt::QueuedConnection);
    }

    // Ends the transfer: the connection is closed now and the stream's own connection set let
    // go. (Both are deleted once control is back in the event loop: this may run inside one of
    // the reply's signals.)
    void closeTransfer()
    {
        if (m_poll)
            m_poll->stop();
        if (m_reply) {
            m_reply->disconnect(this);
            if (!m_reply->isFinished())
                m_reply->abort();
            m_reply->deleteLater();
            m_reply = nullptr;
        }
        if (m_ownSession) {
            m_ownSession->deleteLater();
            m_ownSession = nullptr;
        }
    }

    std::weak_ptr<BoundedStream::State> m_state;
    QNetworkRequest m_request;
    QByteArray m_method;
    QByteArray m_body;
    const qint64 m_maxBytes;
    const BoundedStream::Connections m_connections;

    QPointer<QNetworkAccessManager> m_ownSession;
    QPointer<QNetworkReply> m_reply;
    QTimer *m_frame = nullptr;
    QTimer *m_poll = nullptr;
    QElapsedTimer m_sinceDelivery;
    Utf8StreamDecoder m_decoder;
    QString m_text;            // decoded, not yet handed out
    qint64 m_received = 0;     // all bytes taken, within the bound
    bool m_wanted = false;
    bool m_done = false; // the end has been handed out
    BoundedStream::End m_end = BoundedStream::End::Open;
    QString m_error;
};

BoundedStream::BoundedStream(const QNetworkRequest &request, const QByteArray &method, const QByteArray &body,
                             qint64 maxBytes, Connections connections, QObject *context)
    : m_state(std::make_shared<State>())
{
    m_state->context = context;
    QNetworkRequest sent = request;
    if (connections == Connections::Shared) {
        const QList<QNetworkCookie> cookies = Network::shared()->cookieJar()->cookiesForUrl(request.url());
        if (!cookies.isEmpty())
            sent.setHeader(QNetworkRequest::CookieHeader, QVariant::fromValue(cookies));
    }
    m_worker = new BoundedStreamWorker(m_state, sent, method, body, maxBytes, connections);
    m_worker->moveToThread(streamThread());
    QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->start(); }, Qt::QueuedConnection);
}

BoundedStream::~BoundedStream()
{
    close();
}

void BoundedStream::close()
{
    if (!m_worker)
        return;
    m_worker->deleteLater(); // on the stream thread, after whatever was asked of it before
    m_worker = nullptr;
}

BoundedStream::Next BoundedStream::next()
{
    Q_ASSERT(m_worker); // never after close()
    if (m_worker && !m_state->ready && !m_state->asked) {
        m_state->asked = true;
        QMetaObject::invokeMethod(m_worker, [worker = m_worker] { worker->want(); }, Qt::QueuedConnection);
    }
    return Next(m_state);
}

bool BoundedStream::Next::await_ready() const noexcept
{
    return m_state->ready.has_value();
}

void BoundedStream::Next::await_suspend(std::coroutine_handle<> waiting) noexcept
{
    m_state->waiting = waiting;
}

BoundedStream::Piece BoundedStream::Next::await_resume()
{
    Piece piece = std::move(*m_state->ready);
    m_state->ready.reset();
    return piece;
}
