/*
 * Fetches images from web addresses for the views and decodes them off the main thread.
 * WebImageFetcher, one per process, first looks in a byte-bounded cache, joins a second caller for
 * the same URL to the fetch already under way, checks every address the host name resolves to,
 * requests the first one by address, follows redirects itself one hop at a time and caps the body
 * size. WebImageLoader, a QML object, starts a load once its properties are set, asks an optional
 * WebImageBudget for the URL, and decodes the bytes as PNG or JPEG only, on a small thread pool,
 * at no more than its maxSize. A generation count drops any answer that belongs to an earlier
 * load.
 */
#include "WebImage.h"

#include "Network.h"
#include "UntrustedImage.h"

#include <QBuffer>
#include <QHostInfo>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThreadPool>
#include <QTimer>

#include <array>

namespace {

// A range in text form and its prefix length in bits.
struct Subnet {
    const char *prefix;
    int length;
};

// Ranges that are not the public internet.
constexpr std::array NonPublicV4{
    Subnet{"0.0.0.0", 8},       // "this" network, unspecified
    Subnet{"10.0.0.0", 8},      // private
    Subnet{"100.64.0.0", 10},   // carrier-grade NAT
    Subnet{"127.0.0.0", 8},     // loopback
    Subnet{"169.254.0.0", 16},  // link-local
    Subnet{"172.16.0.0", 12},   // private
    Subnet{"192.0.0.0", 24},    // protocol assignments
    Subnet{"192.0.2.0", 24},    // documentation
    Subnet{"192.88.99.0", 24},  // 6to4 relay
    Subnet{"192.168.0.0", 16},  // private
    Subnet{"198.18.0.0", 15},   // benchmarking
    Subnet{"198.51.100.0", 24}, // documentation
    Subnet{"203.0.113.0", 24},  // documentation
    Subnet{"224.0.0.0", 4},     // multicast
    Subnet{"240.0.0.0", 4},     // reserved, broadcast
};

bool inSubnet(const QHostAddress &address, const char *prefix, int length)
{
    return address.isInSubnet(QHostAddress(QString::fromLatin1(prefix)), length);
}

// `v4` is the address as a 32-bit number; matching any range in the table makes it not public.
bool isPublicV4(quint32 v4)
{
    const QHostAddress address(v4);
    for (const Subnet &s : NonPublicV4) {
        if (inSubnet(address, s.prefix, s.length))
            return false;
    }
    return true;
}

// Created on the first call; at most two decodes run at once.
QThreadPool *decodePool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(2);
        return p;
    }();
    return pool;
}

} // namespace

WebImageFetcher *WebImageFetcher::instance()
{
    static WebImageFetcher *fetcher = new WebImageFetcher;
    return fetcher;
}

