#pragma once

#include "AccountManager.h"
#include "ChatViewModel.h"
#include "PelmorActions.h"
#include "SelectionChatManager.h"

#include <QImage>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QRectF>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>

class ScreenSelectionManager;
class SortedTitleList;
class SelectionList;
class MessageRows;
class QAbstractListModel;

// The home screen's controller: owns every piece of the screen's state (which pane is shown,
// which list the sidebar shows, the chat input, the selection on view and the flags of a
// capture in flight) and carries the actions of the sidebar, the chat area and the overlay.
// PelmorHomeScreen.qml draws it; one controller lives as long as that view.
//
// It works on the three models it is made with (the root view's controller hands it the app's).
// Main thread only.
class PelmorHomeScreen : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(PelmorHomeScreenController)
    QML_UNCREATABLE("made by the root view's controller with the app's models")

    // ---- the screen's state, with its initial values ----------------------------------
    // What the right-hand pane shows: None = the chat area, anything else = the overlay.
    Q_PROPERTY(PelmorActions pelmorAction READ pelmorAction WRITE setPelmorAction NOTIFY pelmorActionChanged)
    // The text of the chat input field.
    Q_PROPERTY(QString chatInput READ chatInput WRITE setChatInput NOTIFY chatInputChanged)
    // Which list the sidebar shows.
    Q_PROPERTY(ToShow toShow READ toShow WRITE setToShow NOTIFY toShowChanged)
    // Id of the selection chat on view (marked in the sidebar; follow-ups are recorded under it).
    Q_PROPERTY(QString selectedSelectionChatID READ selectedSelectionChatID WRITE setSelectedSelectionChatID NOTIFY selectedSelectionChatIDChanged)
    // Id of the selection chat made by the latest capture.
    Q_PROPERTY(QString selectionChatID READ selectionChatID WRITE setSelectionChatID NOTIFY selectionChatIDChanged)
    // The rectangle the region picker returned: a QRectF, or undefined for none.
    Q_PROPERTY(QVariant selectionRect READ selectionRectValue NOTIFY selectionRectChanged)
    // The region picker, made with the controller.
    Q_PROPERTY(QObject *selector READ selectorObject CONSTANT)
    // The image of the selection on view (a null image: none).
    Q_PROPERTY(QImage capturedImage READ capturedImage NOTIFY capturedImageChanged)
    Q_PROPERTY(bool hasCapturedImage READ hasCapturedImage NOTIFY capturedImageChanged)
    // The analysis (Markdown) of the selection on view.
    Q_PROPERTY(QString description READ description WRITE setDescription NOTIFY descriptionChanged)
    // Its suggested follow-up questions, in order.
    Q_PROPERTY(QStringList followUps READ followUps WRITE setFollowUps NOTIFY followUpsChanged)
    // Each follow-up question asked for the selection on view -> its answer (empty: awaited).
    Q_PROPERTY(QVariantMap selectionChatFollowUps READ selectionChatFollowUpsValue NOTIFY selectionChatFollowUpsChanged)
    // True while the request that creates a selection chat is in flight.
    Q_PROPERTY(bool creatingSelectionChat READ creatingSelectionChat WRITE setCreatingSelectionChat NOTIFY creatingSelectionChatChanged)
    // True once creating a selection chat or its analysis failed, until a capture starts.
    Q_PROPERTY(bool errorUploading READ errorUploading WRITE setErrorUploading NOTIFY errorUploadingChanged)

    // ---- the models the screen works on -------------------------------------------------
    Q_PROPERTY(AccountManager *accountManager READ accountManager CONSTANT)
    Q_PROPERTY(ChatViewModel *chatViewModel READ chatViewModel CONSTANT)
    Q_PROPERTY(SelectionChatManager *selectionChatManager READ selectionChatManager CONSTANT)

    // ---- what the views show, derived from the state ------------------------------------
    // Sidebar: the chats (roles title, isActive), ascending by code point.
    Q_PROPERTY(QAbstractListModel *chatList READ chatList CONSTANT)
    // Sidebar: one row per stored selection chat (see SelectionList), ascending by code point.
    Q_PROPERTY(QAbstractListModel *selectionList READ selectionList CONSTANT)
    // Chat area: the chips of the open tabs (roles title, isActive), ascending by code point.
    Q_PROPERTY(QAbstractListModel *tabChips READ tabChips CONSTANT)
    // Chat area: the messages of the active tab, long answers cut into parts (see MessageRows).
    Q_PROPERTY(QAbstractListModel *messageRows READ messageRows CONSTANT)
    // The tab strip is shown while at least one chat is open.
    Q_PROPERTY(bool hasOpenTabs READ hasOpenTabs NOTIFY hasOpenTabsChanged)
    // The message list is shown while a tab is active; else the "Select Action" panel.
    Q_PROPERTY(bool hasActiveTab READ hasActiveTab NOTIFY hasActiveTabChanged)
    // The send button is enabled while the input holds any character (blanks included).
    Q_PROPERTY(bool canSubmitChat READ canSubmitChat NOTIFY chatInputChanged)

