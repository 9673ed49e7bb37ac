#include "BoundedStream.h"

#include "HttpWire.h"
#include "Network.h"
#include "Utf8StreamDecoder.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QSslSocket>
#include <QThread>
#include <QTimer>

namespace {

// How much of a body Qt may hold ahead of the reads, and the kernel's receive buffer (Linux
// doubles the figure for its own bookkeeping).
constexpr qint64 readBufferBytes = 64 * 1024;
constexpr int receiveBufferBytes = 64 * 1024;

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

// The reading side of one stream, on the stream thread. It speaks HTTP/1.1 over a connection
// of its own: Qt's HTTP thread would take one wake-up per TCP segment and hand each piece on,
// and read ahead of the app's reads past any bound.
class BoundedStreamWorker : public QObject
{
public:
    BoundedStreamWorker(std::weak_ptr<BoundedStream::State> state, const QNetworkRequest &request,
                        const QByteArray &method, const QByteArray &body, qint64 maxBytes,
                        BoundedStream::Connections connections)
        : m_state(std::move(state))
        , m_url(request.url())
        , m_method(method)
        , m_body(body)
        , m_maxBytes(maxBytes)
        , m_connections(connections)
        , m_idleMs(request.transferTimeout() > 0 ? request.transferTimeout() : Network::requestIdleTimeoutMs)
    {
        for (const QByteArray &name : request.rawHeaderList())
            m_headers.append({name, request.rawHeader(name)});
    }

    ~BoundedStreamWorker() override { closeTransfer(); }

    void start()
    {
        m_frame = new QTimer(this);
        m_frame->setSingleShot(true);
        connect(m_frame, &QTimer::timeout, this, &BoundedStreamWorker::deliverWhenDue);
        // The idle timer is not re-armed at every read (a wake-up per TCP segment would pay
        // for it each time): when it fires, it waits again for whatever is left since the last
        // activity.
        m_idle = new QTimer(this);
        m_idle->setSingleShot(true);
        connect(m_idle, &QTimer::timeout, this, [this] {
            const qint64 left = m_idleMs - m_sinceActivity.elapsed();
            if (left > 0)
                m_idle->start(int(left));
            else
                fail(QStringLiteral("the backend sent nothing for %1 seconds").arg(m_idleMs / 1000.0));
        });
        m_sinceActivity.start();
        m_idle->start(m_idleMs);

        const QString scheme = m_url.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
            fail(QStringLiteral("Protocol \"%1\" is unknown").arg(scheme));
            return;
        }
        const bool tls = scheme == QLatin1String("https");
        // The whole request goes out at once: head and body.
        m_out = HttpWire::requestHead(m_url, m_method, m_headers, m_body.size(), HttpWire::acceptLanguage()) + m_body;
        m_body = QByteArray();
        QSslSocket *tlsSocket = tls ? new QSslSocket(this) : nullptr;
        m_socket = tlsSocket ? tlsSocket : new QTcpSocket(this);
        // Qt reads no more ahead than this; the rest waits in the kernel, whose buffer is small
        // and fixed too (see `send`).
        m_socket->setReadBufferSize(readBufferBytes);
        connect(m_socket, &QAbstractSocket::readyRead, this, &BoundedStreamWorker::read);
        connect(m_socket, &QAbstractSocket::bytesWritten, this, [this] { m_sinceActivity.start(); });
        connect(m_socket, &QAbstractSocket::errorOccurred, this, &BoundedStreamWorker::socketError);
        if (tlsSocket) {
            connect(tlsSocket, &QSslSocket::encrypted, this, &BoundedStreamWorker::send);
            tlsSocket->connectToHostEncrypted(m_url.host(), quint16(m_url.port(443)));
        } else {
            connect(m_socket, &QAbstractSocket::connected, this, &BoundedStreamWorker::send);
            m_socket->connectToHost(m_url.host(), quint16(m_url.port(80)));
        }
    }

