/*
 * Runs a scripted HTTP/1.1 server for tests. onNewConnection gives each accepted socket a
 * Connection. onReadyRead buffers the socket's bytes, and parseOne cuts whole requests out of that
 * buffer. respond then takes a ScriptedReply from replyFor and hands it to play, which writes it
 * step by step on socket-parented timers. Each connection serves one request at a time: busy stays
 * set while a reply plays, and the reply's finish step clears it and re-enters onReadyRead for
 * bytes already waiting. Every played reply gets a shared TransferRecord, fed by the socket's
 * bytesWritten signal and by the disconnected handler.
 */
#include "FakeBackend.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <memory>

// ---- RecordedRequest --------------------------------------------------------------------

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    // A linear scan where the first match wins, so with repeated header names the earliest value
    // is returned.
    for (const auto &h : headers)
        if (h.first == name)
            return h.second;
    return {};
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first == name)
            return true;
    return false;
}

// parseOne relies on this case-insensitive lookup to find Transfer-Encoding and Content-Length in
// whatever letter case the client sent them.
QByteArray RecordedRequest::headerIgnoringCase(const QByteArray &name) const
{
    for (const auto &h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    return {};
}

QList<QByteArray> RecordedRequest::headerNames() const
{
    QList<QByteArray> names;
    for (const auto &h : headers)
        names << h.first;
    return names;
}

QString RecordedRequest::path() const
{
    // Cuts at the first '?': "/api/x?a=1" gives "/api/x", and a target without '?' is returned
    // whole. replyFor and requestsTo compare this value, so a query never changes which reply is
    // chosen.
    const qsizetype q = target.indexOf('?');
    return QString::fromUtf8(q < 0 ? target : target.left(q));
}

// ---- ScriptedReply ----------------------------------------------------------------------

QByteArray ScriptedReply::body() const
{
    // play sizes Content-Length from this concatenation, so the announced length covers all pieces
    // together.
    QByteArray all;
    for (const auto &p : pieces)
        all += p;
    return all;
}

ScriptedReply ScriptedReply::json(int status, const QByteArray &jsonText)
{
    ScriptedReply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    // Empty text leaves pieces empty, so play writes only the head and then finishes.
    if (!jsonText.isEmpty())
        r.pieces = {jsonText};
    return r;
}

ScriptedReply ScriptedReply::json(int status, const QJsonDocument &doc)
{
    return json(status, doc.toJson(QJsonDocument::Compact));
}

ScriptedReply ScriptedReply::json(int status, const QJsonObject &object)
{
    return json(status, QJsonDocument(object));
}

ScriptedReply ScriptedReply::text(int status, const QByteArray &body)
{
    ScriptedReply r;
    r.status = status;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    if (!body.isEmpty())
        r.pieces = {body};
    return r;
}

// The status is left at its default of 200.
ScriptedReply ScriptedReply::stream(const QList<QByteArray> &pieces, int pauseMs, Framing framing)
{
    ScriptedReply r;
    r.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
    r.pieces = pieces;
    r.pauseMs = pauseMs;
    r.framing = framing;
    return r;
}

ScriptedReply ScriptedReply::endless(const QByteArray &block)
{
    // With no pieces, the endless block starts right after the head, in chunked framing.
    ScriptedReply r = stream({});
    r.endlessBlock = block;
    return r;
}

qint64 TransferRecord::msWhenSent(qint64 bytes) const
{
    // progress is appended in write order with running totals, so the first entry reaching `bytes`
    // is the earliest time. With (10,100),(20,250), asking for 200 gives 20.
    for (const auto &[ms, sent] : progress) {
        if (sent >= bytes)
            return ms;
    }
    return -1;
}

bool TransferRecord::closedSoonAfter(qint64 bytes, qint64 withinMs, qint64 maxPast, QString *seen) const
{
    // Example: 200 bytes reached at 20 ms, client close at 35 ms, 260 bytes sent in all. That
    // gives 15 ms and 60 bytes past, which passes for withinMs 20 and maxPast 100.
    const qint64 sentAt = msWhenSent(bytes);
    // Fails when the client never closed or the connection never took `bytes`; `seen` is written
    // on both paths.
    if (!closedByClient() || sentAt < 0) {
        *seen = QStringLiteral("%1 bytes sent, %2").arg(bytesSent).arg(closedByClient() ? "closed" : "not closed");
        return false;
    }
    const qint64 closedAfterMs = closedByClientAtMs - sentAt;
    const qint64 sentPast = bytesSent - bytes;
    *seen = QStringLiteral("closed %1 ms after %2 bytes were sent, %3 bytes sent past them")
                .arg(closedAfterMs).arg(bytes).arg(sentPast);
    return closedAfterMs <= withinMs && sentPast <= maxPast;
}

ScriptedReply ScriptedReply::never()
{
    ScriptedReply r;
    // Pieces stay empty; play checks the ending before it writes even the head.
    r.ending = Ending::NeverReply;
    return r;
}

// ---- FakeBackend ------------------------------------------------------------------------

// The path of awaitSentinel()'s request.
static constexpr char sentinelPath[] = "/__sentinel__";

QString FakeBackend::sentinelRequestPath()
{
    return QLatin1String(sentinelPath);
}

// Per-socket state. buffer holds received bytes not yet parsed. closing stops any further parsing.
// closedByUs tells the disconnected handler that the close was ours, not the client's.
struct FakeBackend::Connection {
    QByteArray buffer;
    bool busy = false;   // a reply is being played
    bool closing = false;
    bool closedByUs = false;
    std::shared_ptr<TransferRecord> transfer; // the reply played last
    QMetaObject::Connection counting;         // counts the bytes of `transfer`
};

FakeBackend::FakeBackend(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &FakeBackend::onNewConnection);
    // Every ms value in requests and transfers is counted from construction.
    m_clock.start();
}

