#include "ContentView.h"

#include "ChatListBody.h"
#include "CodePointOrder.h"
#include "Diagnostics.h"
#include "PerformRequest.h"
#include "ReplyShapes.h"
#include "RequestsAndResponses.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QCoreApplication>
#include <QThreadPool>

#include <deque>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <memory>
#include <mutex>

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
        connect(m_userDefaults, &UserDefaults::accountLinkedChanged, this, &ContentView::updateHomeScreen);
    }
    emit userDefaultsChanged();
    if (wasLinked != accountLinked())
        emit accountLinkedChanged();
    updateHomeScreen();
}

void ContentView::setAccountManager(AccountManager *manager)
{
    if (m_accountManager == manager)
        return;
    m_accountManager = manager;
    emit accountManagerChanged();
    updateHomeScreen();
}

void ContentView::setChatViewModel(ChatViewModel *model)
{
    if (m_chatViewModel == model)
        return;
    m_chatViewModel = model;
    emit chatViewModelChanged();
    updateHomeScreen();
}

void ContentView::setSelectionChatManager(SelectionChatManager *manager)
{
    if (m_selectionChatManager == manager)
        return;
    m_selectionChatManager = manager;
    emit selectionChatManagerChanged();
    updateHomeScreen();
}

void ContentView::setUpdaterController(UpdaterController *controller)
{
    if (m_updaterController == controller)
        return;
    m_updaterController = controller;
    emit updaterControllerChanged();
}

void ContentView::updateHomeScreen()
{
    const bool wanted = accountLinked() && m_accountManager && m_chatViewModel && m_selectionChatManager;
    const bool sameModels = m_homeScreen && m_homeScreen->accountManager() == m_accountManager
        && m_homeScreen->chatViewModel() == m_chatViewModel
        && m_homeScreen->selectionChatManager() == m_selectionChatManager;
    if (wanted && sameModels)
        return;
    if (!wanted && !m_homeScreen)
        return;
    PelmorHomeScreen *old = m_homeScreen;
    m_homeScreen = nullptr;
    if (wanted) {
        m_homeScreen = new PelmorHomeScreen(m_accountManager, m_chatViewModel, m_selectionChatManager, this);
        m_homeScreen->setObjectName(QStringLiteral("homeScreenController"));
    }
    emit homeScreenChanged();
    // The view let go of the old one when told.
    if (old)
        old->deleteLater();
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
    loadSelectionChats(storedID, m_selectionChatManager);
}

