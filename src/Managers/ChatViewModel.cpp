/*
 * Holds the open chats (tabs) and stored ones (dormant chats) by title, the active tab, and
 * code-point-sorted title lists, signalling each change. Views see the active tab's messages
 * through a list model that calls activeList(), so each change to that list is wrapped in the
 * model's begin and end calls. Streamed answers are tracked by id from appendExchangeMessages
 * through appendAnswerText to finishAnswer. When their tab's list is replaced or closed, they are
 * detached and collect their text apart.
 */
#include "ChatViewModel.h"

#include "CodePointOrder.h"
#include "MessageListModel.h"

#include <utility>

// The model reads whatever list activeList() gives at each moment.
ChatViewModel::ChatViewModel(QObject *parent)
    : QObject(parent)
    , m_activeMessages(new MessageListModel([this] { return activeList(); }, this))
{
}

ChatViewModel::~ChatViewModel() = default;

QAbstractListModel *ChatViewModel::activeMessages() const
{
    return m_activeMessages;
}

// Null when no tab is active or the active title has no open tab; otherwise a pointer into m_tabs
// itself.
const QList<MessageDetails> *ChatViewModel::activeList() const
{
    if (m_activeTab.isEmpty())
        return nullptr;
    const auto it = m_tabs.constFind(m_activeTab);
    return it == m_tabs.cend() ? nullptr : &it.value();
}

// ---- whole-property writers -------------------------------------------------------------

void ChatViewModel::setTabs(const ChatMap &tabs)
{
    // True when the active tab appears, disappears or gets different messages; an identical list
    // causes no model reset.
    const bool activeListReplaced = !m_activeTab.isEmpty()
        && (m_tabs.contains(m_activeTab) != tabs.contains(m_activeTab)
            || m_tabs.value(m_activeTab) != tabs.value(m_activeTab));
    const bool keysChanged = m_tabs.keys() != tabs.keys();

    // A list that stays exactly as it was keeps any answer streaming into it; every other
    // list is replaced, and answers streaming into the old one go on without it.
    for (auto it = m_tabs.cbegin(); !m_answers.isEmpty() && it != m_tabs.cend(); ++it) {
        const auto replacement = tabs.constFind(it.key());
        // Detaching must come before m_tabs is overwritten, because it reads each answer's text
        // from the old list.
        if (replacement == tabs.cend() || replacement.value() != it.value())
            detachAnswersIn(it.key());
    }

    if (activeListReplaced)
        m_activeMessages->beginReplace();
    m_tabs = tabs;
    if (activeListReplaced)
        m_activeMessages->endReplace();
    // Emitted even when nothing differed; titles are re-sorted only when the keys did.
    emit tabsChanged();
    if (keysChanged)
        updateOpenTabTitles();
}

void ChatViewModel::setDormantTabs(const ChatMap &dormantTabs)
{
    const bool keysChanged = m_dormantTabs.keys() != dormantTabs.keys();
    m_dormantTabs = toDormantChatMap(dormantTabs);
    emit dormantTabsChanged();
    if (keysChanged)
        updateDormantTabTitles();
}

void ChatViewModel::setActiveTab(const QString &title)
{
    if (title == m_activeTab)
        return;
    m_activeMessages->beginReplace();
    m_activeTab = title;
    m_activeMessages->endReplace();
    emit activeTabChanged();
}

// ---- operations -------------------------------------------------------------------------

namespace {
template<class Tabs, class DormantTabs>
QString untitledName(const Tabs &tabs, const DormantTabs &dormantTabs)
{
    // Starts one past the count of dormant titles containing "Tab" anywhere: with dormant "Table
    // notes" and "Tab 1" it tries "Tab 3" first. Open tabs are only checked for a clash.
    qsizetype counter = 1;
    for (auto it = dormantTabs.keyBegin(); it != dormantTabs.keyEnd(); ++it) {
        if (it->contains(QLatin1String("Tab"), Qt::CaseSensitive))
            ++counter;
    }
    // The count alone can name a chat that exists (e.g. "Tab 1" and "Tab 3" give "Tab 3");
    // count on to the first name that is free, so no chat is ever overwritten.
    for (;; ++counter) {
        const QString name = QLatin1String("Tab ") + QString::number(counter);
        if (!tabs.contains(name) && !dormantTabs.contains(name))
            return name;
    }
}
} // namespace

