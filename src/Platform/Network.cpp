#include "Network.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>

namespace Network {
QNetworkAccessManager *shared()
{
    static QNetworkAccessManager *manager = [] {
        auto *m = new QNetworkAccessManager(QCoreApplication::instance());
        // A request that does not get an answer ends as a transport failure instead of
        // being retried behind the caller's back.
        m->setAutoDeleteReplies(false);
        return m;
    }();
    return manager;
}
} // namespace Network
