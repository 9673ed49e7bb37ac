#pragma once
// Pieces the benchmarks share: reading the process's memory figures, and running the loopback
// fake backend in a process of its own (the benchmark started again with --serve), so that none
// of the server's work is counted as the app's.
#include "AppSettings.h"
#include "FakeBackend.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QFile>
#include <QObject>
#include <QProcess>
#include <QSocketNotifier>
#include <QStringList>
#include <QTextStream>

#include <malloc.h>
#include <unistd.h>

namespace BenchSupport {

// A field of /proc/self/status ("VmRSS", "VmHWM", ...), in KiB; -1 when it cannot be read.
inline qint64 statusKb(const QByteArray &field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray key = field + ':';
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(key))
            return line.mid(key.size()).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// Starts the peak resident figure (VmHWM) again from the present resident size.
inline void resetPeakResident()
{
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// The allocator's bytes in use, in KiB.
inline qint64 heapInUseKb()
{
    const struct mallinfo2 m = mallinfo2();
    return qint64(m.uordblks + m.hblkhd) / 1024;
}

// The backend process's side: prints the port, serves until the parent is gone (its standard
// input closes when the benchmark exits).
inline int serveUntilParentExits(const FakeBackend &backend)
{
    QTextStream(stdout) << backend.port() << Qt::endl;
    QSocketNotifier closed(0, QSocketNotifier::Read);
    QObject::connect(&closed, &QSocketNotifier::activated, qApp, [] {
        char c;
        if (::read(0, &c, 1) <= 0)
            QCoreApplication::quit();
    });
    return QCoreApplication::exec();
}

// The benchmark's side: starts this program again with --serve and returns the port it
// listens on, or 0 when it did not start.
inline int startBackendProcess(QProcess &server)
{
    server.setProgram(QCoreApplication::applicationFilePath());
    server.setArguments({QStringLiteral("--serve")});
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.start();
    if (!server.waitForReadyRead(10000))
        return 0;
    return server.readLine().trimmed().toInt();
}

// Starts the backend process and points the app's requests at it; ends the benchmark when it
// does not start.
inline void useBackendProcess(QProcess &server)
{
    const int port = startBackendProcess(server);
    if (port <= 0)
        qFatal("the backend process did not start");
    AppSettings::setBackendBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(port));
}

} // namespace BenchSupport
