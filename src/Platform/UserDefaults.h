#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <memory>

class QSettings;

// The app's stored preferences: the three entries that record the linked account.
// Backed by QSettings; every setter writes through at once and emits the change signal of
// its key when the stored value changed. The settings file is kept readable and writable by
// its owner only, since it names the user's account.
class UserDefaults : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made once by the application and handed to the views")
    Q_PROPERTY(bool accountLinked READ accountLinked WRITE setAccountLinked NOTIFY accountLinkedChanged)
    Q_PROPERTY(QString linkedAccountID READ linkedAccountID WRITE setLinkedAccountID NOTIFY linkedAccountIDChanged)
    Q_PROPERTY(QString linkedAccountUsername READ linkedAccountUsername WRITE setLinkedAccountUsername NOTIFY linkedAccountUsernameChanged)

public:
    static inline const QString accountLinkedKey = QStringLiteral("account_linked");
    static inline const QString linkedAccountIDKey = QStringLiteral("linked_account_id");
    static inline const QString linkedAccountUsernameKey = QStringLiteral("linked_account_username");

    // The application's own settings file (organisation "Pelmor", application "Pelmor").
    explicit UserDefaults(QObject *parent);
    // A settings file at `filePath` (INI format); used by tests and tools.
    explicit UserDefaults(const QString &filePath, QObject *parent = nullptr);
    ~UserDefaults() override;

    // "account_linked", default false.
    bool accountLinked() const;
    void setAccountLinked(bool linked);
    // "linked_account_id", default empty.
    QString linkedAccountID() const;
    void setLinkedAccountID(const QString &id);
    // "linked_account_username", default empty.
    QString linkedAccountUsername() const;
    void setLinkedAccountUsername(const QString &username);

    QString fileName() const;

signals:
    void accountLinkedChanged();
    void linkedAccountIDChanged();
    void linkedAccountUsernameChanged();

private:
    void write(const QString &key, const QVariant &value);

    std::unique_ptr<QSettings> m_settings;
};
