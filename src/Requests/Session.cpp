#include "Session.h"

#include "JsonText.h"
#include "Network.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QThreadPool>
#include <climits>
#include <cmath>
#include <utility>

namespace LocalFailure {

QJsonObject body(const QString &text)
{
    return QJsonObject{{QStringLiteral("Error"), text}};
}

void report(const RequestCompletion &completion, const QString &text)
{
    if (completion)
        completion(500, body(text));
}

} // namespace LocalFailure

namespace {

// Seconds to whole milliseconds for Qt's int timers; anything positive waits at least 1 ms.
int toTimerMs(double seconds)
{
    if (!(seconds > 0))
        return 0;
    const double ms = std::ceil(seconds * 1000.0);
    return ms >= double(INT_MAX) ? INT_MAX : int(ms);
}

qint64 &responseByteLimit()
{
    static qint64 limit = SessionHandler::maxResponseBytes;
    return limit;
}

} // namespace

// ---- URLRequest -------------------------------------------------------------------------

URLRequest::URLRequest(QUrl url, double timeoutInterval)
    : url(std::move(url))
    , timeoutInterval(timeoutInterval)
{
}

qsizetype URLRequest::indexOf(const QString &field) const
{
    for (qsizetype i = 0; i < m_headers.size(); ++i) {
        if (m_headers.at(i).first.compare(field, Qt::CaseInsensitive) == 0)
            return i;
    }
    return -1;
}

void URLRequest::setAllHTTPHeaderFields(const HTTPHeaderFields &fields)
{
    m_headers.clear();
    for (const auto &f : fields)
        setValue(f.second, f.first);
}

void URLRequest::setValue(const QString &value, const QString &field)
{
    const qsizetype i = indexOf(field);
    if (i < 0)
        m_headers.append({field, value});
    else
        m_headers[i] = {field, value};
}

void URLRequest::addValue(const QString &value, const QString &field)
{
    const qsizetype i = indexOf(field);
    if (i < 0)
        m_headers.append({field, value});
    else
        m_headers[i].second += QStringLiteral(", ") + value;
}

std::optional<QString> URLRequest::value(const QString &field) const
{
    const qsizetype i = indexOf(field);
    if (i < 0)
        return std::nullopt;
    return m_headers.at(i).second;
}

// ---- SessionHandler ---------------------------------------------------------------------

const HTTPHeaderFields &SessionHandler::defaultHeaders()
{
    static const HTTPHeaderFields fields{
        {QStringLiteral("X-User-Agent"), QStringLiteral("ios")},
        {QStringLiteral("Accept-Language"), QStringLiteral("en")},
        {QStringLiteral("Accept"), QStringLiteral("application/json")},
        {QStringLiteral("Content-Type"), QStringLiteral("application/json")},
        {QStringLiteral("Fm"), QStringLiteral("yes")},
    };
    return fields;
}

SessionHandler::SessionHandler(RequestCompletion completion, const QUrl &requestURL,
                               SessionConfigType sessionConfigType)
    : completion(std::move(completion))
    , request(requestURL, SessionConfiguration::defaultRequestTimeout)
{
    Q_UNUSED(sessionConfigType); // one configuration: the default one
    request.setAllHTTPHeaderFields(defaultHeaders());
    m_resourceTimer.setSingleShot(true);
    connect(&m_resourceTimer, &QTimer::timeout, this, [this] {
        // The whole transfer took too long: drop it; the reply then finishes as cancelled.
        if (m_reply)
            m_reply->abort();
    });
}

SessionHandler::~SessionHandler()
{
    if (m_reply) {
        m_reply->disconnect(this);
        m_reply->abort();
        m_reply->deleteLater();
    }
}

qint64 SessionHandler::setResponseByteLimit(qint64 limit)
{
    return std::exchange(responseByteLimit(), limit);
}

void SessionHandler::init_session()
{
    m_session = Network::shared();
}

void SessionHandler::addAccountIDToHeader(const QString &accountID)
{
    request.setValue(accountID, QStringLiteral("Account-Id"));
}

void SessionHandler::addValueToHeader(const QString &fieldName, const QString &value)
{
    request.addValue(value, fieldName);
}

void SessionHandler::assignJSONHTTPBody(const QJsonObject &body)
{
    // Values other than strings and lists of strings are never written: the request then
    // goes without a body.
    request.httpBody = JsonText::object(body);
}

QNetworkRequest SessionHandler::wireRequest() const
{
    QNetworkRequest r(request.url);
    // perform() has refused any value that has no wire form, so every field goes out; an
    // empty value is sent as an empty field.
    for (const auto &field : request.allHTTPHeaderFields())
        r.setRawHeader(field.first.toUtf8(), Network::headerValue(field.second).value_or(QByteArray()));
    r.setTransferTimeout(toTimerMs(request.timeoutInterval));
    Network::setResourceTimeoutMs(r, toTimerMs(sessionConfiguration.timeoutIntervalForResource));
    return r;
}

bool SessionHandler::headersAreSendable() const
{
    for (const auto &field : request.allHTTPHeaderFields()) {
        if (!Network::isAcceptableHeaderValue(field.first) || !Network::isAcceptableHeaderValue(field.second))
            return false;
    }
    return true;
}

