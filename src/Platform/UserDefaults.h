#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <QVariant>

#include <memory>
#include <utility>

class QSettings;

// The app's stored preferences: the three entries that record the linked account.
// Backed by a QSettings file. The values are read from the file once, when the object is made,
// and kept here: a getter answers at once with the last value set, and a setter emits the
// change signal of its key when the value changed. The file itself is written by a writer
// thread of this object's own, so the main thread never waits on the disk: the keys set in one
// turn of the event loop go out together in one write, writes land in the order they were
// made, and whatever was set is on disk before the object is gone (and when the application is
// about to quit). The settings file is kept readable and writable by its owner only, since it
// names the user's account.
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
    class Writer;
    using Batch = QList<std::pair<QString, QVariant>>;

    // Reads the stored values and has every write finished when the application is about to quit.
    void open(const QSettings &settings);
    void write(const QString &key, const QVariant &value);
    // Hands the keys set so far to the writer, as one write.
    void flush();
    // Prints the lines of refused writes reported by the writer (main thread).
    void reportRefusals();

    QString m_fileName;
    bool m_accountLinked = false;
    QString m_linkedAccountID;
    QString m_linkedAccountUsername;
    Batch m_pending;
    bool m_flushQueued = false;
    std::unique_ptr<Writer> m_writer;
};