// The manager never follows a redirect by itself: each hop comes back to start() and is checked
// there.
WebImageFetcher::WebImageFetcher(QObject *parent) : QObject(parent), m_network(new QNetworkAccessManager(this))
{
    m_network->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

// Replaces the QHostInfo lookup that start() makes for a host name.
void WebImageFetcher::setResolver(Resolver resolver)
{
    m_resolver = std::move(resolver);
}

// Replaces isPublicAddress() for each address that judge() looks at.
void WebImageFetcher::setAddressJudge(AddressJudge judge)
{
    m_judge = std::move(judge);
}

// Fetches still under way are untouched; they fill the cache again when they finish.
void WebImageFetcher::clearCache()
{
    m_cache.clear();
    m_cacheOrder.clear();
    m_cacheBytes = 0;
}

bool WebImageFetcher::isPublicAddress(const QHostAddress &address)
{
    if (address.isNull())
        return false;
    if (address.protocol() == QAbstractSocket::IPv4Protocol)
        return isPublicV4(address.toIPv4Address());
    if (address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;

    const Q_IPV6ADDR a = address.toIPv6Address();
    auto embeddedV4 = [&a](int at) {
        return quint32(a[at]) << 24 | quint32(a[at + 1]) << 16 | quint32(a[at + 2]) << 8 | quint32(a[at + 3]);
    };
    bool mapped = false;
    const quint32 v4 = address.toIPv4Address(&mapped); // ::ffff:a.b.c.d
    if (mapped)
        return isPublicV4(v4);
    if (inSubnet(address, "64:ff9b::", 96)) // NAT64
        return isPublicV4(embeddedV4(12));
    if (inSubnet(address, "2002::", 16)) // 6to4
        return isPublicV4(embeddedV4(2));
    // Only global unicast, less Teredo and the documentation range.
    if (!inSubnet(address, "2000::", 3))
        return false;
    return !inSubnet(address, "2001::", 32) && !inSubnet(address, "2001:db8::", 32);
}

bool WebImageFetcher::judge(const QString &host, const QList<QHostAddress> &addresses) const
{
    // An empty list, a failed lookup included, is refused.
    if (addresses.isEmpty())
        return false;
    // A name that resolves to any local address is refused as a whole.
    for (const QHostAddress &address : addresses) {
        const bool allowed = m_judge ? m_judge(host, address) : isPublicAddress(address);
        if (!allowed)
            return false;
    }
    return true;
}

void WebImageFetcher::fetch(const QUrl &url, QObject *context, Done done)
{
    // A hit moves the URL to the end of the order list, so eviction takes the least recently used
    // URL first.
    const auto cached = m_cache.constFind(url);
    if (cached != m_cache.cend()) {
        m_cacheOrder.removeOne(url);
        m_cacheOrder.append(url);
        const QByteArray bytes = *cached;
        // Always later, never inside the caller.
        QTimer::singleShot(0, context, [bytes, done = std::move(done)] { done(bytes, QString()); });
        return;
    }
    // A second caller for a URL already being fetched waits on that fetch; no new request is made.
    auto pending = m_pending.find(url);
    if (pending != m_pending.end()) {
        pending->append({context, std::move(done)});
        return;
    }
    m_pending.insert(url, {{context, std::move(done)}});
    start(url, url, 0);
}

void WebImageFetcher::start(const QUrl &original, const QUrl &url, int hops)
{
    const QString scheme = url.scheme().toLower();
    const QString host = url.host(QUrl::FullyEncoded);
    // Only http and https with a host and no user info go on; anything else finishes with an error
    // for every waiter.
    if (!url.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || host.isEmpty()
        || !url.userInfo().isEmpty()) {
        finish(original, {}, QStringLiteral("not a web address"));
        return;
    }
    // The lookup callback may come after the fetcher is gone; the weak pointer then makes it do
    // nothing.
    QPointer<WebImageFetcher> self(this);
    auto resolved = [self, original, url, host, hops](QList<QHostAddress> addresses) {
        if (!self)
            return;
        if (!self->judge(host, addresses)) {
            self->finish(original, {}, QStringLiteral("refused: %1 is not on the public internet").arg(host));
            return;
        }
        // Every address was judged, but the request goes only to the first.
        self->request(original, url, addresses.constFirst(), hops);
    };
    // A host written as an IP address needs no lookup and is judged as it stands.
    const QHostAddress literal(url.host());
    if (!literal.isNull()) {
        resolved({literal});
        return;
    }
    if (m_resolver) {
        m_resolver(host, resolved);
        return;
    }
    QHostInfo::lookupHost(host, this, [resolved](const QHostInfo &info) {
        resolved(info.error() == QHostInfo::NoError ? info.addresses() : QList<QHostAddress>());
    });
}

void WebImageFetcher::request(const QUrl &original, const QUrl &url, const QHostAddress &address, int hops)
{
    // The request goes to the address judged; the name it was judged for is the Host header
    // and, over TLS, the name in the server's certificate.
    QUrl pinned = url;
    // The Host header keeps the name and port: host example.org on port 8080 gives
    // "example.org:8080", and the IPv6 host ::1 gives "[::1]".
    pinned.setHost(address.toString());
    QNetworkRequest request(pinned);
    QByteArray hostHeader = url.host(QUrl::FullyEncoded).toUtf8();
    if (hostHeader.contains(':'))
        hostHeader = '[' + hostHeader + ']';
    if (url.port() != -1)
        hostHeader += ':' + QByteArray::number(url.port());
    request.setRawHeader("Host", hostHeader);
    if (url.scheme().toLower() == QLatin1String("https"))
        request.setPeerVerifyName(url.host(QUrl::FullyEncoded));
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // Cookies and reused credentials are neither sent nor stored by the manager for these
    // requests.
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setTransferTimeout(TimeoutMs);
    request.setRawHeader("Accept", "image/*");

    QNetworkReply *reply = m_network->get(request);
    Network::limitReadBuffer(reply, 64 * 1024); // past the cap the reply is aborted, not drained
    // The body and the cut flag are shared by the three handlers below and outlive this call.
    auto body = std::make_shared<QByteArray>();
    auto tooLarge = std::make_shared<bool>(false);
    auto cut = [reply, tooLarge] {
        *tooLarge = true;
        reply->abort();
    };
    // A declared Content-Length over MaxBytes cuts the reply before any of the body is read.
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, cut] {
        bool ok = false;
        const qint64 length = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
        if (ok && length > MaxBytes)
            cut();
    });
    // Each chunk is checked before it is appended, so the body never grows past MaxBytes.
    connect(reply, &QNetworkReply::readyRead, this, [reply, body, cut] {
        if (body->size() + reply->bytesAvailable() > MaxBytes) {
            cut();
            return;
        }
        body->append(reply->readAll());
    });
    // finished also comes after an abort; the flag tells a size cut apart from other errors.
    connect(reply, &QNetworkReply::finished, this, [this, reply, body, tooLarge, original, url, hops] {
        reply->deleteLater();
        if (*tooLarge) {
            finish(original, {}, QStringLiteral("larger than %1 bytes").arg(MaxBytes));
            return;
        }
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status >= 300 && status < 400) {
            const QUrl location = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
            if (location.isEmpty() || hops >= MaxRedirects) {
                finish(original, {}, QStringLiteral("too many redirects"));
                return;
            }
            start(original, url.resolved(location), hops + 1);
            return;
        }
        if (reply->error() != QNetworkReply::NoError || status < 200 || status >= 300) {
            finish(original, {}, reply->errorString());
            return;
        }
        // Bytes not yet read by readyRead are counted before the last append.
        if (body->size() + reply->bytesAvailable() > MaxBytes) {
            finish(original, {}, QStringLiteral("larger than %1 bytes").arg(MaxBytes));
            return;
        }
        body->append(reply->readAll());
        finish(original, *body, QString());
    });
}

