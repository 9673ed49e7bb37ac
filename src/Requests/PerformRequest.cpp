/*
 * Turns each backend parameter record into header fields and, for the two selection-chat
 * additions, a JSON body, then starts the request. RequestAction hands performWeskRequest the URL,
 * the method and a callback that picks the matching applyParameters overload. performWeskRequest
 * builds the SessionHandler, stores the optional body reader, sets the method, runs the callback,
 * and gives up ownership as the request starts.
 */
#include "PerformRequest.h"

#include <QJsonArray>
#include <memory>

namespace {
// Header field shared by both selection-chat additions.
const QString SelectionChatIDHeader = QStringLiteral("selection-chat-id");
} // namespace

void applyParameters(SessionHandler &handler, const GetPelmorChats &parameters)
{
    handler.addAccountIDToHeader(parameters.AccountID);
}

void applyParameters(SessionHandler &handler, const GetSelectionChats &parameters)
{
    handler.addAccountIDToHeader(parameters.AccountID);
}

void applyParameters(SessionHandler &handler, const GetAccountIDByEmail &parameters)
{
    handler.addValueToHeader(QStringLiteral("email"), parameters.Email);
}

void applyParameters(SessionHandler &handler, const ConnectPelmorToQuistAccount &parameters)
{
    handler.addAccountIDToHeader(parameters.AccountID);
}

void applyParameters(SessionHandler &handler, const AddResponseToSelectionChat &parameters)
{
    handler.addAccountIDToHeader(parameters.AccountID);
    handler.addValueToHeader(SelectionChatIDHeader, parameters.SelectionChatID);
    // followUps is sent as a JSON array of strings in list order.
    handler.assignJSONHTTPBody(QJsonObject{
        {QStringLiteral("response"), parameters.Response},
        {QStringLiteral("followUps"), QJsonArray::fromStringList(parameters.FollowUps)},
    });
}

void applyParameters(SessionHandler &handler, const AddFollowUpToSelectionChat &parameters)
{
    handler.addAccountIDToHeader(parameters.AccountID);
    handler.addValueToHeader(SelectionChatIDHeader, parameters.SelectionChatID);
    handler.assignJSONHTTPBody(QJsonObject{
        {QStringLiteral("follow_up"), parameters.FollowUp},
        {QStringLiteral("follow_up_response"), parameters.FollowUpResponse},
    });
}

namespace detail {

void performWeskRequest(const std::optional<QUrl> &url, const QByteArray &method,
                        const std::function<void(SessionHandler &)> &apply,
                        RequestCompletion completion, BodyReader bodyReader)
{
    // Checked before the completion is moved into a handler, so the failure can still be reported
    // to it.
    if (!url) {
        LocalFailure::report(completion, LocalFailure::InvalidURL);
        return;
    }
    auto handler = std::make_unique<SessionHandler>(std::move(completion), *url, SessionConfigType::standard);
    handler->bodyReader = std::move(bodyReader);
    handler->request.httpMethod = method;
    // Runs after the method is set and before perform, so header fields and body are in place when
    // the request starts.
    apply(*handler);
    handler.release()->perform(); // the handler owns itself from here on
}

} // namespace detail
