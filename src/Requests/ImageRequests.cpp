#include "ImageRequests.h"

#include "AppSettings.h"
#include "HTTPBody.h"

#include <memory>

// Every awaitable is made in a statement of its own and awaited by name: g++ 12 can destroy a
// temporary inside a co_await expression twice (a capturing lambda handed to QtConcurrent::run
// is one), which frees the captured image under its owner.

namespace {

const QString FileField = QStringLiteral("file");

// The handler of a request to `path` on the backend; none, after the failure has been reported,
// when the backend address forms no URL.
std::unique_ptr<SessionHandler> handlerFor(const QString &path, const RequestCompletion &completion)
{
    const std::optional<QUrl> url = AppSettings::backendUrl(path);
    if (!url) {
        LocalFailure::report(completion, LocalFailure::InvalidURL);
        return nullptr;
    }
    return std::make_unique<SessionHandler>(completion, *url, SessionConfigType::standard);
}

// Starts the request once its body is built (the handler owns itself from then on); a body that
// could not be built is reported instead, and nothing is sent.
void performIfBuilt(bool built, std::unique_ptr<SessionHandler> handler, const RequestCompletion &completion)
{
    if (!built) {
        LocalFailure::report(completion, LocalFailure::FailedToCreateHTTPBody);
        return;
    }
    handler.release()->perform();
}

} // namespace

UploadImages::UploadImages(QList<QHash<QString, QImage>> imageUpload)
    : imageUpload(std::move(imageUpload))
{
}

UploadImages::UploadImages(const QHash<QString, QImage> &imageUpload)
{
    this->imageUpload.reserve(imageUpload.size());
    for (auto it = imageUpload.cbegin(); it != imageUpload.cend(); ++it)
        this->imageUpload.append(QHash<QString, QImage>{{it.key(), it.value()}});
}

QList<QImage> UploadImages::images() const
{
    QList<QImage> list;
    list.reserve(imageUpload.size());
    for (const auto &entry : imageUpload) {
        if (!entry.isEmpty())
            list.append(entry.cbegin().value());
    }
    return list;
}

QCoro::Task<> UploadImages::requestSaveSelectionChat(QString accountId, RequestCompletion completion)
{
    return saveSelectionChat(images(), std::move(accountId), std::move(completion));
}

QCoro::Task<> UploadImages::requestNativeImageUpload2(QString accountID, RequestCompletion completion)
{
    return nativeImageUpload2(images(), std::move(accountID), std::move(completion));
}

QCoro::Task<> UploadImages::requestFollowUpOnSaveSelectionChat(QString accountId, QString selectionResponse,
                                                                QString followUp, RequestCompletion completion)
{
    return followUpOnSaveSelectionChat(images(), std::move(accountId), std::move(selectionResponse),
                                       std::move(followUp), std::move(completion));
}

QCoro::Task<> UploadImages::saveSelectionChat(QList<QImage> images, QString accountId,
                                              RequestCompletion completion)
{
    std::unique_ptr<SessionHandler> handler =
        handlerFor(QStringLiteral("/api/pelmor/create_selection_chat"), completion);
    if (!handler)
        co_return;
    handler->addValueToHeader(QStringLiteral("account-id"), accountId);
    handler->request.httpMethod = "POST";

    HTTP_BodyForImage builder(handler.get());
    QCoro::Task<bool> building = builder.createMultipleImageHTTPBody(FileField, std::move(images));
    const bool built = co_await building;
    performIfBuilt(built, std::move(handler), completion);
}

QCoro::Task<> UploadImages::nativeImageUpload2(QList<QImage> images, QString accountID,
                                               RequestCompletion completion)
{
    std::unique_ptr<SessionHandler> handler = handlerFor(QStringLiteral("/api/handle_uploads"), completion);
    if (!handler)
        co_return;
    handler->request.httpMethod = "post";
    handler->addAccountIDToHeader(accountID);

    // The analysis can take minutes: the request may sit idle for 300 s and the whole transfer
    // may take 360 s.
    handler->sessionConfiguration.timeoutIntervalForResource = 360;
    handler->request.timeoutInterval = 300;
    handler->addValueToHeader(QStringLiteral("pelmor"), QStringLiteral("yes"));

    HTTP_BodyForImage builder(handler.get());
    QCoro::Task<bool> building = builder.createMultipleImageHTTPBody(FileField, std::move(images));
    const bool built = co_await building;
    performIfBuilt(built, std::move(handler), completion);
}

QCoro::Task<> UploadImages::followUpOnSaveSelectionChat(QList<QImage> images, QString accountId,
                                                        QString selectionResponse, QString followUp,
                                                        RequestCompletion completion)
{
    std::unique_ptr<SessionHandler> handler =
        handlerFor(QStringLiteral("/api/pelmor/follow_up_on_selection_chat"), completion);
    if (!handler)
        co_return;
    handler->addValueToHeader(QStringLiteral("account-id"), accountId);

    const QString boundary = HTTP_BodyForImage::makeBoundary();
    QByteArray body;
    HTTP_BodyForImage::appendTextPart(body, boundary, QStringLiteral("selection_response"), selectionResponse);
    HTTP_BodyForImage::appendTextPart(body, boundary, QStringLiteral("follow_up"), followUp);
    handler->request.httpMethod = "POST";

    if (images.isEmpty()) {
        LocalFailure::report(completion, LocalFailure::FailedToCreateHTTPBody);
        co_return;
    }
    HTTP_BodyForImage builder(handler.get());
    QCoro::Task<bool> building = builder.createSingleImageHTTPBody(
        FileField, HTTP_BodyForImage::makeFileName(), images.first(), boundary, true, std::move(body));
    const bool built = co_await building;
    performIfBuilt(built, std::move(handler), completion);
}