FakeBackend::~FakeBackend()
{
    closeAllConnections();
}

bool FakeBackend::listen(quint16 port)
{
    // Binds only to loopback; port 0 lets the system pick a free port.
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 FakeBackend::port() const
{
    return m_server->serverPort();
}

QString FakeBackend::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void FakeBackend::enqueue(const QString &path, const ScriptedReply &reply)
{
    m_queued[path].enqueue(reply);
}

void FakeBackend::setReply(const QString &path, const ScriptedReply &reply)
{
    m_fixed.insert(path, reply);
}

void FakeBackend::setHandler(Handler handler)
{
    m_handler = std::move(handler);
}

QList<RecordedRequest> FakeBackend::requestsTo(const QString &path) const
{
    QList<RecordedRequest> out;
    for (const auto &r : m_requests)
        if (r.path() == path)
            out << r;
    return out;
}

void FakeBackend::closeAllConnections()
{
    // The keys are copied first because take() removes entries during the loop.
    const auto sockets = m_connections.keys();
    for (QTcpSocket *s : sockets) {
        // Closed here, not by the client: nothing is recorded for it.
        delete m_connections.take(s);
        // The socket's signals to this object are cut before abort, so its readyRead and
        // disconnected handlers do not run for a connection already removed.
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
}

quint16 FakeBackend::refusedPort()
{
    // Binds a system-chosen port only to learn its number, then closes it, so nothing is left
    // listening there.
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

bool FakeBackend::awaitSentinel(QNetworkAccessManager *manager, int timeoutMs)
{
    // done() needs the count to move past this value, so a sentinel seen before the call does not
    // count.
    const int before = m_sentinelsSeen;
    QNetworkRequest request(QUrl(baseUrl() + QLatin1String(sentinelPath)));
    QNetworkReply *reply = manager->get(request);
    // The reply is only read for completion, so it deletes itself once finished.
    QObject::connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    const QDeadlineTimer deadline(timeoutMs);
    // A connection holding unparsed bytes while neither busy nor closing has a request still
    // arriving. Waiting for these ensures requests begun before the sentinel have been parsed and
    // recorded.
    const auto arriving = [this] {
        for (const Connection *c : std::as_const(m_connections)) {
            if (!c->busy && !c->closing && !c->buffer.isEmpty())
                return true;
        }
        return false;
    };
    const auto done = [&] { return m_sentinelsSeen != before && !arriving(); };
    if (!done()) {
        QEventLoop loop;
        QTimer poll;
        // Polls every 5 ms so that both the condition and the deadline are checked without any
        // dedicated signal.
        poll.setInterval(5);
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (done() || deadline.hasExpired())
                loop.quit();
        });
        poll.start();
        loop.exec();
        // The deadline passed before the sentinel arrived or before the other connections settled.
        if (!done())
            return false;
    }
    // Whatever the requests seen so far set off on this side is handled before the caller looks.
    QCoreApplication::processEvents();
    return true;
}

void FakeBackend::onNewConnection()
{
    // A single newConnection signal can cover several sockets, so the loop drains all of them.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // Counted per socket, so a kept-alive connection serving many requests counts once.
        ++m_accepted;
        m_connections.insert(socket, new Connection);
        // Each piece of a reply leaves as a segment of its own, however small.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            Connection *c = m_connections.take(socket);
            // A client close is recorded only if we did not close the connection, a reply was
            // played on it, and no close was recorded before.
            if (c && !c->closedByUs && c->transfer && !c->transfer->closedByClient()) {
                c->transfer->closedByClientAtMs = m_clock.elapsed();
                emit transferClosedByClient(c->transfer->path);
            }
            delete c;
            socket->deleteLater();
        });
    }
}

