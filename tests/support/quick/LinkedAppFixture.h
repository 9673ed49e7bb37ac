#pragma once

#include <QPointF>
#include <QString>

#include <memory>

class FakeBackend;
class PelmorApp;
class PelmorHomeScreen;
class QQuickItem;
class QQuickWindow;
class QWindow;

// The real app with an account linked, its window (the real QML) on the screen and registered
// as the app's window, against the loopback fake backend: the set-up of the suites that drive
// the capture road and the region picker in a real window system.
class LinkedAppFixture
{
public:
    LinkedAppFixture();
    ~LinkedAppFixture();

    // Settings and standard paths of the whole test in `directory`, never the user's.
    static void keepSettingsIn(const QString &directory);

    // Points the settings at `backend`, links account `accountId` (user "Ada") in a settings
    // file of `settingsFile`, makes the app and its window and waits until the window is
    // exposed and the selection list has been asked for. False when a step fails.
    bool start(FakeBackend &backend, const QString &settingsFile, const QString &accountId);
    // Unregisters the window, deletes the app and clears the backend address.
    void stop();

    // The one shown item of that name in the app's window; null when none or several are shown.
    QQuickItem *find(const QString &name) const;
    // Presses one of the Select Action panel's options as the user does (back to the panel
    // first when an action is on view). False when the option is not shown within 5 s.
    bool pressOption(const QString &name);

    PelmorApp *app() const { return m_app.get(); }
    QQuickWindow *window() const { return m_window; }
    PelmorHomeScreen *home() const { return m_home; }

private:
    std::unique_ptr<PelmorApp> m_app;
    QQuickWindow *m_window = nullptr;
    PelmorHomeScreen *m_home = nullptr;
};

// A drag with the left button on `window` from `from` to `to` (window coordinates, fractions
// kept): a press, a move halfway, a move to the end and the release, each handed to the window
// as the window system hands a pointer event.
void dragPointer(QWindow *window, QPointF from, QPointF to);
