// The home screen's capture and analysis flow and its follow-up questions, without a window:
// the platform (window, picker, screenshots) is replaced by hooks, the backend by the loopback
// fake backend.
#include "AccountManager.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "Network.h"
#include "PelmorHomeScreen.h"
#include "ReplyShapes.h"
#include "ScreenSelectionManager.h"
#include "SelectionChatManager.h"
#include "SidebarModels.h"
#include "TestImages.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

// Lets QTest data columns hold a ScriptedReply by value, which followUpFailures_data and
// followUpFailures pass through QFETCH.
Q_DECLARE_METATYPE(ScriptedReply)

namespace {

// The paths are the keys the fake backend uses to match scripted replies and to file recorded
// requests. A path spelled differently from the one the screen calls gets no scripted reply, and a
// QTRY waiting on its request count times out. The create path saves a capture and answers with
// its selection chat id.
const QString CreatePath = QStringLiteral("/api/pelmor/create_selection_chat");
// The analysis upload; the tests expect a multipart body carrying the capture with an image/jpg
// part.
const QString AnalysisPath = QStringLiteral("/api/handle_uploads");
// Records an analysis against its selection chat. runToAnalysis waits on this path's request count
// because the expected log in successfulRunChangesStateInOrder ends with this request.
const QString AddResponsePath = QStringLiteral("/api/pelmor/add_response_to_selection_chat");
const QString FollowUpPath = QStringLiteral("/api/pelmor/follow_up_on_selection_chat");
// Records an answered follow-up. init gives it a standing 200 reply, so only
// followUpRecordFailurePrintsItsLines needs to script it.
const QString AddFollowUpPath = QStringLiteral("/api/pelmor/add_follow_up_to_selection_chat");

// A save reply in the shape saveFailures_data shows is needed: status 200 with a string
// SelectionChatID. Status 500 or 201, a numeric id, a missing id or a body that is not JSON each
// count as a failed save.
ScriptedReply created(const QString &id)
{
    return ScriptedReply::json(200, QJsonObject{{"SelectionChatID", id}});
}

// Builds an analysis reply holding the first element of Data with response and
// follow_ups.FollowUps. For example, analysed("A", {"Q"}) carries the same content as the good
// body in analysisFailures_data.
ScriptedReply analysed(const QString &response, const QStringList &followUps, int delayMs = 0)
{
    const QJsonObject first{{"response", response},
                            {"follow_ups", QJsonObject{{"FollowUps", QJsonArray::fromStringList(followUps)}}}};
    ScriptedReply reply = ScriptedReply::json(200, QJsonObject{{"Data", QJsonArray{first}}});
    // delayMs goes into firstDelayMs. overlappingRunsKeepTheirOwnSelections sets 800 so the
    // earlier run's analysis is handled after the newer run's. The default 0 adds no delay.
    reply.firstDelayMs = delayMs;
    return reply;
}

// A follow-up answer in the Response field. emptyAnswerKeepsThinking shows that an empty Response
// is still recorded, but the question stays awaiting.
ScriptedReply answered(const QString &response, int delayMs = 0)
{
    ScriptedReply reply = ScriptedReply::json(200, QJsonObject{{"Response", response}});
    reply.firstDelayMs = delayMs;
    return reply;
}

// Lists the asked questions in display order, reading column 0 of each row. The role number is
// looked up by name through roleNames(), so the test does not depend on how the model numbers its
// roles. If no role were named "question", QHash::key would return 0, the display role.
QStringList questionsShown(const QAbstractItemModel *model)
{
    QStringList out;
    for (int row = 0; row < model->rowCount(); ++row)
        out << model->index(row, 0).data(model->roleNames().key("question")).toString();
    return out;
}

// Reads one cell through a role looked up by name. For a row past the end the index is invalid and
// the QVariant is null, so toBool() gives false and toString() gives an empty string. A check on a
// missing row therefore fails its comparison instead of crashing.
QVariant roleOf(const QAbstractItemModel *model, int row, const QByteArray &role)
{
    return model->index(row, 0).data(model->roleNames().key(role));
}

QJsonObject bodyOf(const RecordedRequest &request)
{
    return request.json().object();
}

// The text of the multipart part `name` in `body` (exact bytes between its blank line and the
// next boundary).
QByteArray partText(const QByteArray &body, const QByteArray &name)
{
    // The marker is the part's name attribute followed by the blank line that ends its headers.
    // For example, a body holding name="follow_up", CRLF CRLF, Why?, CRLF and then "--boundary"
    // yields "Why?". Only a part whose name ends its Content-Disposition line and which has no
    // later header lines matches. A part that is not found gives an empty array.
    const QByteArray marker = "name=\"" + name + "\"\r\n\r\n";
    const qsizetype start = body.indexOf(marker);
    if (start < 0)
        return {};
    const qsizetype from = start + marker.size();
    const qsizetype end = body.indexOf("\r\n--", from);
    return body.mid(from, end - from);
}

} // namespace

// Each test function gets a fresh backend, account, chat model, store and home screen from init,
// and cleanup deletes them. The fields below stand in for the platform: the capture hooks read
// them and record every call, and tests change them before triggering a capture.
class TestCaptureFlow : public QObject
{
    Q_OBJECT

    AccountManager *account = nullptr;
    // The chat model, store and home screen are created in init. cleanup deletes the screen before
    // the objects it was built from.
    ChatViewModel *chat = nullptr;
    SelectionChatManager *store = nullptr;
    PelmorHomeScreen *home = nullptr;
    // Created in init with this object as its parent, but deleted explicitly in cleanup, so each
    // test starts with an empty request log and a new port.
    FakeBackend *backend = nullptr;
    // Every line the diagnostics sink receives. init clears it, so each test sees only its own
    // lines. Several tests compare it exactly, so any extra line fails them.
    QStringList printed;

    // The stand-in platform.
    QStringList platform;         // "hide", "picker", "screenshot", "bringBack" in call order
    // One entry per screenshot hook call: the rectangle the flow asked to capture, in desktop
    // coordinates.
    QList<QRectF> screenshotRects; // what each screenshot was asked for
    // 400 x 300 is above the 200-pixel floor tested in analysisNeedsTwoHundredPixels, so default
    // runs go on to the analysis.
    QSize shotSize{400, 300};
    // When false, runsThatCaptureNothing expects the flow to hide and bring back the window
    // without ever calling the screenshot hook.
    bool captureAvailable = true;
    // Returned by the startPicker hook. When false, the picker never answers, and the flow must
    // bring the window back by itself.
    bool pickerOpens = true;
    // The main screen's frame as the hook reports it. nullopt means there is no main screen, which
    // stops a full-screen run before any screenshot is taken.
    std::optional<QRect> screenFrame = QRect(0, 0, 1600, 900);
    QString screenshotError; // non-empty: the screenshot fails with it
    // Gives each screenshot its own hue, so no two captures are alike. It is not reset in init.
    int shotCount = 0;

