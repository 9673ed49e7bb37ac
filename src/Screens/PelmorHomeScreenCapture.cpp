// The home screen's capture and analysis flow, and the follow-up questions of the result view.
#include "PelmorHomeScreen.h"

#include "AccountManager.h"
#include "AppWindow.h"
#include "AskedFollowUpList.h"
#include "Diagnostics.h"
#include "ImageRequests.h"
#include "PelmorExtensions.h"
#include "PerformRequest.h"
#include "ReplyShapes.h"
#include "RequestsAndResponses.h"
#include "ScreenCapture.h"
#include "ScreenSelectionManager.h"
#include "SelectionChatManager.h"

#include <QFutureWatcher>
#include <QGuiApplication>
#include <QJsonArray>
#include <QMetaObject>
#include <QScreen>
#include <QTimer>
#include <QUuid>

#include <algorithm>

namespace {

constexpr int MinimumAnalysisSide = 200;

// One upload: a single-entry dictionary from a fresh random key to the image.
QList<QHash<QString, QImage>> uploadListFor(const QImage &image)
{
    QHash<QString, QImage> entry;
    entry.insert(QUuid::createUuid().toString(QUuid::WithoutBraces), image);
    QList<QHash<QString, QImage>> list;
    list.append(entry);
    return list;
}

SelectionChatRecord recordWithImage(const QString &imageText)
{
    SelectionChatRecord record;
    record.insert(SelectionChatRecordKey::image, imageText);
    return record;
}

// Prints a failed call's line, then the reply's description when a reply came.
void printFailure(const QString &line, const std::optional<QJsonObject> &body)
{
    Diagnostics::print(line);
    if (body)
        Diagnostics::print(describeJson(*body));
}

} // namespace

// ---- platform hooks -------------------------------------------------------------------------

void PelmorHomeScreen::setCaptureHooks(CaptureHooks hooks)
{
    m_captureHooks = std::move(hooks);
}

void PelmorHomeScreen::hideAppWindow()
{
    if (m_captureHooks.hideWindow)
        m_captureHooks.hideWindow();
    else
        AppWindow::hide();
}

void PelmorHomeScreen::bringAppBack()
{
    if (m_captureHooks.bringBackWindow)
        m_captureHooks.bringBackWindow();
    else
        AppWindow::bringBack();
}

// ---- capture --------------------------------------------------------------------------------

bool PelmorHomeScreen::isLargeEnoughForAnalysis(QSize imageSize)
{
    if (imageSize.width() < MinimumAnalysisSide)
        return false;
    return imageSize.height() >= MinimumAnalysisSide;
}

bool PelmorHomeScreen::capturedImageTooSmall() const
{
    return !m_capturedImage.isNull() && !isLargeEnoughForAnalysis(m_capturedImageSize);
}

bool PelmorHomeScreen::imageOnView(qint64 imageKey) const
{
    return !m_capturedImage.isNull() && m_capturedImage.cacheKey() == imageKey;
}

void PelmorHomeScreen::beginCapture()
{
    ++m_openSerial;
    hideAppWindow();
    setDescription(QString());
    setFollowUps(QStringList());
    setErrorUploading(false);
}

void PelmorHomeScreen::triggerSelectionCapture()
{
    beginCapture();
    QPointer<PelmorHomeScreen> self(this);
    m_selector->completion = [self](std::optional<QRectF> rect) {
        if (self)
            self->onRegionPicked(rect);
    };
    // The picker shows the screen as it is when it opens: give it the screen without this
    // window first.
    QTimer::singleShot(std::max(0, m_captureHooks.windowSettleMs), this, [this] {
        const bool opened = m_captureHooks.startPicker ? m_captureHooks.startPicker() : m_selector->startSelection();
        // A picker that cannot open never answers: the hidden window comes back now.
        if (!opened)
            bringAppBack();
    });
}

