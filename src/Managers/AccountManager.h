#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

class QJSEngine;
class QQmlEngine;

// The linked account as the views see it: its id (sent with every request of the home
// screen) and its user name (shown in the sidebar). A copy of the stored link, filled when
// the home screen is shown and after a link; it persists nothing. Main thread only.
class AccountManager : public QObject
{
    Q_OBJECT

    Q_PROPERTY(QString linkedAccountID READ linkedAccountID WRITE setLinkedAccountID NOTIFY linkedAccountIDChanged)
    Q_PROPERTY(QString linkedAccountUsername READ linkedAccountUsername WRITE setLinkedAccountUsername NOTIFY linkedAccountUsernameChanged)

public:
    explicit AccountManager(QObject *parent = nullptr);

    // The one app-wide instance, handed to QML with C++ ownership. The app shell installs it;
    // without one, the first create() makes one (owned by the application object).
    static AccountManager *create(QQmlEngine *, QJSEngine *);
    static void setSharedInstance(AccountManager *manager);

    QString linkedAccountID() const { return m_linkedAccountID; }
    void setLinkedAccountID(const QString &id);
    QString linkedAccountUsername() const { return m_linkedAccountUsername; }
    void setLinkedAccountUsername(const QString &username);

signals:
    void linkedAccountIDChanged();
    void linkedAccountUsernameChanged();

private:
    // Empty, never null: the id goes into request headers, where it is sent even when empty.
    QString m_linkedAccountID = QStringLiteral("");
    QString m_linkedAccountUsername;
};

// Hands QML the one shared AccountManager as the singleton "AccountManager" (module Pelmor). A separate
// registration is needed because QML would otherwise construct a fresh instance of a
// default-constructible type instead of asking create().
struct AccountManagerSingleton {
    Q_GADGET
    QML_FOREIGN(AccountManager)
    QML_NAMED_ELEMENT(AccountManager)
    QML_SINGLETON
public:
    static AccountManager *create(QQmlEngine *engine, QJSEngine *scriptEngine)
    {
        return AccountManager::create(engine, scriptEngine);
    }
};
