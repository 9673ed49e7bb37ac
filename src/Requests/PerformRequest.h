#pragma once

#include "RequestsAndResponses.h"
#include "Session.h"

#include <functional>

// How each parameter record shapes its request (header fields and JSON body).
void applyParameters(SessionHandler &handler, const GetPelmorChats &parameters);
void applyParameters(SessionHandler &handler, const GetSelectionChats &parameters);
void applyParameters(SessionHandler &handler, const GetAccountIDByEmail &parameters);
void applyParameters(SessionHandler &handler, const ConnectPelmorToQuistAccount &parameters);
void applyParameters(SessionHandler &handler, const AddResponseToSelectionChat &parameters);
void applyParameters(SessionHandler &handler, const AddFollowUpToSelectionChat &parameters);

namespace detail {
// Makes the handler for the address, sets the method, lets `apply` shape the request and
// starts it. With no usable address the completion gets (500, {"Error": "Invalid URL"})
// before this returns and nothing is sent.
void performWeskRequest(const std::optional<QUrl> &url, const QByteArray &method,
                        const std::function<void(SessionHandler &)> &apply,
                        RequestCompletion completion, BodyReader bodyReader = {});
} // namespace detail

// Performs one backend call with one parameter record. Lives for one call: the request keeps
// its own copies of everything it needs once perform() returns.
template<class P>
class RequestAction
{
public:
    explicit RequestAction(P parameters)
        : parameters(std::move(parameters))
    {
    }

    // Starts the call and returns at once. The completion runs exactly once: before this
    // returns for a local failure, otherwise later on the main thread.
    void perform(const WeskRequest<P> &action, RequestCompletion completion) const
    {
        detail::performWeskRequest(
            action.url(), action.method,
            [this](SessionHandler &handler) { applyParameters(handler, parameters); },
            std::move(completion));
    }

    // The same, for a large reply that the caller reads itself as it arrives: the body of a
    // reply that came over the network goes to `bodyReader`; a local failure to `completion`.
    void performReadingBody(const WeskRequest<P> &action, RequestCompletion completion,
                            BodyReader bodyReader) const
    {
        detail::performWeskRequest(
            action.url(), action.method,
            [this](SessionHandler &handler) { applyParameters(handler, parameters); },
            std::move(completion), std::move(bodyReader));
    }

    P parameters;
};
