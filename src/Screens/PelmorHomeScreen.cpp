/*
 * Backs the home screen: it keeps the sidebar lists, tab chips and message rows in step with the
 * chat model, and holds the state of the right-hand pane. init builds the child models, seeds them
 * from the chat model and connects its change signals, while onMessagesSettled decides after each
 * update of the message rows whether the view should scroll. Opening a selection from the sidebar
 * decodes its image on a worker thread and shows it only if m_openSerial is unchanged when
 * decoding ends; every path that leaves or replaces the selection view bumps that serial. Most
 * setters emit their signal only when the value really changes.
 */
#include "PelmorHomeScreen.h"

#include "AccountManager.h"
#include "ChatViewModel.h"
#include "MessageRows.h"
#include "ScreenSelectionManager.h"
#include "SelectionChatManager.h"
#include "SidebarModels.h"

#include "Diagnostics.h"

#include <QFutureWatcher>
#include <QJsonArray>
#include <QtConcurrent/QtConcurrentRun>
#include <qcoro/qcorotask.h>

PelmorHomeScreen::PelmorHomeScreen(AccountManager *accountManager, ChatViewModel *chatViewModel,
                                   SelectionChatManager *selectionChatManager, QObject *parent)
    : QObject(parent)
    , m_accountManager(accountManager)
    , m_chatViewModel(chatViewModel)
    , m_selectionChatManager(selectionChatManager)
{
    // All three models must be non-null: init and the later methods dereference them without
    // further checks.
    Q_ASSERT(accountManager && chatViewModel && selectionChatManager);
    init();
}

PelmorHomeScreen::~PelmorHomeScreen() = default;

void PelmorHomeScreen::init()
{
    m_selector = new ScreenSelectionManager(this);

    ChatViewModel *chat = m_chatViewModel;
    m_chatList = new SortedTitleList(this);
    m_tabChips = new SortedTitleList(this);
    m_selectionList = new SelectionList(m_selectionChatManager, this);
    m_messageRows = new MessageRows(this);

    m_chatList->setKeys(chat->dormantTabTitles());
    m_chatList->setActiveTitle(chat->activeTab());
    m_tabChips->setKeys(chat->openTabTitles());
    m_tabChips->setActiveTitle(chat->activeTab());
    m_hasOpenTabs = !chat->openTabTitles().isEmpty();
    m_hasActiveTab = !chat->activeTab().isEmpty();
    // Flushing right after setSource fills the rows with the active tab's messages now, so the
    // change count read below is the one the view starts with.
    m_messageRows->setSource(chat->activeMessages());
    m_messageRows->flush();
    // Seeds the baseline onMessagesSettled compares against: the list counts as shown only with an
    // active tab and the chat area in the pane, so a later update scrolls only if the last message
    // changed after this point.
    m_messageListShown = m_hasActiveTab && m_pelmorAction == PelmorActions::None;
    m_watchedLastMessage = m_messageRows->lastMessageChanges();

    connect(chat, &ChatViewModel::dormantTabTitlesChanged, this, [this] {
        m_chatList->setKeys(m_chatViewModel->dormantTabTitles());
    });
    connect(chat, &ChatViewModel::openTabTitlesChanged, this, [this] {
        const QStringList titles = m_chatViewModel->openTabTitles();
        m_tabChips->setKeys(titles);
        // Emits only when emptiness flips; going from two open titles to one updates the chips but
        // not hasOpenTabs.
        if (m_hasOpenTabs != !titles.isEmpty()) {
            m_hasOpenTabs = !titles.isEmpty();
            emit hasOpenTabsChanged();
        }
    });
    connect(chat, &ChatViewModel::activeTabChanged, this, [this] {
        const QString active = m_chatViewModel->activeTab();
        m_chatList->setActiveTitle(active);
        m_tabChips->setActiveTitle(active);
        // Same rule as for open tabs: switching from one active tab to another changes the
        // highlighted titles but emits nothing here.
        if (m_hasActiveTab != !active.isEmpty()) {
            m_hasActiveTab = !active.isEmpty();
            emit hasActiveTabChanged();
        }
    });
    // Connected only after the baseline above is set, so any settle from the first flush is not
    // compared against unset values.
    connect(m_messageRows, &MessageRows::settled, this, &PelmorHomeScreen::onMessagesSettled);
}

