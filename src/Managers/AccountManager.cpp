/*
 * Setters for the linked account's id and user name that signal only real changes.
 */
#include "AccountManager.h"


AccountManager::AccountManager(QObject *parent)
    : QObject(parent)
{
}

void AccountManager::setLinkedAccountID(const QString &id)
{
    if (id == m_linkedAccountID)
        return;
    // Null is stored as empty, and Qt's equality check above treats null and empty alike.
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