void WebImageFetcher::finish(const QUrl &original, const QByteArray &bytes, const QString &error)
{
    // Only successful bodies no larger than the whole cache go in; the oldest entries then leave
    // until the total fits, so one body of exactly CacheBytes leaves it alone in the cache.
    if (error.isEmpty() && bytes.size() <= CacheBytes) {
        m_cache.insert(original, bytes);
        m_cacheOrder.append(original);
        m_cacheBytes += bytes.size();
        while (m_cacheBytes > CacheBytes && !m_cacheOrder.isEmpty()) {
            const QUrl oldest = m_cacheOrder.takeFirst();
            m_cacheBytes -= m_cache.take(oldest).size();
        }
    }
    // The URL leaves the pending list here, so the next fetch of it starts over or hits the cache;
    // waiters whose context is gone are skipped.
    const QList<Waiter> waiters = m_pending.take(original);
    for (const Waiter &waiter : waiters) {
        if (waiter.context)
            waiter.done(bytes, error);
    }
}

void WebImageBudget::setLimit(int limit)
{
    // A lower limit takes back no URL already granted.
    if (limit == m_limit)
        return;
    m_limit = limit;
    emit limitChanged();
}

bool WebImageBudget::take(const QUrl &url)
{
    // A URL granted before costs nothing again, so the limit counts distinct URLs: with a limit of
    // 2, after a and b are granted, a is granted again and c is refused.
    if (m_granted.contains(url))
        return true;
    if (m_granted.size() >= m_limit)
        return false;
    m_granted.insert(url);
    return true;
}

WebImageLoader::WebImageLoader(QObject *parent) : QObject(parent) {}

