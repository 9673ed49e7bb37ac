#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <coroutine>
#include <memory>
#include <optional>

class QObject;
class BoundedStreamWorker;

// One streamed reply read as UTF-8 text, with a bound on its body. The reply is read on the
// stream thread, never on the main thread: whatever size the backend's pieces are, the text
// that has arrived is handed to the main thread at most once a frame (and at once when nothing
// was handed out for a frame), complete characters only. Each stream has a connection of its
// own; past the bound it is closed at once, so nothing more is read or held.
//
//     BoundedStream stream(request, body, maxBytes, BoundedStream::Connections::Own, this);
//     for (;;) {
//         BoundedStream::Next next = stream.next();
//         BoundedStream::Piece piece = co_await next;
//         ...
//         if (piece.end != BoundedStream::End::Open)
//             break;
//     }
//
// The awaiting coroutine resumes on the main thread; if `context` is destroyed meanwhile it is
// never resumed, so it cannot touch a dead object.
class BoundedStream
{
public:
    // Every stream runs on a connection of its own, closed when the stream ends; what differs is
    // whose cookies it carries.
    enum class Connections {
        Shared, // as the app's shared session: its cookies are sent, and those set are kept there
        Own,    // no cookies at all
    };

    enum class End {
        Open,        // more may come
        Body,        // the body ended (whatever the HTTP status)
        Failed,      // the transfer broke, or the body could not be decoded: `error` says why
        OverBound,   // the body went past the bound; `text` holds what was within it
    };

    struct Piece {
        QString text; // the characters completed since the last piece
        End end = End::Open;
        QString error; // for Failed: a description of the failure
    };

    // The longest the text that has arrived waits before it is handed out.
    static constexpr int frameIntervalMs = 16;
    // The most characters one piece carries. Text that arrived faster than that waits for the
    // next piece, so the main thread's work per frame stays bounded however far behind it was.
    static constexpr qsizetype maxPieceChars = 128 * 1024;

    // Starts the request at once (POST-like: `method` as given, `body` sent).
    BoundedStream(const QNetworkRequest &request, const QByteArray &method, const QByteArray &body,
                  qint64 maxBytes, Connections connections, QObject *context);
    // Closes the transfer if it is still open.
    ~BoundedStream();
    BoundedStream(const BoundedStream &) = delete;
    BoundedStream &operator=(const BoundedStream &) = delete;

    // Ends the transfer now: the connection is closed, nothing more is read. For a reader that
    // needs no more of the body, or a bound only the reader can see (a line too long).
    void close();

    struct State;
    class Next
    {
    public:
        explicit Next(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> waiting) noexcept;
        Piece await_resume();

    private:
        std::shared_ptr<State> m_state;
    };

    // The next piece: what has arrived since the last one, or how the stream ended. Await it
    // by name, in a statement of its own.
    Next next();

private:
    std::shared_ptr<State> m_state;
    BoundedStreamWorker *m_worker = nullptr; // lives on the stream thread
};
