/*
 * Test helpers for the request layer: a completion that records what it was handed into a
 * RequestOutcome, a filter that strips the header fields the transport adds, and a collector of
 * the requests a network manager has finished.
 */
#include "RequestChecks.h"

#include "FakeBackend.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>

#include <QCoreApplication>
#include <QThread>
#include <algorithm>

std::function<void(int, std::optional<QJsonObject>)> RequestOutcome::completion()
{
    // Captures this, so the RequestOutcome must outlive every call of the returned completion.
    return [this](int s, std::optional<QJsonObject> b) {
        ++calls;
        status = s;
        body = std::move(b);
        // ANDed with its old value, so one call off the application's thread keeps it false for
        // good.
        onMainThread = onMainThread && QThread::currentThread() == QCoreApplication::instance()->thread();
    };
}

HeaderList ownHeaders(const RecordedRequest &r)
{
    static const QList<QByteArray> transport{"host", "connection", "accept-encoding", "user-agent", "content-length"};
    HeaderList own;
    for (const auto &h : r.headers) {
        // Names are lowercased before the lookup, so "Host" and "HOST" are both dropped.
        if (!transport.contains(h.first.toLower()))
            own.append(h);
    }
    // Sorting makes comparisons independent of the order the fields arrived in.
    std::sort(own.begin(), own.end());
    return own;
}

FinishedRequests::FinishedRequests(QNetworkAccessManager *manager)
{
    connect(manager, &QNetworkAccessManager::finished, this,
            [this](QNetworkReply *reply) {
                if (reply->request().url().path() != FakeBackend::sentinelRequestPath())
                    requests << reply->request();
            });
}

QList<QNetworkRequest> FinishedRequests::to(const QString &path) const
{
    QList<QNetworkRequest> sent;
    for (const QNetworkRequest &request : requests) {
        if (request.url().path() == path)
            sent << request;
    }
    return sent;
}
