#pragma once

#include "FakeBackend.h"

#include <QJsonObject>
#include <functional>
#include <optional>

// What the request-layer tests check a call against: what its completion was handed, and the
// header fields the request set itself.

// Records every call of a completion.
struct RequestOutcome {
    int calls = 0;
    int status = -1;
    std::optional<QJsonObject> body;
    bool onMainThread = true; // every call so far ran on the application's thread

    // A completion (the request layer's `RequestCompletion`) that records into this object.
    std::function<void(int status, std::optional<QJsonObject> body)> completion();
};

// The request's header fields without those the HTTP layer adds itself (Host, Connection,
// Accept-Encoding, User-Agent, Content-Length), sorted.
HeaderList ownHeaders(const RecordedRequest &r);
