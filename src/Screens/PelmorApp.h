#pragma once

#include <QObject>
#include <QStringList>
#include <memory>

class AccountManager;
class ChatViewModel;
class SelectionChatManager;
class UpdaterController;
class UserDefaults;
class QQmlApplicationEngine;
class QQuickWindow;

// The application: the update controller (started at once), the three models shared by every
// view for the whole run, the stored entries, and the one window whose content is the root
// view. One per process.
class PelmorApp : public QObject
{
    Q_OBJECT

public:
    // `userDefaults` replaces the application's own settings file (tests pass one over a
    // temporary file); the app takes ownership. Without it, the standard one is used.
    explicit PelmorApp(UserDefaults *userDefaults = nullptr, QObject *parent = nullptr);
    ~PelmorApp() override;

    // Registers the bundled fonts with the font database. Runs once per process (createWindow
    // starts it on a worker thread while the views load); a later call, or one made meanwhile,
    // returns the families once they are all loaded.
    static QStringList registerFonts();

    UpdaterController *updaterController() const { return m_updaterController; }
    AccountManager *accountManager() const { return m_accountManager; }
    ChatViewModel *chatViewModel() const { return m_chatViewModel; }
    SelectionChatManager *selectionChatManager() const { return m_selectionChatManager; }
    UserDefaults *userDefaults() const { return m_userDefaults; }

    // Builds the window scene (800 x 800 by default, transparent, the root view as content)
    // and shows it unless `show` is false. Returns the window, or nullptr when the views
    // could not be loaded (the reason is printed).
    QQuickWindow *createWindow(bool show = true);
    QQuickWindow *window() const { return m_window; }
    QQmlApplicationEngine *engine() const { return m_engine.get(); }

private:
    UpdaterController *m_updaterController = nullptr;
    AccountManager *m_accountManager = nullptr;
    ChatViewModel *m_chatViewModel = nullptr;
    SelectionChatManager *m_selectionChatManager = nullptr;
    UserDefaults *m_userDefaults = nullptr;
    QQuickWindow *m_window = nullptr;
    std::unique_ptr<QQmlApplicationEngine> m_engine;
};
