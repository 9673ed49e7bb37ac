#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>
#include <optional>

// The three addresses the app is configured with. None has a built-in default.
// Each is looked up, first match wins: the command line (--backend-url, --website-url,
// --update-feed-url), then the environment (PELMOR_BACKEND_URL, PELMOR_WEBSITE_URL,
// PELMOR_UPDATE_FEED_URL), then the settings file (keys "backend_url", "website_url",
// "update_feed_url").
namespace AppSettings {

// Reads the command-line overrides; call once from main() before anything asks.
void applyCommandLine(const QStringList &arguments);

QString backendBaseUrl();
QString websiteUrl();
QString updateFeedUrl();

// Overrides for tests and tools (an empty string clears the override).
void setBackendBaseUrl(const QString &url);
void setWebsiteUrl(const QString &url);
void setUpdateFeedUrl(const QString &url);

// `base` followed by `path` as it stands, when that is an absolute http or https URL with
// a host, where `base` holds no query or fragment ("?" or "#"); anything else forms no URL.
std::optional<QUrl> formUrl(const QString &base, const QString &path);

// Shorthands: the backend or web-site address followed by `path`.
std::optional<QUrl> backendUrl(const QString &path);
std::optional<QUrl> websiteUrlFor(const QString &path);

} // namespace AppSettings
