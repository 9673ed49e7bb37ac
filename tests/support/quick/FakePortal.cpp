/*
 * Stands up a private dbus-daemon for a test and a scripted screenshot portal on it.
 * PrivateSessionBus writes a bus config to a temporary file, forks dbus-daemon, waits for the
 * address it prints, and points DBUS_SESSION_BUS_ADDRESS at it. FakePortal then opens its own
 * named connection to that session bus, exports its slots and claims the portal name. Each
 * Screenshot call records what came in and sends the scripted Response signal in the way `answer`
 * picks, and sendImpostorResponse sends the same signal from yet another connection.
 */
#include "FakePortal.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDir>
#include <QFile>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QString PortalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString PortalPath = QStringLiteral("/org/freedesktop/portal/desktop");

// A session-type bus: anyone may own any name; no service directories, so nothing is started
// on demand.
const char BusConfig[] = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// Counts the named connections opened in this process so that each gets a fresh name; FakePortal
// and sendImpostorResponse both draw from it.
int g_connections = 0;

// Builds the request handle from the caller's unique name, without its leading colon and with dots
// as underscores, then the token: caller ":1.42" with token "t1" gives ".../request/1_42/t1".
QString requestPathFor(const QString &caller, const QString &token)
{
    QString sender = caller.mid(caller.startsWith(QLatin1Char(':')) ? 1 : 0);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return PortalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
}

// The signal is sent on the given connection, so its sender is that connection's unique name.
void emitResponse(QDBusConnection bus, const QString &path, uint response, const QVariantMap &results)
{
    QDBusMessage signal = QDBusMessage::createSignal(path, QStringLiteral("org.freedesktop.portal.Request"),
                                                     QStringLiteral("Response"));
    signal << response << results;
    bus.send(signal);
}

} // namespace

// Each early return leaves m_pid or m_address unset, so isRunning() reports false and the
// environment variable is left alone.
PrivateSessionBus::PrivateSessionBus()
{
    char configTemplate[] = "/tmp/pelmor-bus-XXXXXX";
    const int configFd = ::mkstemp(configTemplate);
    if (configFd < 0)
        return;
    m_configPath = configTemplate;
    // The config goes out without its trailing NUL; a short write counts as a failure.
    const bool written = ::write(configFd, BusConfig, sizeof BusConfig - 1) == ssize_t(sizeof BusConfig - 1);
    ::close(configFd);
    if (!written)
        return;

    int out[2];
    if (::pipe(out) != 0)
        return;
    const QByteArray configArgument = "--config-file=" + m_configPath;
    m_pid = ::fork();
    // In the child, standard output becomes the pipe, so --print-address=1 lands there; if exec
    // fails the child exits with 127 and the parent reads an empty address.
    if (m_pid == 0) {
        // The bus goes when the test does, however the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::execlp("dbus-daemon", "dbus-daemon", configArgument.constData(), "--nofork", "--print-address=1",
                 static_cast<char *>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    if (m_pid < 0) {
        ::close(out[0]);
        return;
    }
    // The daemon prints its address once it listens: that is the sign it is ready.
    QByteArray line;
    char c = 0;
    // Reads byte by byte up to the first newline, so this blocks until the daemon listens or
    // closes the pipe; a daemon that exits gives an empty line.
    while (::read(out[0], &c, 1) == 1 && c != '\n')
        line.append(c);
    ::close(out[0]);
    m_address = line.trimmed();
    if (m_address.isEmpty()) {
        std::fprintf(stderr, "PrivateSessionBus: dbus-daemon did not start\n");
        return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", m_address.constData(), 1);
}

PrivateSessionBus::~PrivateSessionBus()
{
    // The daemon is ended and reaped before the config file it read is removed.
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
    }
    if (!m_configPath.isEmpty())
        ::unlink(m_configPath.constData());
}

// Each portal gets its own uniquely named connection, so its signals come from a unique name other
// than that of the process's default session connection.
FakePortal::FakePortal()
    : m_bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                          QStringLiteral("fake-portal-%1").arg(++g_connections)))
{
    // Short-circuits: nothing is exported when not connected, and the name is claimed only once
    // the object is in place.
    m_registered = m_bus.isConnected()
        && m_bus.registerObject(PortalPath, this, QDBusConnection::ExportAllSlots)
        && m_bus.registerService(PortalService);
}

FakePortal::~FakePortal()
{
    // The name is released before the object goes, then the named connection is closed.
    m_bus.unregisterService(PortalService);
    m_bus.unregisterObject(PortalPath);
    QDBusConnection::disconnectFromBus(m_bus.name());
}

QDBusObjectPath FakePortal::Screenshot(const QString &parentWindow, const QVariantMap &options,
                                       const QDBusMessage &message)
{
    Q_UNUSED(parentWindow);
    // Calls are recorded before any answer, so a test can inspect them even with Answer::Never.
    calledOptions << options;
    callers << message.service();
    QString path = requestPathFor(message.service(), options.value(QStringLiteral("handle_token")).toString());
    // Here the path ignores handle_token: the first call gets r1, the second r2, as requestPaths
    // grows.
    if (answer == Answer::OnAnotherHandle)
        path = PortalPath + QStringLiteral("/request/other/r%1").arg(requestPaths.size() + 1);
    requestPaths << path;

    switch (answer) {
    case Answer::BeforeReply:
        // The signal leaves before this slot returns, so before the method's reply reaches the
        // caller.
        sendResponse(path);
        break;
    case Answer::AfterReply:
        // A zero timer fires on the next turn of the event loop, after the reply has been sent.
        QTimer::singleShot(0, this, [this, path] { sendResponse(path); });
        break;
    case Answer::OnAnotherHandle:
        // The caller can only listen there once the reply has told it where.
        QTimer::singleShot(200, this, [this, path] { sendResponse(path); });
        break;
    case Answer::Never:
        break;
    }
    return QDBusObjectPath(path);
}

void FakePortal::sendResponse(const QString &path)
{
    emitResponse(m_bus, path, response, results);
}

void FakePortal::sendImpostorResponse(const QString &path, uint response, const QVariantMap &results)
{
    // A connection of its own with a fresh name, so the Response comes from a sender that is not
    // the portal.
    const QString name = QStringLiteral("impostor-%1").arg(++g_connections);
    {
        QDBusConnection bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, name);
        emitResponse(bus, path, response, results);
        bus.interface()->call(QStringLiteral("GetId")); // the signal has left before the connection goes
    }
    // The local copy has gone out of scope by now; only then is the named connection closed.
    QDBusConnection::disconnectFromBus(name);
}