    // Every hook captures this and reads the fields when it is called, not when it is installed. A
    // test can therefore change pickerOpens, screenFrame or screenshotError after init without
    // installing the hooks again.
    void installPlatform()
    {
        PelmorHomeScreen::CaptureHooks hooks;
        hooks.hideWindow = [this] { platform << "hide"; };
        hooks.bringBackWindow = [this] { platform << "bringBack"; };
        hooks.startPicker = [this] {
            platform << "picker";
            // The flow relies on this result. When it is false,
            // pickerThatCannotOpenBringsTheWindowBack expects a bringBack with no completion ever
            // called.
            return pickerOpens;
        };
        hooks.captureAvailable = [this] { return captureAvailable; };
        hooks.mainScreenFrame = [this] { return screenFrame; };
        // The rectangle is logged before any failure, so a failed screenshot still shows what was
        // asked for. The error goes out through the pointer, and runsThatCaptureNothing expects
        // the flow to print it unchanged.
        hooks.screenshot = [this](QRectF rect, QString *error) -> std::optional<QImage> {
            platform << "screenshot";
            screenshotRects << rect;
            if (!screenshotError.isEmpty()) {
                *error = screenshotError;
                return std::nullopt;
            }
            // A new image every time, as a real screenshot is.
            return filled(shotSize, QColor::fromHsv((++shotCount * 47) % 360, 200, 200));
        };
        // No settle wait between hiding and grabbing keeps the tests fast. Even so,
        // regionCaptureTakesThePickedRectangle shows the picker starts only after the event loop
        // runs, not inside the trigger call.
        hooks.windowSettleMs = 0;
        home->setCaptureHooks(hooks);
    }

    // Answers the picker once it is open, as the user's drag (or its cancellation) would.
    void pick(std::optional<QRectF> rect)
    {
        // The picker starts after the trigger returns, so this waits for it. The completion then
        // stands in for the user: a rectangle means a finished drag, nullopt a cancelled one.
        QTRY_VERIFY(platform.contains("picker"));
        QVERIFY(home->selector()->completion);
        home->selector()->completion(rect);
    }

    // A full-screen run up to the result on view, answered by the backend's replies for
    // `id` and the analysis given.
    void runToAnalysis(const QString &id, const QString &analysis, const QStringList &followUps)
    {
        // The two queued replies answer this run's save and then its analysis. Counting recorded
        // add-response requests first lets this helper work after earlier runs in the same test
        // have already recorded theirs.
        backend->enqueue(CreatePath, created(id));
        backend->enqueue(AnalysisPath, analysed(analysis, followUps));
        const int recorded = int(backend->requestsTo(AddResponsePath).size());
        home->triggerFullScreenCapture();
        QTRY_COMPARE(backend->requestsTo(AddResponsePath).size(), recorded + 1);
        QCOMPARE(home->description(), analysis);
    }

private slots:
    void initTestCase()
    {
        // Points Qt's standard locations at test directories, so nothing the screen or store
        // writes lands in the user's real data.
        QStandardPaths::setTestModeEnabled(true);
        // Sends diagnostic lines into printed rather than the log. cleanupTestCase removes the
        // sink before this object is destroyed.
        Diagnostics::setSink([this](const QString &line) { printed << line; });
    }

    void init()
    {
        // This one object serves every test function and data row, so each platform field goes
        // back to its default before the next test.
        printed.clear();
        platform.clear();
        screenshotRects.clear();
        shotSize = QSize(400, 300);
        captureAvailable = true;
        pickerOpens = true;
        screenFrame = QRect(0, 0, 1600, 900);
        screenshotError.clear();

        // Each test gets its own loopback backend. Pointing the base URL at it sends every request
        // the screen builds there.
        backend = new FakeBackend(this);
        QVERIFY(backend->listen());
        AppSettings::setBackendBaseUrl(backend->baseUrl());
        // Standing replies for the two recording endpoints, so a test about something else need
        // not script them. A test can still override one with setReply or enqueue.
        backend->setReply(AddResponsePath, ScriptedReply::json(200, QJsonObject{{"SelectionChatID", "x"}}));
        backend->setReply(AddFollowUpPath, ScriptedReply::json(200, QJsonObject{{"SelectionChatID", "x"}}));

        account = new AccountManager(this);
        // The linked id is what recordsMatchWhatIsShown and followUpIsAnsweredAndRecorded expect
        // in the Account-Id header of each request.
        account->setLinkedAccountID("acct-1");
        chat = new ChatViewModel(this);
        store = new SelectionChatManager(this);
        home = new PelmorHomeScreen(account, chat, store, this);
        // The tester is parented to the home screen and checks the asked-follow-ups model's
        // consistency on every change. It reports through QtTest, so a broken row insert or
        // dataChanged fails the running test, and it dies with the screen.
        new QAbstractItemModelTester(home->askedFollowUps(), QAbstractItemModelTester::FailureReportingMode::QtTest, home);
        // Needs home to exist already, because the hooks are handed to it with setCaptureHooks.
        installPlatform();
    }

    void cleanup()
    {
        // The screen goes first, so it is gone before the account, chat model and store it was
        // given. Clearing the base URL afterwards leaves no setting pointing at the closed
        // backend's port.
        delete home;
        delete store;
        delete chat;
        delete account;
        delete backend;
        AppSettings::setBackendBaseUrl(QString());
    }

    void cleanupTestCase()
    {
        Diagnostics::setSink({});
    }

    // ---- a successful run -----------------------------------------------------------------

    // Every change of a run, in the order it happens, from the press of "Explain Screen" to
    // the analysis recorded on the backend.
    void successfulRunChangesStateInOrder()
    {
        // Stale state from an earlier view, so the log shows the run clearing description,
        // follow-ups and the failure flag before the screenshot.
        home->setDescription("old analysis");
        home->setFollowUps({"old?"});
        home->setErrorUploading(true);

        QStringList log;
        const auto note = [&](const QString &what) { log << what; };
        connect(home, &PelmorHomeScreen::descriptionChanged, this, [&] { note("description=" + home->description()); });
        connect(home, &PelmorHomeScreen::followUpsChanged, this, [&] { note("followUps=" + home->followUps().join('|')); });
        connect(home, &PelmorHomeScreen::errorUploadingChanged, this, [&] { note(QString("errorUploading=%1").arg(home->errorUploading())); });
        connect(home, &PelmorHomeScreen::capturedImageChanged, this, [&] { note("capturedImage"); });
        connect(home, &PelmorHomeScreen::pelmorActionChanged, this, [&] { note("pelmorAction"); });
        connect(home, &PelmorHomeScreen::creatingSelectionChatChanged, this, [&] { note(QString("creating=%1").arg(home->creatingSelectionChat())); });
        connect(home, &PelmorHomeScreen::selectionChatIDChanged, this, [&] { note("selectionChatID=" + home->selectionChatID()); });
        connect(home, &PelmorHomeScreen::selectedSelectionChatIDChanged, this, [&] { note("selected=" + home->selectedSelectionChatID()); });
        connect(store, &SelectionChatManager::selectionChatsChanged, this, [&] {
            // Logs the keys of the sel-1 record after each store change. The expected lines list
            // them in alphabetical order, for example follow_ups,image,response.
            note("store=" + store->record("sel-1").keys().join(','));
        });
        // Request arrivals go into the same log, so the expected list pins each request between
        // the state changes around it.
        connect(backend, &FakeBackend::requestReceived, this, [&](const RecordedRequest &r) { note("request " + r.path()); });
        // These hooks replace the ones from init so that hide, bringBack and screenshot write into
        // this log. No startPicker is set, because a full-screen run does not open the picker.
        PelmorHomeScreen::CaptureHooks hooks;
        hooks.hideWindow = [&] { note("hide"); };
        hooks.bringBackWindow = [&] { note("bringBack"); };
        hooks.mainScreenFrame = [] { return std::optional<QRect>(QRect(0, 0, 1600, 900)); };
        hooks.captureAvailable = [] { return true; };
        hooks.windowSettleMs = 0;
        hooks.screenshot = [&](QRectF rect, QString *) -> std::optional<QImage> {
            note(QString("screenshot %1x%2").arg(rect.width()).arg(rect.height()));
            return filled(QSize(1600, 900), Qt::darkCyan);
        };
        home->setCaptureHooks(hooks);

        backend->enqueue(CreatePath, created("sel-1"));
        backend->enqueue(AnalysisPath, analysed("# Analysis", {"Why?", "How?"}));
        home->triggerFullScreenCapture();
        QTRY_COMPARE(backend->requestsTo(AddResponsePath).size(), 1);

        const QStringList expected{
            // an option is pressed
            "hide", "description=", "followUps=", "errorUploading=0",
            // the screenshot is taken
            "screenshot 1600x900", "capturedImage", "bringBack", "pelmorAction", "creating=1",
            "request " + CreatePath,
            // the save reply is handled (the record is stored before the analysis is asked)
            "creating=0", "selectionChatID=sel-1", "selected=sel-1", "store=image",
            "request " + AnalysisPath,
            // the analysis reply is handled
            "followUps=Why?|How?", "description=# Analysis", "store=follow_ups,image,response",
            "request " + AddResponsePath,
        };
        // The record gains "response" and then "follow_ups": two store changes.
        QStringList got = log;
        // The intermediate store change that adds only the response must be present and must not
        // be the first line. Its exact position is not pinned, so it is removed and the rest is
        // compared line by line.
        const int firstResponseWrite = int(got.indexOf("store=image,response"));
        QVERIFY2(firstResponseWrite > 0, qPrintable(log.join('\n')));
        got.removeAt(firstResponseWrite);
        QCOMPARE(got, expected);

        QCOMPARE(home->pelmorAction(), PelmorActions::MakeSelection);
        QVERIFY(!home->errorUploading());
        // A successful run prints no diagnostics.
        QVERIFY(printed.isEmpty());
    }

