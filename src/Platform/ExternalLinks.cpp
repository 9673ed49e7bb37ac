/*
 * Opens web pages through a replaceable opener kept in one function-local static. When that opener
 * is empty, QDesktopServices opens the page instead. openWebsitePage first builds the URL from the
 * settings.
 */
#include "ExternalLinks.h"

#include "AppSettings.h"
#include "Diagnostics.h"

#include <QDesktopServices>

namespace ExternalLinks {
namespace {
Opener &currentOpener()
{
    static Opener opener;
    return opener;
}
} // namespace

bool openInBrowser(const QUrl &url)
{
    // An empty std::function tests false, so a default or reset opener falls through to the
    // desktop service.
    if (const Opener &opener = currentOpener())
        return opener(url);
    return QDesktopServices::openUrl(url);
}

void openWebsitePage(const QString &path)
{
    const std::optional<QUrl> url = AppSettings::websiteUrlFor(path);
    if (!url) {
        Diagnostics::print(QStringLiteral("Cannot open %1: the web-site address is not set or is not an http(s) address")
                               .arg(path));
        return;
    }
    openInBrowser(*url);
}

Opener setOpener(Opener opener)
{
    Opener previous = std::move(currentOpener());
    currentOpener() = std::move(opener);
    return previous;
}

} // namespace ExternalLinks
