#pragma once

#include "DormantChat.h"
#include "MessageDetails.h"

#include <QAbstractListModel>
#include <QHash>
#include <QObject>
#include <QStringList>
#include <QtQml/qqml.h>
#include <qcoro/qcorotask.h>

#include <optional>

class MessageListModel;

// All chat state of the running app: the chats the sidebar lists (`dormantTabs`), the chats
// open as tabs (`tabs`), the active tab, and the messages of each chat. Nothing is persisted;
// the backend keeps the history. Main thread only.
//
// The two maps hold independent copies of their lists: opening a chat copies its list from
// `dormantTabs` into `tabs`, and the exchanges with the AI change only `tabs`. `activeTab` is
// the empty string (no tab active) or a key of `tabs`.
//
// Notifications: `tabsChanged` is emitted for every change of `tabs`, including every piece
// of streamed answer text, so views must not answer it by copying the map. They bind to the
// finer properties instead: `openTabTitles` and `dormantTabTitles` change only when the set
// of titles changes, and `activeMessages` reports the one row that grew.
class ChatViewModel : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made once by the application and handed to the views")

    Q_PROPERTY(ChatMap tabs READ tabs WRITE setTabs NOTIFY tabsChanged)
    Q_PROPERTY(ChatMap dormantTabs READ dormantTabs WRITE setDormantTabs NOTIFY dormantTabsChanged)
    Q_PROPERTY(QString activeTab READ activeTab WRITE setActiveTab NOTIFY activeTabChanged)
    // Titles of the open tabs / of the listed chats, ascending by code point.
    Q_PROPERTY(QStringList openTabTitles READ openTabTitles NOTIFY openTabTitlesChanged)
    Q_PROPERTY(QStringList dormantTabTitles READ dormantTabTitles NOTIFY dormantTabTitlesChanged)
    // The messages of the active tab (roles "content" and "fromUser"); empty with no active tab.
    Q_PROPERTY(QAbstractListModel *activeMessages READ activeMessages CONSTANT)

