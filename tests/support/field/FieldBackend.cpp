// pelmor-field-backend: the backend of the field benchmark and the field tests, in a process of
// its own on 127.0.0.1. Every endpoint answers as the local stand-in backend does (instantly),
// except those given a shape on the command line:
//
//   --chats N[:M]            get_all_chats lists N chats of M messages (default 50)
//   --records N              get_selection_chats lists N records; the first, "sel_000000",
//   --hold-records yes         and sends it only once the line "release" comes on standard
//                              input (so that the app's start-up can settle first)
//   --record-text SHAPE        carries this analysis (see the shapes below)
//   --record-image WxH         and a PNG of this size
//   --answer SHAPE           the streamed answer of ai_chat
//   --title SHAPE            the streamed title of determine_tab_title
//   --bound BYTES            report when a stream has sent this many body bytes (B lines)
//
// Shapes: text:BYTES[:PIECE] (prose with line breaks, in pieces of PIECE bytes, default 4096),
// endless[:PIECE] (text for ever), word:BYTES (one word), codeline:BYTES (one line in a code
// block), htmltable:CELLS (one HTML table row), bflood:N (N times <b>x</b>).
//
// It writes "listening <port>" and then one line per event on standard output, stamped with
// CLOCK_MONOTONIC in nanoseconds:
//   R <t> <path>             a request arrived
//   B <t> <path> <sent>      the reply's body passed the bound
//   D <t> <path> <sent>      the reply was sent whole
//   C <t> <path> <sent>      the client closed the connection before the reply was whole
// Streams are written only as fast as the client reads them (at most 1 MB waits in the
// socket's buffer), so "sent" counts what the client took, give or take the kernel's buffers.
#include "DevBackend.h"
#include "FakeBackend.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPainter>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <time.h>
#include <unistd.h>

namespace {

qint64 nowNs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void report(const char *kind, const QByteArray &path, qint64 sent = -1)
{
    QByteArray line = QByteArray(kind) + ' ' + QByteArray::number(nowNs()) + ' ' + path;
    if (sent >= 0)
        line += ' ' + QByteArray::number(sent);
    line += '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

// Ordinary prose: sentences of mixed words with a paragraph break now and then.
QByteArray prose(qint64 bytes)
{
    static const QByteArray paragraph =
        "The quick brown fox jumps over the lazy dog while the screen shows a chart of last "
        "week's figures, three tables and a short note about the release. Café, naïve, déjà vu.\n\n";
    QByteArray text;
    text.reserve(bytes);
    while (text.size() < bytes)
        text += paragraph;
    text.truncate(bytes);
    return text;
}

// A body made piece by piece: the next piece, or an empty one at the end.
using Pieces = std::function<QByteArray()>;

Pieces fixedPieces(QByteArray body, qint64 piece)
{
    auto at = std::make_shared<qint64>(0);
    auto all = std::make_shared<QByteArray>(std::move(body));
    return [all, at, piece] {
        const QByteArray next = all->mid(*at, piece);
        *at += next.size();
        return next;
    };
}

struct Shape {
    QByteArray body;    // the whole text, for the finite shapes
    qint64 piece = 4096;
    bool endless = false;
};

Shape parseShape(const QString &shapeText)
{
    const QStringList parts = shapeText.split(QLatin1Char(':'));
    const QString kind = parts.value(0);
    const qint64 n = parts.value(1).toLongLong();
    Shape shape;
    if (kind == QLatin1String("text")) {
        shape.body = prose(n);
        if (parts.size() > 2)
            shape.piece = std::max<qint64>(1, parts.value(2).toLongLong());
    } else if (kind == QLatin1String("endless")) {
        shape.endless = true;
        if (parts.size() > 1)
            shape.piece = std::max<qint64>(1, n);
    } else if (kind == QLatin1String("word")) {
        shape.body = QByteArray(n, 'w');
    } else if (kind == QLatin1String("codeline")) {
        QByteArray line;
        line.reserve(n);
        while (line.size() < n)
            line += "x = f(x) + 1; ";
        line.truncate(n);
        shape.body = "```\n" + line + "\n```\n";
    } else if (kind == QLatin1String("htmltable")) {
        QByteArray table = "<table><tr>";
        for (qint64 i = 0; i < n; ++i)
            table += "<td>" + QByteArray::number(i) + "</td>";
        shape.body = table + "</tr></table>\n";
    } else if (kind == QLatin1String("bflood")) {
        shape.body = QByteArray("<b>x</b>").repeated(n) + '\n';
    } else if (!shapeText.isEmpty()) {
        std::fprintf(stderr, "pelmor-field-backend: unknown shape %s\n", qPrintable(shapeText));
        std::exit(2);
    }
    return shape;
}

QByteArray pngBase64(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QPainter painter(&image);
    painter.fillRect(QRect(0, 0, width / 2, height / 2), Qt::white);
    painter.end();
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "png");
    return buffer.data().toBase64();
}

QByteArray chatList(int chats, int messages)
{
    QByteArray json = "{\"Chats\":{";
    const QByteArray content = "A message of the kind people write to an assistant, long enough to matter.";
    for (int i = 0; i < chats; ++i) {
        if (i)
            json += ',';
        json += "\"Chat " + QByteArray::number(i).rightJustified(6, '0') + "\":[";
        for (int m = 0; m < messages; ++m) {
            if (m)
                json += ',';
            json += m % 2 ? "{\"role\":\"assistant\",\"content\":\"" : "{\"role\":\"user\",\"content\":\"";
            json += content + "\"}";
        }
        json += ']';
    }
    return json + "}}";
}

QByteArray selectionList(int records, const QByteArray &text, const QByteArray &image)
{
    static const QByteArray tiny = pngBase64(8, 8);
    QByteArray json = "{\"SelectionChats\":{";
    for (int i = 0; i < records; ++i) {
        QJsonObject record{
            {QStringLiteral("image"), QString::fromLatin1(i == 0 && !image.isEmpty() ? image : tiny)},
            {QStringLiteral("response"), QString::fromUtf8(i == 0 ? text : QByteArray("A short analysis."))},
            {QStringLiteral("follow_ups"), QJsonArray{QStringLiteral("What else is there?")}},
            {QStringLiteral("follow_up_chats"), QJsonArray()},
        };
        if (i)
            json += ',';
        json += "\"sel_" + QByteArray::number(i).rightJustified(6, '0') + "\":"
            + QJsonDocument(record).toJson(QJsonDocument::Compact);
    }
    return json + "}}";
}

class Server : public QObject
{
public:
    QByteArray chats;      // empty: the stand-in's own
    QByteArray selections; // empty: the stand-in's own
    Shape answer;
    Shape title;
    bool holdSelections = false;
    bool answerSet = false;
    bool titleSet = false;
    qint64 bound = -1;