void FakeBackend::onReadyRead(QTcpSocket *socket)
{
    Connection *c = m_connections.value(socket);
    if (!c)
        return;
    // An empty buffer means the previous request was fully consumed, so these bytes begin a new
    // one. Before a CRLF arrives, indexOf gives -1 and left() returns the whole buffer.
    const bool startsARequest = c->buffer.isEmpty();
    c->buffer += socket->readAll();
    if (startsARequest && !c->buffer.isEmpty())
        emit requestStarted(c->buffer.left(c->buffer.indexOf("\r\n")));
    // While a reply plays or the connection is closing, bytes only accumulate; the reply's finish
    // step calls this again later.
    if (c->busy || c->closing)
        return;
    RecordedRequest request;
    // Only one request is parsed per call; pipelined requests after it wait until the current
    // reply finishes.
    if (parseOne(*c, request)) {
        request.receivedAtMs = m_clock.elapsed();
        // The sentinel is answered and counted, but it is neither recorded nor signalled.
        if (request.path() == QLatin1String(sentinelPath)) {
            ++m_sentinelsSeen;
            respond(socket, request);
            return;
        }
        m_requests << request;
        emit requestReceived(request);
        respond(socket, request);
    }
}

// Example: "5\r\nhello\r\n0\r\n\r\n" from 0 reads size 5 and appends "hello", then reaches size 0
// at index 10. It returns 15, the full length.
static qsizetype parseChunked(const QByteArray &data, qsizetype from, QByteArray &out)
{
    // Returns the index just past the chunked body, or -1 if incomplete.
    qsizetype pos = from;
    QByteArray body;
    for (;;) {
        const qsizetype eol = data.indexOf("\r\n", pos);
        if (eol < 0)
            return -1;
        bool ok = false;
        // Chunk extensions after ';' are dropped, and the size is read as hex.
        const QByteArray sizeField = data.mid(pos, eol - pos).split(';').first().trimmed();
        const qsizetype size = sizeField.toLongLong(&ok, 16);
        // An unreadable size line is treated like incomplete data, so parseOne keeps waiting for
        // more bytes.
        if (!ok)
            return -1;
        pos = eol + 2;
        if (size == 0) {
            const qsizetype end = data.indexOf("\r\n", pos); // (no trailers expected)
            if (end < 0)
                return -1;
            out = body;
            return end + 2;
        }
        if (data.size() < pos + size + 2)
            return -1;
        body += data.mid(pos, size);
        pos += size + 2;
    }
}

