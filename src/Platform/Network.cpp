#include "Network.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>

namespace Network {
QNetworkAccessManager *shared()
{
    static QNetworkAccessManager *manager = new QNetworkAccessManager(QCoreApplication::instance());
    return manager;
}
} // namespace Network
