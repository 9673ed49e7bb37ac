#include "AccountManager.h"

#include <QCoreApplication>
#include <QJSEngine>
#include <QPointer>

namespace {
QPointer<AccountManager> &sharedInstance()
{
    static QPointer<AccountManager> instance;
    return instance;
}
} // namespace

AccountManager::AccountManager(QObject *parent)
    : QObject(parent)
{
}

AccountManager *AccountManager::create(QQmlEngine *, QJSEngine *)
{
    QPointer<AccountManager> &instance = sharedInstance();
    if (!instance)
        instance = new AccountManager(QCoreApplication::instance());
    QJSEngine::setObjectOwnership(instance, QJSEngine::CppOwnership);
    return instance;
}

void AccountManager::setSharedInstance(AccountManager *manager)
{
    sharedInstance() = manager;
}

void AccountManager::setLinkedAccountID(const QString &id)
{
    if (id == m_linkedAccountID)
        return;
    m_linkedAccountID = id.isNull() ? QStringLiteral("") : id;
    emit linkedAccountIDChanged();
}

void AccountManager::setLinkedAccountUsername(const QString &username)
{
    if (username == m_linkedAccountUsername)
        return;
    m_linkedAccountUsername = username;
    emit linkedAccountUsernameChanged();
}