namespace {

// What a chat-list reply comes to, worked out away from the model: the chats of a good reply
// and the lines that open its report ("Chats: ..." or "Error" and the body).
struct PreparedChatList {
    std::optional<DormantChatMap> chats;
    QList<Diagnostics::Producer> lines;
    // Worked out on the worker too, for a model that did not change meanwhile: the listed
    // chats with these put in, and their titles in order.
    std::optional<DormantChatMap> merged;
    QStringList mergedTitles;
};

Diagnostics::Producer bodyLine(QJsonObject body)
{
    return [body = std::move(body)](const Diagnostics::Writer &write) {
        write(QJsonDocument(body).toJson(QJsonDocument::Compact));
    };
}

// Hands the allocator's free pages back to the system. Reading a large list leaves its
// working memory scattered between the chats it keeps, where the allocator would otherwise
// hold on to it for the rest of the run.
void releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// The last line of a report: with `releaseAfter`, the working memory of a large list (its
// reading, and the writing of both lines) is handed back once it is written.
Diagnostics::Producer chatMapLine(DormantChatMap chats, bool releaseAfter)
{
    return [chats = std::move(chats), releaseAfter](const Diagnostics::Writer &write) {
        writeChatMap(chats, write);
        if (releaseAfter)
            releaseFreedMemory();
    };
}

// The report's opening lines and the chats of a reading. Thread-safe: reads only its argument.
PreparedChatList prepareChatList(ChatListReading reading)
{
    PreparedChatList prepared;
    prepared.chats = std::move(reading.chats);
    if (prepared.chats) {
        prepared.lines << std::move(reading.chatsLine);
    } else {
        prepared.lines << Diagnostics::text(QStringLiteral("Error"));
        if (reading.body)
            prepared.lines << bodyLine(std::move(*reading.body));
    }
    return prepared;
}

// One chat-list reply on its way to the model. Replies take effect in the order they came,
// whether their work was done on the spot or on a worker; each holds its place among the
// diagnostic lines from the moment it came.
struct PendingChatList {
    Diagnostics::Slot slot;
    QPointer<ChatViewModel> model;
    std::optional<PreparedChatList> prepared;
    std::optional<DormantChatMap> base; // the model's listed chats when the reply came
    bool readOnWorker = false;
};

// A body under this size is read on the spot: less work than the trip to a worker and back.
constexpr qsizetype InlineBodyBytes = 256 * 1024;

std::deque<std::shared_ptr<PendingChatList>> &pendingChatLists()
{
    static std::deque<std::shared_ptr<PendingChatList>> pending; // main thread only
    return pending;
}

// Lets large leftovers go on a worker, not on the main thread.
template<class... Leftovers>
void dropOnWorker(Leftovers &&...leftovers)
{
    QThreadPool::globalInstance()->start([... held = std::forward<Leftovers>(leftovers)]() mutable {});
}

void applyChatList(PendingChatList &pending)
{
    PreparedChatList &prepared = *pending.prepared;
    if (!prepared.chats || !pending.model) {
        pending.slot.fill(prepared.lines);
        return;
    }
    // Each title of the reply gets exactly the reply's messages; titles the reply does not
    // name keep theirs. One notification, so the views redraw once.
    DormantChatMap previous;
    if (prepared.merged && pending.base
        && pending.model->replaceDormantChats(*pending.base, std::move(*prepared.merged),
                                              std::move(prepared.mergedTitles), &previous)) {
        prepared.lines << chatMapLine(pending.model->dormantChats(), pending.readOnWorker);
        pending.slot.fill(prepared.lines);
        dropOnWorker(std::move(previous), std::move(pending.base), std::move(prepared.chats));
        return;
    }
    auto replaced = std::make_shared<QList<DormantChat>>();
    pending.model->setDormantChats(*prepared.chats, replaced.get());
    prepared.lines << chatMapLine(pending.model->dormantChats(), pending.readOnWorker);
    pending.slot.fill(prepared.lines);
    // The lists the reply replaced can hold a whole history.
    dropOnWorker(std::move(replaced), std::move(prepared.chats), std::move(prepared.merged), std::move(pending.base));
}

void applyReadyChatLists()
{
    auto &pending = pendingChatLists();
    while (!pending.empty() && pending.front()->prepared) {
        const std::shared_ptr<PendingChatList> next = std::move(pending.front());
        pending.pop_front();
        applyChatList(*next);
    }
}

std::shared_ptr<PendingChatList> queueChatList(ChatViewModel *chatViewModel)
{
    auto pending = std::make_shared<PendingChatList>();
    pending->slot = Diagnostics::reserve();
    pending->model = chatViewModel;
    pendingChatLists().push_back(pending);
    return pending;
}

// Reads `bytes` on a worker and hands the outcome to `pending` on the main thread.
void readOnWorker(std::shared_ptr<PendingChatList> pending, std::optional<DormantChatMap> base, int status,
                  std::function<QByteArray()> bytes);

// The body of one large reply on its way to a worker as it arrives: the main thread hands
// each piece over and never holds the body. A worker task joins the pieces as they come, one
// task at a time; once the reply has ended, the last one hands the whole body on.
class BodyFeed : public std::enable_shared_from_this<BodyFeed>
{
public:
    void piece(QByteArray piece)
    {
        const std::lock_guard lock(m_mutex);
        m_queue.append(std::move(piece));
        startLocked();
    }

    // The reply ended: `read` runs on the worker with the whole body once every piece is in.
    void end(std::function<void(QByteArray body)> read)
    {
        const std::lock_guard lock(m_mutex);
        m_end = [self = shared_from_this(), read = std::move(read)] { read(std::exchange(self->m_body, QByteArray())); };
        startLocked();
    }

private:
    void startLocked()
    {
        if (m_running)
            return;
        m_running = true;
        QThreadPool::globalInstance()->start([self = shared_from_this()] { self->drain(); });
    }

    // Worker side: one task at a time.
    void drain()
    {
        for (;;) {
            QList<QByteArray> pieces;
            std::function<void()> end;
            {
                const std::lock_guard lock(m_mutex);
                pieces = std::exchange(m_queue, {});
                if (pieces.isEmpty()) {
                    end = std::exchange(m_end, nullptr);
                    if (!end) {
                        m_running = false;
                        return;
                    }
                }
            }
            if (end) {
                end();
                continue;
            }
            for (QByteArray &piece : pieces)
                m_body.append(std::exchange(piece, QByteArray()));
        }
    }