// The message list follows the text of the active tab's last message: when it changes while
// the list is on screen, the list scrolls to its end. The value is compared once per update
// of the list (a burst of streamed characters is one update); when the list comes on screen
// (a tab becomes active, or the pane returns to the chat area) the value it shows is taken as
// it is, without scrolling.
void PelmorHomeScreen::onMessagesSettled()
{
    const bool shown = m_pelmorAction == PelmorActions::None && m_hasActiveTab;
    const quint64 watched = m_messageRows->lastMessageChanges();
    const bool changed = watched != m_watchedLastMessage;
    const bool wasShown = m_messageListShown;
    m_messageListShown = shown;
    m_watchedLastMessage = watched;
    // Example: shown at the previous settle and now, with the count going from 5 to 6, the view
    // scrolls; if the pane showed MakeSelection at the previous settle and now shows the chat
    // area, wasShown is false, so the new count is adopted without scrolling.
    if (shown && wasShown && changed)
        emit scrollMessagesToBottom();
}

// ---- state --------------------------------------------------------------------------------

void PelmorHomeScreen::setPelmorAction(PelmorActions action)
{
    if (action == m_pelmorAction)
        return;
    m_pelmorAction = action;
    emit pelmorActionChanged();
    // Flushing here runs onMessagesSettled with the new pane state at once, so returning to the
    // chat area records the list as shown without scrolling, and leaving it marks the list hidden.
    m_messageRows->flush();
}

void PelmorHomeScreen::setChatInput(const QString &text)
{
    if (text == m_chatInput)
        return;
    m_chatInput = text;
    emit chatInputChanged();
}

void PelmorHomeScreen::setToShow(ToShow list)
{
    if (list == m_toShow)
        return;
    m_toShow = list;
    emit toShowChanged();
}

void PelmorHomeScreen::setSelectedSelectionChatID(const QString &id)
{
    if (id == m_selectedSelectionChatID)
        return;
    m_selectedSelectionChatID = id;
    m_selectionList->setSelectedID(id);
    emit selectedSelectionChatIDChanged();
}

void PelmorHomeScreen::setSelectionChatID(const QString &id)
{
    if (id == m_selectionChatID)
        return;
    m_selectionChatID = id;
    emit selectionChatIDChanged();
}

void PelmorHomeScreen::setSelectionRect(std::optional<QRectF> rect)
{
    if (rect == m_selectionRect)
        return;
    m_selectionRect = rect;
    emit selectionRectChanged();
}

QVariant PelmorHomeScreen::selectionRectValue() const
{
    // With no rectangle an invalid QVariant is returned, which QML sees as undefined.
    return m_selectionRect ? QVariant(*m_selectionRect) : QVariant();
}

QObject *PelmorHomeScreen::selectorObject() const
{
    return m_selector;
}

void PelmorHomeScreen::setCapturedImage(const QImage &image)
{
    // The record on view is dropped and the size follows the image even when nothing is emitted; a
    // non-null image emits even if it equals the current one, only two null images are skipped.
    m_recordOnView = QJsonObject();
    m_capturedImageSize = image.size();
    if (image.isNull() && m_capturedImage.isNull())
        return;
    m_capturedImage = image;
    emit capturedImageChanged();
}

void PelmorHomeScreen::setDescription(const QString &text)
{
    if (text == m_description)
        return;
    m_description = text;
    emit descriptionChanged();
}

void PelmorHomeScreen::setFollowUps(const QStringList &questions)
{
    if (questions == m_followUps)
        return;
    m_followUps = questions;
    emit followUpsChanged();
}

void PelmorHomeScreen::setSelectionChatFollowUps(const QMap<QString, QString> &followUps)
{
    if (followUps == m_selectionChatFollowUps)
        return;
    m_selectionChatFollowUps = followUps;
    emit selectionChatFollowUpsChanged();
}

