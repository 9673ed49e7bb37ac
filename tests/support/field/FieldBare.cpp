// pelmor-field-bare: the references of the field benchmark, started the way the app is (the
// probe preloaded).
//   --window              a bare Qt Quick window of the app's size and kind (800 x 800, clear
//                         background), nothing in it but a black fill
//   --read URL [BODY]     a bare read of the bytes the app would read: a GET (or a post of
//                         BODY, with the account header the chat endpoints expect) whose body
//                         is taken in as it arrives, then "read <bytes> <ms>" on standard output
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

#include <cstdio>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--window")) {
        QQuickWindow::setDefaultAlphaBuffer(true);
        QQmlApplicationEngine engine;
        engine.loadData("import QtQuick\nWindow { width: 800; height: 800; visible: true; color: \"transparent\"\n"
                        "  Rectangle { anchors.fill: parent; color: \"black\" } }");
        return engine.rootObjects().isEmpty() ? 2 : app.exec();
    }
    if (args.value(1) != QLatin1String("--read") || args.size() < 3)
        return 2;
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(args.value(2))};
    request.setRawHeader("Account-Id", "acct-field");
    request.setRawHeader("account-id", "acct-field");
    QElapsedTimer clock;
    clock.start();
    QNetworkReply *reply;
    if (args.size() > 3) {
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
        reply = manager.sendCustomRequest(request, "post", args.value(3).toUtf8());
    } else {
        reply = manager.get(request);
    }
    QByteArray body;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [&] { body += reply->readAll(); });
    QObject::connect(reply, &QNetworkReply::finished, reply, [&] {
        body += reply->readAll();
        std::printf("read %lld %.1f\n", static_cast<long long>(body.size()), clock.nsecsElapsed() / 1e6);
        std::fflush(stdout);
    });
    return app.exec();
}
