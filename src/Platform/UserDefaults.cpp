#include "UserDefaults.h"

#include "Diagnostics.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QSettings>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
// Makes the settings file owner-only without following a link: a regular file at `path` is
// tightened through its own descriptor; a link or anything else there is left alone.
void tightenExistingFile(const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        ::fchmod(fd, S_IRUSR | S_IWUSR);
    ::close(fd);
}

// Before a write: a regular owner-only file stands at `path`, made empty if there was none. A
// link (or a pipe, a socket...) at the path is removed and a fresh file made in its place, so
// the settings are never written through it to wherever it points. False when no regular file
// can be had there (a directory, say): the write is refused.
bool prepareRegularFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (::lstat(name.constData(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISDIR(st.st_mode) || ::unlink(name.constData()) != 0)
            return false;
    }
    QDir().mkpath(QFileInfo(path).absolutePath());
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    ::close(fd);
    return regular;
}
} // namespace

UserDefaults::UserDefaults(QObject *parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                             QStringLiteral("Pelmor"), QStringLiteral("Pelmor")))
{
    // A file written by hand or by an older run may be readable by others: tighten it now.
    tightenExistingFile(m_settings->fileName());
}

UserDefaults::UserDefaults(const QString &filePath, QObject *parent)
    : QObject(parent)
    , m_settings(std::make_unique<QSettings>(filePath, QSettings::IniFormat))
{
    tightenExistingFile(filePath);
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
    // The file exists, regular and owner-only, before the value goes in, so that the account
    // is never on disk in a file others can read; QSettings keeps these permissions when it
    // replaces the file.
    const QString path = m_settings->fileName();
    if (!prepareRegularFile(path)) {
        Diagnostics::print(QStringLiteral("Settings not written: %1 is not a file that can be written").arg(path));
        return;
    }
    m_settings->setValue(key, value);
    m_settings->sync();
    tightenExistingFile(path);
}