void WebImageLoader::setSource(const QUrl &source)
{
    if (source == m_source)
        return;
    m_source = source;
    emit sourceChanged();
    scheduleLoad();
}

void WebImageLoader::setMaxSize(const QSize &size)
{
    if (size == m_maxSize)
        return;
    m_maxSize = size;
    emit maxSizeChanged();
    scheduleLoad();
}

void WebImageLoader::setBudget(WebImageBudget *budget)
{
    if (budget == m_budget)
        return;
    m_budget = budget;
    emit budgetChanged();
    scheduleLoad();
}

void WebImageLoader::componentComplete()
{
    // Nothing loads before the initial properties are all set.
    m_complete = true;
    scheduleLoad();
}

void WebImageLoader::scheduleLoad()
{
    // Changes made in one turn of the event loop lead to one load.
    if (!m_complete || m_scheduled)
        return;
    // Properties set together load once.
    m_scheduled = true;
    QMetaObject::invokeMethod(this, [this] {
        m_scheduled = false;
        load();
    }, Qt::QueuedConnection);
}

void WebImageLoader::setStatus(Status status)
{
    if (status == m_status)
        return;
    m_status = status;
    emit statusChanged();
}

void WebImageLoader::load()
{
    // Each load takes a new generation, so any answer still on its way from an earlier load
    // compares unequal and is dropped.
    const quint64 generation = ++m_generation;
    if (m_source.isEmpty()) {
        if (!m_image.isNull()) {
            m_image = QImage();
            emit imageChanged();
        }
        setStatus(Null);
        return;
    }
    // The status is left as it was; the maxSize change that comes with layout schedules the load.
    if (m_maxSize.width() <= 0 || m_maxSize.height() <= 0)
        return; // not laid out yet
    // A refusal from the budget is an error, and nothing is fetched.
    if (m_budget && !m_budget->take(m_source)) {
        setStatus(Error);
        return;
    }
    setStatus(Loading);
    // The size is copied for this load; a later change schedules a new load with a new generation.
    const QSize maxSize = m_maxSize;
    QPointer<WebImageLoader> self(this);
    WebImageFetcher::instance()->fetch(m_source, this, [self, generation, maxSize](const QByteArray &bytes, const QString &error) {
        if (!self || generation != self->m_generation)
            return;
        if (!error.isEmpty() || bytes.isEmpty()) {
            self->setStatus(Error);
            return;
        }
        // The decode runs on the pool, and its result is posted back to the application's thread,
        // where the loader and its generation are checked again.
        decodePool()->start([self, generation, bytes, maxSize] {
            QImage image = decode(bytes, maxSize);
            QMetaObject::invokeMethod(qApp, [self, generation, image = std::move(image)] {
                if (!self || generation != self->m_generation)
                    return;
                if (image.isNull()) {
                    self->setStatus(Error);
                    return;
                }
                self->m_image = image;
                emit self->imageChanged();
                self->setStatus(Ready);
            }, Qt::QueuedConnection);
        });
    });
}

QImage WebImageLoader::decode(const QByteArray &bytes, QSize maxSize)
{
    // A copy, since QBuffer takes a non-const array.
    QByteArray data = bytes;
    QBuffer buffer(&data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    if (!UntrustedImage::restrictReader(reader))
        return {};
    reader.setAutoTransform(true);
    const QSize full = reader.size();
    if (!full.isValid() || full.isEmpty())
        return {};
    QSize target = full;
    // Scaled to fit inside maxSize, keeping the aspect ratio: 4000 x 3000 into 800 x 800 gives 800
    // x 600; 1 x 5000 into 100 x 100 would give a zero width and is kept at 1 x 100.
    if (target.width() > maxSize.width() || target.height() > maxSize.height())
        target = full.scaled(maxSize, Qt::KeepAspectRatio).expandedTo(QSize(1, 1));
    if (target != full)
        reader.setScaledSize(target); // JPEG and PNG decode straight to the smaller size
    QImage image = reader.read();
    if (image.isNull())
        return {};
    // A plugin that ignored setScaledSize is brought down to the target afterwards.
    if (image.width() > target.width() || image.height() > target.height())
        image = image.scaled(target, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}