void PelmorHomeScreen::onRegionPicked(std::optional<QRectF> rect)
{
    setSelectionRect(rect);
    if (!rect) {
        if (m_captureHooks.bringBackWindow) {
            bringAppBack();
            return;
        }
        // The window comes back once the window system has caught up with the picker: the
        // first time a whole-screen picker shows, the X server takes hundreds of milliseconds
        // to draw it, and Qt's own round trip when the window shows would hold the main thread
        // for as long.
        auto *caughtUp = new QFutureWatcher<void>(this);
        connect(caughtUp, &QFutureWatcherBase::finished, this, [this, caughtUp] {
            caughtUp->deleteLater();
            bringAppBack();
        });
        caughtUp->setFuture(ScreenCapture::windowSystemCaughtUp());
        return;
    }
    const QRectF region = *rect;
    QTimer::singleShot(0, this, [this, region] { captureStep(region, SaveVariant::Region); });
}

void PelmorHomeScreen::triggerFullScreenCapture()
{
    beginCapture();
    QTimer::singleShot(std::max(0, m_captureHooks.windowSettleMs), this, [this] { captureStep(std::nullopt, SaveVariant::FullScreen); });
}

void PelmorHomeScreen::retry()
{
    setErrorUploading(false);
    QTimer::singleShot(0, this, [this] { captureStep(std::nullopt, SaveVariant::FullScreen); });
}

void PelmorHomeScreen::captureStep(std::optional<QRectF> region, SaveVariant variant)
{
    const bool available = m_captureHooks.captureAvailable ? m_captureHooks.captureAvailable()
                                                            : ScreenCapture::isAvailable();
    if (!available) {
        bringAppBack();
        return;
    }

    QRectF rect;
    if (region) {
        rect = *region; // as the picker gave it
    } else {
        std::optional<QRect> frame;
        if (m_captureHooks.mainScreenFrame) {
            frame = m_captureHooks.mainScreenFrame();
        } else if (QScreen *screen = AppWindow::screen()) {
            // The main screen: the one that holds the app's window (or held it when the
            // capture hid it).
            frame = screen->geometry();
        }
        if (!frame) {
            bringAppBack();
            return;
        }
        // The whole main screen, wherever it sits on the desktop.
        rect = *frame;
    }

    if (m_captureHooks.screenshot) {
        QString error;
        const std::optional<QImage> shot = m_captureHooks.screenshot(rect, &error);
        continueWithScreenshot(shot, error, variant);
        return;
    }
    QCoro::Task<> capturing = captureByRoad(rect, region.has_value(), variant);
    Q_UNUSED(capturing);
}

// The screenshot by the road of this session (ScreenCapture decides); a region is cut from the
// screen the picker showed when it kept one.
QCoro::Task<> PelmorHomeScreen::captureByRoad(QRectF rect, bool picked, SaveVariant variant)
{
    std::optional<ScreenCapture::Frozen> frozen;
    if (picked)
        frozen = m_selector->takeFrozenScreen();
    QPointer<PelmorHomeScreen> self(this);
    QCoro::Task<ScreenCapture::Shot> capturing = ScreenCapture::capture(rect, std::move(frozen));
    ScreenCapture::Shot shot = co_await capturing;
    if (!self)
        co_return;
    continueWithScreenshot(shot.image, shot.error, variant);
}

void PelmorHomeScreen::continueWithScreenshot(const std::optional<QImage> &shot, const QString &error,
                                              SaveVariant variant)
{
    if (!shot) {
        Diagnostics::print(error);
        bringAppBack();
        return;
    }
    // A result without pixels leaves the image on view as it was.
    if (!shot->isNull())
        setCapturedImage(*shot);
    bringAppBack();
    setPelmorAction(PelmorActions::MakeSelection);

    const QImage image = m_capturedImage;
    if (image.isNull())
        return;

    const quint64 run = ++m_latestRun;
    setCreatingSelectionChat(true);

    UploadImages upload(uploadListFor(image));
    QPointer<PelmorHomeScreen> self(this);
    RequestCompletion completion = [self, image, variant, run](int status, std::optional<QJsonObject> body) {
        if (self)
            self->handleSaveReply(status, body, image, variant, run);
    };
    // The request runs on by itself; its completion carries the outcome.
    QCoro::Task<> request = upload.requestSaveSelectionChat(m_accountManager->linkedAccountID(), completion);
    Q_UNUSED(request);
}