public:
    enum class ToShow {
        Tabs,       // the sidebar lists the chats
        Selections, // the sidebar lists the past selections
    };
    Q_ENUM(ToShow)

    // Works on the given models (none may be null); they must outlive the controller.
    PelmorHomeScreen(AccountManager *accountManager, ChatViewModel *chatViewModel,
                     SelectionChatManager *selectionChatManager, QObject *parent = nullptr);
    ~PelmorHomeScreen() override;

    // ---- state ----
    PelmorActions pelmorAction() const { return m_pelmorAction; }
    void setPelmorAction(PelmorActions action);
    QString chatInput() const { return m_chatInput; }
    void setChatInput(const QString &text);
    ToShow toShow() const { return m_toShow; }
    void setToShow(ToShow list);
    QString selectedSelectionChatID() const { return m_selectedSelectionChatID; }
    void setSelectedSelectionChatID(const QString &id);
    QString selectionChatID() const { return m_selectionChatID; }
    void setSelectionChatID(const QString &id);
    std::optional<QRectF> selectionRect() const { return m_selectionRect; }
    void setSelectionRect(std::optional<QRectF> rect);
    ScreenSelectionManager *selector() const { return m_selector; }
    QImage capturedImage() const { return m_capturedImage; }
    bool hasCapturedImage() const { return !m_capturedImage.isNull(); }
    void setCapturedImage(const QImage &image); // a null image clears it
    QString description() const { return m_description; }
    void setDescription(const QString &text);
    QStringList followUps() const { return m_followUps; }
    void setFollowUps(const QStringList &questions);
    QMap<QString, QString> selectionChatFollowUps() const { return m_selectionChatFollowUps; }
    void setSelectionChatFollowUps(const QMap<QString, QString> &followUps);
    bool creatingSelectionChat() const { return m_creatingSelectionChat; }
    void setCreatingSelectionChat(bool creating);
    bool errorUploading() const { return m_errorUploading; }
    void setErrorUploading(bool failed);

    AccountManager *accountManager() const { return m_accountManager; }
    ChatViewModel *chatViewModel() const { return m_chatViewModel; }
    SelectionChatManager *selectionChatManager() const { return m_selectionChatManager; }

    QAbstractListModel *chatList() const;
    QAbstractListModel *selectionList() const;
    QAbstractListModel *tabChips() const;
    QAbstractListModel *messageRows() const;
    SelectionList *selections() const { return m_selectionList; }
    MessageRows *messages() const { return m_messageRows; }

    bool hasOpenTabs() const;
    bool hasActiveTab() const;
    bool canSubmitChat() const { return !m_chatInput.isEmpty(); }

    // ---- sidebar ----
    // A click on the chat row `name`: empties the selection on view, returns the pane to the
    // chat area, then opens the chat as the active tab with the messages listed for it (an
    // open tab of that name gets this copy). A chat no longer listed is not opened.
    Q_INVOKABLE void openChatFromSidebar(const QString &name);
    // A click on the selection row `id`: puts the stored selection on view in the overlay
    // (image, analysis, suggested questions and the asked ones with their answers). The
    // capture flags and `selectionChatID` are left as they are. A record that no longer
    // qualifies for the list is not opened.
    Q_INVOKABLE void openSelectionFromSidebar(const QString &id);

    // ---- chat area ----
    // Sends the input: nothing while it is empty; otherwise takes it exactly as typed, clears
    // the field, and starts (without waiting) a prompt in the active tab, or a new chat when
    // no tab is active. The choice is made here, when the prompt is submitted.
    Q_INVOKABLE void submitChat();

    // ---- overlay ----
    // The back bar: the pane returns to the chat area and the selection on view is emptied.
    // The capture flags, `selectionChatID` and requests in flight are left alone.
    Q_INVOKABLE void goBack();

    // ---- Capture and analysis flow, result view and follow-ups -------------------------
    //
    // A capture hides the window, takes the picked region (or the whole main screen), brings
    // the window back and shows the result view; it then creates a selection chat with the
    // image, stores the image under the new id, has the image analysed, shows the analysis
    // with its suggested questions, and records them in the store and on the backend.
    //
    // Each run keeps what it gets with its own selection chat: a reply that arrives after a
    // newer capture, the back bar or a click in the sidebar changed the selection on view is
    // still stored and recorded under its own id, but changes nothing on screen. The capture
    // flags (`creatingSelectionChat`, `errorUploading`) follow the latest capture only.

    // The follow-up questions asked about the selection on view, with their answers (see
    // AskedFollowUpList), ascending by code point.
    Q_PROPERTY(QAbstractListModel *askedFollowUps READ askedFollowUps CONSTANT)
    // The image on view is too small to be analysed (see isLargeEnoughForAnalysis).
    Q_PROPERTY(bool capturedImageTooSmall READ capturedImageTooSmall NOTIFY capturedImageChanged)

