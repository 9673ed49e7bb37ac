#include "UserDefaults.h"

#include "Diagnostics.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QDir>
#include <QSettings>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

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

// One write of the file, on the writer thread: the file exists, regular and owner-only,
// before the values go in, so that the account is never on disk in a file others can read;
// QSettings keeps these permissions when it replaces the file. Returns the line to print when
// the write is refused.
std::optional<QString> writeFile(const QString &path, const QList<std::pair<QString, QVariant>> &values)
{
    if (!prepareRegularFile(path))
        return QStringLiteral("Settings not written: %1 is not a file that can be written").arg(path);
    QSettings settings(path, QSettings::IniFormat);
    for (const auto &[key, value] : values)
        settings.setValue(key, value);
    settings.sync();
    tightenExistingFile(path);
    return std::nullopt;
}
} // namespace

// The thread that writes the file: takes the writes in the order they were posted, one at a
// time, and reports the refused ones. Started with the first write; at its end it finishes
// every write posted before it stops.
class UserDefaults::Writer
{
public:
    Writer(QString path, std::function<void()> refused)
        : m_path(std::move(path))
        , m_refused(std::move(refused))
    {
    }

    ~Writer() { finish(); }

    void post(Batch batch)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_queue.push_back(std::move(batch));
            if (!m_thread.joinable())
                m_thread = std::thread([this] { run(); });
        }
        m_wake.notify_one();
    }

    // Returns once every write posted so far is on disk (or refused).
    void waitUntilIdle()
    {
        std::unique_lock lock(m_mutex);
        m_idle.wait(lock, [this] { return m_queue.empty() && !m_busy; });
    }

    // Writes what is still posted, then ends the thread.
    void finish()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_one();
        if (m_thread.joinable())
            m_thread.join();
    }

    QStringList takeRefusals()
    {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_refusals, {});
    }

private:
    void run()
    {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
            if (m_queue.empty())
                return;
            const Batch batch = std::move(m_queue.front());
            m_queue.pop_front();
            m_busy = true;
            lock.unlock();
            const std::optional<QString> refusal = writeFile(m_path, batch);
            lock.lock();
            m_busy = false;
            if (refusal) {
                m_refusals << *refusal;
                m_refused();
            }
            m_idle.notify_all();
        }
    }

    const QString m_path;
    const std::function<void()> m_refused;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<Batch> m_queue;
    QStringList m_refusals;
    bool m_busy = false;
    bool m_stop = false;
    std::thread m_thread;
};

UserDefaults::UserDefaults(QObject *parent)
    : QObject(parent)
{
    const QSettings settings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Pelmor"), QStringLiteral("Pelmor"));
    m_fileName = settings.fileName();
    open(settings);
    // A file written by hand or by an older run may be readable by others: tighten it now.
    tightenExistingFile(m_fileName);
}

UserDefaults::UserDefaults(const QString &filePath, QObject *parent)
    : QObject(parent)
    , m_fileName(filePath)
{
    open(QSettings(filePath, QSettings::IniFormat));
    tightenExistingFile(filePath);
}

UserDefaults::~UserDefaults()
{
    flush();
    if (m_writer) {
        m_writer->finish();
        reportRefusals();
    }
}

void UserDefaults::open(const QSettings &settings)
{
    m_accountLinked = settings.value(accountLinkedKey, false).toBool();
    m_linkedAccountID = settings.value(linkedAccountIDKey, QString()).toString();
    m_linkedAccountUsername = settings.value(linkedAccountUsernameKey, QString()).toString();
    // Whatever is set is on disk before the application ends, even if this object outlives
    // the event loop.
    if (QCoreApplication *app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            flush();
            if (m_writer) {
                m_writer->waitUntilIdle();
                reportRefusals();
            }
        });
    }
}

bool UserDefaults::accountLinked() const
{
    return m_accountLinked;
}

void UserDefaults::setAccountLinked(bool linked)
{
    const bool changed = m_accountLinked != linked;
    m_accountLinked = linked;
    write(accountLinkedKey, linked);
    if (changed)
        emit accountLinkedChanged();
}

QString UserDefaults::linkedAccountID() const
{
    return m_linkedAccountID;
}

void UserDefaults::setLinkedAccountID(const QString &id)
{
    const bool changed = m_linkedAccountID != id;
    m_linkedAccountID = id;
    write(linkedAccountIDKey, id);
    if (changed)
        emit linkedAccountIDChanged();
}

QString UserDefaults::linkedAccountUsername() const
{
    return m_linkedAccountUsername;
}

void UserDefaults::setLinkedAccountUsername(const QString &username)
{
    const bool changed = m_linkedAccountUsername != username;
    m_linkedAccountUsername = username;
    write(linkedAccountUsernameKey, username);
    if (changed)
        emit linkedAccountUsernameChanged();
}

QString UserDefaults::fileName() const
{
    return m_fileName;
}

void UserDefaults::write(const QString &key, const QVariant &value)
{
    // Every key set before control returns to the event loop goes out in the same write
    // (linking sets three).
    m_pending.append({key, value});
    if (!m_flushQueued) {
        m_flushQueued = true;
        QMetaObject::invokeMethod(this, &UserDefaults::flush, Qt::QueuedConnection);
    }
}

void UserDefaults::flush()
{
    m_flushQueued = false;
    if (m_pending.isEmpty())
        return;
    if (!m_writer) {
        m_writer = std::make_unique<Writer>(m_fileName, [this] {
            QMetaObject::invokeMethod(this, &UserDefaults::reportRefusals, Qt::QueuedConnection);
        });
    }
    m_writer->post(std::exchange(m_pending, {}));
}

void UserDefaults::reportRefusals()
{
    if (!m_writer)
        return;
    for (const QString &line : m_writer->takeRefusals())
        Diagnostics::print(line);
}