void ChatViewModel::createNewUntitledTab()
{
    const QString name = untitledName(m_tabs, m_dormantTabs);
    // The empty dormant chat takes the name in both maps; the new tab is not made active.
    putTab(name, {});
    setDormantChat(name, {});
}

void ChatViewModel::switchActiveTab(const QString &tabName)
{
    setActiveTab(tabName);
}

bool ChatViewModel::openChat(const QString &title)
{
    // Unknown titles change nothing; otherwise the stored messages replace any open tab of that
    // title.
    const auto it = m_dormantTabs.constFind(title);
    if (it == m_dormantTabs.cend())
        return false;
    putTab(title, it.value().messages());
    setActiveTab(title);
    return true;
}

void ChatViewModel::closeTab(const QString &title)
{
    // Clearing first resets the model while the list still exists, even when the title is not
    // open.
    if (title == m_activeTab)
        setActiveTab(QString());
    if (!m_tabs.contains(title))
        return;
    // Before the removal, since detaching reads from this tab's list.
    detachAnswersIn(title);
    m_tabs.remove(title);
    emit tabsChanged();
    updateOpenTabTitles();
}

void ChatViewModel::setDormantChat(const QString &title, const QList<MessageDetails> &messages)
{
    const bool newKey = !m_dormantTabs.contains(title);
    m_dormantTabs.insert(title, DormantChat(messages));
    emit dormantTabsChanged();
    if (newKey)
        updateDormantTabTitles();
}

void ChatViewModel::setDormantChats(const DormantChatMap &chats, QList<DormantChat> *replaced)
{
    // Empty input emits nothing; overwritten chats go to *replaced, when given, in the order chats
    // is walked.
    if (chats.isEmpty())
        return;
    bool newKey = false;
    for (auto it = chats.cbegin(); it != chats.cend(); ++it) {
        auto held = m_dormantTabs.find(it.key());
        if (held == m_dormantTabs.end()) {
            newKey = true;
            m_dormantTabs.insert(it.key(), it.value());
            continue;
        }
        if (replaced)
            replaced->append(std::exchange(held.value(), it.value()));
        else
            held.value() = it.value();
    }
    emit dormantTabsChanged();
    if (newKey)
        updateDormantTabTitles();
}

bool ChatViewModel::replaceDormantChats(const DormantChatMap &base, DormantChatMap merged, QStringList sortedTitles,
                                       DormantChatMap *previous)
{
    // Succeeds only while m_dormantTabs still shares its data with base, so no write has detached
    // it since base was copied; otherwise nothing changes. previous must not be null.
    if (!m_dormantTabs.isSharedWith(base))
        return false;
    const bool keysChanged = merged.size() != m_dormantTabs.size();
    *previous = std::exchange(m_dormantTabs, std::move(merged));
    emit dormantTabsChanged();
    // sortedTitles is taken as given, and only when the number of chats changed.
    if (keysChanged && sortedTitles != m_dormantTabTitles) {
        m_dormantTabTitles = std::move(sortedTitles);
        emit dormantTabTitlesChanged();
    }
    return true;
}

// ---- helpers ----------------------------------------------------------------------------

void ChatViewModel::putTab(const QString &title, const QList<MessageDetails> &messages)
{
    const bool newKey = !m_tabs.contains(title);
    const bool shown = !m_activeTab.isEmpty() && title == m_activeTab;
    // Detached first, while their rows still read the text about to be overwritten.
    detachAnswersIn(title);
    if (shown)
        m_activeMessages->beginReplace();
    m_tabs.insert(title, messages);
    if (shown)
        m_activeMessages->endReplace();
    emit tabsChanged();
    if (newKey)
        updateOpenTabTitles();
}

