#include "ContentView.h"

#include "Diagnostics.h"
#include "PerformRequest.h"
#include "ReplyShapes.h"
#include "RequestsAndResponses.h"

#include <QJsonArray>
#include <QJsonDocument>

ContentView::ContentView(QObject *parent)
    : QObject(parent)
{
}

bool ContentView::accountLinked() const
{
    return m_userDefaults && m_userDefaults->accountLinked();
}

void ContentView::setUserDefaults(UserDefaults *defaults)
{
    if (m_userDefaults == defaults)
        return;
    const bool wasLinked = accountLinked();
    if (m_userDefaults)
        disconnect(m_userDefaults, nullptr, this, nullptr);
    m_userDefaults = defaults;
    if (m_userDefaults) {
        // Follows the stored flag live: a write by the welcome screen switches screens at once.
        connect(m_userDefaults, &UserDefaults::accountLinkedChanged, this, &ContentView::accountLinkedChanged);
    }
    emit userDefaultsChanged();
    if (wasLinked != accountLinked())
        emit accountLinkedChanged();
}

void ContentView::setAccountManager(AccountManager *manager)
{
    if (m_accountManager == manager)
        return;
    m_accountManager = manager;
    emit accountManagerChanged();
}

void ContentView::setChatViewModel(ChatViewModel *model)
{
    if (m_chatViewModel == model)
        return;
    m_chatViewModel = model;
    emit chatViewModelChanged();
}

void ContentView::setSelectionChatManager(SelectionChatManager *manager)
{
    if (m_selectionChatManager == manager)
        return;
    m_selectionChatManager = manager;
    emit selectionChatManagerChanged();
}

void ContentView::setUpdaterController(UpdaterController *controller)
{
    if (m_updaterController == controller)
        return;
    m_updaterController = controller;
    emit updaterControllerChanged();
}

void ContentView::onHomeScreenAppear()
{
    if (!m_userDefaults)
        return;
    const QString storedID = m_userDefaults->linkedAccountID();
    const QString storedUsername = m_userDefaults->linkedAccountUsername();

    if (m_accountManager) {
        m_accountManager->setLinkedAccountID(storedID);
        m_accountManager->setLinkedAccountUsername(storedUsername);
    }

    if (m_updaterController)
        m_updaterController->checkForUpdates();

    // Both loads use the stored id and start together; their replies may come in either order.
    loadChatList(storedID, m_chatViewModel);
    RequestAction<GetSelectionChats>(GetSelectionChats{storedID})
        .perform(get_selection_chats(),
                 [store = m_selectionChatManager](int status, std::optional<QJsonObject> body) {
                     handleSelectionChatsReply(status, std::move(body), store);
                 });
}

void loadChatList(const QString &accountID, ChatViewModel *chatViewModel)
{
    RequestAction<GetPelmorChats>(GetPelmorChats{accountID})
        .perform(get_pelmor_chats(),
                 [model = QPointer<ChatViewModel>(chatViewModel)](int status, std::optional<QJsonObject> body) {
                     handleChatListReply(status, std::move(body), model);
                 });
}

void handleChatListReply(int status, std::optional<QJsonObject> body, ChatViewModel *chatViewModel)
{
    const std::optional<ChatMap> chats = parseChatList(status, body);
    if (!chats) {
        Diagnostics::print(QStringLiteral("Error"));
        if (body)
            Diagnostics::print(describeJson(*body));
        return;
    }

    Diagnostics::print(QStringLiteral("Chats: ") + describeJson(body->value(QStringLiteral("Chats")).toObject()));

    if (!chatViewModel)
        return;
    // Each title of the reply gets exactly the reply's messages; titles the reply does not
    // name keep theirs. One assignment, so the views redraw once.
    ChatMap dormant = chatViewModel->dormantTabs();
    for (auto it = chats->cbegin(); it != chats->cend(); ++it)
        dormant.insert(it.key(), it.value());
    if (dormant != chatViewModel->dormantTabs())
        chatViewModel->setDormantTabs(dormant);

    Diagnostics::print(describeChatMap(chatViewModel->dormantTabs()));
}

void handleSelectionChatsReply(int status, std::optional<QJsonObject> body,
                               SelectionChatManager *selectionChatManager)
{
    const std::optional<QJsonObject> records = parseSelectionChats(status, body);
    if (!records) {
        Diagnostics::print(QStringLiteral("GetSelectionChats error"));
        if (body)
            Diagnostics::print(describeJson(*body));
        return;
    }
    if (selectionChatManager)
        selectionChatManager->setSelectionChats(*records);
}

namespace {
// Appends `text` as a JSON string literal, so that the line stays one line whatever the text
// holds. Written out by hand: chat lists can hold megabytes of messages.
void appendQuoted(QString &out, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    out += QLatin1Char('"');
    const QChar *data = text.constData();
    const qsizetype size = text.size();
    qsizetype runStart = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = data[i].unicode();
        if (c >= 0x20 && c != u'"' && c != u'\\')
            continue;
        out.append(data + runStart, i - runStart); // the plain run before this character
        runStart = i + 1;
        switch (c) {
        case u'"': out += QLatin1String("\\\""); break;
        case u'\\': out += QLatin1String("\\\\"); break;
        case u'\n': out += QLatin1String("\\n"); break;
        case u'\r': out += QLatin1String("\\r"); break;
        case u'\t': out += QLatin1String("\\t"); break;
        default:
            out += QLatin1String("\\u00");
            out += QLatin1Char(hex[c >> 4]);
            out += QLatin1Char(hex[c & 0xf]);
        }
    }
    out.append(data + runStart, size - runStart);
    out += QLatin1Char('"');
}
} // namespace

QString describeChatMap(const ChatMap &chats)
{
    qsizetype estimate = 2;
    for (auto it = chats.cbegin(); it != chats.cend(); ++it) {
        estimate += it.key().size() + 8;
        for (const MessageDetails &m : it.value())
            estimate += m.MessageContent.size() + 10;
    }
    QString out;
    out.reserve(estimate);
    out += QLatin1Char('{');
    bool firstChat = true;
    for (auto it = chats.cbegin(); it != chats.cend(); ++it) {
        if (!firstChat)
            out += QLatin1String(", ");
        firstChat = false;
        appendQuoted(out, it.key());
        out += QLatin1String(": [");
        bool firstMessage = true;
        for (const MessageDetails &m : it.value()) {
            if (!firstMessage)
                out += QLatin1String(", ");
            firstMessage = false;
            out += m.From == From::User ? QLatin1String("user: ") : QLatin1String("ai: ");
            appendQuoted(out, m.MessageContent);
        }
        out += QLatin1Char(']');
    }
    out += QLatin1Char('}');
    return out;
}
