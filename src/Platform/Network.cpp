#include "Network.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace Network {

QNetworkAccessManager *shared()
{
    static QNetworkAccessManager *manager = new QNetworkAccessManager(QCoreApplication::instance());
    return manager;
}

namespace {
// Where a request carries its resource timeout.
constexpr auto ResourceTimeoutAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 1);
} // namespace

void setResourceTimeoutMs(QNetworkRequest &request, int ms)
{
    request.setAttribute(ResourceTimeoutAttribute, ms);
}

int resourceTimeoutMs(const QNetworkRequest &request)
{
    return request.attribute(ResourceTimeoutAttribute, 0).toInt();
}

bool isAcceptableHeaderValue(QStringView value)
{
    for (const QChar c : value) {
        const char16_t u = c.unicode();
        if ((u < 0x20 && u != u'\t') || u == 0x7F)
            return false;
    }
    return true;
}

std::optional<QByteArray> headerValue(QStringView value)
{
    if (!isAcceptableHeaderValue(value))
        return std::nullopt;
    QByteArray bytes = value.toUtf8();
    if (bytes.isNull())
        bytes = QByteArray(""); // empty, not null: the field is still sent
    return bytes;
}

void limitReadBuffer(QNetworkReply *reply, qint64 bytes)
{
    reply->setReadBufferSize(bytes);
    const auto again = [reply, bytes] { reply->setReadBufferSize(bytes); };
    QObject::connect(reply, &QNetworkReply::requestSent, reply, again);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, reply, again);
}

int qtErrorForHttpStatus(int status)
{
    // Qt's own mapping of a status to a reply error (QNetworkReply's documentation).
    switch (status) {
    case 400: return QNetworkReply::ProtocolInvalidOperationError;
    case 401: return QNetworkReply::AuthenticationRequiredError;
    case 403: return QNetworkReply::ContentAccessDenied;
    case 404: return QNetworkReply::ContentNotFoundError;
    case 405: return QNetworkReply::ContentOperationNotPermittedError;
    case 407: return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409: return QNetworkReply::ContentConflictError;
    case 410: return QNetworkReply::ContentGoneError;
    case 418: return QNetworkReply::ProtocolInvalidOperationError;
    case 500: return QNetworkReply::InternalServerError;
    case 501: return QNetworkReply::OperationNotImplementedError;
    case 503: return QNetworkReply::ServiceUnavailableError;
    default:
        if (status > 500)
            return QNetworkReply::UnknownServerError;
        if (status >= 400)
            return QNetworkReply::UnknownContentError;
        return QNetworkReply::NoError;
    }
}

std::optional<int> httpStatus(const QNetworkReply &reply)
{
    const QVariant status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid())
        return std::nullopt;
    return status.toInt();
}

ReplyOutcome replyOutcome(const QNetworkReply &reply)
{
    const std::optional<int> status = httpStatus(reply);
    if (!status)
        return ReplyOutcome::TransportFailure;
    const QNetworkReply::NetworkError error = reply.error();
    if (error == QNetworkReply::NoError)
        return ReplyOutcome::HttpStatus;
    // Qt reports a body it could not decode as UnknownContentError, the same error it gives a
    // 4xx status it has no error of its own for (422, 429, ...). Where the status would have
    // given another error, the error can only be the decoding; for those 4xx statuses only the
    // text of the error tells them apart (Qt keeps the first error of a reply).
    const int expected = qtErrorForHttpStatus(*status);
    if (error == QNetworkReply::UnknownContentError
        && (expected != QNetworkReply::UnknownContentError
            || reply.errorString().startsWith(QLatin1String("Decompression failed"))))
        return ReplyOutcome::DecodeFailure;
    if (error == expected)
        return ReplyOutcome::HttpStatus;
    // A redirect Qt could not or would not follow (no usable Location, a less safe scheme, too
    // many hops) leaves the redirect itself as the reply: a status like any other.
    if (*status >= 300 && *status < 400
        && (error == QNetworkReply::ProtocolUnknownError || error == QNetworkReply::InsecureRedirectError
            || error == QNetworkReply::TooManyRedirectsError))
        return ReplyOutcome::HttpStatus;
    return ReplyOutcome::TransportFailure;
}

} // namespace Network