    // What the flow sends and stores: the record's image is strict base64 of a PNG of the
    // capture; the analysis record carries exactly the text and the list shown.
    void recordsMatchWhatIsShown()
    {
        // A size unlike the default, so the decoded PNG's 640 x 360 shows the record holds this
        // capture.
        shotSize = QSize(640, 360);
        // Non-ASCII text and follow-ups that are not sorted check that both travel unchanged and
        // in the given order, down to the check on the last line.
        runToAnalysis("sel-7", "Some *markdown* — with “quotes”", {"Zeta?", "alpha?", "Ünïcode?"});

        const RecordedRequest create = backend->requestsTo(CreatePath).constFirst();
        // The save goes out as "POST" and the analysis as "post". Methods are compared exactly as
        // sent, so their letter case matters.
        QCOMPARE(create.method, QByteArray("POST"));
        QCOMPARE(create.header("account-id"), QByteArray("acct-1"));
        const RecordedRequest analysis = backend->requestsTo(AnalysisPath).constFirst();
        QCOMPARE(analysis.method, QByteArray("post"));
        QCOMPARE(analysis.header("Account-Id"), QByteArray("acct-1"));
        QVERIFY(analysis.body.contains("Content-Type: image/jpg"));

        const SelectionChatRecord record = store->record("sel-7");
        // Standard base64 with padding and nothing else: it decodes and encodes back unchanged.
        const QString text = record.value("image").toString();
        // fromBase64 in its default mode skips characters outside the alphabet. Re-encoding and
        // comparing with the stored text therefore rejects line breaks, the URL-safe alphabet or
        // missing padding.
        const QByteArray png = QByteArray::fromBase64(text.toLatin1());
        QCOMPARE(QString::fromLatin1(png.toBase64()), text);
        // Checks the standard PNG signature at the start of the decoded bytes.
        QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
        QImage decoded;
        QVERIFY(decoded.loadFromData(png, "PNG"));
        QCOMPARE(decoded.size(), QSize(640, 360));
        // PNG is lossless, so the pixel must match the capture on view exactly. This ties the
        // stored image to this run's screenshot.
        QCOMPARE(decoded.pixel(10, 10), home->capturedImage().pixel(10, 10));
        QCOMPARE(record.value("response").toString(), home->description());
        QCOMPARE(record.value("follow_ups").toArray(), QJsonArray::fromStringList(home->followUps()));
        // The sidebar lists it with the capture as its thumbnail.
        SelectionList *list = home->selections();
        const int row = list->rowOf("sel-7");
        QVERIFY(row >= 0);
        // The sidebar's status may change after the event loop runs, so it is polled until the
        // record shows as Listed.
        QTRY_COMPARE(list->data(list->index(row), SelectionList::StatusRole).toInt(), int(SelectionList::Listed));
        // The thumbnail must have the size coverThumbnail gives for the capture at the list's
        // thumbnailPixels.
        QCOMPARE(list->data(list->index(row), SelectionList::ThumbnailRole).value<QImage>().size(),
                 coverThumbnail(home->capturedImage(), SelectionList::thumbnailPixels).size());

        const RecordedRequest added = backend->requestsTo(AddResponsePath).constFirst();
        QCOMPARE(added.header("Account-Id"), QByteArray("acct-1"));
        QCOMPARE(added.header("selection-chat-id"), QByteArray("sel-7"));
        QCOMPARE(bodyOf(added).value("response").toString(), home->description());
        QCOMPARE(bodyOf(added).value("followUps").toArray(), QJsonArray::fromStringList(home->followUps()));
        QCOMPARE(home->followUps(), QStringList({"Zeta?", "alpha?", "Ünïcode?"}));
    }

    // The region option: the picker's rectangle is captured unchanged.
    void regionCaptureTakesThePickedRectangle()
    {
        backend->enqueue(CreatePath, created("sel-r"));
        backend->enqueue(AnalysisPath, analysed("Region", {"Q?"}));
        home->triggerSelectionCapture();
        // Hiding happens inside the trigger call. The picker opens only once the event loop runs,
        // which the next line waits for.
        QCOMPARE(platform, QStringList({"hide"}));
        QTRY_COMPARE(platform, QStringList({"hide", "picker"}));
        pick(QRectF(120, 80, 300, 220));
        QCOMPARE(home->selectionRect(), std::optional<QRectF>(QRectF(120, 80, 300, 220)));
        QTRY_COMPARE(home->description(), QString("Region"));
        // The screenshot is asked for exactly the picked rectangle, with no scaling or offset
        // applied.
        QCOMPARE(screenshotRects, QList<QRectF>({QRectF(120, 80, 300, 220)}));
        QCOMPARE(platform, QStringList({"hide", "picker", "screenshot", "bringBack"}));
        QCOMPARE(home->selectedSelectionChatID(), QString("sel-r"));
    }

    // The whole main screen is its whole frame, wherever the screen sits on the desktop.
    void fullScreenTakesTheMainScreenFrame()
    {
        // A screen to the right of a 1920-wide one: the full-screen capture must use the frame's
        // own origin, not (0, 0).
        screenFrame = QRect(1920, 0, 1280, 1024);
        // A standing save reply with no analysis scripted. Only the screenshot rectangle matters
        // here.
        backend->setReply(CreatePath, created("s"));
        home->triggerFullScreenCapture();
        QTRY_COMPARE(screenshotRects.size(), 1);
        QCOMPARE(screenshotRects.constFirst(), QRectF(1920, 0, 1280, 1024));
    }