public:
    // The "Make Selection" option: a region dragged out with the picker.
    Q_INVOKABLE void triggerSelectionCapture();
    // The "Explain Screen" option: the whole main screen.
    Q_INVOKABLE void triggerFullScreenCapture();
    // The result view's "Try Again": clears the failure at once, then captures the whole main
    // screen as it is (the window is not hidden; the analysis on view is kept until replaced).
    Q_INVOKABLE void retry();
    // A click on the suggested question `question` in the result card: lists it at once as
    // awaiting its answer and sends it with the analysis and the image on view. The answer is
    // shown under it when it arrives (if that selection is still on view) and is recorded on
    // the backend under the selection it was asked about. Nothing without an image on view.
    Q_INVOKABLE void askFollowUp(const QString &question);

    QAbstractListModel *askedFollowUps() const;
    bool capturedImageTooSmall() const;

    // Images smaller than 200 pixels in either direction are not sent for analysis.
    static bool isLargeEnoughForAnalysis(QSize imageSize);

    // A record opened from the sidebar is decoded (off the main thread) to fit within this
    // many pixels: the result view's image strip, at most 800 × 250, on a screen of scale 2.
    // Its full size is decoded only for a follow-up's upload.
    static constexpr QSize recordImagePixels{1600, 500};

    // What the flow asks of the platform. An empty member means the real thing: the app's
    // window (AppWindow), the screen-region picker, ScreenCapture and the screen that holds
    // the app's window.
    // Tests replace them to run the flow without a window system.
    struct CaptureHooks {
        std::function<void()> hideWindow;
        std::function<void()> bringBackWindow;
        // Opens the region picker; false when it cannot open (its completion is never called).
        std::function<bool()> startPicker;
        // Whether screenshots can be taken on this session at all.
        std::function<bool()> captureAvailable;
        // The main screen's frame in desktop coordinates; nothing when there is no screen.
        std::function<std::optional<QRect>()> mainScreenFrame;
        // The pixels inside a desktop rectangle, or nothing with the reason in `error`.
        std::function<std::optional<QImage>(QRectF rect, QString *error)> screenshot;
        // How long the screen is given, once the window is hidden, to show what was under it
        // before the picker opens or the whole screen is grabbed. Window systems without a
        // compositor leave the hidden window's pixels on the screen until the windows under
        // it have repainted.
        int windowSettleMs = 150;
    };
    void setCaptureHooks(CaptureHooks hooks);