void SessionHandler::perform()
{
    Q_ASSERT(QThread::currentThread() == QCoreApplication::instance()->thread());
    if (m_started)
        return;
    m_started = true;

    // A control character inside a value (a CR or LF would let outside text such as a typed
    // address or an id from a reply start header lines of its own) is never sent.
    if (!headersAreSendable()) {
        m_completed = true;
        RequestCompletion c = std::move(completion);
        completion = nullptr;
        deleteLater();
        LocalFailure::report(c, LocalFailure::InvalidHeaderValue);
        return;
    }

    init_session();

    // The request is copied here; later changes to `request` have no effect.
    const QNetworkRequest wire = wireRequest();
    QNetworkReply *reply = request.httpBody
        ? m_session->sendCustomRequest(wire, request.httpMethod, *request.httpBody)
        : m_session->sendCustomRequest(wire, request.httpMethod);
    m_reply = reply;
    m_responseByteLimit = responseByteLimit();
    // Qt would otherwise hold any amount of the body ahead of the reads below.
    Network::limitReadBuffer(reply, readBufferBytes);
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        if (m_reply && !takeAvailable(*m_reply))
            refuseOversizedBody();
    });
    connect(reply, &QNetworkReply::finished, this, &SessionHandler::didComplete);
    m_resourceTimer.start(Network::resourceTimeoutMs(reply->request()));
}

bool SessionHandler::takeAvailable(QNetworkReply &reply)
{
    if (bodyReader.piece) {
        // Handed on as it comes: nothing is gathered here.
        m_bodyBytes += reply.bytesAvailable();
        if (m_bodyBytes > m_responseByteLimit)
            return false;
        if (reply.bytesAvailable() > 0)
            bodyReader.piece(reply.readAll());
        return true;
    }
    const qint64 needed = m_responseData.size() + reply.bytesAvailable();
    if (needed > m_responseByteLimit)
        return false;
    // Grown by doubling as usual, but never to more room than the bound.
    if (needed > m_responseData.capacity())
        m_responseData.reserve(qMin(m_responseByteLimit, qMax(needed, 2 * qint64(m_responseData.capacity()))));
    m_responseData += reply.readAll();
    return true;
}

void SessionHandler::refuseOversizedBody()
{
    m_bodyTooLarge = true;
    m_responseData = QByteArray(); // released now, not when the handler goes
    // The reply then finishes as cancelled (didComplete runs from within abort()).
    if (m_reply)
        m_reply->abort();
}

void SessionHandler::didComplete()
{
    if (m_completed || !m_reply)
        return;
    m_completed = true;
    m_resourceTimer.stop();

    QNetworkReply *reply = m_reply;
    m_reply = nullptr;
    reply->disconnect(this);
    // An aborted reply is closed and holds nothing more.
    if (!m_bodyTooLarge && reply->isOpen() && !takeAvailable(*reply))
        m_bodyTooLarge = true;
    const Network::ReplyOutcome outcome = Network::replyOutcome(*reply);
    const std::optional<int> status = Network::httpStatus(*reply);
    reply->deleteLater();

    // Every reply that came with a status is handed on with it, whatever the status. A body Qt
    // could not decode, or one past the bound, is no body at all: that reply fails like a
    // broken transfer.
    if (m_bodyTooLarge || outcome != Network::ReplyOutcome::HttpStatus || !status) {
        m_responseData = QByteArray();
        if (bodyReader.end)
            deliverEnd(std::nullopt);
        else
            deliver(500, std::nullopt);
        return;
    }
    if (bodyReader.end) {
        deliverEnd(*status);
        return;
    }
    // A large body (a whole chat history) is parsed on a worker, so the main thread never
    // holds still for it; the completion still runs on the main thread.
    const int code = *status;
    if (m_responseData.size() < LargeBodyBytes) {
        deliver(code, parseObject(m_responseData));
        return;
    }
    // The handler owns itself and lives until its completion has run, so the worker may
    // post back to it.
    QThreadPool::globalInstance()->start([this, code, data = std::exchange(m_responseData, QByteArray())]() mutable {
        std::optional<QJsonObject> body = parseObject(data);
        data = QByteArray();
        QMetaObject::invokeMethod(this, [this, code, body = std::move(body)]() mutable {
            deliver(code, std::move(body));
        }, Qt::QueuedConnection);
    });
}

std::optional<QJsonObject> SessionHandler::parseObject(const QByteArray &data)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error == QJsonParseError::NoError && document.isObject())
        return document.object();
    return std::nullopt;
}

void SessionHandler::deliverEnd(std::optional<int> status)
{
    // Queued like every outcome, after the pieces handed out before it.
    QMetaObject::invokeMethod(
        this,
        [this, status] {
            const std::function<void(std::optional<int>)> end = std::move(bodyReader.end);
            bodyReader = {};
            completion = nullptr;
            deleteLater();
            if (end)
                end(status);
        },
        Qt::QueuedConnection);
}

void SessionHandler::deliver(int status, std::optional<QJsonObject> body)
{
    // Delivered from the main event loop, after the network signal has returned.
    QMetaObject::invokeMethod(
        this,
        [this, status, body = std::move(body)]() mutable {
            RequestCompletion c = std::move(completion);
            completion = nullptr;
            deleteLater();
            if (c)
                c(status, std::move(body));
        },
        Qt::QueuedConnection);
}
