#pragma once

#include <QHash>
#include <QHostAddress>
#include <QImage>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QSize>
#include <QUrl>
#include <QtQml/qqmlparserstatus.h>
#include <QtQml/qqmlregistration.h>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

// Fetches images named by untrusted text (an analysis, an answer) from the web.
//
// Only http and https addresses of hosts on the public internet are fetched. A name is judged by
// the addresses it resolves to, before anything is sent, and the request then goes to the very
// address that was judged (the name travels in the Host header and, over TLS, as the name the
// certificate is checked against), so a second lookup cannot lead it elsewhere. Redirects are
// followed by hand, each hop judged the same way. A body larger than `MaxBytes` is cut off and
// counts as a failure. No cookies are sent or kept.
//
// Bodies fetched are kept in a small cache by address, so an image whose item is made again (a
// list scrolled back) is not fetched twice; requests for an address already on its way share it.
class WebImageFetcher : public QObject
{
    Q_OBJECT

public:
    static constexpr qint64 MaxBytes = 5 * 1024 * 1024;
    static constexpr int MaxRedirects = 3;
    static constexpr qint64 CacheBytes = 24 * 1024 * 1024;
    static constexpr int TimeoutMs = 30000;

    // Looks up `host` and calls `done` once, on the fetcher's thread, with its addresses (none
    // when it cannot be resolved).
    using Resolver = std::function<void(const QString &host, std::function<void(QList<QHostAddress>)> done)>;
    // Whether an image may be fetched from `address`, which `host` resolved to.
    using AddressJudge = std::function<bool(const QString &host, const QHostAddress &address)>;
    using Done = std::function<void(const QByteArray &bytes, const QString &error)>;

    static WebImageFetcher *instance();

    // Seams for tests; an empty function puts back the system's resolver or `isPublicAddress`.
    void setResolver(Resolver resolver);
    void setAddressJudge(AddressJudge judge);
    // The manager the requests go through (no cookie jar of the app's).
    QNetworkAccessManager *network() const { return m_network; }
    void clearCache();

    // True for an address on the public internet: not unspecified, loopback, private (RFC 1918,
    // carrier-grade NAT), link-local, unique-local, site-local, multicast, broadcast, reserved or
    // documentation ranges. IPv6 forms that carry an IPv4 address are judged by that address.
    static bool isPublicAddress(const QHostAddress &address);

    // Fetches `url`; `done` is called once with the body, or with an empty body and the reason,
    // unless `context` is gone by then.
    void fetch(const QUrl &url, QObject *context, Done done);

private:
    explicit WebImageFetcher(QObject *parent = nullptr);

    struct Waiter {
        QPointer<QObject> context;
        Done done;
    };

    void start(const QUrl &original, const QUrl &url, int hops);
    void request(const QUrl &original, const QUrl &url, const QHostAddress &address, int hops);
    void finish(const QUrl &original, const QByteArray &bytes, const QString &error);
    bool judge(const QString &host, const QList<QHostAddress> &addresses) const;

    QNetworkAccessManager *m_network = nullptr;
    Resolver m_resolver;
    AddressJudge m_judge;
    QHash<QUrl, QList<Waiter>> m_pending;
    QHash<QUrl, QByteArray> m_cache;
    QList<QUrl> m_cacheOrder; // least recently used first
    qint64 m_cacheBytes = 0;
};

// How many distinct images one view may fetch: the first `limit` addresses asked for are
// granted (and stay granted), later ones are refused.
class WebImageBudget : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(int limit READ limit WRITE setLimit NOTIFY limitChanged)

public:
    explicit WebImageBudget(QObject *parent = nullptr) : QObject(parent) {}

    int limit() const { return m_limit; }
    void setLimit(int limit);

    Q_INVOKABLE bool take(const QUrl &url);
    Q_INVOKABLE void reset() { m_granted.clear(); }

signals:
    void limitChanged();

private:
    int m_limit = 20;
    QSet<QUrl> m_granted;
};

// One image from the web for a view: fetched through WebImageFetcher when `source` is set and
// `maxSize` is known, decoded off the main thread at no more than `maxSize` (never enlarged,
// aspect ratio kept). Draw `image` with RoundedImage.
class WebImageLoader : public QObject, public QQmlParserStatus
{
    Q_OBJECT
    QML_ELEMENT
    Q_INTERFACES(QQmlParserStatus)
    Q_PROPERTY(QUrl source READ source WRITE setSource NOTIFY sourceChanged)
    Q_PROPERTY(QSize maxSize READ maxSize WRITE setMaxSize NOTIFY maxSizeChanged)
    Q_PROPERTY(WebImageBudget *budget READ budget WRITE setBudget NOTIFY budgetChanged)
    Q_PROPERTY(Status status READ status NOTIFY statusChanged)
    Q_PROPERTY(QImage image READ image NOTIFY imageChanged)

public:
    enum Status { Null, Loading, Ready, Error };
    Q_ENUM(Status)

    explicit WebImageLoader(QObject *parent = nullptr);

    QUrl source() const { return m_source; }
    void setSource(const QUrl &source);
    QSize maxSize() const { return m_maxSize; }
    void setMaxSize(const QSize &size);
    WebImageBudget *budget() const { return m_budget; }
    void setBudget(WebImageBudget *budget);
    Status status() const { return m_status; }
    QImage image() const { return m_image; }

    void classBegin() override {}
    void componentComplete() override;

    // Decodes `bytes` at no more than `maxSize` (never enlarged). A null image when they are not
    // an image Qt can read.
    static QImage decode(const QByteArray &bytes, QSize maxSize);

signals:
    void sourceChanged();
    void maxSizeChanged();
    void budgetChanged();
    void statusChanged();
    void imageChanged();

private:
    void scheduleLoad();
    void load();
    void setStatus(Status status);

    QUrl m_source;
    QSize m_maxSize;
    QPointer<WebImageBudget> m_budget;
    Status m_status = Null;
    QImage m_image;
    bool m_complete = false;
    bool m_scheduled = false;
    quint64 m_generation = 0;
};