    // ---- ways a run ends early --------------------------------------------------------------

    void cancelledPickBringsTheWindowBack()
    {
        home->setDescription("old");
        home->setFollowUps({"old?"});
        home->triggerSelectionCapture();
        // nullopt is a cancelled pick. bringBack is checked without waiting, so it follows the
        // cancellation at once. The old description and follow-ups stay cleared and are not
        // restored.
        pick(std::nullopt);
        QCOMPARE(platform, QStringList({"hide", "picker", "bringBack"}));
        QCOMPARE(home->selectionRect(), std::nullopt);
        QCOMPARE(home->description(), QString());
        QCOMPARE(home->followUps(), QStringList());
        QCOMPARE(home->pelmorAction(), PelmorActions::None);
        QVERIFY(backend->awaitSentinel(Network::shared()));
        QCOMPARE(backend->requestCount(), 0);
    }

    // With no screen the picker never answers: the window must not stay hidden.
    void pickerThatCannotOpenBringsTheWindowBack()
    {
        // The hook reports that the picker did not open, so no completion will ever come.
        pickerOpens = false;
        home->triggerSelectionCapture();
        QTRY_COMPARE(platform, QStringList({"hide", "picker", "bringBack"}));
        QCOMPARE(home->pelmorAction(), PelmorActions::None);
    }

    void runsThatCaptureNothing_data()
    {
        QTest::addColumn<bool>("available");
        QTest::addColumn<bool>("hasScreen");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("expectedPlatform");
        QTest::addColumn<QStringList>("expectedPrinted");

        // Rows where no capture is taken: capture unavailable or no screen frame skip the
        // screenshot hook. A failed screenshot prints its error text unchanged.
        QTest::newRow("capture unavailable") << false << true << QString() << QStringList{"hide", "bringBack"} << QStringList();
        QTest::newRow("no main screen") << true << false << QString() << QStringList{"hide", "bringBack"} << QStringList();
        QTest::newRow("screenshot fails") << true << true << QString("Screen capture failed: no pixels")
                                          << QStringList{"hide", "screenshot", "bringBack"}
                                          << QStringList{"Screen capture failed: no pixels"};
    }

    void runsThatCaptureNothing()
    {
        QFETCH(bool, available);
        QFETCH(bool, hasScreen);
        QFETCH(QString, error);
        QFETCH(QStringList, expectedPlatform);
        QFETCH(QStringList, expectedPrinted);
        captureAvailable = available;
        if (!hasScreen)
            screenFrame = std::nullopt;
        screenshotError = error;

        home->triggerFullScreenCapture();
        QTRY_COMPARE(platform, expectedPlatform);
        // Compared exactly: the first two rows print nothing at all.
        QCOMPARE(printed, expectedPrinted);
        // Unlike saveFailures, where the action is MakeSelection and the image is kept, a run that
        // captured nothing leaves the screen as it was before the trigger.
        QCOMPARE(home->pelmorAction(), PelmorActions::None);
        QVERIFY(!home->hasCapturedImage());
        QVERIFY(!home->creatingSelectionChat());
        QVERIFY(backend->awaitSentinel(Network::shared()));
        QCOMPARE(backend->requestCount(), 0);
    }

    // A failed save: the failure flag, nothing stored, no analysis; the region path prints the
    // reply it got.
    void saveFailures_data()
    {
        QTest::addColumn<bool>("region");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("expectedPrinted");

        // Save bodies that fail: a missing id, an id with the wrong status, an id that is not a
        // string, an empty object, and text that is not JSON.
        const QByteArray noId = R"({"Other":"x"})";
        const QByteArray withId = R"({"SelectionChatID":"sel-1"})";
        const QByteArray numberId = R"({"SelectionChatID":12})";
        for (bool region : {true, false}) {
            const char *path = region ? "region" : "full screen";
            // Only the region path prints the reply body, once, as UTF-8 text. The full-screen
            // path prints nothing, and a body that is not JSON is printed by neither path.
            const auto lines = [region](const QByteArray &body) {
                return region ? QStringList{QString::fromUtf8(body)} : QStringList();
            };
            QTest::addRow("%s: 200 without id", path) << region << 200 << noId << lines(noId);
            QTest::addRow("%s: id with status 500", path) << region << 500 << withId << lines(withId);
            // 201 is a success status in HTTP, yet this test expects a save answered with it to
            // fail like 500.
            QTest::addRow("%s: id with status 201", path) << region << 201 << withId << lines(withId);
            QTest::addRow("%s: id not a string", path) << region << 200 << numberId << lines(numberId);
            QTest::addRow("%s: empty object", path) << region << 200 << QByteArray("{}") << lines("{}");
            QTest::addRow("%s: not JSON", path) << region << 200 << QByteArray("oops") << QStringList();
        }
    }

    void saveFailures()
    {
        QFETCH(bool, region);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QStringList, expectedPrinted);
        // A standing reply answers the single save of either path.
        backend->setReply(CreatePath, ScriptedReply::json(status, body));

