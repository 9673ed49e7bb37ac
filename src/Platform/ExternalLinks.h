#pragma once

#include <QString>
#include <QUrl>
#include <functional>

// Opens web pages in the user's default browser.
namespace ExternalLinks {

using Opener = std::function<bool(const QUrl &url)>;

// Hands `url` to the browser (QDesktopServices::openUrl unless replaced). The outcome is
// returned for callers that care; the app's screens do not look at it.
bool openInBrowser(const QUrl &url);

// Opens the maker's web-site address followed by `path` (e.g. "/privacy_policy"). When the
// configured address forms no URL, nothing is opened and one line is printed.
void openWebsitePage(const QString &path);

// Replaces the opener (tests use this so that no browser is launched). An empty opener
// restores the default. Returns the previous one.
Opener setOpener(Opener opener);

} // namespace ExternalLinks