    std::mutex m_mutex;
    QList<QByteArray> m_queue;        // guarded
    std::function<void()> m_end;      // guarded
    bool m_running = false;           // guarded
    QByteArray m_body;                // the running task's only
};

void readOnWorker(std::shared_ptr<PendingChatList> pending, std::optional<DormantChatMap> base, int status,
                  std::function<QByteArray()> takeBytes)
{
    QPointer<QCoreApplication> app = QCoreApplication::instance();
    QThreadPool::globalInstance()->start([pending = std::move(pending), app, status, base = std::move(base),
                                          takeBytes = std::move(takeBytes)]() mutable {
        QByteArray bytes = takeBytes();
        auto prepared = std::make_shared<PreparedChatList>(prepareChatList(readChatList(status, bytes)));
        bytes = QByteArray();
        if (prepared->chats && base) {
            DormantChatMap merged = std::move(*base);
            for (auto it = prepared->chats->cbegin(); it != prepared->chats->cend(); ++it)
                merged.insert(it.key(), it.value());
            prepared->mergedTitles = sortedByCodePoint(merged.keys());
            prepared->merged = std::move(merged);
        }
        if (!app)
            return;
        QMetaObject::invokeMethod(app, [pending, prepared]() mutable {
            pending->prepared = std::move(*prepared);
            applyReadyChatLists();
        }, Qt::QueuedConnection);
    });
}

} // namespace

void loadChatList(const QString &accountID, ChatViewModel *chatViewModel)
{
    const QPointer<ChatViewModel> model = chatViewModel;
    auto feed = std::make_shared<BodyFeed>();
    BodyReader reader;
    reader.piece = [feed](QByteArray piece) { feed->piece(std::move(piece)); };
    reader.end = [feed, model](std::optional<int> status) {
        // The list is read once every piece is in; without a status (a failed transfer) the
        // pieces are dropped on the worker.
        std::shared_ptr<PendingChatList> pending = queueChatList(model);
        std::optional<DormantChatMap> base;
        if (model && status)
            base = model->dormantChats();
        pending->base = base;
        pending->readOnWorker = true;
        feed->end([pending = std::move(pending), base = std::move(base), status](QByteArray body) mutable {
            if (!status) {
                body = QByteArray();
                readOnWorker(std::move(pending), std::nullopt, 500, [] { return QByteArray(); });
                return;
            }
            readOnWorker(std::move(pending), std::move(base), *status,
                         [body = std::move(body)]() mutable { return std::exchange(body, QByteArray()); });
        });
    };
    RequestAction<GetPelmorChats>(GetPelmorChats{accountID})
        .performReadingBody(
            get_pelmor_chats(),
            [model](int status, std::optional<QJsonObject> body) { handleChatListReply(status, std::move(body), model); },
            std::move(reader));
}

void receiveChatListBody(int status, std::optional<QByteArray> body, ChatViewModel *chatViewModel)
{
    if (!body || body->size() < InlineBodyBytes) {
        handleChatListReply(status, body ? SessionHandler::parseObject(*body) : std::nullopt, chatViewModel);
        return;
    }
    std::shared_ptr<PendingChatList> pending = queueChatList(chatViewModel);
    std::optional<DormantChatMap> base;
    if (chatViewModel)
        base = chatViewModel->dormantChats();
    pending->base = base;
    pending->readOnWorker = true;
    readOnWorker(std::move(pending), std::move(base), status,
                 [bytes = std::move(*body)]() mutable { return std::exchange(bytes, QByteArray()); });
}

void handleChatListReply(int status, std::optional<QJsonObject> body, ChatViewModel *chatViewModel)
{
    std::shared_ptr<PendingChatList> pending = queueChatList(chatViewModel);
    pending->prepared = prepareChatList(readChatList(status, std::move(body)));
    applyReadyChatLists();
}

namespace {
// Serial of the latest selection-chat reply received; a reply read on a worker takes effect
// only if no later one came meanwhile. Main thread only.
quint64 &latestSelectionChatsReply()
{
    static quint64 serial = 0;
    return serial;
}
} // namespace

