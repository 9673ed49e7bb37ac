#pragma once

#include "FakeBackend.h"

#include <QJsonObject>
#include <QList>
#include <QNetworkRequest>
#include <QObject>
#include <functional>
#include <optional>

class QNetworkAccessManager;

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

// The requests of the replies a network access manager (the app's shared one) has finished, as
// they went out: address, header fields and the timeouts they ran under. A fake backend's
// sentinel request is not among them.
class FinishedRequests : public QObject
{
public:
    explicit FinishedRequests(QNetworkAccessManager *manager);
    QList<QNetworkRequest> requests;
    // Those of them sent to `path` (a reply of an earlier test may still finish on the shared
    // manager meanwhile).
    QList<QNetworkRequest> to(const QString &path) const;
};

// The request's header fields without those the HTTP layer adds itself (Host, Connection,
// Accept-Encoding, User-Agent, Content-Length), sorted.
HeaderList ownHeaders(const RecordedRequest &r);
