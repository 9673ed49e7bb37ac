// The stored preferences on disk: what is set reaches the file without the main thread waiting
// on it, in the order it was set, in one write per turn of the event loop, and is there after
// the object is gone; a path that cannot hold the file is reported in one line.
#include "Diagnostics.h"
#include "UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <atomic>
#include <thread>

#include <sys/inotify.h>
#include <unistd.h>

namespace {
const QFile::Permissions everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
    | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;

QByteArray fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Counts the times a file is put in place at `path` by a rename (how QSettings replaces it).
// Both halves of each rename are watched: the kernel folds a run of identical events into one,
// and the source's half (a new temporary name each time) keeps the target's apart.
class Replacements
{
public:
    explicit Replacements(const QString &path)
        : m_name(QFileInfo(path).fileName().toLocal8Bit())
    {
        m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (m_fd >= 0)
            inotify_add_watch(m_fd, QFile::encodeName(QFileInfo(path).absolutePath()).constData(), IN_MOVED_FROM | IN_MOVED_TO);
    }
    ~Replacements() { ::close(m_fd); }
    bool isValid() const { return m_fd >= 0; }

    // The replacements seen so far (the kernel queues each one as it happens).
    int count()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;) {
            for (char *p = buffer; p < buffer + n;) {
                const auto *event = reinterpret_cast<const inotify_event *>(p);
                if ((event->mask & IN_MOVED_TO) && event->len > 0 && QByteArray(event->name) == m_name)
                    ++m_count;
                p += sizeof(inotify_event) + event->len;
            }
        }
        return m_count;
    }

private:
    QByteArray m_name;
    int m_fd = -1;
    int m_count = 0;
};
} // namespace

class TestUserDefaults : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        m_path = m_dir.filePath(QStringLiteral("defaults-%1/Pelmor.conf").arg(++m_n));
    }

    void setReachesTheFileAndOutlivesTheObject()
    {
        {
            UserDefaults defaults(m_path);
            defaults.setLinkedAccountID(QStringLiteral("acc-1"));
            QTRY_VERIFY(fileText(m_path).contains("linked_account_id=acc-1"));
            defaults.setLinkedAccountID(QStringLiteral("acc-2"));
            defaults.setLinkedAccountUsername(QStringLiteral("neo"));
            defaults.setAccountLinked(true);
            // Read back at once, before anything reached the disk.
            QCOMPARE(defaults.linkedAccountID(), QStringLiteral("acc-2"));
            QCOMPARE(defaults.linkedAccountUsername(), QStringLiteral("neo"));
            QCOMPARE(defaults.accountLinked(), true);
            // Gone before the event loop ran again: its end writes what was set.
        }
        const UserDefaults again(m_path);
        QCOMPARE(again.linkedAccountID(), QStringLiteral("acc-2"));
        QCOMPARE(again.linkedAccountUsername(), QStringLiteral("neo"));
        QCOMPARE(again.accountLinked(), true);
        QCOMPARE(QFile::permissions(m_path) & everyone, QFile::ReadOwner | QFile::WriteOwner);
    }

    // Linking sets three keys in one go: the file is replaced once, not three times.
    void keysSetTogetherAreOneWrite()
    {
        UserDefaults defaults(m_path);
        defaults.setAccountLinked(false); // makes the file and its folder
        QTRY_VERIFY(fileText(m_path).contains("account_linked=false"));

        Replacements replacements(m_path);
        QVERIFY(replacements.isValid());
        defaults.setLinkedAccountID(QStringLiteral("acc-42"));
        defaults.setLinkedAccountUsername(QStringLiteral("neo"));
        defaults.setAccountLinked(true);
        QTRY_VERIFY(fileText(m_path).contains("account_linked=true"));
        const QByteArray text = fileText(m_path);
        QVERIFY(text.contains("linked_account_id=acc-42"));
        QVERIFY(text.contains("linked_account_username=neo"));
        QCOMPARE(replacements.count(), 1);
    }

    // Another writer holds the file's lock: the main thread goes on (the values read at once),
    // the writes wait their turn and land in the order they were made.
    void busyFileHoldsNoSetter()
    {
        UserDefaults defaults(m_path);
        defaults.setAccountLinked(false);
        QTRY_VERIFY(fileText(m_path).contains("account_linked=false"));

        QSemaphore held;
        QSemaphore release;
        std::atomic<bool> heldTooLong = false;
        std::thread holder([&] {
            QLockFile lock(m_path + QStringLiteral(".lock"));
            if (!lock.lock())
                return held.release();
            held.release();
            // Far longer than the sets below take when nothing waits on the disk.
            heldTooLong = !release.tryAcquire(1, 10000);
        });
        held.acquire();

        for (const char *id : {"first", "second", "third"}) {
            defaults.setLinkedAccountID(QString::fromLatin1(id));
            QCOMPARE(defaults.linkedAccountID(), QString::fromLatin1(id));
            QCoreApplication::processEvents(); // each its own write
        }
        QVERIFY(!heldTooLong);
        QVERIFY(!fileText(m_path).contains("linked_account_id"));
        release.release();
        holder.join();
        QTRY_VERIFY(fileText(m_path).contains("linked_account_id=third"));
    }

    void refusedWritePrintsOneLine()
    {
        QVERIFY(QDir().mkpath(m_path)); // a folder where the file should be
        QStringList lines;
        QList<QThread *> threads;
        Diagnostics::setSink([&](const QString &line) {
            lines << line;
            threads << QThread::currentThread();
        });
        {
            UserDefaults defaults(m_path);
            defaults.setLinkedAccountID(QStringLiteral("acc-42"));
            defaults.setLinkedAccountUsername(QStringLiteral("neo"));
            defaults.setAccountLinked(true);
            QCOMPARE(defaults.accountLinked(), true); // the running app still sees it
            QTRY_VERIFY(!lines.isEmpty());
        }
        Diagnostics::setSink({});
        QCOMPARE(lines, QStringList{QStringLiteral("Settings not written: %1 is not a file that can be written").arg(m_path)});
        QCOMPARE(threads, QList<QThread *>{QThread::currentThread()});
        QVERIFY(QFileInfo(m_path).isDir());
    }

private:
    QTemporaryDir m_dir;
    QString m_path;
    int m_n = 0;
};

QTEST_MAIN(TestUserDefaults)
#include "tst_userdefaults.moc"
