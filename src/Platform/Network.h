#pragma once

#include <QByteArray>
#include <QStringView>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;
class QNetworkRequest;

// The app's HTTP plumbing and the rules every road to the backend shares: which header values
// may be sent, and how a reply ended.
namespace Network {

// The app's one shared network access manager, created on first use on the main thread.
QNetworkAccessManager *shared();

// Longest wait for the next data of any backend reply: it ends the transfer as a timeout. A
// long reply may take longer as a whole as long as data keeps coming.
constexpr int requestIdleTimeoutSeconds = 60;
constexpr int requestIdleTimeoutMs = requestIdleTimeoutSeconds * 1000;

// How much of a streamed body Qt may hold ahead of the app's reads.
constexpr qint64 streamReadBufferBytes = 64 * 1024;

// The longest time a whole transfer may take, as the request that went out carries it (0: no
// bound). Whoever runs the reply arms its timer from it.
void setResourceTimeoutMs(QNetworkRequest &request, int ms);
int resourceTimeoutMs(const QNetworkRequest &request);

// ---- Header values built from outside input (a typed e-mail, an id from a reply) ----------

// Whether `value` may go into a header field: no C0 control character other than TAB, and no
// DEL. Qt writes a raw header value to the wire as it stands, so a CR or LF would end the field
// and start another one; the other controls have no place in a header either.
bool isAcceptableHeaderValue(QStringView value);

// The bytes that go on the wire for an acceptable value (UTF-8); nothing for a refused one.
// The result is never a null QByteArray: Qt silently drops a header whose value is null, and a
// field that is set is always sent, an empty value as an empty field.
std::optional<QByteArray> headerValue(QStringView value);

// ---- Reading a reply ---------------------------------------------------------------------

// Holds at most `bytes` of `reply`'s body ahead of the reads; the rest waits on the connection.
// Qt 6.4 drops a read buffer size set before its network thread has started the request, and
// then hands the body over as fast as the peer sends it, piling it up unread; so the size is
// set again once the request has gone out, and when the reply's head arrives.
void limitReadBuffer(QNetworkReply *reply, qint64 bytes);

// ---- How a reply ended -----------------------------------------------------------------

enum class ReplyOutcome {
    // The server answered with a status, whatever it is (404, 407 and 500 included); the body
    // that came with it is the body of that status.
    HttpStatus,
    // No reply, or a reply cut short: refused, reset, timed out, aborted, closed mid-body.
    TransportFailure,
    // The server answered, but Qt could not decode the body: broken compressed data, or a body
    // Qt refused to inflate (its decompression-bomb check). Whatever bytes the reply holds are
    // not the body.
    DecodeFailure,
};

// The error Qt gives a reply that came with `status` (NoError below 400).
int qtErrorForHttpStatus(int status);

// How `reply` ended. Qt reports an HTTP error status as a reply error too; a reply that carries
// a status and the error Qt derives from that status is an HTTP status, every other error a
// failure. Also usable while the reply runs: a decoding failure shows as soon as it happens
// (Qt then goes on handing out the raw bytes, which must not be taken).
ReplyOutcome replyOutcome(const QNetworkReply &reply);

// The reply's HTTP status, if a status line has arrived.
std::optional<int> httpStatus(const QNetworkReply &reply);

} // namespace Network