        if (region) {
            home->triggerSelectionCapture();
            // The region path needs the picker answered before the capture can be saved.
            pick(QRectF(0, 0, 400, 300));
        } else {
            home->triggerFullScreenCapture();
        }
        QTRY_VERIFY(home->errorUploading());
        QVERIFY(!home->creatingSelectionChat());
        QCOMPARE(printed, expectedPrinted);
        QCOMPARE(home->selectionChatID(), QString());
        QCOMPARE(home->selectedSelectionChatID(), QString());
        // A failed save stores nothing and asks for no analysis. The capture and the MakeSelection
        // action stay, so Try Again has something to act on.
        QVERIFY(store->isEmpty());
        QVERIFY(backend->awaitSentinel(Network::shared()));
        QCOMPARE(backend->requestsTo(AnalysisPath).size(), 0);
        QCOMPARE(home->pelmorAction(), PelmorActions::MakeSelection);
        QVERIFY(home->hasCapturedImage());
    }

    // A failed analysis: the failure flag; the store keeps the image only (unlisted), nothing
    // is shown and nothing recorded.
    void analysisFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");

        // A well-formed analysis body, used in the status 500 row to show that the status alone
        // makes it fail.
        const QByteArray good = R"({"Data":[{"response":"A","follow_ups":{"FollowUps":["Q"]}}]})";
        QTest::newRow("empty Data list") << 200 << QByteArray(R"({"Data":[]})");
        QTest::newRow("no FollowUps in follow_ups") << 200 << QByteArray(R"({"Data":[{"response":"A","follow_ups":{"Other":["Q"]}}]})");
        QTest::newRow("response not a string") << 200 << QByteArray(R"({"Data":[{"response":1,"follow_ups":{"FollowUps":["Q"]}}]})");
        QTest::newRow("Data not a list") << 200 << QByteArray(R"({"Data":{}})");
        QTest::newRow("status 500") << 500 << good;
        QTest::newRow("not JSON") << 200 << QByteArray("<html>");
    }

    void analysisFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        backend->enqueue(CreatePath, created("sel-1"));
        backend->enqueue(AnalysisPath, ScriptedReply::json(status, body));

        home->triggerFullScreenCapture();
        QTRY_VERIFY(home->errorUploading());
        QCOMPARE(home->description(), QString());
        QCOMPARE(home->followUps(), QStringList());
        // The image is stored when the save succeeds, before the analysis is asked for. A failed
        // analysis adds no other key to the record.
        QCOMPARE(store->record("sel-1").keys(), QStringList({"image"}));
        // The sidebar does not list it.
        SelectionList *list = home->selections();
        const int row = list->rowOf("sel-1");
        QVERIFY(row >= 0);
        // The record stays in the sidebar model but with the Hidden status, not Listed.
        QCOMPARE(list->data(list->index(row), SelectionList::StatusRole).toInt(), int(SelectionList::Hidden));
        QVERIFY(backend->awaitSentinel(Network::shared()));
        QCOMPARE(backend->requestsTo(AddResponsePath).size(), 0);
        QVERIFY(printed.isEmpty());
    }

    // Images under 200 pixels either way are not analysed, and the view is told so.
    void analysisNeedsTwoHundredPixels_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("analysed");

        // Boundary rows: exactly 200 passes, and 199 fails in either dimension. 199 x 4000 shows
        // each side is checked on its own, not the area.
        QTest::newRow("200 x 200") << QSize(200, 200) << true;
        QTest::newRow("199 x 200") << QSize(199, 200) << false;
        QTest::newRow("200 x 199") << QSize(200, 199) << false;
        QTest::newRow("199 x 4000") << QSize(199, 4000) << false;
        QTest::newRow("3840 x 2160") << QSize(3840, 2160) << true;
    }

    void analysisNeedsTwoHundredPixels()
    {
        QFETCH(QSize, size);
        QFETCH(bool, analysed);
        shotSize = size;
        backend->enqueue(CreatePath, created("sel-1"));
        // The local bool named analysed hides the helper, so :: reaches the helper at namespace
        // scope. Images that are too small get a 500, so a wrongly sent analysis would show up as
        // an error.
        backend->setReply(AnalysisPath, analysed ? ::analysed("A", {"Q"}) : ScriptedReply::json(500, "{}"));

        home->triggerFullScreenCapture();
        // The record is stored either way.
        QTRY_VERIFY(store->record("sel-1").contains("image"));
        // The too-small flag is set exactly when the analysis is skipped.
        QCOMPARE(home->capturedImageTooSmall(), !analysed);
        if (analysed) {
            QTRY_COMPARE(home->description(), QString("A"));
        } else {
            QVERIFY(backend->awaitSentinel(Network::shared()));
            QCOMPARE(backend->requestsTo(AnalysisPath).size(), 0);
            // A capture that is too small is not a failure: the error flag stays clear and nothing
            // is shown.
            QVERIFY(!home->errorUploading());
            QCOMPARE(home->description(), QString());
        }
    }

    // ---- starting again -----------------------------------------------------------------------

    // "Try Again" clears the failure before anything else, does not hide the window, and takes
    // the whole main screen even after a region capture.
    void tryAgainClearsFailureAndTakesWholeScreen()
    {
        // The first run fails at its save, leaving the failure flag set.
        backend->enqueue(CreatePath, ScriptedReply::json(500, "{}"));
        home->triggerSelectionCapture();
        pick(QRectF(10, 10, 300, 300));
        QTRY_VERIFY(home->errorUploading());
        // Clears the first run's platform calls, so the checks below see only what retry does.
        platform.clear();
        screenshotRects.clear();

        backend->enqueue(CreatePath, created("sel-2"));
        backend->enqueue(AnalysisPath, analysed("Second", {"Q"}));
        home->retry();
        // retry clears the failure before it returns, ahead of any capture.
        QVERIFY(!home->errorUploading());
        // retry takes the screenshot later, not inside the call.
        QVERIFY(screenshotRects.isEmpty()); // not yet taken
        QTRY_COMPARE(home->description(), QString("Second"));
        QCOMPARE(screenshotRects, QList<QRectF>({QRectF(0, 0, 1600, 900)}));
        // No hide and no picker: retry captures the whole main screen with the window left up, and
        // then calls bringBack.
        QCOMPARE(platform, QStringList({"screenshot", "bringBack"}));
    }

    // After a failed upload, either option clears the failure at once.
    void captureOptionClearsFailureAtOnce_data()
    {
        QTest::addColumn<bool>("region");
        QTest::newRow("Make Selection") << true;
        QTest::newRow("Explain Screen") << false;
    }

    void captureOptionClearsFailureAtOnce()
    {
        QFETCH(bool, region);
        home->setErrorUploading(true);
        // The creating flag goes on and then off, so two changes mark a save that has been
        // answered.
        QSignalSpy creating(home, &PelmorHomeScreen::creatingSelectionChatChanged);
        backend->setReply(CreatePath, created("sel-3"));
        backend->setReply(AnalysisPath, analysed("Fresh", {"Q"}));
        if (region) {
            home->triggerSelectionCapture();
            // Cleared before the picker answers, at the press itself.
            QVERIFY(!home->errorUploading());
            pick(QRectF(0, 0, 300, 300));
        } else {
            home->triggerFullScreenCapture();
            QVERIFY(!home->errorUploading());
        }
        QTRY_COMPARE(creating.size(), 2);
        QTRY_COMPARE(home->description(), QString("Fresh"));
        QVERIFY(!home->errorUploading());
    }

    // ---- overlapping runs -----------------------------------------------------------------------

    // An earlier run whose replies land after a newer capture keeps its analysis with its own
    // selection chat, in the store and on the backend, and leaves the screen to the newer one.
    void overlappingRunsKeepTheirOwnSelections()
    {
        backend->enqueue(CreatePath, created("sel-A"));
        // A's analysis is delayed 800 ms, so it arrives after B's run has finished and taken the
        // screen.
        backend->enqueue(AnalysisPath, analysed("Analysis A", {"A?"}, 800));
        backend->enqueue(CreatePath, created("sel-B"));
        backend->enqueue(AnalysisPath, analysed("Analysis B", {"B?"}));

        home->triggerFullScreenCapture();
        QTRY_COMPARE(backend->requestsTo(AnalysisPath).size(), 1); // A's analysis is under way
        // The back bar is used between the two captures, as a user would do it.
        home->goBack();
        home->triggerFullScreenCapture();
        QTRY_COMPARE(home->description(), QString("Analysis B"));
        QTRY_COMPARE(backend->requestsTo(AddResponsePath).size(), 2);
        QVERIFY(backend->awaitSentinel(Network::shared()));

        QCOMPARE(home->description(), QString("Analysis B"));
        QCOMPARE(home->followUps(), QStringList({"B?"}));
        QCOMPARE(home->selectedSelectionChatID(), QString("sel-B"));
        QCOMPARE(home->selectionChatID(), QString("sel-B"));
        QCOMPARE(store->record("sel-A").value("response").toString(), QString("Analysis A"));
        QCOMPARE(store->record("sel-A").value("follow_ups").toArray(), QJsonArray({"A?"}));
        QCOMPARE(store->record("sel-B").value("response").toString(), QString("Analysis B"));

        // Keyed by the selection-chat-id header, so the order in which the two records arrived
        // does not matter.
        QHash<QString, QString> recorded;
        for (const RecordedRequest &r : backend->requestsTo(AddResponsePath))
            recorded.insert(QString::fromUtf8(r.header("selection-chat-id")), bodyOf(r).value("response").toString());
        QCOMPARE(recorded.value("sel-A"), QString("Analysis A"));
        QCOMPARE(recorded.value("sel-B"), QString("Analysis B"));
    }

    // A save reply of an earlier run that lands while a newer run creates its selection chat
    // neither ends the newer run's analysing state nor takes the selection on view.
    void lateSaveReplyOfEarlierRun()
    {
        // A's save answers after 200 ms and B's after 1000 ms, so A's reply lands while B is still
        // creating.
        ScriptedReply slowA = created("sel-A");
        slowA.firstDelayMs = 200;
        ScriptedReply slowerB = created("sel-B");
        slowerB.firstDelayMs = 1000;
        backend->enqueue(CreatePath, slowA);
        backend->enqueue(CreatePath, slowerB);
        backend->enqueue(AnalysisPath, analysed("Analysis A", {"A?"}));
        backend->enqueue(AnalysisPath, analysed("Analysis B", {"B?"}));

        home->triggerFullScreenCapture();
        QTRY_COMPARE(backend->requestsTo(CreatePath).size(), 1);
        home->goBack();
        home->triggerFullScreenCapture();
        QTRY_COMPARE(backend->requestsTo(CreatePath).size(), 2);

        // A's reply lands first.
        QTRY_VERIFY(store->record("sel-A").contains("image"));
        // A's reply leaves B's creating flag on and sets neither id, so the view still belongs to
        // B.
        QVERIFY(home->creatingSelectionChat());
        QCOMPARE(home->selectedSelectionChatID(), QString());
        QCOMPARE(home->selectionChatID(), QString());
        QTRY_COMPARE(store->record("sel-A").value("response").toString(), QString("Analysis A"));
        // A's analysis reaches the store under sel-A but is not shown while B's run owns the
        // screen.
        QCOMPARE(home->description(), QString());

        QTRY_COMPARE(home->description(), QString("Analysis B"));
        QVERIFY(!home->creatingSelectionChat());
        QCOMPARE(home->selectedSelectionChatID(), QString("sel-B"));
    }

    // A selection reopened from the sidebar while a capture's save is in flight stays the
    // selection on view: the capture's id does not take its place.
    void saveReplyAfterSidebarReopenKeepsTheReopenedSelection()
    {
        // A 300 x 200 PNG is above the 200-pixel floor, so the reopened record is usable for
        // follow-ups.
        store->putRecord("old", QJsonObject{{"image", pngBase64(QSize(300, 200), Qt::red)},
                                            {"response", "Old analysis"},
                                            {"follow_ups", QJsonArray{"Old?"}}});
        ScriptedReply slow = created("sel-new");
        slow.firstDelayMs = 200;
        backend->enqueue(CreatePath, slow);
        backend->enqueue(AnalysisPath, analysed("New analysis", {"New?"}));

        home->triggerFullScreenCapture();
        QTRY_COMPARE(backend->requestsTo(CreatePath).size(), 1);
        home->goBack();
        home->openSelectionFromSidebar("old");
        QTRY_COMPARE(home->selectedSelectionChatID(), QString("old"));

        QTRY_COMPARE(backend->requestsTo(AddResponsePath).size(), 1);
        // Two ids part ways here: selectionChatID follows the latest capture's save, while
        // selectedSelectionChatID stays on the record on view.
        QCOMPARE(home->selectionChatID(), QString("sel-new"));
        QCOMPARE(home->selectedSelectionChatID(), QString("old"));
        QCOMPARE(home->description(), QString("Old analysis"));
        QCOMPARE(store->record("sel-new").value("response").toString(), QString("New analysis"));

        backend->enqueue(FollowUpPath, answered("Old answer"));
        home->askFollowUp("Old?");
        QTRY_COMPARE(backend->requestsTo(AddFollowUpPath).size(), 1);
        // The follow-up on the reopened record is recorded under its id, not the capture's.
        QCOMPARE(backend->requestsTo(AddFollowUpPath).constFirst().header("selection-chat-id"), QByteArray("old"));
    }

    // ---- follow-ups ---------------------------------------------------------------------------

    // A click lists the question at once, awaiting its answer, among the others by code point.
    void askedQuestionsAreListedAtOnceByCodePoint()
    {
        // Code point order puts W (U+0057) before w (U+0077), then U+FF01, then U+1F600. In UTF-16
        // the emoji starts with the surrogate 0xD83D, which is lower than 0xFF01, so ordering by
        // UTF-16 units would swap the last two.
        runToAnalysis("sel-1", "A", {"why", "What", "😀", "！"});
        // A standing answer delayed 300 ms, so the list is checked while every question is still
        // awaiting.
        backend->setReply(FollowUpPath, answered("Later", 300));
        const QAbstractItemModel *asked = home->askedFollowUps();

        home->askFollowUp("why");
        QCOMPARE(questionsShown(asked), QStringList({"why"}));
        QCOMPARE(roleOf(asked, 0, "awaiting").toBool(), true);
        // An asked question enters the answers map at once with an empty answer.
        QCOMPARE(home->selectionChatFollowUps().value("why"), QString());

        for (const QString &q : QStringList{"😀", "！", "What"})
            home->askFollowUp(q);
        // Code point order: U+FF01 comes before U+1F600 (UTF-16 units would put it after).
        QCOMPARE(questionsShown(asked), QStringList({"What", "why", "！", "😀"}));
        QCOMPARE(home->followUps(), QStringList({"why", "What", "😀", "！"})); // the chips stay
        QTRY_COMPARE(backend->requestsTo(AddFollowUpPath).size(), 4);
        QCOMPARE(questionsShown(asked), QStringList({"What", "why", "！", "😀"}));
        // Every request gets the same standing reply, so the last row, the emoji, ends with
        // "Later" too.
        QCOMPARE(roleOf(asked, 3, "answer").toString(), QString("Later"));
    }

    // What a follow-up sends, and the answer shown under its question and recorded.
    void followUpIsAnsweredAndRecorded()
    {
        runToAnalysis("sel-1", "The **analysis**", {"Why?"});
        backend->enqueue(FollowUpPath, answered("Because *so*."));
        const QAbstractItemModel *asked = home->askedFollowUps();
        // Counts dataChanged only: listing the question is a row insert, so exactly one change,
        // the answer, is expected.
        QSignalSpy answerChanged(asked, &QAbstractItemModel::dataChanged);

        home->askFollowUp("Why?");
        QTRY_COMPARE(home->selectionChatFollowUps().value("Why?"), QString("Because *so*."));
        QCOMPARE(roleOf(asked, 0, "answer").toString(), QString("Because *so*."));
        QCOMPARE(roleOf(asked, 0, "awaiting").toBool(), false);
        QCOMPARE(answerChanged.size(), 1);

        const RecordedRequest sent = backend->requestsTo(FollowUpPath).constFirst();
        QCOMPARE(sent.method, QByteArray("POST"));
        QCOMPARE(sent.header("account-id"), QByteArray("acct-1"));
        // The analysis text and the question travel as multipart fields named selection_response
        // and follow_up.
        QCOMPARE(partText(sent.body, "selection_response"), QByteArray("The **analysis**"));
        QCOMPARE(partText(sent.body, "follow_up"), QByteArray("Why?"));
        QVERIFY(sent.body.contains("Content-Type: image/jpg"));

        QTRY_COMPARE(backend->requestsTo(AddFollowUpPath).size(), 1);
        const RecordedRequest record = backend->requestsTo(AddFollowUpPath).constFirst();
        QCOMPARE(record.method, QByteArray("POST"));
        QCOMPARE(record.header("Account-Id"), QByteArray("acct-1"));
        QCOMPARE(record.header("selection-chat-id"), QByteArray("sel-1"));
        QCOMPARE(bodyOf(record).value("follow_up").toString(), QString("Why?"));
        QCOMPARE(bodyOf(record).value("follow_up_response").toString(), QString("Because *so*."));
        // Answers live in the screen's state and on the backend only.
        QVERIFY(!store->record("sel-1").contains("follow_up_chats"));
        QVERIFY(printed.isEmpty());
    }

    // The same question twice: two requests, two records; the answer handled last is shown.
    void sameQuestionTwiceAsksTwice()
    {
        runToAnalysis("sel-1", "A", {"Why?"});
        // The first answer is held back 500 ms, so the second is handled first and the first
        // arrives last.
        backend->enqueue(FollowUpPath, answered("first", 500));
        backend->enqueue(FollowUpPath, answered("second"));

        home->askFollowUp("Why?");
        QTRY_COMPARE(backend->requestsTo(FollowUpPath).size(), 1);
        home->askFollowUp("Why?");
        QTRY_COMPARE(backend->requestsTo(FollowUpPath).size(), 2);
        QTRY_COMPARE(home->selectionChatFollowUps().value("Why?"), QString("second"));
        QTRY_COMPARE(backend->requestsTo(AddFollowUpPath).size(), 2);
        QCOMPARE(home->selectionChatFollowUps().value("Why?"), QString("first"));
        // Asking the same question twice keeps one row for it.
        QCOMPARE(home->askedFollowUps()->rowCount(), 1);
    }

    // An empty answer keeps the question awaiting and is recorded empty.
    void emptyAnswerKeepsThinking()
    {
        runToAnalysis("sel-1", "A", {"Why?"});
        backend->enqueue(FollowUpPath, answered(QString()));
        home->askFollowUp("Why?");
        QTRY_COMPARE(backend->requestsTo(AddFollowUpPath).size(), 1);
        // An empty answer is recorded as an empty string, not omitted or null.
        QCOMPARE(bodyOf(backend->requestsTo(AddFollowUpPath).constFirst()).value("follow_up_response"), QJsonValue(""));
        QCOMPARE(roleOf(home->askedFollowUps(), 0, "awaiting").toBool(), true);
        QVERIFY(printed.isEmpty());
    }

    // A failed follow-up prints its line (and the reply, when one came); the question keeps
    // awaiting and nothing is recorded.
    void followUpFailures_data()
    {
        QTest::addColumn<ScriptedReply>("reply");
        QTest::addColumn<QStringList>("expectedPrinted");

        // A reply without Response and a 500 each print the error line and then the body. Text
        // that is not JSON, or a connection cut mid-body, prints only the line.
        QTest::newRow("no Response") << ScriptedReply::json(200, R"({"Other":"x"})")
                                     << QStringList{"requestFollowUpOnSaveSelectionChat error", R"({"Other":"x"})"};
        QTest::newRow("status 500") << ScriptedReply::json(500, R"({"Response":"x"})")
                                    << QStringList{"requestFollowUpOnSaveSelectionChat error", R"({"Response":"x"})"};
        QTest::newRow("not JSON") << ScriptedReply::text(200, "nope")
                                  << QStringList{"requestFollowUpOnSaveSelectionChat error"};
        ScriptedReply cut = ScriptedReply::json(200, R"({"Response":"x"})");
        cut.ending = ScriptedReply::Ending::CloseMidBody;
        QTest::newRow("connection lost") << cut << QStringList{"requestFollowUpOnSaveSelectionChat error"};
    }

    void followUpFailures()
    {
        QFETCH(ScriptedReply, reply);
        QFETCH(QStringList, expectedPrinted);
        runToAnalysis("sel-1", "A", {"Why?"});
        backend->enqueue(FollowUpPath, reply);

        home->askFollowUp("Why?");
        // Polled until the lines match exactly, since the failure is printed after the reply is
        // handled.
        QTRY_COMPARE(printed, expectedPrinted);
        QVERIFY(backend->awaitSentinel(Network::shared()));
        // The question stays listed and awaiting, and no record request is made.
        QCOMPARE(roleOf(home->askedFollowUps(), 0, "awaiting").toBool(), true);
        QCOMPARE(backend->requestsTo(AddFollowUpPath).size(), 0);
    }

    void followUpWithoutBackendAddressFailsLocally()
    {
        runToAnalysis("sel-1", "A", {"Why?"});
        // With no base URL the request fails inside askFollowUp itself: the lines are compared
        // without waiting, and the second line is the local failure's JSON body.
        AppSettings::setBackendBaseUrl(QString());
        home->askFollowUp("Why?");
        QCOMPARE(printed, QStringList({"requestFollowUpOnSaveSelectionChat error", R"({"Error":"Invalid URL"})"}));
        // The default "missing" is not returned, so the question was entered with an empty answer
        // before the failure.
        QCOMPARE(home->selectionChatFollowUps().value("Why?", "missing"), QString());
    }

    void followUpRecordFailurePrintsItsLines()
    {
        runToAnalysis("sel-1", "A", {"Why?"});
        backend->enqueue(FollowUpPath, answered("B"));
        // Replaces the standing 200 on the record path with a 404, so only the recording fails.
        backend->setReply(AddFollowUpPath, ScriptedReply::json(404, R"({"Error":"gone"})"));
        home->askFollowUp("Why?");
        QTRY_COMPARE(printed, QStringList({"AddFollowUpToSelectionChat error", R"({"Error":"gone"})"}));
        // A failed recording leaves the answer already shown in place.
        QCOMPARE(home->selectionChatFollowUps().value("Why?"), QString("B")); // stays on screen
    }

    // A follow-up asked on a selection reopened from the sidebar is recorded under that
    // selection's id, not the latest capture's.
    void reopenedSelectionRecordsUnderItsOwnId()
    {
        runToAnalysis("sel-latest", "Latest", {"Q?"});
        // The stored follow_up_chats entry gives the reopened record an answer to show at once.
        store->putRecord("sel-old", QJsonObject{{"image", pngBase64(QSize(300, 200), Qt::blue)},
                                                {"response", "Old"},
                                                {"follow_ups", QJsonArray{"Old?"}},
                                                {"follow_up_chats", QJsonArray{QJsonObject{{"follow_up", "Old?"}, {"follow_up_response", "Loaded"}}}}});
        home->openSelectionFromSidebar("sel-old");
        QTRY_COMPARE(home->selectedSelectionChatID(), QString("sel-old"));
        QCOMPARE(roleOf(home->askedFollowUps(), 0, "answer").toString(), QString("Loaded"));

        backend->enqueue(FollowUpPath, answered("Fresh"));
        home->askFollowUp("Old?");
        // Asking an answered question again resets its row to awaiting.
        QCOMPARE(roleOf(home->askedFollowUps(), 0, "awaiting").toBool(), true); // reset, asked again
        QTRY_COMPARE(backend->requestsTo(AddFollowUpPath).size(), 1);
        QCOMPARE(backend->requestsTo(AddFollowUpPath).constFirst().header("selection-chat-id"), QByteArray("sel-old"));
        // Reopening from the sidebar leaves selectionChatID on the latest capture.
        QCOMPARE(home->selectionChatID(), QString("sel-latest"));
        QCOMPARE(home->selectionChatFollowUps().value("Old?"), QString("Fresh"));
    }

    // An answer that lands after the selection on view changed is not shown on the other
    // selection, but is recorded under the selection it was asked about.
    void lateAnswerIsRecordedButNotShownElsewhere_data()
    {
        QTest::addColumn<bool>("openOther");
        QTest::newRow("back bar") << false;
        QTest::newRow("other selection opened") << true;
    }

    void lateAnswerIsRecordedButNotShownElsewhere()
    {
        QFETCH(bool, openOther);
        runToAnalysis("sel-1", "A", {"Same?"});
        store->putRecord("sel-other", QJsonObject{{"image", pngBase64(QSize(300, 200), Qt::green)},
                                                  {"response", "Other"},
                                                  {"follow_ups", QJsonArray{"Same?"}}});
        // A 200 ms delay lets the back bar, and possibly another selection, take the view before
        // the answer arrives.
        backend->enqueue(FollowUpPath, answered("Late", 200));
        home->askFollowUp("Same?");
        QTRY_COMPARE(backend->requestsTo(FollowUpPath).size(), 1);

        home->goBack();
        if (openOther) {
            home->openSelectionFromSidebar("sel-other");
            QTRY_COMPARE(home->selectedSelectionChatID(), QString("sel-other"));
            // Puts the same question, unanswered, on the other selection, so the test can see the
            // late answer does not fill it.
            home->setSelectionChatFollowUps({{"Same?", QString()}});
        }
        QTRY_COMPARE(backend->requestsTo(AddFollowUpPath).size(), 1);
        const RecordedRequest record = backend->requestsTo(AddFollowUpPath).constFirst();
        QCOMPARE(record.header("selection-chat-id"), QByteArray("sel-1"));
        QCOMPARE(bodyOf(record).value("follow_up_response").toString(), QString("Late"));
        if (openOther)
            QCOMPARE(home->selectionChatFollowUps().value("Same?"), QString());
        else
            QVERIFY(home->selectionChatFollowUps().isEmpty());
    }

    // A follow-up on a record opened from the sidebar uploads that record's own PNG at its full
    // size, though the view holds it scaled down; a record of another format (an SVG naming a
    // local picture, say) opens nothing, so nothing of it is ever uploaded.
    void followUpUploadsOnlyTheRecordsOwnCapture()
    {
        // The left half is red and each row's columns 1200 to 2399 are blue. A scaled, cropped or
        // mirrored upload would show up at the sampled points.
        QImage capture(2400, 1000, QImage::Format_RGB32);
        capture.fill(Qt::red);
        for (int y = 0; y < capture.height(); ++y)
            std::fill_n(reinterpret_cast<QRgb *>(capture.scanLine(y)) + 1200, 1200, qRgb(0, 0, 255));
        // The record holds the PNG of the full 2400 x 1000 capture, base64 encoded.
        store->putRecord("big", QJsonObject{{"image", QString::fromLatin1(encoded(capture, "png").toBase64())},
                                            {"response", "Analysis"},
                                            {"follow_ups", QJsonArray{"Why?"}}});
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString localPng = dir.filePath("local.png");
        QVERIFY(filled(QSize(400, 300), Qt::green).save(localPng));
        // Name and bytes pairs stored as records like any other. Each is expected to be refused
        // when opened.
        const QList<std::pair<QByteArray, QByteArray>> others = refusedImageSamples(localPng, QSize(400, 300));
        for (const auto &[name, bytes] : others)
            store->putRecord(QString::fromLatin1(name), QJsonObject{{"image", QString::fromLatin1(bytes.toBase64())},
                                                                    {"response", "Other"},
                                                                    {"follow_ups", QJsonArray{"Why?"}}});

        // Refused before anything is on view: nothing opens, so there is nothing to ask about.
        for (const auto &[name, bytes] : others) {
            // Each refused record prints its line and puts nothing on view. The follow-up asked
            // afterwards must send nothing, which the request count of 1 below confirms.
            home->openSelectionFromSidebar(QString::fromLatin1(name));
            QTRY_VERIFY(printed.contains(QStringLiteral("Selection %1 not opened: its image is not a PNG or JPEG that decodes")
                                             .arg(QString::fromLatin1(name))));
            QVERIFY(!home->hasCapturedImage());
            home->askFollowUp("Why?");
        }

        home->openSelectionFromSidebar("big");
        QTRY_COMPARE(home->selectedSelectionChatID(), QString("big"));
        // The view holds the image at half size. The upload must still be the stored full-size
        // image.
        QCOMPARE(home->capturedImage().size(), QSize(1200, 500)); // as drawn, not 2400 x 1000
        QVERIFY(!home->capturedImageTooSmall());
        // Another format's record clicked now leaves this one on view.
        home->openSelectionFromSidebar(QString::fromLatin1(others.constFirst().first));
        backend->enqueue(FollowUpPath, answered("Because"));
        home->askFollowUp("Why?");
        QTRY_COMPARE(backend->requestsTo(AddFollowUpPath).size(), 1);
        QCOMPARE(backend->requestsTo(FollowUpPath).size(), 1);

        const QByteArray body = backend->requestsTo(FollowUpPath).constFirst().body;
        // The upload is a JPEG, not the stored PNG. Its start-of-image marker is found inside the
        // multipart body, and decoding runs from there.
        const qsizetype start = body.indexOf(QByteArray("\xff\xd8\xff", 3));
        QVERIFY(start >= 0);
        const QImage uploaded = QImage::fromData(body.mid(start), "JPEG");
        QCOMPARE(uploaded.size(), capture.size());
        // JPEG is lossy, so each channel may differ by up to 24.
        const auto near = [](QRgb a, QRgb b) {
            return std::abs(qRed(a) - qRed(b)) <= 24 && std::abs(qGreen(a) - qGreen(b)) <= 24
                && std::abs(qBlue(a) - qBlue(b)) <= 24;
        };
        // Two points in the red half and two in the blue half, near the corners at full-size
        // coordinates. (2390, 990) lies only inside a 2400 x 1000 image.
        for (const QPoint p : {QPoint(10, 10), QPoint(1100, 990), QPoint(1300, 10), QPoint(2390, 990)})
            QVERIFY2(near(uploaded.pixel(p), capture.pixel(p)), qPrintable(QStringLiteral("at %1,%2").arg(p.x()).arg(p.y())));
        QCOMPARE(home->selectionChatFollowUps().value("Why?"), QString("Because"));
    }

    void followUpNeedsAnImageOnView()
    {
        // With no capture on view, asking does nothing: no entry is added and no request is sent.
        home->askFollowUp("Why?");
        QVERIFY(home->selectionChatFollowUps().isEmpty());
        QVERIFY(backend->awaitSentinel(Network::shared()));
        QCOMPARE(backend->requestCount(), 0);
    }
};

// Generates main, which runs every private slot in declaration order, with init and cleanup around
// each test function and data row.
QTEST_MAIN(TestCaptureFlow)
#include "tst_captureflow.moc"