QVariantMap PelmorHomeScreen::selectionChatFollowUpsValue() const
{
    QVariantMap map;
    for (auto it = m_selectionChatFollowUps.cbegin(); it != m_selectionChatFollowUps.cend(); ++it)
        map.insert(it.key(), it.value());
    return map;
}

void PelmorHomeScreen::setCreatingSelectionChat(bool creating)
{
    if (creating == m_creatingSelectionChat)
        return;
    m_creatingSelectionChat = creating;
    emit creatingSelectionChatChanged();
}

void PelmorHomeScreen::setErrorUploading(bool failed)
{
    if (failed == m_errorUploading)
        return;
    m_errorUploading = failed;
    emit errorUploadingChanged();
}

QAbstractListModel *PelmorHomeScreen::chatList() const { return m_chatList; }
QAbstractListModel *PelmorHomeScreen::selectionList() const { return m_selectionList; }
QAbstractListModel *PelmorHomeScreen::tabChips() const { return m_tabChips; }
QAbstractListModel *PelmorHomeScreen::messageRows() const { return m_messageRows; }

bool PelmorHomeScreen::hasOpenTabs() const { return m_hasOpenTabs; }
bool PelmorHomeScreen::hasActiveTab() const { return m_hasActiveTab; }

// ---- sidebar ------------------------------------------------------------------------------

void PelmorHomeScreen::clearSelectionOnView()
{
    // Bumping the serial makes any decode still running for openSelectionFromSidebar drop its
    // result.
    ++m_openSerial;
    setCapturedImage(QImage());
    setDescription(QString());
    setFollowUps(QStringList());
    setSelectionChatFollowUps({});
}

void PelmorHomeScreen::openChatFromSidebar(const QString &name)
{
    clearSelectionOnView();
    setPelmorAction(PelmorActions::None);
    setSelectedSelectionChatID(QString());
    // Opens the listed copy as the active tab; a chat no longer listed is not opened.
    m_chatViewModel->openChat(name);
}

void PelmorHomeScreen::decodeRecordImage(const QJsonObject &record, QSize pixels,
                                         std::function<void(const QImage &, QSize)> done)
{
    struct Decoded {
        QImage image;
        QSize fullSize;
    };
    // The watcher is a child of this object and deletes itself after delivering the result; if
    // this object goes first, the watcher goes with it and `done` never runs.
    auto *watcher = new QFutureWatcher<Decoded>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [watcher, done = std::move(done)] {
        const Decoded decoded = watcher->result();
        watcher->deleteLater();
        done(decoded.image, decoded.fullSize);
    });
    // The record and size are captured by value, so the worker reads no state of this object.
    watcher->setFuture(QtConcurrent::run([record, pixels] {
        Decoded decoded;
        decoded.image = SelectionChatManager::decodeImage(record, pixels, SelectionChatManager::Scale::Fit,
                                                          &decoded.fullSize);
        return decoded;
    }));
}

void PelmorHomeScreen::openSelectionFromSidebar(const QString &id)
{
    // The serial is bumped before the checks, so even a click on a record that is turned away
    // cancels an earlier open still decoding.
    const quint64 serial = ++m_openSerial;
    if (!m_selectionChatManager->contains(id))
        return;
    const SelectionChatRecord record = m_selectionChatManager->record(id);
    if (!SelectionChatManager::fieldsQualify(record))
        return;
    // The capture is decoded off the main thread, at the size the result view draws it; the
    // selection opens when it is ready, unless another click, the back bar, a chat row or a
    // capture came first.
    decodeRecordImage(record, recordImagePixels, [this, serial, id, record](const QImage &image, QSize fullSize) {
        // A newer click, goBack, a chat row or clearSelectionOnView has bumped the serial since
        // this decode began, so its result is stale.
        if (serial != m_openSerial)
            return;
        if (image.isNull()) {
            // The listing rule turns such a record away; it only gets here if its row was
            // drawn before its image was checked.
            Diagnostics::print(QStringLiteral("Selection %1 not opened: its image is not a PNG or JPEG that decodes").arg(id));
            return;
        }
        showSelectionRecord(id, record, image, fullSize);
    });
}