void PelmorHomeScreen::handleSaveReply(int status, const std::optional<QJsonObject> &body,
                                       const QImage &image, SaveVariant variant, quint64 run)
{
    const bool latest = run == m_latestRun;
    if (latest)
        setCreatingSelectionChat(false);

    const std::optional<QString> id = parseCreatedSelectionChatID(status, body);
    if (!id) {
        if (latest)
            setErrorUploading(true);
        if (variant == SaveVariant::Region && body)
            Diagnostics::print(describeJson(*body));
        return;
    }

    if (latest) {
        setSelectionChatID(*id);
        // Only while this capture is still the selection on view: after the back bar or a
        // click on a past selection, the id must not be taken for that other selection.
        if (imageOnView(image.cacheKey()))
            setSelectedSelectionChatID(*id);
    }

    QCoro::Task<> store = storeRecordThenAnalyze(image, *id, run);
    Q_UNUSED(store);
}

// The record's PNG and base64 text are made on a worker thread, so a large capture does not
// hold the main thread; the analysis upload starts only once the record is stored.
QCoro::Task<> PelmorHomeScreen::storeRecordThenAnalyze(QImage image, QString selectionChatID, quint64 run)
{
    QPointer<PelmorHomeScreen> self(this);
    std::optional<QString> imageText = co_await PelmorExtensions::encodeRecordImage(image);
    if (!self)
        co_return;
    if (imageText && m_selectionChatManager)
        m_selectionChatManager->putRecord(selectionChatID, recordWithImage(*imageText));
    uploadAndAnalyzeImage(image, selectionChatID, run);
}

void PelmorHomeScreen::uploadAndAnalyzeImage(const QImage &image, const QString &selectionChatID, quint64 run)
{
    if (!isLargeEnoughForAnalysis(image.size()))
        return;

    UploadImages upload(uploadListFor(image));
    QPointer<PelmorHomeScreen> self(this);
    const qint64 imageKey = image.cacheKey();
    RequestCompletion completion = [self, selectionChatID, imageKey, run](int status, std::optional<QJsonObject> body) {
        if (!self)
            return;
        // Handled on a later turn of the main loop.
        QMetaObject::invokeMethod(
            self.data(),
            [self, status, body, selectionChatID, imageKey, run] {
                if (self)
                    self->handleAnalysisReply(status, body, selectionChatID, imageKey, run);
            },
            Qt::QueuedConnection);
    };
    QCoro::Task<> request = upload.requestNativeImageUpload2(m_accountManager->linkedAccountID(), completion);
    Q_UNUSED(request);
}

void PelmorHomeScreen::handleAnalysisReply(int status, const std::optional<QJsonObject> &body,
                                           const QString &selectionChatID, qint64 imageKey, quint64 run)
{
    const std::optional<ImageAnalysis> analysis = parseImageAnalysis(status, body);
    if (!analysis) {
        if (run == m_latestRun)
            setErrorUploading(true);
        return;
    }

    if (m_selectedSelectionChatID == selectionChatID && imageOnView(imageKey)) {
        setFollowUps(analysis->followUps);
        setDescription(analysis->response);
    }

    // The record may be gone (its image could not be encoded, or a list load replaced the
    // store meanwhile): then there is nothing to complete.
    if (m_selectionChatManager && m_selectionChatManager->contains(selectionChatID)) {
        m_selectionChatManager->setRecordValue(selectionChatID, SelectionChatRecordKey::response, analysis->response);
        m_selectionChatManager->setRecordValue(selectionChatID, SelectionChatRecordKey::followUps,
                                               QJsonArray::fromStringList(analysis->followUps));
    }

    AddResponseToSelectionChat parameters;
    parameters.AccountID = m_accountManager->linkedAccountID();
    parameters.SelectionChatID = selectionChatID;
    parameters.Response = analysis->response;
    parameters.FollowUps = analysis->followUps;
    // The outcome of the record is neither shown nor printed.
    RequestAction<AddResponseToSelectionChat>(parameters)
        .perform(add_response_to_selection_chat(), [](int, std::optional<QJsonObject>) {});
}

