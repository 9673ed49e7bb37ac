#pragma once

#include <QJsonObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

#include "AccountManager.h"
#include "ChatViewModel.h"
#include "PelmorHomeScreen.h"
#include "SelectionChatManager.h"
#include "UpdaterController.h"
#include "UserDefaults.h"

// The root view's logic: which screen the window shows (the welcome screen until the stored
// "account_linked" flag is true, the home screen from then on, following the flag live) and
// the steps run each time the home screen comes on screen.
//
// The models and the stored entries are handed in as properties (the views pass the app's
// instances); the update controller may be absent, in which case the update check is skipped.
// While the flag is true it holds the home screen's controller, made with those models, which
// the home screen's view draws.
class ContentView : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(ContentViewController)
    Q_PROPERTY(bool accountLinked READ accountLinked NOTIFY accountLinkedChanged)
    Q_PROPERTY(UserDefaults *userDefaults READ userDefaults WRITE setUserDefaults NOTIFY userDefaultsChanged)
    Q_PROPERTY(AccountManager *accountManager READ accountManager WRITE setAccountManager NOTIFY accountManagerChanged)
    Q_PROPERTY(ChatViewModel *chatViewModel READ chatViewModel WRITE setChatViewModel NOTIFY chatViewModelChanged)
    Q_PROPERTY(SelectionChatManager *selectionChatManager READ selectionChatManager WRITE setSelectionChatManager NOTIFY selectionChatManagerChanged)
    Q_PROPERTY(UpdaterController *updaterController READ updaterController WRITE setUpdaterController NOTIFY updaterControllerChanged)
    // The home screen's controller while an account is linked (and the three models are set),
    // else null. A new one each time the home screen takes over.
    Q_PROPERTY(PelmorHomeScreen *homeScreen READ homeScreen NOTIFY homeScreenChanged)

public:
    explicit ContentView(QObject *parent = nullptr);

    // The stored "account_linked" flag (false without stored entries).
    bool accountLinked() const;

    UserDefaults *userDefaults() const { return m_userDefaults; }
    void setUserDefaults(UserDefaults *defaults);
    AccountManager *accountManager() const { return m_accountManager; }
    void setAccountManager(AccountManager *manager);
    ChatViewModel *chatViewModel() const { return m_chatViewModel; }
    void setChatViewModel(ChatViewModel *model);
    SelectionChatManager *selectionChatManager() const { return m_selectionChatManager; }
    void setSelectionChatManager(SelectionChatManager *manager);
    UpdaterController *updaterController() const { return m_updaterController; }
    void setUpdaterController(UpdaterController *controller);
    PelmorHomeScreen *homeScreen() const { return m_homeScreen; }

    // Run each time the home screen comes on screen, in this order: copy the stored account
    // id and user name into AccountManager, ask the update controller (if any) for a check,
    // then start the chat-list load and the selection-chat load with the stored account id,
    // without waiting for either.
    Q_INVOKABLE void onHomeScreenAppear();

signals:
    void accountLinkedChanged();
    void userDefaultsChanged();
    void accountManagerChanged();
    void chatViewModelChanged();
    void selectionChatManagerChanged();
    void updaterControllerChanged();
    void homeScreenChanged();

private:
    void updateHomeScreen();

    QPointer<UserDefaults> m_userDefaults;
    QPointer<AccountManager> m_accountManager;
    QPointer<ChatViewModel> m_chatViewModel;
    QPointer<SelectionChatManager> m_selectionChatManager;
    QPointer<UpdaterController> m_updaterController;
    QPointer<PelmorHomeScreen> m_homeScreen;
};

// Starts a chat-list load (get_pelmor_chats) for the account without waiting for it; its reply
// goes to handleChatListReply, with the model if it still exists by then. Used by the root view
// and the welcome screen. The reply is read on a worker thread (a history can run to tens of
// megabytes); the model takes it on the main thread, and its lines keep the place in the
// diagnostic output that the reply's arrival gave them.
void loadChatList(const QString &accountID, ChatViewModel *chatViewModel);

// Completion of a chat-list load: a good reply replaces the messages of each title it holds in
// `chatViewModel`'s dormant tabs, leaving other titles alone, and prints "Chats: <the list>"
// and then the resulting map; anything else changes nothing and prints "Error", then the body
// when there is one. Replies take effect in the order they came: while an earlier one is still
// being read on a worker, this one waits for it.
void handleChatListReply(int status, std::optional<QJsonObject> body, ChatViewModel *chatViewModel);

// The completion loadChatList uses: handleChatListReply from the body's bytes (none: a
// transport failure). A large body is read on a worker (a good one chat by chat, without a
// whole JSON document) and reaches the model later, on the main thread, still in its turn
// among the replies and the diagnostic lines.
void receiveChatListBody(int status, std::optional<QByteArray> body, ChatViewModel *chatViewModel);

// Completion of a selection-chat load (get_selection_chats): a good reply replaces the whole
// store; anything else changes nothing and prints "GetSelectionChats error", then the body when
// there is one.
void handleSelectionChatsReply(int status, std::optional<QJsonObject> body,
                               SelectionChatManager *selectionChatManager);

// The selection-chat list load (get_selection_chats for the account): the body is gathered and
// read off the main thread as it arrives; the outcome is handleSelectionChatsReply's, handed
// to the store on the main thread unless a later reply came meanwhile.
void loadSelectionChats(const QString &accountID, SelectionChatManager *selectionChatManager);
// The same from a body's bytes (none: a transport failure); a large body is read on a worker.
void receiveSelectionChatsBody(int status, std::optional<QByteArray> body, SelectionChatManager *selectionChatManager);

// One-line text form of a chat map for diagnostic lines, e.g.
// {"Trip": [user: "Hi", ai: "Hello"]}
QString describeChatMap(const ChatMap &chats);
// The same text in UTF-8, handed out in pieces (a chat at a time) to `write`.
void writeChatMap(const ChatMap &chats, const std::function<void(QByteArrayView)> &write);
void writeChatMap(const DormantChatMap &chats, const std::function<void(QByteArrayView)> &write);