void PelmorHomeScreen::showSelectionRecord(const QString &id, const QJsonObject &record, const QImage &image,
                                           QSize fullSize)
{
    // Cleared first so a record whose follow-up chats are malformed shows none rather than the
    // previous record's answers.
    setSelectionChatFollowUps({});
    setSelectedSelectionChatID(id);
    setCapturedImage(image);
    // setCapturedImage stored the decoded (fitted) size; this replaces it with the full size of
    // the stored image.
    m_capturedImageSize = fullSize;
    m_recordOnView = record;

    // "follow_up_chats": a list of string-to-string maps; pairs lacking either key are skipped
    // and a later pair with the same question replaces an earlier one. Any other shape is
    // ignored as a whole.
    const QJsonValue chatsValue = record.value(SelectionChatRecordKey::followUpChats);
    if (chatsValue.isArray()) {
        const QJsonArray chats = chatsValue.toArray();
        // A first pass validates the whole list: a single item that is not an object, or any pair
        // holding a non-string value, discards every answer, while a well-formed pair that merely
        // lacks one of the two keys is skipped in the second pass.
        bool wellFormed = true;
        for (const QJsonValue &item : chats) {
            if (!item.isObject()) {
                wellFormed = false;
                break;
            }
            const QJsonObject pair = item.toObject();
            for (auto it = pair.constBegin(); it != pair.constEnd(); ++it) {
                if (!it.value().isString()) {
                    wellFormed = false;
                    break;
                }
            }
            if (!wellFormed)
                break;
        }
        if (wellFormed) {
            QMap<QString, QString> answers;
            for (const QJsonValue &item : chats) {
                const QJsonObject pair = item.toObject();
                if (pair.contains(SelectionChatRecordKey::followUp) && pair.contains(SelectionChatRecordKey::followUpResponse))
                    answers.insert(pair.value(SelectionChatRecordKey::followUp).toString(),
                                   pair.value(SelectionChatRecordKey::followUpResponse).toString());
            }
            setSelectionChatFollowUps(answers);
        }
    }

    setDescription(record.value(SelectionChatRecordKey::response).toString());
    QStringList followUps;
    // A missing or non-array value yields no follow-ups; a non-string entry becomes an empty
    // string.
    const QJsonArray list = record.value(SelectionChatRecordKey::followUps).toArray();
    for (const QJsonValue &v : list)
        followUps.append(v.toString());
    setFollowUps(followUps);
    // Switching the pane last means the view changes only after all the record's fields are set.
    setPelmorAction(PelmorActions::MakeSelection);
}

// ---- chat area ----------------------------------------------------------------------------

void PelmorHomeScreen::submitChat()
{
    // Only a fully empty input is ignored; input of blanks alone is still sent.
    if (m_chatInput.isEmpty())
        return;
    const QString prompt = m_chatInput; // exactly as typed, blanks included
    setChatInput(QString());
    // With no active tab, the prompt starts a new tab instead of going into an existing one.
    const bool intoActiveTab = !m_chatViewModel->activeTab().isEmpty();
    // The linked account is read at send time, so a later change of account does not affect this
    // exchange.
    const QString accountID = m_accountManager->linkedAccountID();
    // The exchange runs on by itself until it ends; dropping the task handle does not stop it.
    if (intoActiveTab) {
        QCoro::Task<> exchange = m_chatViewModel->sendPrompt(prompt, accountID);
        Q_UNUSED(exchange);
    } else {
        QCoro::Task<> exchange = m_chatViewModel->createTabForMessage(prompt, accountID);
        Q_UNUSED(exchange);
    }
}

// ---- overlay ------------------------------------------------------------------------------

void PelmorHomeScreen::goBack()
{
    // Bumped first so a decode still in flight cannot reopen the selection view after going back.
    ++m_openSerial;
    setPelmorAction(PelmorActions::None);
    setSelectedSelectionChatID(QString());
    setCapturedImage(QImage());
    setDescription(QString());
    setFollowUps(QStringList());
    setSelectionChatFollowUps({});
}