// ---- follow-ups -----------------------------------------------------------------------------

QAbstractListModel *PelmorHomeScreen::askedFollowUps() const
{
    if (!m_askedFollowUpList) {
        auto *self = const_cast<PelmorHomeScreen *>(this);
        m_askedFollowUpList = new AskedFollowUpList(self);
        m_askedFollowUpList->setAnswers(m_selectionChatFollowUps);
        connect(self, &PelmorHomeScreen::selectionChatFollowUpsChanged, m_askedFollowUpList,
                [self] { self->m_askedFollowUpList->setAnswers(self->m_selectionChatFollowUps); });
    }
    return m_askedFollowUpList;
}

void PelmorHomeScreen::askFollowUp(const QString &question)
{
    const QImage image = m_capturedImage;
    if (image.isNull())
        return;

    QMap<QString, QString> answers = m_selectionChatFollowUps;
    answers.insert(question, QString());
    setSelectionChatFollowUps(answers);

    const QString askedOn = m_selectedSelectionChatID;
    const qint64 imageKey = image.cacheKey();
    if (m_recordOnView.isEmpty()) {
        sendFollowUp(question, image, m_description, askedOn, imageKey);
        return;
    }
    // A record opened from the sidebar is on view scaled down: the upload carries the record's
    // own capture at full size, decoded off the main thread.
    const QString description = m_description;
    QPointer<PelmorHomeScreen> self(this);
    decodeRecordImage(m_recordOnView, QSize(), [self, question, description, askedOn, imageKey](const QImage &full, QSize) {
        if (!self)
            return;
        if (full.isNull()) {
            Diagnostics::print(QStringLiteral("requestFollowUpOnSaveSelectionChat error"));
            return;
        }
        self->sendFollowUp(question, full, description, askedOn, imageKey);
    });
}

void PelmorHomeScreen::sendFollowUp(const QString &question, const QImage &image, const QString &description,
                                    const QString &askedOn, qint64 imageKey)
{
    UploadImages upload(uploadListFor(image));
    QPointer<PelmorHomeScreen> self(this);
    RequestCompletion completion = [self, question, askedOn, imageKey](int status, std::optional<QJsonObject> body) {
        const std::optional<QString> answer = parseFollowUpResponse(status, body);
        if (!answer) {
            printFailure(QStringLiteral("requestFollowUpOnSaveSelectionChat error"), body);
            return;
        }
        if (!self)
            return;
        const QString text = *answer;
        QMetaObject::invokeMethod(
            self.data(),
            [self, question, text, askedOn, imageKey] {
                if (self)
                    self->storeFollowUpAnswer(question, text, askedOn, imageKey);
            },
            Qt::QueuedConnection);
    };
    QCoro::Task<> request = upload.requestFollowUpOnSaveSelectionChat(
        m_accountManager->linkedAccountID(), description, question, completion);
    Q_UNUSED(request);
}

void PelmorHomeScreen::storeFollowUpAnswer(const QString &question, const QString &answer,
                                           const QString &askedOn, qint64 imageKey)
{
    // Shown only while the selection it was asked about is still on view.
    if (m_selectedSelectionChatID == askedOn && imageOnView(imageKey)) {
        QMap<QString, QString> answers = m_selectionChatFollowUps;
        answers.insert(question, answer);
        setSelectionChatFollowUps(answers);
    }

    AddFollowUpToSelectionChat parameters;
    parameters.AccountID = m_accountManager->linkedAccountID();
    parameters.SelectionChatID = askedOn;
    parameters.FollowUp = question;
    parameters.FollowUpResponse = answer;
    RequestAction<AddFollowUpToSelectionChat>(parameters)
        .perform(add_follow_up_to_selection_chat(), [](int status, std::optional<QJsonObject> body) {
            if (status != 200)
                printFailure(QStringLiteral("AddFollowUpToSelectionChat error"), body);
        });
}