    // The main thread waits for the next piece.
    void want()
    {
        m_wanted = true;
        deliverWhenDue();
    }

private:
    void send()
    {
        // A small fixed receive buffer also stops the kernel from growing it: the backend can
        // be ahead of the reads by no more than this, Qt's read buffer and what is on the wire.
        m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, receiveBufferBytes);
        m_socket->write(std::exchange(m_out, QByteArray()));
    }

    // Takes whatever has arrived, within the bound.
    void read()
    {
        while (m_socket && m_end == BoundedStream::End::Open && m_socket->bytesAvailable() > 0)
            take(m_socket->read(readBufferBytes));
        m_sinceActivity.start();
        deliverWhenDue();
    }

    void take(const QByteArray &data)
    {
        QByteArray coded;
        if (!m_parser.feed(data, coded)) {
            fail(m_parser.error());
            return;
        }
        if (m_parser.headDone() && !m_decoder) {
            m_decoder = std::make_unique<HttpWire::BodyDecoder>(m_parser.values("Content-Encoding"));
            keepCookies();
        }
        if (!coded.isEmpty()) {
            QByteArray bytes;
            const qint64 room = m_maxBytes - m_received;
            const HttpWire::BodyDecoder::Result result = m_decoder->decode(coded, bytes, room);
            if (result == HttpWire::BodyDecoder::Result::Broken) {
                fail(QStringLiteral("Decompression failed"));
                return;
            }
            const bool overBound = result == HttpWire::BodyDecoder::Result::Full;
            if (overBound)
                bytes.truncate(room);
            m_received += bytes.size();
            m_utf8.decode(bytes, m_text);
            if (overBound) {
                m_end = BoundedStream::End::OverBound;
                closeTransfer();
                return;
            }
        }
        if (m_parser.finished())
            endBody();
    }

    void endBody()
    {
        m_utf8.finish(m_text);
        m_end = BoundedStream::End::Body;
        closeTransfer();
    }

    void socketError(QAbstractSocket::SocketError error)
    {
        if (!m_socket || m_end != BoundedStream::End::Open)
            return;
        if (error == QAbstractSocket::RemoteHostClosedError) {
            read(); // what came before the close
            if (m_end != BoundedStream::End::Open)
                return;
            if (m_parser.closed())
                endBody();
            else
                fail(m_parser.error());
            deliverWhenDue();
            return;
        }
        fail(m_socket->errorString());
    }

    // Cookies the reply sets are kept by the app's shared session, for a stream that carries its
    // cookies.
    void keepCookies()
    {
        if (m_connections != BoundedStream::Connections::Shared)
            return;
        QList<QNetworkCookie> cookies;
        for (const QByteArray &field : m_parser.values("Set-Cookie"))
            cookies += QNetworkCookie::parseCookies(field);
        if (cookies.isEmpty())
            return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [cookies, url = m_url] {
            Network::shared()->cookieJar()->setCookiesFromUrl(cookies, url);
        }, Qt::QueuedConnection);
    }

    void fail(const QString &error)
    {
        if (m_end != BoundedStream::End::Open)
            return;
        m_end = BoundedStream::End::Failed;
        m_error = error;
        closeTransfer();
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
        BoundedStream::Piece piece{QString(), m_end, m_error};
        if (m_text.size() > BoundedStream::maxPieceChars) {
            qsizetype cut = BoundedStream::maxPieceChars;
            if (m_text.at(cut - 1).isHighSurrogate())
                --cut;
            piece.text = m_text.left(cut);
            m_text.remove(0, cut);
            piece.end = BoundedStream::End::Open; // the end comes with the last of the text
            piece.error.clear();
        } else {
            piece.text = std::exchange(m_text, QString());
        }
        m_wanted = false;
        m_done = piece.end != BoundedStream::End::Open;
        m_sinceDelivery.start();
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [state = m_state, piece = std::move(piece)]() mutable {
                if (const std::shared_ptr<BoundedStream::State> s = state.lock())
                    s->receive(std::move(piece));
            },
            Qt::QueuedConnection);
    }

    // Ends the transfer: the connection is closed now, nothing more is read. (The socket is
    // deleted once control is back in the event loop: this may run inside one of its signals.)
    void closeTransfer()
    {
        if (m_idle)
            m_idle->stop();
        if (m_socket) {
            m_socket->disconnect(this);
            m_socket->abort();
            m_socket->deleteLater();
            m_socket = nullptr;
        }
        m_decoder.reset();
    }

    std::weak_ptr<BoundedStream::State> m_state;
    const QUrl m_url;
    const QByteArray m_method;
    QByteArray m_body;
    QList<HttpWire::Header> m_headers;
    const qint64 m_maxBytes;
    const BoundedStream::Connections m_connections;
    const int m_idleMs;

    QByteArray m_out; // the request, until connected
    QPointer<QTcpSocket> m_socket;
    HttpWire::ReplyParser m_parser;
    std::unique_ptr<HttpWire::BodyDecoder> m_decoder; // once the head is in
    QTimer *m_frame = nullptr;
    QTimer *m_idle = nullptr;
    QElapsedTimer m_sinceDelivery;
    QElapsedTimer m_sinceActivity; // the last bytes read or written
    Utf8StreamDecoder m_utf8;
    QString m_text;            // decoded, not yet handed out
    qint64 m_received = 0;     // body bytes taken (decoded), within the bound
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
