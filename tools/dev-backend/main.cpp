// pelmor-dev-backend: the local stand-in backend, on 127.0.0.1 only.
#include "DevBackend.h"
#include "FakeBackend.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>

namespace {

// One log line per request: method and path only, never header values or bodies.
QByteArray printable(QByteArray text)
{
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return text;
}

void printLine(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelmor-dev-backend"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Local stand-in for the Pelmor backend, listening on 127.0.0.1."));
    parser.addHelpOption();
    const QCommandLineOption portOption(QStringLiteral("port"),
                                        QStringLiteral("TCP port to listen on (0: any free port)."),
                                        QStringLiteral("N"), QStringLiteral("0"));
    parser.addOption(portOption);
    parser.process(app);

    bool ok = false;
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port > 65535) {
        std::fprintf(stderr, "pelmor-dev-backend: invalid port\n");
        return 2;
    }

    DevBackend backend;
    FakeBackend server;
    backend.install(server);
    QObject::connect(&server, &FakeBackend::requestReceived, &server,
                     [&server](const RecordedRequest &request) {
                         printLine(printable(request.method) + ' '
                                   + printable(request.path().toUtf8()));
                         // The server keeps every request it has seen; a long session of
                         // uploads would pile up, and nothing here reads them back.
                         server.clearRequests();
                     });
    if (!server.listen(quint16(port))) {
        std::fprintf(stderr, "pelmor-dev-backend: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    printLine("listening on " + server.baseUrl().toUtf8());
    return app.exec();
}
