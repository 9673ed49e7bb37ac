#include "UserDefaults.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QSettings>

namespace {
constexpr QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
} // namespace

UserDefaults::UserDefaults(QObject *parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QStringLiteral("Pelmor"), QStringLiteral("Pelmor")))
{
    // A file written by hand or by an older run may be readable by others: tighten it now.
    if (QFileInfo::exists(m_settings->fileName()))
        QFile::setPermissions(m_settings->fileName(), ownerOnly);
}

UserDefaults::UserDefaults(const QString &filePath, QObject *parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
    if (QFileInfo::exists(filePath))
        QFile::setPermissions(filePath, ownerOnly);
}

UserDefaults::~UserDefaults() = default;

bool UserDefaults::accountLinked() const
{
    return m_settings->value(accountLinkedKey, false).toBool();
}

void UserDefaults::setAccountLinked(bool linked)
{
    const bool changed = accountLinked() != linked;
    write(accountLinkedKey, linked);
    if (changed)
        emit accountLinkedChanged();
}

QString UserDefaults::linkedAccountID() const
{
    return m_settings->value(linkedAccountIDKey, QString()).toString();
}

void UserDefaults::setLinkedAccountID(const QString &id)
{
    const bool changed = linkedAccountID() != id;
    write(linkedAccountIDKey, id);
    if (changed)
        emit linkedAccountIDChanged();
}

QString UserDefaults::linkedAccountUsername() const
{
    return m_settings->value(linkedAccountUsernameKey, QString()).toString();
}

void UserDefaults::setLinkedAccountUsername(const QString &username)
{
    const bool changed = linkedAccountUsername() != username;
    write(linkedAccountUsernameKey, username);
    if (changed)
        emit linkedAccountUsernameChanged();
}

QString UserDefaults::fileName() const
{
    return m_settings->fileName();
}

void UserDefaults::write(const QString &key, const QVariant &value)
{
    restrictFile();
    m_settings->setValue(key, value);
    m_settings->sync();
    // QSettings replaces the file on each write; make sure the new one is owner-only too.
    restrictFile();
}

void UserDefaults::restrictFile()
{
    const QString path = m_settings->fileName();
    if (QFileInfo::exists(path)) {
        QFile::setPermissions(path, ownerOnly);
        return;
    }
    // Create the file empty and owner-only before the first write, so that the account is
    // never on disk in a file others can read; QSettings keeps these permissions when it
    // replaces the file.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly, ownerOnly))
        file.close();
}
