#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QQueue>
#include <functional>
#include <memory>

class QNetworkAccessManager;
class QTcpServer;
class QTcpSocket;

// A real HTTP/1.1 server on 127.0.0.1 (ephemeral port) that lives in the calling thread's
// event loop. It records every request exactly as received and plays scripted replies.

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct RecordedRequest {
    QByteArray requestLine; // e.g. "get /api/x HTTP/1.1", method string as sent
    QByteArray method;      // as sent, letter case kept
    QByteArray target;      // path and query as sent
    HeaderList headers;     // names and values as sent, in order
    QByteArray body;        // the body bytes (chunked request bodies are de-chunked)
    qint64 receivedAtMs = 0; // when it was whole, on the backend's clock (FakeBackend::elapsedMs())

    // Value of the first header whose name matches exactly (letter case counts); null if none.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    // The same, ignoring letter case.
    QByteArray headerIgnoringCase(const QByteArray &name) const;
    QList<QByteArray> headerNames() const;
    QString path() const; // target without the query
    QJsonDocument json() const { return QJsonDocument::fromJson(body); }
};

struct ScriptedReply {
    enum class Framing {
        ContentLength,  // "Content-Length" of the whole body
        Chunked,        // "Transfer-Encoding: chunked", one chunk per piece
        CloseDelimited, // no length; the body ends when the connection closes
    };
    enum class Ending {
        Complete,     // the whole reply is sent
        CloseMidBody, // the pieces are sent, then the connection is closed before the body is whole
        NeverReply,   // nothing is ever sent; the connection stays open
    };

    int status = 200;
    QByteArray reason;          // defaults from the status
    HeaderList headers;         // extra headers (framing headers are added automatically)
    QList<QByteArray> pieces;   // the body, written piece by piece
    int firstDelayMs = 0;       // before the status line
    int pauseMs = 0;            // between pieces
    Framing framing = Framing::ContentLength;
    Ending ending = Ending::Complete;
    qint64 declaredLength = -1; // ContentLength with CloseMidBody: the length announced (default: body + 1)
    // After the pieces, this block again and again for as long as the client reads (written as
    // the connection takes it, so the backend itself holds little): a body that never ends.
    QByteArray endlessBlock;

    QByteArray body() const;

    static ScriptedReply json(int status, const QByteArray &jsonText);
    static ScriptedReply json(int status, const QJsonDocument &doc);
    static ScriptedReply json(int status, const QJsonObject &object);
    static ScriptedReply text(int status, const QByteArray &body);
    // A streamed body: each piece written separately with `pauseMs` between, chunked framing.
    static ScriptedReply stream(const QList<QByteArray> &pieces, int pauseMs = 0,
                                Framing framing = Framing::Chunked);
    static ScriptedReply never();
    // A body that never ends: `block` over and over, chunked framing.
    static ScriptedReply endless(const QByteArray &block);
};

// What the backend saw of one reply it played: how many bytes of it the connection took, and
// when the client closed the connection. Times are on the backend's clock (elapsedMs()).
struct TransferRecord {
    QString path;
    qint64 startedAtMs = 0;
    qint64 bytesSent = 0;           // bytes of the reply (head included) written to the connection
    qint64 closedByClientAtMs = -1; // -1: the client has not closed it
    qint64 lastWriteAtMs = -1;      // when the last bytes of the reply were written
    QList<QPair<qint64, qint64>> progress; // (time, bytesSent) at every write

    // When the bytes sent first reached `bytes`; -1 if they never did.
    qint64 msWhenSent(qint64 bytes) const;
    bool closedByClient() const { return closedByClientAtMs >= 0; }
    // Whether the client closed the connection within `withinMs` of `bytes` having been sent,
    // with at most `maxPast` bytes sent after them; `seen` tells what happened.
    bool closedSoonAfter(qint64 bytes, qint64 withinMs, qint64 maxPast, QString *seen) const;
};

class FakeBackend : public QObject
{
    Q_OBJECT
public:
    using Handler = std::function<ScriptedReply(const RecordedRequest &)>;

    explicit FakeBackend(QObject *parent = nullptr);
    ~FakeBackend() override;

    // Starts listening on 127.0.0.1 (port 0 = ephemeral). Returns false on failure.
    bool listen(quint16 port = 0);
    quint16 port() const;
    QString baseUrl() const; // "http://127.0.0.1:<port>"

    // Replies for one path (ignoring the query): queued replies are played first, in order;
    // once the queue is empty the path's fixed reply (if any) is used; then the handler;
    // then 404 with an empty body.
    void enqueue(const QString &path, const ScriptedReply &reply);
    void setReply(const QString &path, const ScriptedReply &reply);
    void setHandler(Handler handler);

    QList<RecordedRequest> requests() const { return m_requests; }
    QList<RecordedRequest> requestsTo(const QString &path) const;
    int requestCount() const { return int(m_requests.size()); }
    void clearRequests() { m_requests.clear(); }

    // Closes every open connection (e.g. to end a NeverReply).
    void closeAllConnections();

    // Connections accepted so far (kept-alive connections count once).
    int acceptedConnections() const { return m_accepted; }

    // The sentinel that ends a test of an absence ("nothing more is sent"): one last request,
    // sent through `manager` (pass the app's own, so that it queues behind whatever the app has
    // started there), that the backend must see. Returns once the backend has recorded it and
    // every connection accepted meanwhile holds no request that is still arriving; false if
    // that takes longer than `timeoutMs`. A request the code under test had started before the
    // call has then arrived. The sentinel itself is not recorded among requests().
    bool awaitSentinel(QNetworkAccessManager *manager, int timeoutMs = 10000);
    // The path the sentinel request goes to.
    static QString sentinelRequestPath();

    // One record per reply played, in the order they started.
    QList<TransferRecord> transfers() const;
    QList<TransferRecord> transfersTo(const QString &path) const;
    qint64 elapsedMs() const { return m_clock.elapsed(); }

    // A loopback port with nothing listening on it.
    static quint16 refusedPort();

signals:
    void requestReceived(const RecordedRequest &request);
    // The first bytes of a request arrived; `start` is its request line as far as it came.
    void requestStarted(const QByteArray &start);
    // The client closed the connection of a reply while it was being played or kept open.
    void transferClosedByClient(const QString &path);

private:
    struct Connection;
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    bool parseOne(Connection &c, RecordedRequest &out);
    void respond(QTcpSocket *socket, const RecordedRequest &request);
    ScriptedReply replyFor(const RecordedRequest &request);
    // Plays `reply`; with `closeAfter` the connection is closed once the reply is whole.
    void play(QTcpSocket *socket, const ScriptedReply &reply, bool closeAfter, const QString &path);

    QTcpServer *m_server = nullptr;
    QHash<QTcpSocket *, Connection *> m_connections;
    QHash<QString, QQueue<ScriptedReply>> m_queued;
    QHash<QString, ScriptedReply> m_fixed;
    Handler m_handler;
    QList<RecordedRequest> m_requests;
    int m_accepted = 0;
    int m_sentinelsSeen = 0;
    QList<std::shared_ptr<TransferRecord>> m_transfers;
    QElapsedTimer m_clock;
};
