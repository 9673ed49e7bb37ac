#pragma once

#include <QObject>
#include <QtQml/qqmlregistration.h>

// The app's update controller. The shell creates one at start with updating started and
// holds it for the whole run; the home screen asks it for a user-initiated check each time
// it is shown.
//
// The update feed address is a setting (AppSettings::updateFeedUrl()). This build has no
// installer behind it: a check never downloads or runs anything. With no usable feed address
// a check prints one line and does nothing else; with one, it prints that a check was asked
// for.
class UpdaterController : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The update controller is created by the application")
    Q_PROPERTY(bool started READ isStarted NOTIFY startedChanged)

public:
    explicit UpdaterController(bool startingUpdater = true, QObject *parent = nullptr);

    bool isStarted() const { return m_started; }
    void startUpdater();

    // A check the user asked for. Prints one line on standard output.
    Q_INVOKABLE void checkForUpdates();

signals:
    void startedChanged();
    // Emitted once per check, after its line was printed.
    void updateCheckRequested();

private:
    bool m_started = false;
};