private:
    enum class SaveVariant { Region, FullScreen };

    // Steps shared by both options: hide the window, empty the analysis and its questions,
    // clear the failure.
    void beginCapture();
    void onRegionPicked(std::optional<QRectF> rect);
    // Takes the screenshot (the region, or the main screen when none), shows the result view
    // and asks the backend for a selection chat.
    void captureStep(std::optional<QRectF> region, SaveVariant variant);
    QCoro::Task<> captureByRoad(QRectF rect, bool picked, SaveVariant variant);
    // From the screenshot on: the result view, the selection chat, the analysis; or, without
    // a screenshot, `error` printed and the window brought back.
    void continueWithScreenshot(const std::optional<QImage> &shot, const QString &error, SaveVariant variant);
    void handleSaveReply(int status, const std::optional<QJsonObject> &body, const QImage &image,
                         SaveVariant variant, quint64 run);
    // Stores the image's record (encoded off the main thread), then starts the analysis.
    QCoro::Task<> storeRecordThenAnalyze(QImage image, QString selectionChatID, quint64 run);
    void uploadAndAnalyzeImage(const QImage &image, const QString &selectionChatID, quint64 run);
    void handleAnalysisReply(int status, const std::optional<QJsonObject> &body,
                             const QString &selectionChatID, qint64 imageKey, quint64 run);
    void sendFollowUp(const QString &question, const QImage &image, const QString &description,
                      const QString &askedOn, qint64 imageKey);
    void storeFollowUpAnswer(const QString &question, const QString &answer,
                             const QString &askedOn, qint64 imageKey);
    // Whether the image on view is the one with this cache key.
    bool imageOnView(qint64 imageKey) const;
    void hideAppWindow();
    void bringAppBack();

    CaptureHooks m_captureHooks;
    // Serial of the latest capture that took a screenshot; 0 before the first.
    quint64 m_latestRun = 0;
    mutable class AskedFollowUpList *m_askedFollowUpList = nullptr; // made on first use

public:
    // ---- end of the capture section -----------------------------------------------------

signals:
    void pelmorActionChanged();
    void chatInputChanged();
    void toShowChanged();
    void selectedSelectionChatIDChanged();
    void selectionChatIDChanged();
    void selectionRectChanged();
    void capturedImageChanged();
    void descriptionChanged();
    void followUpsChanged();
    void selectionChatFollowUpsChanged();
    void creatingSelectionChatChanged();
    void errorUploadingChanged();
    void hasOpenTabsChanged();
    void hasActiveTabChanged();

    // The message list should bring its end into view: the text of the active tab's last
    // message changed while the list was on screen (every streamed piece, a new prompt, a
    // switch to a tab whose last message differs). Never when the list first appears.
    void scrollMessagesToBottom();

private:
    void init();
    QVariant selectionRectValue() const;
    QObject *selectorObject() const;
    QVariantMap selectionChatFollowUpsValue() const;
    void clearSelectionOnView();
    void onMessagesSettled();
    // Decodes the record's image on a worker (see SelectionChatManager::decodeImage) and hands
    // it, with the capture's full size, to `done` on the main thread, unless this object is
    // gone by then.
    void decodeRecordImage(const QJsonObject &record, QSize pixels,
                           std::function<void(const QImage &image, QSize fullSize)> done);
    void showSelectionRecord(const QString &id, const QJsonObject &record, const QImage &image, QSize fullSize);

    QPointer<AccountManager> m_accountManager;
    QPointer<ChatViewModel> m_chatViewModel;
    QPointer<SelectionChatManager> m_selectionChatManager;

    PelmorActions m_pelmorAction = PelmorActions::None;
    QString m_chatInput;
    ToShow m_toShow = ToShow::Tabs;
    QString m_selectedSelectionChatID;
    QString m_selectionChatID;
    std::optional<QRectF> m_selectionRect;
    ScreenSelectionManager *m_selector = nullptr;
    QImage m_capturedImage;
    // The capture's own size (the image above is smaller for a record opened from the sidebar).
    QSize m_capturedImageSize;
    // The record whose capture is on view, when it was opened from the sidebar (empty for a
    // capture just taken): a follow-up uploads its image.
    QJsonObject m_recordOnView;
    // Serial of the latest click on a past selection; anything that changes the view since
    // makes an open still decoding stale.
    quint64 m_openSerial = 0;
    QString m_description;
    QStringList m_followUps;
    QMap<QString, QString> m_selectionChatFollowUps;
    bool m_creatingSelectionChat = false;
    bool m_errorUploading = false;

    SortedTitleList *m_chatList = nullptr;
    SortedTitleList *m_tabChips = nullptr;
    SelectionList *m_selectionList = nullptr;
    MessageRows *m_messageRows = nullptr;
    bool m_hasOpenTabs = false;
    bool m_hasActiveTab = false;

    // What the message list last showed: whether it was on screen and how often the text of
    // its last message had changed (MessageRows::lastMessageChanges).
    bool m_messageListShown = false;
    quint64 m_watchedLastMessage = 0;
};
