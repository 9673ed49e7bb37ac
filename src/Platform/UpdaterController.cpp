/*
 * Keeps a started flag that is set once, and answers a check with one printed line and a signal.
 */
#include "UpdaterController.h"

#include "AppSettings.h"
#include "Diagnostics.h"

UpdaterController::UpdaterController(bool startingUpdater, QObject *parent)
    : QObject(parent)
{
    if (startingUpdater)
        startUpdater();
}

void UpdaterController::startUpdater()
{
    // A second start does nothing, so startedChanged fires once at most.
    if (m_started)
        return;
    m_started = true;
    emit startedChanged();
}

void UpdaterController::checkForUpdates()
{
    const std::optional<QUrl> feed = AppSettings::formUrl(AppSettings::updateFeedUrl(), QString());
    if (!feed) {
        Diagnostics::print(QStringLiteral("Update check skipped: no update feed configured"));
    } else {
        // RemoveUserInfo keeps any name or password in the feed address out of the printed line.
        Diagnostics::print(QStringLiteral("Update check requested (feed %1); this build does not install updates")
                               .arg(feed->toString(QUrl::RemoveUserInfo)));
    }
    emit updateCheckRequested();
}