void ChatViewModel::updateOpenTabTitles()
{
    QStringList titles = sortedByCodePoint(m_tabs.keys());
    if (titles == m_openTabTitles)
        return;
    m_openTabTitles = std::move(titles);
    emit openTabTitlesChanged();
}

void ChatViewModel::updateDormantTabTitles()
{
    QStringList titles = sortedByCodePoint(m_dormantTabs.keys());
    if (titles == m_dormantTabTitles)
        return;
    m_dormantTabTitles = std::move(titles);
    emit dormantTabTitlesChanged();
}

QString ChatViewModel::freeTitleForNewChat(const QString &streamedTitle) const
{
    // An empty title would open a tab that the views take for "no tab"; a taken one would
    // wipe the open tab's messages. Both get a free title instead.
    if (streamedTitle.isEmpty())
        return untitledName(m_tabs, m_dormantTabs);
    if (!m_tabs.contains(streamedTitle))
        return streamedTitle;
    // Only open tabs are checked: with "Notes" and "Notes 2" open, "Notes" becomes "Notes 3".
    for (qsizetype n = 2;; ++n) {
        const QString candidate = streamedTitle + QLatin1Char(' ') + QString::number(n);
        if (!m_tabs.contains(candidate))
            return candidate;
    }
}

void ChatViewModel::registerNewChat(const QString &title)
{
    // An open tab of this title would be emptied; freeTitleForNewChat gives one that is free.
    putTab(title, {});
    setActiveTab(title);
}

quint64 ChatViewModel::appendExchangeMessages(const QString &title, const QString &prompt)
{
    const quint64 id = ++m_lastAnswerId;
    AnswerInFlight &answer = m_answers[id];
    answer.title = title;
    const auto it = m_tabs.find(title);
    if (it == m_tabs.end())
        return id; // no such tab open: the answer is kept by the exchange alone
    const bool shown = !m_activeTab.isEmpty() && title == m_activeTab;
    // With three messages already, the prompt goes to row 3 and the answer to row 4, which is kept
    // as the answer's row.
    const qsizetype first = it->size();
    if (shown)
        m_activeMessages->beginAppend(int(first), int(first + 1));
    it->append(MessageDetails{prompt, From::User});
    it->append(MessageDetails{QString(), From::AI});
    if (shown)
        m_activeMessages->endAppend();
    answer.row = first + 1;
    answer.attached = true;
    emit tabsChanged();
    return id;
}

void ChatViewModel::appendAnswerText(quint64 id, QStringView text)
{
    const auto answer = m_answers.find(id);
    // Finished or unknown ids are ignored.
    if (answer == m_answers.end())
        return;
    if (!answer->attached) {
        answer->detachedText.append(text);
        return;
    }
    // While attached, the tab exists and its list has only grown since the message was added.
    (*m_tabs.find(answer->title))[answer->row].MessageContent.append(text);
    emit tabsChanged();
    // Only the shown tab refreshes a model row.
    if (!m_activeTab.isEmpty() && m_activeTab == answer->title)
        m_activeMessages->notifyContentChanged(int(answer->row));
}

QString ChatViewModel::answerText(quint64 id) const
{
    const auto answer = m_answers.constFind(id);
    if (answer == m_answers.cend())
        return {};
    // An attached answer is read from its row, empty if that row is gone.
    if (!answer->attached)
        return answer->detachedText;
    return m_tabs.value(answer->title).value(answer->row).MessageContent;
}

void ChatViewModel::finishAnswer(quint64 id)
{
    // Afterwards the id reads as empty text.
    m_answers.remove(id);
}

void ChatViewModel::detachAnswersIn(const QString &title)
{
    for (auto answer = m_answers.begin(); answer != m_answers.end(); ++answer) {
        // Already detached answers keep their own text.
        if (!answer->attached || answer->title != title)
            continue;
        // Shares the text; it is copied only if it grows further.
        answer->detachedText = m_tabs.value(title).value(answer->row).MessageContent;
        answer->attached = false;
    }
}
