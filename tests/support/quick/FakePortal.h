#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantMap>

#include <sys/types.h>

class QDBusMessage;

// A session bus of the test's own: a dbus-daemon that starts no service on demand, so that no
// real portal of the machine ever answers. Made in main() before the application (Qt may open
// the session bus early), it sets DBUS_SESSION_BUS_ADDRESS for the process and ends with it.
class PrivateSessionBus
{
public:
    PrivateSessionBus();
    ~PrivateSessionBus();
    bool isRunning() const { return m_pid > 0 && !m_address.isEmpty(); }
    QByteArray address() const { return m_address; }

private:
    pid_t m_pid = -1;
    QByteArray m_address;
    QByteArray m_configPath;
};

// A desktop portal that only takes screenshots, as the tests script it, on a connection of its
// own to the session bus (so its messages come from another bus name, as a real portal's do).
// It owns org.freedesktop.portal.Desktop while it lives.
class FakePortal : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Screenshot")

public:
    enum class Answer {
        AfterReply,       // the Response signal on the next turn, after the method's reply
        BeforeReply,      // the signal first, then the reply (a real portal may do that)
        Never,            // no Response at all
        OnAnotherHandle,  // like an old portal: its own request path, answered a little later
    };

    FakePortal();
    ~FakePortal() override;
    bool isRegistered() const { return m_registered; }

    Answer answer = Answer::AfterReply;
    uint response = 0;
    QVariantMap results; // e.g. {"uri": "file:///tmp/x.png"}

    // What each call brought.
    QList<QVariantMap> calledOptions;
    QStringList callers;      // the callers' unique names
    QStringList requestPaths; // where each Response went (or would have gone)

    // Sends a Response on `path` from a third connection (not the portal's).
    static void sendImpostorResponse(const QString &path, uint response, const QVariantMap &results);
    // Sends the scripted Response on `path` now.
    void sendResponse(const QString &path);

public slots:
    QDBusObjectPath Screenshot(const QString &parentWindow, const QVariantMap &options, const QDBusMessage &message);

private:

    QDBusConnection m_bus;
    bool m_registered = false;
};