namespace {
// Reads a selection-chat reply's body on a worker and hands the outcome to the store on the
// main thread, unless a later reply came meanwhile.
void readSelectionChatsBody(quint64 serial, int status, QByteArray bytes, QPointer<SelectionChatManager> store)
{
    // A good list in plain JSON is read in one pass into its compact form; anything else is
    // read as a whole document, which decides every other case.
    std::optional<SelectionChatList> list;
    if (status == 200)
        list = readSelectionChatList(bytes);
    std::shared_ptr<std::optional<QJsonObject>> parsed;
    if (!list) {
        parsed = std::make_shared<std::optional<QJsonObject>>(SessionHandler::parseObject(bytes));
        if (const std::optional<QJsonObject> records = parseSelectionChats(status, *parsed))
            list = SelectionChatList::fromObject(*records);
    }
    bytes = QByteArray();
    releaseFreedMemory(); // the reading's small pieces, scattered between the records kept
    const QPointer<QCoreApplication> app = QCoreApplication::instance();
    if (!app)
        return;
    auto read = std::make_shared<std::optional<SelectionChatList>>(std::move(list));
    QMetaObject::invokeMethod(app, [store, serial, status, parsed, read]() mutable {
        if (serial != latestSelectionChatsReply()) {
            dropOnWorker(std::move(parsed), std::move(read));
            return;
        }
        if (!*read) {
            handleSelectionChatsReply(status, std::move(*parsed), store);
            dropOnWorker(std::move(parsed));
            return;
        }
        // The records the reply replaces can be many: they are let go on a worker.
        SelectionChatList replaced;
        if (store)
            replaced = store->replaceSelectionChats(std::move(**read));
        dropOnWorker(std::move(replaced), std::move(parsed), std::move(read));
    }, Qt::QueuedConnection);
}
} // namespace

void loadSelectionChats(const QString &accountID, SelectionChatManager *selectionChatManager)
{
    const QPointer<SelectionChatManager> store = selectionChatManager;
    auto feed = std::make_shared<BodyFeed>();
    BodyReader reader;
    reader.piece = [feed](QByteArray piece) { feed->piece(std::move(piece)); };
    reader.end = [feed, store](std::optional<int> status) {
        const quint64 serial = ++latestSelectionChatsReply();
        if (!status) {
            // A transport failure is reported as 500 with no body; the pieces go on the worker.
            feed->end([](QByteArray) {});
            handleSelectionChatsReply(500, std::nullopt, store);
            return;
        }
        feed->end([serial, status = *status, store](QByteArray body) {
            readSelectionChatsBody(serial, status, std::move(body), store);
        });
    };
    RequestAction<GetSelectionChats>(GetSelectionChats{accountID})
        .performReadingBody(
            get_selection_chats(),
            [store](int status, std::optional<QJsonObject> body) { handleSelectionChatsReply(status, std::move(body), store); },
            std::move(reader));
}

void receiveSelectionChatsBody(int status, std::optional<QByteArray> body, SelectionChatManager *selectionChatManager)
{
    const quint64 serial = ++latestSelectionChatsReply();
    if (!body || body->size() < InlineBodyBytes) {
        handleSelectionChatsReply(status, body ? SessionHandler::parseObject(*body) : std::nullopt, selectionChatManager);
        return;
    }
    const QPointer<SelectionChatManager> store = selectionChatManager;
    QThreadPool::globalInstance()->start([store, serial, status, bytes = std::move(*body)]() mutable {
        readSelectionChatsBody(serial, status, std::move(bytes), store);
    });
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

namespace {
const QList<MessageDetails> &messagesOf(const QList<MessageDetails> &messages) { return messages; }
QList<MessageDetails> messagesOf(const DormantChat &chat) { return chat.messages(); }

template<class Map>
void writeChats(const Map &chats, const std::function<void(QByteArrayView)> &write)
{
    // Chat by chat, so that a whole history is never held twice over in text.
    write("{");
    QString piece;
    bool firstChat = true;
    for (auto it = chats.cbegin(); it != chats.cend(); ++it) {
        piece.clear();
        if (!firstChat)
            piece += QLatin1String(", ");
        firstChat = false;
        appendQuoted(piece, it.key());
        piece += QLatin1String(": [");
        bool firstMessage = true;
        for (const MessageDetails &m : messagesOf(it.value())) {
            if (!firstMessage)
                piece += QLatin1String(", ");
            firstMessage = false;
            piece += m.From == From::User ? QLatin1String("user: ") : QLatin1String("ai: ");
            appendQuoted(piece, m.MessageContent);
        }
        piece += QLatin1Char(']');
        write(piece.toUtf8());
        if (piece.capacity() > 1024 * 1024)
            piece = QString(); // one huge chat does not keep its buffer for the rest
    }
    write("}");
}
} // namespace

void writeChatMap(const ChatMap &chats, const std::function<void(QByteArrayView)> &write)
{
    writeChats(chats, write);
}

void writeChatMap(const DormantChatMap &chats, const std::function<void(QByteArrayView)> &write)
{
    writeChats(chats, write);
}

QString describeChatMap(const ChatMap &chats)
{
    QByteArray out;
    writeChatMap(chats, [&out](QByteArrayView piece) { out.append(piece); });
    return QString::fromUtf8(out);
}