bool FakeBackend::parseOne(Connection &c, RecordedRequest &out)
{
    // Nothing is parsed until the whole header block, ending in an empty line, is buffered.
    const qsizetype headerEnd = c.buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return false;
    const QList<QByteArray> lines = c.buffer.left(headerEnd).split('\n');
    RecordedRequest r;
    r.requestLine = lines.value(0).trimmed();
    const QList<QByteArray> parts = r.requestLine.split(' ');
    r.method = parts.value(0);
    r.target = parts.value(1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon, or starting with one, are skipped.
        if (colon <= 0)
            continue;
        r.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    const qsizetype bodyStart = headerEnd + 4;
    qsizetype consumed = bodyStart;
    // Chunked framing takes precedence over Content-Length.
    if (r.headerIgnoringCase("Transfer-Encoding").toLower().contains("chunked")) {
        const qsizetype end = parseChunked(c.buffer, bodyStart, r.body);
        if (end < 0)
            return false;
        consumed = end;
    } else {
        // A missing or non-numeric Content-Length reads as 0, which means an empty body.
        const qsizetype length = r.headerIgnoringCase("Content-Length").toLongLong();
        if (c.buffer.size() < bodyStart + length)
            return false;
        r.body = c.buffer.mid(bodyStart, length);
        consumed = bodyStart + length;
    }
    // Only this request's bytes are removed; whatever follows is the start of the next pipelined
    // request.
    c.buffer.remove(0, consumed);
    out = r;
    return true;
}

ScriptedReply FakeBackend::replyFor(const RecordedRequest &request)
{
    const QString path = request.path();
    // The sentinel always gets 204, whatever replies are scripted for other paths.
    if (path == QLatin1String(sentinelPath))
        return ScriptedReply::text(204, QByteArray());
    auto q = m_queued.find(path);
    // Queued replies are used up one per request; an empty queue falls through to the fixed reply.
    if (q != m_queued.end() && !q->isEmpty())
        return q->dequeue();
    auto f = m_fixed.constFind(path);
    if (f != m_fixed.constEnd())
        return *f;
    if (m_handler)
        return m_handler(request);
    // The default ContentLength framing sends this as "Content-Length: 0".
    ScriptedReply notFound;
    notFound.status = 404;
    return notFound;
}

// Whether the client asked for the connection to end after this exchange ("close" among the
// tokens of a Connection header, in any letter case).
static bool asksToClose(const RecordedRequest &request)
{
    for (const auto &h : request.headers) {
        if (h.first.compare("Connection", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &token : h.second.split(','))
            if (token.trimmed().compare("close", Qt::CaseInsensitive) == 0)
                return true;
    }
    return false;
}

void FakeBackend::respond(QTcpSocket *socket, const RecordedRequest &request)
{
    const bool closeAfter = asksToClose(request);
    if (closeAfter) {
        if (Connection *c = m_connections.value(socket))
            c->closing = true; // nothing after this request is read
    }
    play(socket, replyFor(request), closeAfter, request.path());
}

// Statuses not listed get a generic phrase; a non-empty ScriptedReply::reason replaces it.
static QByteArray reasonFor(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

QList<TransferRecord> FakeBackend::transfers() const
{
    QList<TransferRecord> out;
    // Copies snapshot the shared records, so bytes written later do not change a returned list.
    for (const auto &t : m_transfers)
        out << *t;
    return out;
}

QList<TransferRecord> FakeBackend::transfersTo(const QString &path) const
{
    QList<TransferRecord> out;
    for (const auto &t : m_transfers)
        if (t->path == path)
            out << *t;
    return out;
}

void FakeBackend::play(QTcpSocket *socket, const ScriptedReply &reply, bool closeAfter, const QString &path)
{
    Connection *c = m_connections.value(socket);
    if (!c)
        return;
    auto transfer = std::make_shared<TransferRecord>();
    transfer->path = path;
    transfer->startedAtMs = m_clock.elapsed();
    // The record is added before anything is written, so even a NeverReply appears in transfers().
    m_transfers.append(transfer);
    c->transfer = transfer;
    // On a kept-alive connection, this stops later bytes from also counting toward the previous
    // reply.
    QObject::disconnect(c->counting); // the previous reply's byte count
    // Counts everything written to the socket, head included, until the next reply replaces this
    // connection.
    c->counting = connect(socket, &QTcpSocket::bytesWritten, this, [this, transfer](qint64 n) {
        transfer->bytesSent += n;
        transfer->lastWriteAtMs = m_clock.elapsed();
        transfer->progress.append({transfer->lastWriteAtMs, transfer->bytesSent});
    });
    // busy stays false; closing alone stops further parsing, and awaitSentinel's check ignores
    // this connection.
    if (reply.ending == ScriptedReply::Ending::NeverReply) {
        c->closing = true; // read nothing more on this connection; leave it hanging
        return;
    }
    c->busy = true;

    using Framing = ScriptedReply::Framing;
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
        + (reply.reason.isEmpty() ? reasonFor(reply.status) : reply.reason) + "\r\n";
    for (const auto &h : reply.headers)
        head += h.first + ": " + h.second + "\r\n";
    switch (reply.framing) {
    case Framing::ContentLength: {
        qint64 length = reply.body().size();
        if (reply.ending == ScriptedReply::Ending::CloseMidBody)
            length = reply.declaredLength >= 0 ? reply.declaredLength : length + 1;
        head += "Content-Length: " + QByteArray::number(length) + "\r\n";
        break;
    }
    case Framing::Chunked:
        head += "Transfer-Encoding: chunked\r\n";
        break;
    case Framing::CloseDelimited:
        break;
    }
    // The connection ends with this reply: when the body is delimited by the close, and when
    // the client asked for it (HTTP/1.1 keeps it open otherwise).
    const bool closeWhenDone = reply.framing == Framing::CloseDelimited || closeAfter;
    if (closeWhenDone)
        head += "Connection: close\r\n";
    head += "\r\n";

    // State shared by every step of one reply. The QPointer lets each step notice when the socket
    // has been deleted.
    struct Player {
        QPointer<QTcpSocket> socket;
        ScriptedReply reply;
        QByteArray head;
        qsizetype next = 0;
    };
    auto player = std::make_shared<Player>(Player{socket, reply, head, 0});
    auto finish = [this, player, closeWhenDone] {
        QTcpSocket *s = player->socket;
        if (!s)
            return;
        // closedByUs keeps the disconnected handler from recording this close as the client's.
        if (closeWhenDone || player->reply.ending == ScriptedReply::Ending::CloseMidBody) {
            if (Connection *conn = m_connections.value(s))
                conn->closedByUs = true;
            s->flush();
            s->disconnectFromHost();
            return;
        }
        // Keep-alive: the connection is freed for its next request, and already buffered bytes are
        // parsed on the next event-loop turn.
        if (Connection *conn = m_connections.value(s)) {
            conn->busy = false;
            if (!conn->buffer.isEmpty())
                QTimer::singleShot(0, this, [this, p = player->socket] { if (p) onReadyRead(p); });
        }
    };
    // Each pending timer holds the step; the step refers to itself only weakly, so that it is
    // freed with the last timer, also when the socket goes away mid-reply and drops its timers.
    auto step = std::make_shared<std::function<void()>>();
    *step = [player, finish, self = std::weak_ptr<std::function<void()>>(step)] {
        QTcpSocket *s = player->socket;
        if (!s)
            return;
        // The head goes out with the first step, so firstDelayMs comes before the status line.
        if (!player->head.isEmpty()) {
            s->write(player->head);
            player->head.clear();
        }
        if (player->next < player->reply.pieces.size()) {
            const QByteArray &piece = player->reply.pieces.at(player->next++);
            if (player->reply.framing == Framing::Chunked) {
                // An empty piece is skipped because a zero-size chunk would end the chunked body.
                if (!piece.isEmpty())
                    s->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
            } else {
                s->write(piece);
            }
            s->flush();
            // More pieces are scheduled after pauseMs; the last piece falls straight through to
            // the ending.
            if (player->next < player->reply.pieces.size()) {
                // The timer is parented to the socket, so it is dropped if the socket is deleted
                // mid-reply.
                QTimer::singleShot(player->reply.pauseMs, s, [next = self.lock()] { (*next)(); });
                return;
            }
        }
        if (!player->reply.endlessBlock.isEmpty()) {
            // Written as the connection takes it, for as long as the client reads.
            const QByteArray &block = player->reply.endlessBlock;
            const QByteArray chunk = player->reply.framing == Framing::Chunked
                ? QByteArray::number(block.size(), 16) + "\r\n" + block + "\r\n"
                : block;
            auto pump = [s, chunk] {
                // Keeps about 1 MiB queued, and bytesWritten refills it, so the backend never
                // holds much more.
                while (s->bytesToWrite() < 1024 * 1024)
                    s->write(chunk);
            };
            // This path never reaches finish, so busy stays set until the connection ends.
            QObject::connect(s, &QTcpSocket::bytesWritten, s, pump);
            pump();
            return;
        }
        // Only a Complete chunked reply gets the terminating chunk; CloseMidBody leaves the
        // chunked body unterminated.
        if (player->reply.framing == Framing::Chunked
            && player->reply.ending == ScriptedReply::Ending::Complete)
            s->write("0\r\n\r\n");
        s->flush();
        // Let the bytes leave before a close.
        QTimer::singleShot(0, s, finish);
    };
    // The first step waits firstDelayMs, and each later step is scheduled by the one before it.
    QTimer::singleShot(reply.firstDelayMs, socket, [step] { (*step)(); });
}
