#pragma once

#include "Network.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QUrl>
#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

// Ends every backend request of the request layer: (HTTP status, JSON object or nothing).
// Called exactly once, always on the main thread: synchronously for a local failure
// (500 with {"Error": ...}), otherwise later, from the main event loop.
using RequestCompletion = std::function<void(int status, std::optional<QJsonObject> body)>;

// For a caller that reads a large body itself, away from the main thread, as it arrives:
// `piece` gets each piece of the body in order, as Qt hands it over (the handler keeps none of
// it); then `end` runs once with the HTTP status, or with none for a transport failure, a body
// Qt could not decode or one past the bound (the pieces handed out were then no body). Both
// run on the main thread.
struct BodyReader {
    std::function<void(QByteArray piece)> piece;
    std::function<void(std::optional<int> status)> end;
};

// Texts of the local failures: the request never left the machine.
namespace LocalFailure {
inline const QString InvalidURL = QStringLiteral("Invalid URL");
inline const QString FailedToCreateHTTPBody = QStringLiteral("Failed to create HTTP body");
inline const QString InvalidHeaderValue = QStringLiteral("Invalid header value");

// {"Error": text}
QJsonObject body(const QString &text);
// Calls `completion` (if any) at once with (500, {"Error": text}).
void report(const RequestCompletion &completion, const QString &text);
} // namespace LocalFailure

using HTTPHeaderFields = QList<QPair<QString, QString>>;

// The configuration a request runs under. Times in seconds. (The idle wait is the request's
// own `timeoutInterval`.)
struct SessionConfiguration {
    static constexpr double defaultRequestTimeout = Network::requestIdleTimeoutSeconds;
    static constexpr double defaultResourceTimeout = 7 * 24 * 3600;

    // Longest time the whole transfer may take, from start to the last byte.
    double timeoutIntervalForResource = defaultResourceTimeout;
};

// A request under construction: address, method string, header fields, body and idle timeout.
// Header field names are matched ignoring letter case (as HTTP does), but each field keeps the
// letter case it was written with and goes on the wire that way.
class URLRequest
{
public:
    explicit URLRequest(QUrl url = {}, double timeoutInterval = SessionConfiguration::defaultRequestTimeout);

    QUrl url;
    QByteArray httpMethod = "GET";       // sent exactly as stored, letter case kept
    std::optional<QByteArray> httpBody;  // none: the request carries no body
    double timeoutInterval;              // seconds without progress before the transfer is dropped

    const HTTPHeaderFields &allHTTPHeaderFields() const { return m_headers; }
    // Replaces every header field.
    void setAllHTTPHeaderFields(const HTTPHeaderFields &fields);
    // Sets `field` to `value`, replacing any value the field had.
    void setValue(const QString &value, const QString &field);
    // Adds `value` to `field`: appended after ", " when the field already has a value.
    void addValue(const QString &value, const QString &field);
    std::optional<QString> value(const QString &field) const;

private:
    qsizetype indexOf(const QString &field) const;
    HTTPHeaderFields m_headers;
};

// Selects the configuration a handler is built on; there is one.
enum class SessionConfigType { standard };

// Runs exactly one HTTP request and reports its outcome once, on the main thread, through a
// RequestCompletion:
//   transport failure (refused, reset, timed out, aborted)  -> (500, none)
//   no HTTP response                                        -> (500, none)
//   a body Qt could not decode (broken or refused inflation) -> (500, none)
//   a body longer than maxResponseBytes (after decoding)      -> (500, none)
//   HTTP reply whose body is a JSON object                  -> (status, that object)
//   any other HTTP reply (empty, not JSON, array, scalar)    -> (status, none)
// Every status is reported as it came (407 included); nothing is printed and nothing is
// retried. What counts as a status is decided by Network::replyOutcome.
//
// Use: create it on the heap, adjust `request` and `sessionConfiguration`, then perform().
// From perform() on the handler owns itself and deletes itself once its completion has run.
//
// Timeouts: the request's own `timeoutInterval` governs how long the transfer may sit idle. The
// session's resource timeout bounds the whole transfer; when it passes, the transfer is
// aborted. The request that goes out carries both (Network::resourceTimeoutMs reads the
// second), and the handler arms its timers from what it carries.
class SessionHandler : public QObject
{
    Q_OBJECT
public:
    SessionHandler(RequestCompletion completion, const QUrl &requestURL,
                   SessionConfigType sessionConfigType = SessionConfigType::standard);
    ~SessionHandler() override;

    // The five fields every request starts with.
    static const HTTPHeaderFields &defaultHeaders();

    // Most bytes of a reply body a handler keeps. The backend decides how long a body is, so
    // it is bounded: the largest legitimate reply is the chat list, about 4 KB per chat of 50
    // messages, some 80 MB for 20,000 chats; this leaves ample room above that. The bound is
    // checked as the body arrives; a reply that goes past it is dropped at once (its bytes
    // released) and ends like a broken transfer.
    static constexpr qint64 maxResponseBytes = qint64(256) * 1024 * 1024;
    // How much of a body Qt may hold ahead of the handler's reads.
    static constexpr qint64 readBufferBytes = qint64(1) * 1024 * 1024;

    // Makes the session that will run the request (the app's shared network access manager).
    void init_session();
    // Starts the request and returns at once. A header field that Network::isAcceptableHeaderValue
    // refuses (a control character other than TAB, or DEL) is never sent: the call then ends at
    // once with (500, {"Error": "Invalid header value"}). An empty value is sent as an empty field.
    void perform();

    // Sets "Account-Id", replacing any value.
    void addAccountIDToHeader(const QString &accountID);
    // Adds `value` to the field `fieldName` (appended after a comma when already present).
    void addValueToHeader(const QString &fieldName, const QString &value);
    // Makes the compact JSON form of `body` (JsonText::object) the request's body; a value
    // other than a string or a list of strings cannot be written, and the request then goes
    // without a body.
    void assignJSONHTTPBody(const QJsonObject &body);

    RequestCompletion completion;
    // When set, the body of every reply that came over the network goes here as it arrives,
    // unparsed, instead of to `completion`; local failures (the request never left) still end
    // in `completion`.
    BodyReader bodyReader;
    SessionConfiguration sessionConfiguration;
    URLRequest request;

    // A body as completions receive it: the JSON object it holds, or nothing.
    static std::optional<QJsonObject> parseObject(const QByteArray &data);

    // Test hook: the body bound of handlers started from now on (maxResponseBytes unless set);
    // returns the previous bound.
    static qint64 setResponseByteLimit(qint64 limit);

private:
    // The request as it goes on the wire: address, header fields, idle (transfer) timeout and
    // the resource timeout.
    QNetworkRequest wireRequest() const;
    // Takes what `reply` holds into the body; false (and nothing taken) when the body would
    // then pass the bound.
    bool takeAvailable(QNetworkReply &reply);
    void refuseOversizedBody();
    void didComplete();
    void deliver(int status, std::optional<QJsonObject> body);
    void deliverEnd(std::optional<int> status);
    static constexpr qsizetype LargeBodyBytes = 256 * 1024;
    bool headersAreSendable() const;

    QByteArray m_responseData;
    qint64 m_bodyBytes = 0; // handed to the body reader so far
    QNetworkAccessManager *m_session = nullptr;
    QPointer<QNetworkReply> m_reply;
    QTimer m_resourceTimer;
    qint64 m_responseByteLimit = maxResponseBytes;
    bool m_bodyTooLarge = false;
    bool m_started = false;
    bool m_completed = false;
};
