#pragma once

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <optional>

class QDBusMessage;

// One non-interactive screenshot of the desktop through the desktop portal
// (org.freedesktop.portal.Screenshot on the session bus), the way a Wayland session lets an
// application see the screen.
//
// The exchange: subscribe to the Response signal of the request object the portal will make
// (its path follows from this connection's unique name and a fresh handle_token), then call
// Screenshot("", {handle_token, interactive: false}). The reply names the request object (an
// older portal may name another path: the subscription then moves there); the Response signal,
// from the portal and nobody else, carries the outcome. Response 0 names a local file by its
// `uri`: it is opened at once, checked to be a regular file, read and decoded on a worker
// thread. Response 1 (cancelled), 2 (ended otherwise), no answer within the time-out, no
// portal on the bus, or a file that is missing, not a regular file or not an image: no image,
// and `error` says why in one line.
//
// Nothing waits on the main thread: the call and its reply are asynchronous, and the file is
// read and decoded on a worker.
class PortalScreenshot : public QObject
{
    Q_OBJECT

public:
    struct Result {
        std::optional<QImage> image; // device pixels (device pixel ratio 1), Format_RGB32
        QString error;               // why there is no image
    };

    // On the session bus unless `bus` is given.
    explicit PortalScreenshot(QObject *parent = nullptr);
    PortalScreenshot(const QDBusConnection &bus, QObject *parent = nullptr);
    ~PortalScreenshot() override;

    // How long the portal gets to answer, from the call to the Response signal.
    void setTimeoutMs(int ms);
    int timeoutMs() const;
    // The time-out of every new PortalScreenshot (30 s unless changed; tests shorten it).
    static void setDefaultTimeoutMs(int ms);
    static int defaultTimeoutMs();

    // Asks the portal for the screenshot; `finished` follows once, later (never from inside
    // this call). A second call does nothing.
    void start();
    bool isFinished() const { return m_finished; }
    const Result &result() const { return m_result; }

    // A screenshot taken from start to finish on the session bus.
    static QCoro::Task<Result> take();

    // The request object's path the portal makes for the caller with unique bus name
    // `uniqueName` (":1.42") and `token`: /org/freedesktop/portal/desktop/request/1_42/TOKEN.
    static QString requestPath(const QString &uniqueName, const QString &token);

    // Reads and decodes the file that a `uri` of the portal names; runs on any thread.
    static Result readImageFile(const QString &uri);

signals:
    void finished();

private slots:
    void onResponse(uint response, const QVariantMap &results, const QDBusMessage &message);

private:
    bool subscribe(const QString &path);
    void unsubscribe();
    void onCallReturned(const QDBusMessage &reply);
    void fail(const QString &why);
    // Ends the exchange with `result` on a later turn of the event loop.
    void finishLater(Result result);
    void closeRequest();

    QDBusConnection m_bus;
    QTimer m_timeout;
    QString m_subscribedPath;
    bool m_started = false;
    bool m_answered = false; // a Response came: later ones are not looked at
    bool m_finished = false;
    Result m_result;
};
