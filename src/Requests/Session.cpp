#include "Session.h"

#include "Network.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>
#include <QThreadPool>
#include <utility>
#include <climits>
#include <cmath>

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

// Qt reports HTTP error statuses (404, 500, ...) as reply errors too. Those are replies from
// the server and are handed on with their status; every other error is a transport failure.
bool isHttpStatusOutcome(QNetworkReply::NetworkError error)
{
    switch (error) {
    case QNetworkReply::NoError:
    case QNetworkReply::ContentAccessDenied:
    case QNetworkReply::ContentOperationNotPermittedError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
    case QNetworkReply::ContentReSendError:
    case QNetworkReply::ContentConflictError:
    case QNetworkReply::ContentGoneError:
    case QNetworkReply::UnknownContentError:
    case QNetworkReply::ProtocolInvalidOperationError:
    case QNetworkReply::InternalServerError:
    case QNetworkReply::OperationNotImplementedError:
    case QNetworkReply::ServiceUnavailableError:
    case QNetworkReply::UnknownServerError:
        return true;
    default:
        return false;
    }
}

bool hasForbiddenHeaderCharacter(const QString &text)
{
    for (QChar c : text) {
        if (c == u'\r' || c == u'\n' || c == u'\0')
            return true;
    }
    return false;
}

SessionHandler::StartObserver &startObserver()
{
    static SessionHandler::StartObserver observer;
    return observer;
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

SessionHandler::StartObserver SessionHandler::setStartObserver(StartObserver observer)
{
    StartObserver previous = std::move(startObserver());
    startObserver() = std::move(observer);
    return previous;
}

void SessionHandler::init_session()
{
    sessionConfiguration.allowsCellularAccess = true;
    sessionConfiguration.timeoutIntervalForRequest = sessionReqTimeout;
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
    request.httpBody = QJsonDocument(body).toJson(QJsonDocument::Compact);
}

QNetworkRequest SessionHandler::networkRequest() const
{
    QNetworkRequest r(request.url);
    for (const auto &field : request.allHTTPHeaderFields())
        r.setRawHeader(field.first.toUtf8(), field.second.toUtf8());
    r.setTransferTimeout(toTimerMs(request.timeoutInterval));
    return r;
}

int SessionHandler::resourceTimeoutMs() const
{
    return toTimerMs(sessionConfiguration.timeoutIntervalForResource);
}

bool SessionHandler::headersAreSendable() const
{
    for (const auto &field : request.allHTTPHeaderFields()) {
        if (hasForbiddenHeaderCharacter(field.first) || hasForbiddenHeaderCharacter(field.second))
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

    // A CR or LF inside a value would let outside text (a typed address, an id from a reply)
    // start header lines of its own; such a request is never sent.
    if (!headersAreSendable()) {
        m_completed = true;
        RequestCompletion c = std::move(completion);
        completion = nullptr;
        deleteLater();
        LocalFailure::report(c, LocalFailure::InvalidHeaderValue);
        return;
    }

    init_session();
    if (const StartObserver &observer = startObserver())
        observer(*this);

    // The request is copied here; later changes to `request` have no effect.
    const QNetworkRequest wireRequest = networkRequest();
    QNetworkReply *reply = request.httpBody
        ? m_session->sendCustomRequest(wireRequest, request.httpMethod, *request.httpBody)
        : m_session->sendCustomRequest(wireRequest, request.httpMethod);
    m_reply = reply;
    connect(reply, &QNetworkReply::readyRead, this, [this] {
        if (m_reply)
            didReceive(m_reply->readAll());
    });
    connect(reply, &QNetworkReply::finished, this, &SessionHandler::didComplete);
    m_resourceTimer.start(resourceTimeoutMs());
}

void SessionHandler::didReceive(const QByteArray &chunk)
{
    m_responseData += chunk;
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
    if (reply->isOpen()) // an aborted reply is closed and holds nothing more
        didReceive(reply->readAll());
    const QNetworkReply::NetworkError error = reply->error();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    reply->deleteLater();

    if (!isHttpStatusOutcome(error) || !status.isValid()) {
        if (rawBodyCompletion)
            deliverRaw(500, std::nullopt);
        else
            deliver(500, std::nullopt);
        return;
    }
    if (rawBodyCompletion) {
        deliverRaw(status.toInt(), std::exchange(m_responseData, QByteArray()));
        return;
    }
    // A large body (a whole chat history) is parsed on a worker, so the main thread never
    // holds still for it; the completion still runs on the main thread.
    const int code = status.toInt();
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

void SessionHandler::deliverRaw(int status, std::optional<QByteArray> body)
{
    QMetaObject::invokeMethod(
        this,
        [this, status, body = std::move(body)]() mutable {
            RawBodyCompletion c = std::move(rawBodyCompletion);
            rawBodyCompletion = nullptr;
            completion = nullptr;
            deleteLater();
            if (c)
                c(status, std::move(body));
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
