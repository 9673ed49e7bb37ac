#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

// The linked account as the views see it: its id (sent with every request of the home
// screen) and its user name (shown in the sidebar). A copy of the stored link, filled when
// the home screen is shown and after a link; it persists nothing. Main thread only.
class AccountManager : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made once by the application and handed to the views")

    Q_PROPERTY(QString linkedAccountID READ linkedAccountID WRITE setLinkedAccountID NOTIFY linkedAccountIDChanged)
    Q_PROPERTY(QString linkedAccountUsername READ linkedAccountUsername WRITE setLinkedAccountUsername NOTIFY linkedAccountUsernameChanged)

public:
    explicit AccountManager(QObject *parent = nullptr);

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