    bool listen()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection())
                accept(socket);
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }

    // Sends the replies held so far, and every later one at once.
    void release()
    {
        holdSelections = false;
        for (const auto &send : std::exchange(m_held, {}))
            send();
    }

private:
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        bool busy = false;
    };

    void accept(QTcpSocket *socket)
    {
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        auto c = std::make_shared<Connection>();
        c->socket = socket;
        connect(socket, &QTcpSocket::readyRead, this, [this, c] { readRequests(c); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }

    void readRequests(const std::shared_ptr<Connection> &c)
    {
        if (!c->socket)
            return;
        c->buffer += c->socket->readAll();
        while (!c->busy) {
            const qsizetype headEnd = c->buffer.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            RecordedRequest request;
            const QList<QByteArray> lines = c->buffer.left(headEnd).split('\n');
            request.requestLine = lines.value(0).trimmed();
            const QList<QByteArray> words = request.requestLine.split(' ');
            request.method = words.value(0);
            request.target = words.value(1);
            qint64 length = 0;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const qsizetype colon = lines[i].indexOf(':');
                if (colon < 0)
                    continue;
                const QByteArray name = lines[i].left(colon).trimmed();
                const QByteArray value = lines[i].mid(colon + 1).trimmed();
                request.headers.append({name, value});
                if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                    length = value.toLongLong();
            }
            if (c->buffer.size() < headEnd + 4 + length)
                return;
            request.body = c->buffer.mid(headEnd + 4, length);
            c->buffer.remove(0, headEnd + 4 + length);
            respond(c, request);
        }
    }

    void respond(const std::shared_ptr<Connection> &c, const RecordedRequest &request)
    {
        const QByteArray path = request.path().toUtf8();
        report("R", path);
        Pieces pieces;
        bool chunked = false;
        QByteArray contentType = "application/json";
        if (path == "/api/pelmor/get_all_chats" && !chats.isEmpty()) {
            pieces = fixedPieces(chats, 64 * 1024);
        } else if (path == "/api/pelmor/get_selection_chats" && !selections.isEmpty()) {
            if (holdSelections) {
                m_held.append([this, c, path] {
                    play(c, path, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n", fixedPieces(selections, 64 * 1024), false, 0);
                });
                return;
            }
            pieces = fixedPieces(selections, 64 * 1024);
        } else if ((path == "/api/pelmor/ai_chat" && answerSet) || (path == "/api/pelmor/determine_tab_title" && titleSet)) {
            const Shape &shape = path.endsWith("ai_chat") ? answer : title;
            chunked = true;
            contentType = "text/plain; charset=utf-8";
            if (path == "/api/pelmor/ai_chat")
                m_stand.handle(request); // the stand-in keeps the prompt with the chat
            if (shape.endless) {
                const QByteArray line = prose(shape.piece);
                pieces = [line] { return line; };
            } else {
                QByteArray body = shape.body;
                if (path.endsWith("determine_tab_title"))
                    body += "\n[DONE]\n";
                pieces = fixedPieces(body, shape.piece);
            }
        } else {
            const ScriptedReply reply = m_stand.handle(request);
            QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " OK\r\n";
            for (const auto &h : reply.headers)
                head += h.first + ": " + h.second + "\r\n";
            const bool stream = reply.framing == ScriptedReply::Framing::Chunked;
            play(c, path, head, stream ? fixedPiecesList(reply.pieces) : fixedPieces(reply.body(), 64 * 1024), stream);
            return;
        }
        play(c, path, "HTTP/1.1 200 OK\r\nContent-Type: " + contentType + "\r\n", pieces, chunked,
             chunked ? -1 : 0);
    }

    static Pieces fixedPiecesList(QList<QByteArray> list)
    {
        auto all = std::make_shared<QList<QByteArray>>(std::move(list));
        auto at = std::make_shared<qsizetype>(0);
        return [all, at] { return *at < all->size() ? all->at((*at)++) : QByteArray(); };
    }

    // Writes the head, then the pieces one by one, never more than 1 MB ahead of the client.
    void play(const std::shared_ptr<Connection> &c, const QByteArray &path, QByteArray head, Pieces pieces,
              bool chunked, qint64 = 0)
    {
        QTcpSocket *socket = c->socket;
        if (!socket)
            return;
        c->busy = true;
        QByteArray whole; // a fixed reply goes out with its length
        if (!chunked) {
            for (QByteArray p = pieces(); !p.isEmpty(); p = pieces())
                whole += p;
            head += "Content-Length: " + QByteArray::number(whole.size()) + "\r\n\r\n";
            socket->write(head);
            socket->write(whole);
            report("D", path, whole.size());
            c->busy = false;
            QTimer::singleShot(0, this, [this, c] { readRequests(c); });
            return;
        }
        socket->write(head + "Transfer-Encoding: chunked\r\n\r\n");
        struct State {
            qint64 sent = 0;
            bool boundSeen = false;
            bool done = false;
        };
        auto state = std::make_shared<State>();
        auto closed = [path, state] {
            if (!state->done) {
                state->done = true;
                report("C", path, state->sent);
            }
        };
        connect(socket, &QTcpSocket::disconnected, this, closed);
        connect(socket, &QTcpSocket::errorOccurred, this, closed);
        auto step = std::make_shared<std::function<void()>>();
        *step = [this, c, path, pieces, state, weak = std::weak_ptr<std::function<void()>>(step)] {
            QTcpSocket *s = c->socket;
            if (!s || state->done || s->state() != QAbstractSocket::ConnectedState)
                return;
            if (s->bytesToWrite() > 1024 * 1024)
                return; // bytesWritten brings us back
            const QByteArray piece = pieces();
            if (piece.isEmpty()) {
                s->write("0\r\n\r\n");
                state->done = true;
                report("D", path, state->sent);
                c->busy = false;
                QTimer::singleShot(0, this, [this, c] { readRequests(c); });
                return;
            }
            s->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
            s->flush();
            state->sent += piece.size();
            if (bound >= 0 && !state->boundSeen && state->sent > bound) {
                state->boundSeen = true;
                report("B", path, state->sent);
            }
            QTimer::singleShot(0, s, [next = weak.lock()] { if (next) (*next)(); });
        };
        connect(socket, &QTcpSocket::bytesWritten, this, [step] { (*step)(); });
        (*step)();
    }

    QTcpServer m_server;
    DevBackend m_stand{DevBackend::Pace::instant()};
    QList<std::function<void()>> m_held; // replies waiting for release()
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    Server server;
    const QStringList args = app.arguments();
    QByteArray recordText = "A short analysis.";
    QByteArray recordImage;
    int records = -1;
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        const QString option = args[i], value = args[i + 1];
        if (option == QLatin1String("--chats")) {
            const QStringList n = value.split(QLatin1Char(':'));
            server.chats = chatList(n.value(0).toInt(), n.size() > 1 ? n.value(1).toInt() : 50);
        } else if (option == QLatin1String("--hold-records")) {
            server.holdSelections = value == QLatin1String("yes");
        } else if (option == QLatin1String("--records")) {
            records = value.toInt();
        } else if (option == QLatin1String("--record-text")) {
            recordText = parseShape(value).body;
        } else if (option == QLatin1String("--record-image")) {
            const QStringList size = value.split(QLatin1Char('x'));
            recordImage = pngBase64(size.value(0).toInt(), size.value(1).toInt());
        } else if (option == QLatin1String("--answer")) {
            server.answer = parseShape(value);
            server.answerSet = true;
        } else if (option == QLatin1String("--title")) {
            server.title = parseShape(value);
            server.titleSet = true;
        } else if (option == QLatin1String("--bound")) {
            server.bound = value.toLongLong();
        } else {
            std::fprintf(stderr, "pelmor-field-backend: unknown option %s\n", qPrintable(option));
            return 2;
        }
    }
    if (records >= 0)
        server.selections = selectionList(records, recordText, recordImage);
    if (!server.listen()) {
        std::fprintf(stderr, "pelmor-field-backend: cannot listen on 127.0.0.1\n");
        return 1;
    }
    QSocketNotifier input(0, QSocketNotifier::Read);
    QByteArray typed;
    QObject::connect(&input, &QSocketNotifier::activated, &server, [&] {
        char bytes[256];
        const ssize_t n = ::read(0, bytes, sizeof bytes);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        typed.append(bytes, n);
        if (typed.contains("release\n"))
            server.release();
    });
    std::printf("listening %u\n", unsigned(server.port()));
    std::fflush(stdout);
    return app.exec();
}
