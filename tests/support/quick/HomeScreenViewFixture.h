#pragma once

#include <QList>
#include <QString>

class AccountManager;
class ChatViewModel;
class FakeBackend;
class PelmorHomeScreen;
class QQuickItem;
class QQuickView;
class SelectionChatManager;

// What the suites that drive the drawn home screen set up for each test: the loopback backend
// the settings point at, the app's three models (an account linked as "acct-1", no chats, no
// selections), the home screen's controller made over them, and the real home screen drawing
// it in a window.
// A suite derives from it beside QObject and uses the members by name.
class HomeScreenViewFixture
{
protected:
    // Once per suite: settings in test mode, the bundled fonts loaded, diagnostics silenced.
    static void setUpTestCase();
    // Starts the backend and makes the models. False when the backend cannot listen.
    bool setUpModels();
    // Makes the home screen's controller over the models (once they hold what the test put in
    // them) and loads the home screen drawing it into an 800 x 800 window.
    void showHomeScreen();
    // Closes the window, deletes the models and the backend, and clears the backend address.
    void tearDown();

    // The shown items of that name, top to bottom, then left to right.
    QList<QQuickItem *> visible(const QString &name) const;
    // A click at the centre of the item, which must be shown.
    void click(QQuickItem *item);

    AccountManager *account = nullptr;
    ChatViewModel *chat = nullptr;
    SelectionChatManager *store = nullptr;
    QQuickView *view = nullptr;
    PelmorHomeScreen *home = nullptr;
    FakeBackend *backend = nullptr;
};
