/*
 * Resolves the three configured addresses and builds endpoint URLs from them. Each address is a
 * function-local static Entry holding its option, variable and key names plus an optional
 * override. applyCommandLine and the setters write that override; lookup reads it first, then the
 * environment, then the settings file. formUrl checks the joined string.
 */
#include "AppSettings.h"

#include <QSettings>
#include <QtGlobal>

namespace AppSettings {
namespace {

struct Entry {
    const char *option;   // command-line option
    const char *envVar;   // environment variable
    const char *key;      // settings-file key
    std::optional<QString> override;
};

Entry &backend()
{
    static Entry e{"--backend-url", "PELMOR_BACKEND_URL", "backend_url", {}};
    return e;
}
Entry &website()
{
    static Entry e{"--website-url", "PELMOR_WEBSITE_URL", "website_url", {}};
    return e;
}
Entry &updateFeed()
{
    static Entry e{"--update-feed-url", "PELMOR_UPDATE_FEED_URL", "update_feed_url", {}};
    return e;
}

// An environment variable that is set but empty still wins over the settings file and yields an
// empty string.
QString lookup(const Entry &e)
{
    if (e.override)
        return *e.override;
    if (qEnvironmentVariableIsSet(e.envVar))
        return qEnvironmentVariable(e.envVar);
    return QSettings().value(QLatin1String(e.key)).toString();
}

void setOverride(Entry &e, const QString &value)
{
    if (value.isEmpty())
        e.override.reset();
    else
        e.override = value;
}

} // namespace

void applyCommandLine(const QStringList &arguments)
{
    for (Entry *e : {&backend(), &website(), &updateFeed()}) {
        const QString option = QLatin1String(e->option);
        // The scan does not stop at a match, so a later occurrence replaces an earlier one:
        // "--backend-url a --backend-url=b" leaves "b". The option as the last argument, with no
        // value after it, is ignored. "--backend-url=" sets an empty override.
        for (qsizetype i = 0; i < arguments.size(); ++i) {
            const QString &arg = arguments.at(i);
            if (arg == option && i + 1 < arguments.size())
                e->override = arguments.at(i + 1);
            else if (arg.startsWith(option + QLatin1Char('=')))
                e->override = arg.mid(option.size() + 1);
        }
    }
}

QString backendBaseUrl() { return lookup(backend()); }
QString websiteUrl() { return lookup(website()); }
QString updateFeedUrl() { return lookup(updateFeed()); }

void setBackendBaseUrl(const QString &url) { setOverride(backend(), url); }
void setWebsiteUrl(const QString &url) { setOverride(website(), url); }
void setUpdateFeedUrl(const QString &url) { setOverride(updateFeed(), url); }

std::optional<QUrl> formUrl(const QString &base, const QString &path)
{
    // The path is put after the base: a base with a query or a fragment would carry it into
    // the path's place ("?q=1" + "/api/..." is all query), so every endpoint would be one URL.
    if (base.isEmpty() || base.contains(QLatin1Char('?')) || base.contains(QLatin1Char('#')))
        return std::nullopt;
    // Parsing is strict, so a malformed string forms no URL. A base without scheme or host is
    // relative or hostless and is rejected below.
    const QUrl url(base + path, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return std::nullopt;
    return url;
}

std::optional<QUrl> backendUrl(const QString &path) { return formUrl(backendBaseUrl(), path); }
std::optional<QUrl> websiteUrlFor(const QString &path) { return formUrl(websiteUrl(), path); }

} // namespace AppSettings