public:
    explicit ChatViewModel(QObject *parent = nullptr);
    ~ChatViewModel() override;


    ChatMap tabs() const { return m_tabs; }
    void setTabs(const ChatMap &tabs);
    // The listed chats are held compactly (DormantChat): this builds the whole map, which
    // costs as much as the history. Views use the titles; the chat list works on dormantChats().
    ChatMap dormantTabs() const { return toChatMap(m_dormantTabs); }
    void setDormantTabs(const ChatMap &dormantTabs);
    const DormantChatMap &dormantChats() const { return m_dormantTabs; }
    QString activeTab() const { return m_activeTab; }
    void setActiveTab(const QString &title);

    QStringList openTabTitles() const { return m_openTabTitles; }
    QStringList dormantTabTitles() const { return m_dormantTabTitles; }
    QAbstractListModel *activeMessages() const;

    // Adds an empty untitled chat, "Tab <n>", to `tabs` and then to `dormantTabs`; n starts at
    // 1 plus the number of `dormantTabs` keys containing "Tab" (case-sensitive), and counts
    // on while the name is already a key of either map. `activeTab` is left as it is.
    Q_INVOKABLE void createNewUntitledTab();
    // Sets `activeTab` to `tabName` and does nothing else.
    Q_INVOKABLE void switchActiveTab(const QString &tabName);
    // Opens a chat listed in `dormantTabs`: `tabs` gets a copy of its list (replacing an open
    // tab of that title), then it becomes the active tab. False, and nothing changes, when
    // `dormantTabs` has no such chat.
    Q_INVOKABLE bool openChat(const QString &title);
    // Closes an open tab: when it is the active one, `activeTab` becomes empty first; then
    // the entry leaves `tabs`. `dormantTabs` keeps the chat.
    Q_INVOKABLE void closeTab(const QString &title);
    // `dormantTabs[title]` := messages (an entry of the same title is replaced).
    void setDormantChat(const QString &title, const QList<MessageDetails> &messages);
    // `dormantTabs[title]` := messages for every chat of `chats` (entries of the same titles
    // are replaced, other entries stay), notified once. Costs the number of chats given, not
    // the number of messages: the replaced lists are handed back in `replaced` for the caller
    // to drop where it suits (they can be large).
    void setDormantChats(const DormantChatMap &chats, QList<DormantChat> *replaced = nullptr);
    // The same change worked out elsewhere (on a worker): `merged` is `base` with the new chats
    // put in, `sortedTitles` its titles in code point order. Takes effect only while the
    // listed chats are still `base` (nothing changed them meanwhile), in constant time; the
    // map it replaces goes to `previous`. False, and nothing changes, otherwise.
    bool replaceDormantChats(const DormantChatMap &base, DormantChatMap merged, QStringList sortedTitles,
                             DormantChatMap *previous);

    // Bounds of the two streams. Past them a stream ends as a failed read ("Stream error: ..."):
    // the prompt and what was shown stay, nothing is created or saved.
    // - An answer: 4 MiB of body. Answers are rarely more than some tens of KB; this leaves room
    //   for a very long one while the text held for it (and its save) stays a few MB.
    // - A title reply: 16 KiB in all (up to and including "[DONE]"), and 1024 characters per
    //   line. A title is a few words on one line or a few; anything near these is no title. The
    //   stream bound also ends an endless title that never sends "[DONE]".
    static constexpr qint64 maxAnswerBytes = 4 * 1024 * 1024;
    static constexpr qint64 maxTitleStreamBytes = 16 * 1024;
    static constexpr qsizetype maxTitleLineLength = 1024;

    // Starts a new chat from a first prompt: streams a title from the backend, registers the
    // chat under it, opens it as the active tab and sends the prompt there. A streamed title
    // that is empty, or already the title of an open tab, is replaced by a free one first.
    QCoro::Task<> createTabForMessage(QString message, QString accountID);
    // Sends a prompt in the active tab: appends the prompt and an empty AI message, streams
    // the answer into that AI message as it arrives (each character as soon as it is
    // complete), then saves the answer.
    QCoro::Task<> sendPrompt(QString message, QString accountID);

signals:
    void tabsChanged();
    void dormantTabsChanged();
    void activeTabChanged();
    void openTabTitlesChanged();
    void dormantTabTitlesChanged();

private:
    // An answer in flight writes into the AI message its exchange appended itself. That
    // message stays where it is while its tab's list is only appended to; once the list is
    // replaced or the tab closed, the answer is detached: it takes its text so far along and
    // keeps growing on its own, shown nowhere, until the exchange saves it.
    struct AnswerInFlight {
        QString title;
        qsizetype row = -1;
        bool attached = false;
        QString detachedText;
    };

    QCoro::Task<> runAnswerExchange(QString message, QString accountID, std::optional<QString> title);
    QString freeTitleForNewChat(const QString &streamedTitle) const;
    void registerNewChat(const QString &title);
    quint64 appendExchangeMessages(const QString &title, const QString &prompt);
    void appendAnswerText(quint64 answer, QStringView text);
    QString answerText(quint64 answer) const;
    void finishAnswer(quint64 answer);
    void detachAnswersIn(const QString &title);
    const QList<MessageDetails> *activeList() const;

    void putTab(const QString &title, const QList<MessageDetails> &messages);
    void updateOpenTabTitles();
    void updateDormantTabTitles();

    ChatMap m_tabs;
    DormantChatMap m_dormantTabs;
    QString m_activeTab;
    QStringList m_openTabTitles;
    QStringList m_dormantTabTitles;
    QHash<quint64, AnswerInFlight> m_answers;
    quint64 m_lastAnswerId = 0;
    MessageListModel *m_activeMessages = nullptr;
};
