// The app's whole standard output along each road the user takes: linking, the start-up loads,
// a chat in a new tab and in a named tab, Explain Screen, Make Selection, a follow-up, opening
// from the sidebar, and the failures on each of them. Standard output itself (file descriptor
// 1) is captured while a road runs, so a line printed by any means shows, not only the lines
// that go through Diagnostics. The screens' logic is driven as the views drive it; the backend
// is the loopback fake backend, the platform of the capture flow stands-in hooks.
#include "AccountManager.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "ContentView.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "Network.h"
#include "PelmorHomeScreen.h"
#include "ScreenSelectionManager.h"
#include "SelectionChatManager.h"
#include "TestImages.h"
#include "UpdaterController.h"
#include "UserDefaults.h"
#include "WelcomeScreen.h"

#include <QBuffer>
#include <QFile>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <iostream>
#include <unistd.h>

namespace {

// These are the endpoints the roads script replies on. The roads also wait on how many requests
// the fake backend has seen to each of these paths.
const QString lookupPath = QStringLiteral("/api/get_account_id_by_email");
const QString connectPath = QStringLiteral("/api/connect_pelmor");
const QString chatsPath = QStringLiteral("/api/pelmor/get_all_chats");
const QString selectionsPath = QStringLiteral("/api/pelmor/get_selection_chats");
const QString titlePath = QStringLiteral("/api/pelmor/determine_tab_title");
const QString createChatPath = QStringLiteral("/api/pelmor/create_ai_chat");
const QString answerPath = QStringLiteral("/api/pelmor/ai_chat");
const QString savePath = QStringLiteral("/api/pelmor/save_ai_chat");
const QString createSelectionPath = QStringLiteral("/api/pelmor/create_selection_chat");
const QString analysisPath = QStringLiteral("/api/handle_uploads");
const QString addResponsePath = QStringLiteral("/api/pelmor/add_response_to_selection_chat");
const QString followUpPath = QStringLiteral("/api/pelmor/follow_up_on_selection_chat");
const QString addFollowUpPath = QStringLiteral("/api/pelmor/add_follow_up_to_selection_chat");

const QByteArray chatList = R"({"Chats":{"Trip":[{"role":"user","content":"Hi"},{"role":"assistant","content":"Hello"}]}})";
// This is the line expected for chatList: the same chats, with each message's keys in alphabetical
// order.
const QString chatsLine = QStringLiteral(R"(Chats: {"Trip":[{"content":"Hi","role":"user"},{"content":"Hello","role":"assistant"}]})");
// This is the line expected for the dormant tabs that chatList fills.
const QString dormantLine = QStringLiteral(R"({"Trip": [user: "Hi", ai: "Hello"]})");
// This line is expected first on every road where the home screen appears through the root view:
// linking and the three start-up rows.
const QString updateLine = QStringLiteral("Update check skipped: no update feed configured");

// Builds a 200 analysis reply of the form {"Data":[{"response":...,
// "follow_ups":{"FollowUps":[...]}}]}, with one Data element.
ScriptedReply analysed(const QString &response, const QStringList &followUps)
{
    const QJsonObject first{{"response", response},
                            {"follow_ups", QJsonObject{{"FollowUps", QJsonArray::fromStringList(followUps)}}}};
    return ScriptedReply::json(200, QJsonObject{{"Data", QJsonArray{first}}});
}

// Whether `line` is what `expected` stands for: the text itself, or, after a leading "~", a
// regular expression the whole line must match (for the parts that vary from run to run).
bool lineMatches(const QString &expected, const QString &line)
{
    if (!expected.startsWith(u'~'))
        return line == expected;
    // anchoredPattern makes the pattern cover the whole line. "~Stream error: .+" matches "Stream
    // error: Connection refused", but not that text with anything before it, nor a bare "Stream
    // error: ".
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(expected.mid(1)));
    return pattern.match(line).hasMatch();
}

// Standard output (descriptor 1) into a file of its own while it lives. Qt's messages go to
// standard error meanwhile (the test log would write them to standard output).
class StdoutCapture
{
public:
    StdoutCapture()
    {
        // Everything buffered so far is flushed first, so output printed before the capture goes
        // to the real standard output and not into the file.
        m_file.open();
        Diagnostics::flush();
        std::cout.flush();
        std::fflush(stdout);
        // A duplicate of the real descriptor 1 is kept so it can be put back; dup2 then points
        // descriptor 1 at the capture file.
        m_saved = ::dup(1);
        ::dup2(m_file.handle(), 1);
        // The handler writes straight to descriptor 2, bypassing the redirected descriptor 1. The
        // lambda captures nothing, so it converts to the plain function pointer QtMessageHandler
        // needs. A short or failed write is ignored.
        m_previousHandler = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &text) {
            const QByteArray bytes = text.toLocal8Bit() + '\n';
            [[maybe_unused]] const auto written = ::write(2, bytes.constData(), size_t(bytes.size()));
        });
    }
    ~StdoutCapture() { restore(); }

    // Everything written so far, as lines.
    QStringList lines()
    {
        // The file is read only after the app's, the C++ stream's and C stdio's buffers are
        // flushed, so lines still held in the process are counted.
        Diagnostics::flush();
        std::cout.flush();
        std::fflush(stdout);
        // A second QFile opens the capture by name, leaving m_file's own handle and position as
        // they were.
        QFile read(m_file.fileName());
        if (!read.open(QIODevice::ReadOnly))
            return {QStringLiteral("(capture file unreadable)")};
        QString text = QString::fromUtf8(read.readAll());
        // One trailing newline is dropped so split gives no empty last line. An empty file gives
        // an empty list, not a list with one empty line.
        if (text.endsWith(u'\n'))
            text.chop(1);
        return text.isEmpty() ? QStringList{} : text.split(u'\n');
    }

    void restore()
    {
        // A negative m_saved means there is nothing to put back, so a second call does nothing.
        // This covers the destructor running after an earlier restore. Setting it to -1 below
        // marks the restore done.
        if (m_saved < 0)
            return;
        // Flushing before descriptor 1 goes back makes the last buffered lines still land in the
        // capture file.
        Diagnostics::flush();
        std::cout.flush();
        std::fflush(stdout);
        ::dup2(m_saved, 1);
        ::close(m_saved);
        m_saved = -1;
        qInstallMessageHandler(m_previousHandler);
    }

private:
    // This temporary file receives descriptor 1. It lives as long as the capture, so lines() can
    // read it until then.
    QTemporaryFile m_file;
    int m_saved = -1;
    QtMessageHandler m_previousHandler = nullptr;
};

} // namespace

// Each data row of road() gets fresh objects from init(), wired as the app wires them, and
// cleanup() drops them all. A row scripts the fake backend, drives one road, and compares
// everything printed on standard output.
class TestTranscripts : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    // The test owns these objects. The screens receive raw pointers to them through get() and are
    // reset before them in cleanup().
    std::unique_ptr<FakeBackend> backend;
    std::unique_ptr<UserDefaults> defaults;
    std::unique_ptr<AccountManager> account;
    std::unique_ptr<ChatViewModel> chats;
    std::unique_ptr<SelectionChatManager> store;
    std::unique_ptr<UpdaterController> updater;
    std::unique_ptr<ContentView> root;
    std::unique_ptr<PelmorHomeScreen> home;
    std::unique_ptr<WelcomeScreen> welcome;

    // The stand-in platform of the capture flow.
    QString screenshotError; // non-empty: the screenshot fails with it
    // Set by the startPicker hook, which stands for the picker window opening; pickRegion waits on
    // it.
    bool pickerOpen = false;

    // ---- steps of the roads (each returns whether it got where it should) ----------------

    static bool until(const std::function<bool()> &condition) { return QTest::qWaitFor(condition, 10000); }

    // The root view as the app has it: it shows the home screen once the stored flag is true,
    // and runs the home screen's on-appear steps as the view comes on screen.
    void makeRoot()
    {
        root = std::make_unique<ContentView>();
        root->setUserDefaults(defaults.get());
        root->setAccountManager(account.get());
        root->setChatViewModel(chats.get());
        root->setSelectionChatManager(store.get());
        root->setUpdaterController(updater.get());
        // The connection is queued, so onHomeScreenAppear runs on a later event-loop turn, after
        // the code that set the linked flag has returned.
        connect(root.get(), &ContentView::accountLinkedChanged, root.get(), [this] {
            if (root->accountLinked())
                QMetaObject::invokeMethod(root.get(), &ContentView::onHomeScreenAppear, Qt::QueuedConnection);
        });
    }

    void storeLinkedAccount()
    {
        // ID and username are stored before the flag. The flag, set last, is what makes the root
        // view show the home screen and start the loads that startUp waits for.
        defaults->setLinkedAccountID(QStringLiteral("acc-42"));
        defaults->setLinkedAccountUsername(QStringLiteral("neo"));
        defaults->setAccountLinked(true);
    }

    // Links through a fresh welcome screen. requestsExpected counts every request the backend has
    // seen: 1 when the lookup fails, 2 when connect fails after it, and 5 on the full linking
    // road.
    bool link(int requestsExpected)
    {
        welcome = std::make_unique<WelcomeScreen>();
        welcome->setUserDefaults(defaults.get());
        welcome->setAccountManager(account.get());
        welcome->setChatViewModel(chats.get());
        welcome->setEmail(QStringLiteral("neo@example.com"));
        welcome->linkAccount();
        // Both conditions must hold: linking has finished and the backend has reached the expected
        // count.
        return until([&] { return !welcome->isLinking() && backend->requestCount() >= requestsExpected; });
    }

    bool startUp()
    {
        // The root view shows the home screen, whose on-appear steps start the loads.
        storeLinkedAccount();
        // Waits for exactly one request each to the chats list and the selection-chats list.
        return until([&] { return backend->requestsTo(chatsPath).size() == 1 && backend->requestsTo(selectionsPath).size() == 1; });
    }

    void makeHome()
    {
        // The account is set on the manager directly, so the home screen has an account without
        // running the linking road.
        account->setLinkedAccountID(QStringLiteral("acc-42"));
        account->setLinkedAccountUsername(QStringLiteral("neo"));
        home = std::make_unique<PelmorHomeScreen>(account.get(), chats.get(), store.get());
        PelmorHomeScreen::CaptureHooks hooks;
        hooks.hideWindow = [] {};
        hooks.bringBackWindow = [] {};
        // Assigns and returns true, so the picker counts as opened.
        hooks.startPicker = [this] { return pickerOpen = true; };
        hooks.captureAvailable = [] { return true; };
        hooks.mainScreenFrame = [] { return std::optional<QRect>(QRect(0, 0, 1600, 900)); };
        hooks.screenshot = [this](QRectF rect, QString *error) -> std::optional<QImage> {
            // With screenshotError set, the hook reports it through *error and yields no image.
            if (!screenshotError.isEmpty()) {
                *error = screenshotError;
                return std::nullopt;
            }
            // Otherwise the image has the rect's size, capped per dimension at 400 x 300. The full
            // 1600 x 900 frame gives 400 x 300; a 300 x 250 region stays 300 x 250.
            return filled(rect.toAlignedRect().size().boundedTo(QSize(400, 300)), Qt::darkCyan);
        };
        hooks.windowSettleMs = 0;
        home->setCaptureHooks(hooks);
    }

    bool chatInNewTab()
    {
        home->setChatInput(QStringLiteral("Plan a trip"));
        home->submitChat();
        return until([&] { return backend->requestsTo(savePath).size() == 1; });
    }

    bool chatInNamedTab(bool saved)
    {
        // A named tab with no messages is made active first, so the question goes to "Notes".
        chats->setTabs({{QStringLiteral("Notes"), {}}});
        chats->switchActiveTab(QStringLiteral("Notes"));
        home->setChatInput(QStringLiteral("And then?"));
        home->submitChat();
        return until([&] {
            const QList<MessageDetails> messages = chats->tabs().value(QStringLiteral("Notes"));
            // When saved is set, this waits for the save request. Otherwise, on the cut-off road,
            // it waits for the answer request and for two messages in "Notes".
            return saved ? backend->requestsTo(savePath).size() == 1
                         : backend->requestsTo(answerPath).size() == 1 && messages.size() == 2;
        });
    }

    bool explainScreen()
    {
        home->triggerFullScreenCapture();
        return until([&] { return backend->requestsTo(addResponsePath).size() == 1; });
    }

    // "Make Selection", and the picker answered as the user's drag (or cancellation) would.
    bool pickRegion(std::optional<QRect> region)
    {
        // The picker is answered only once the startPicker hook has run and the selector has a
        // completion to call. A region stands for the user's drag, std::nullopt for a cancel.
        home->triggerSelectionCapture();
        if (!until([&] { return pickerOpen && bool(home->selector()->completion); }))
            return false;
        home->selector()->completion(region);
        return true;
    }

    bool followUp(int recordsExpected)
    {
        // The Explain Screen steps run first; the follow-up is asked only after their add-response
        // request has arrived.
        if (!explainScreen())
            return false;
        home->askFollowUp(QStringLiteral("Why blue?"));
        // recordsExpected is 0 on the roads whose reply has no "Response", and 1 otherwise.
        return until([&] {
            return backend->requestsTo(followUpPath).size() == 1
                && backend->requestsTo(addFollowUpPath).size() == recordsExpected;
        });
    }

    void replyToCapture()
    {
        // These are the three replies of a capture: the new selection chat's ID, the analysis with
        // two suggestions, and the recording of the response.
        backend->setReply(createSelectionPath, ScriptedReply::json(200, QJsonObject{{"SelectionChatID", "sel-1"}}));
        backend->setReply(analysisPath, analysed(QStringLiteral("A blue square."), {"Why blue?", "What else?"}));
        backend->setReply(addResponsePath, ScriptedReply::json(200, QByteArray("{}")));
    }

    void replyToChat(const QByteArray &titleLines)
    {
        // The title lines go out as one stream chunk, and the answer as two chunks, "Su" and
        // "re.".
        backend->setReply(titlePath, ScriptedReply::stream({titleLines}));
        backend->setReply(createChatPath, ScriptedReply::json(200, QByteArray("{}")));
        backend->setReply(answerPath, ScriptedReply::stream({"Su", "re."}));
        backend->setReply(savePath, ScriptedReply::json(200, QByteArray("{}")));
    }

    // Runs the road `name`; false if it did not reach its end.
    bool runRoad(const QString &name)
    {
        // Each branch scripts the replies its road needs, drives the screens, and waits for the
        // road's last step. road() runs this inside the stdout capture.
        if (name == "linking") {
            backend->setReply(lookupPath, ScriptedReply::json(200, QByteArray(R"({"AccountID":"acc-42","Username":"neo"})")));
            backend->setReply(connectPath, ScriptedReply::json(200, QByteArray("{}")));
            backend->setReply(chatsPath, ScriptedReply::json(200, chatList));
            backend->setReply(selectionsPath, ScriptedReply::json(200, QByteArray(R"({"SelectionChats":{}})")));
            return link(5) && until([&] { return chats->dormantTabs().contains("Trip"); });
        }
        if (name == "linking, no account found") {
            // The body is the same as in the success case but comes with a 404, so only the status
            // differs.
            backend->setReply(lookupPath, ScriptedReply::json(404, QByteArray(R"({"AccountID":"acc-42","Username":"neo"})")));
            return link(1) && welcome->noAccountFound();
        }
        if (name == "linking, connect fails") {
            backend->setReply(lookupPath, ScriptedReply::json(200, QByteArray(R"({"AccountID":"acc-42","Username":"neo"})")));
            backend->setReply(connectPath, ScriptedReply::json(500, QByteArray(R"({"Error":"busy"})")));
            return link(2) && welcome->linkFailed();
        }
        if (name == "start-up loads") {
            backend->setReply(chatsPath, ScriptedReply::json(200, chatList));
            backend->setReply(selectionsPath, ScriptedReply::json(200, QByteArray(R"({"SelectionChats":{}})")));
            return startUp() && until([&] { return chats->dormantTabs().contains("Trip"); });
        }
        if (name == "start-up loads, both fail") {
            backend->setReply(chatsPath, ScriptedReply::json(404, chatList));
            backend->setReply(selectionsPath, ScriptedReply::json(500, QByteArray(R"({"Error":"down"})")));
            return startUp();
        }
        if (name == "start-up loads, no bodies") {
            // Empty 500 replies: failures with no body to print.
            backend->setReply(chatsPath, ScriptedReply::text(500, QByteArray()));
            backend->setReply(selectionsPath, ScriptedReply::text(500, QByteArray()));
            return startUp();
        }
        if (name == "chat in a new tab") {
            replyToChat("Trip\nPlanning\n[DONE]\n");
            return chatInNewTab();
        }
        if (name == "chat in a new tab, title without end marker") {
            // Without "[DONE]", only the title request is awaited.
            replyToChat("Trip\nPlanning\n");
            home->setChatInput(QStringLiteral("Plan a trip"));
            home->submitChat();
            return until([&] { return backend->requestsTo(titlePath).size() == 1; });
        }
        if (name == "chat in a new tab, backend unreachable") {
            // Nothing listens on the refused port. The road returns at once, and road() waits for
            // its line by count.
            AppSettings::setBackendBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(FakeBackend::refusedPort()));
            home->setChatInput(QStringLiteral("Plan a trip"));
            home->submitChat();
            return true;
        }
        if (name == "chat in a named tab") {
            replyToChat("unused\n[DONE]\n");
            return chatInNamedTab(true);
        }
        if (name == "chat in a named tab, answer cut off") {
            replyToChat("unused\n[DONE]\n");
            ScriptedReply cut = ScriptedReply::stream({"Partial"});
            // The answer's connection closes partway through the body.
            cut.ending = ScriptedReply::Ending::CloseMidBody;
            backend->setReply(answerPath, cut);
            return chatInNamedTab(false);
        }
        if (name == "Explain Screen") {
            replyToCapture();
            return explainScreen();
        }
        if (name == "Explain Screen, creating the selection chat fails") {
            replyToCapture();
            backend->setReply(createSelectionPath, ScriptedReply::json(500, QByteArray(R"({"Error":"full"})")));
            home->triggerFullScreenCapture();
            return until([&] { return home->errorUploading(); });
        }
        if (name == "Explain Screen, the analysis fails") {
            replyToCapture();
            // A 200 analysis reply with an empty Data array.
            backend->setReply(analysisPath, ScriptedReply::json(200, QByteArray(R"({"Data":[]})")));
            home->triggerFullScreenCapture();
            return until([&] { return home->errorUploading(); });
        }
        if (name == "Explain Screen, the screenshot fails") {
            screenshotError = QStringLiteral("The screenshot was refused");
            home->triggerFullScreenCapture();
            // The road is done when the action is back to None with no upload error set.
            return until([&] { return !home->errorUploading() && home->pelmorAction() == PelmorActions::None; });
        }
        if (name == "Make Selection") {
            replyToCapture();
            return pickRegion(QRect(10, 20, 300, 250))
                && until([&] { return backend->requestsTo(addResponsePath).size() == 1; });
        }
        if (name == "Make Selection, creating the selection chat fails") {
            replyToCapture();
            backend->setReply(createSelectionPath, ScriptedReply::json(500, QByteArray(R"({"Error":"full"})")));
            return pickRegion(QRect(10, 20, 300, 250)) && until([&] { return home->errorUploading(); });
        }
        if (name == "Make Selection, cancelled") {
            // A cancel ends the road as soon as the completion is called; nothing is awaited after
            // it.
            return pickRegion(std::nullopt);
        }
        if (name == "follow-up") {
            replyToCapture();
            backend->setReply(followUpPath, ScriptedReply::json(200, QJsonObject{{"Response", "Because."}}));
            backend->setReply(addFollowUpPath, ScriptedReply::json(200, QByteArray("{}")));
            return followUp(1);
        }
        if (name == "follow-up, reply without an answer") {
            replyToCapture();
            // The reply carries "Answer" in place of "Response".
            backend->setReply(followUpPath, ScriptedReply::json(200, QJsonObject{{"Answer", "Because."}}));
            return followUp(0);
        }
        if (name == "follow-up, reply not JSON") {
            replyToCapture();
            backend->setReply(followUpPath, ScriptedReply::text(200, QByteArray()));
            return followUp(0);
        }
        if (name == "follow-up, recording fails") {
            replyToCapture();
            backend->setReply(followUpPath, ScriptedReply::json(200, QJsonObject{{"Response", "Because."}}));
            // A 403 from the recording; its request is still made, hence followUp(1).
            backend->setReply(addFollowUpPath, ScriptedReply::json(403, QByteArray(R"({"Error":"denied"})")));
            return followUp(1);
        }
        if (name == "opening from the sidebar") {
            // One dormant chat and one stored selection record holding a 300 x 300 PNG, opened
            // from the sidebar one after the other.
            chats->setDormantTabs({{QStringLiteral("Trip"), {{QStringLiteral("Hi"), From::User}}}});
            store->setSelectionChats({{QStringLiteral("sel-9"),
                                       QJsonObject{{"image", QString::fromLatin1(pngBase64())},
                                                   {"response", "Old analysis"},
                                                   {"follow_ups", QJsonArray{"Q?"}}}}});
            home->openChatFromSidebar(QStringLiteral("Trip"));
            home->openSelectionFromSidebar(QStringLiteral("sel-9"));
            // The record's image is decoded on a worker before the selection opens.
            return QTest::qWaitFor([&] {
                // Both must hold: the chat's tab is active and the record's analysis is in place.
                return chats->activeTab() == QStringLiteral("Trip") && home->description() == QStringLiteral("Old analysis");
            }, 10000);
        }
        // An unknown road name is an error in the data table and fails the row.
        qWarning("no road named %s", qPrintable(name));
        return false;
    }

    static QByteArray pngBase64()
    {
        // Encodes the red 300 x 300 image as PNG in memory, then as base64 for the record's
        // "image" field.
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        filled(QSize(300, 300), Qt::red).save(&buffer, "PNG");
        return png.toBase64();
    }

private slots:
    void initTestCase()
    {
        // Test mode points QStandardPaths at test locations, and QSettings' user scope goes to the
        // temporary directory for both formats, so no real settings are read or written.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
        // Standard output, not a sink: the roads' lines take the app's own way out.
        Diagnostics::setSink({});
    }

    void init()
    {
        // Each row gets a fresh backend, listening before its URL becomes the app's base URL.
        backend = std::make_unique<FakeBackend>();
        QVERIFY(backend->listen());
        AppSettings::setBackendBaseUrl(backend->baseUrl());
        // The static counter persists across rows, giving each row its own settings file: road-1,
        // road-2 and so on.
        static int n = 0;
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("road-%1/Pelmor.conf").arg(++n)));
        account = std::make_unique<AccountManager>();
        chats = std::make_unique<ChatViewModel>();
        store = std::make_unique<SelectionChatManager>();
        updater = std::make_unique<UpdaterController>();
        screenshotError.clear();
        pickerOpen = false;
        makeRoot();
        makeHome();
    }

    void cleanup()
    {
        // Screens go first, then the objects they were handed, so nothing is destroyed while a
        // screen still holds its pointer. The base URL is cleared last.
        welcome.reset();
        home.reset();
        root.reset();
        updater.reset();
        store.reset();
        chats.reset();
        account.reset();
        defaults.reset();
        backend.reset();
        AppSettings::setBackendBaseUrl(QString());
    }

    void road_data()
    {
        QTest::addColumn<QString>("road");
        // The lines in their order; "~" starts a pattern for a line that varies.
        QTest::addColumn<QStringList>("lines");
        // Then these groups of lines, whole, in either order (replies that race each other).
        QTest::addColumn<QList<QStringList>>("racing");

        // The racing column for rows with no groups that race.
        const QList<QStringList> none;
        // After the update line, the chats line and the dormant line print twice over, as two
        // identical groups.
        QTest::newRow("linking") << "linking" << QStringList{updateLine}
                                 << QList<QStringList>{{chatsLine, dormantLine}, {chatsLine, dormantLine}};
        QTest::newRow("linking, no account found") << "linking, no account found" << QStringList{} << none;
        QTest::newRow("linking, connect fails") << "linking, connect fails" << QStringList{} << none;
        QTest::newRow("start-up loads") << "start-up loads" << QStringList{updateLine, chatsLine, dormantLine} << none;
        // Each failure prints a label and then the reply body. The chats body is matched by
        // pattern.
        QTest::newRow("start-up loads, both fail")
            << "start-up loads, both fail" << QStringList{updateLine}
            << QList<QStringList>{{"Error", "~\\{\"Chats\":\\{\"Trip\":\\[.*\\]\\}\\}"},
                                  {"GetSelectionChats error", R"({"Error":"down"})"}};
        // With no bodies, only the two labels print.
        QTest::newRow("start-up loads, no bodies") << "start-up loads, no bodies" << QStringList{updateLine}
                                                   << QList<QStringList>{{"Error"}, {"GetSelectionChats error"}};
        QTest::newRow("chat in a new tab") << "chat in a new tab" << QStringList{"Trip", "Planning", "[DONE]"} << none;
        QTest::newRow("chat in a new tab, title without end marker")
            << "chat in a new tab, title without end marker" << QStringList{"Trip", "Planning"} << none;
        QTest::newRow("chat in a new tab, backend unreachable")
            << "chat in a new tab, backend unreachable" << QStringList{"Stream error: Connection refused"} << none;
        QTest::newRow("chat in a named tab") << "chat in a named tab" << QStringList{} << none;
        QTest::newRow("chat in a named tab, answer cut off")
            << "chat in a named tab, answer cut off" << QStringList{"~Stream error: .+"} << none;
        QTest::newRow("Explain Screen") << "Explain Screen" << QStringList{} << none;
        QTest::newRow("Explain Screen, creating the selection chat fails")
            << "Explain Screen, creating the selection chat fails" << QStringList{} << none;
        QTest::newRow("Explain Screen, the analysis fails") << "Explain Screen, the analysis fails" << QStringList{} << none;
        QTest::newRow("Explain Screen, the screenshot fails")
            << "Explain Screen, the screenshot fails" << QStringList{"The screenshot was refused"} << none;
        QTest::newRow("Make Selection") << "Make Selection" << QStringList{} << none;
        QTest::newRow("Make Selection, creating the selection chat fails")
            << "Make Selection, creating the selection chat fails" << QStringList{R"({"Error":"full"})"} << none;
        QTest::newRow("Make Selection, cancelled") << "Make Selection, cancelled" << QStringList{} << none;
        QTest::newRow("follow-up") << "follow-up" << QStringList{} << none;
        QTest::newRow("follow-up, reply without an answer")
            << "follow-up, reply without an answer"
            << QStringList{"requestFollowUpOnSaveSelectionChat error", R"({"Answer":"Because."})"} << none;
        QTest::newRow("follow-up, reply not JSON")
            << "follow-up, reply not JSON" << QStringList{"requestFollowUpOnSaveSelectionChat error"} << none;
        QTest::newRow("follow-up, recording fails")
            << "follow-up, recording fails" << QStringList{"AddFollowUpToSelectionChat error", R"({"Error":"denied"})"} << none;
        QTest::newRow("opening from the sidebar") << "opening from the sidebar" << QStringList{} << none;
    }

    // The whole output of the road, line by line, once the backend has seen the road's last
    // request and a sentinel after it.
    void road()
    {
        QFETCH(QString, road);
        QFETCH(QStringList, lines);
        QFETCH(QList<QStringList>, racing);

        // The total number of lines that must print, e.g. 1 + 2 + 2 = 5 for linking.
        qsizetype expectedCount = lines.size();
        for (const QStringList &group : racing)
            expectedCount += group.size();

        QStringList printed;
        bool reached = false;
        bool sentinel = false;
        {
            // The capture is scoped so it ends, and descriptor 1 is back, before any QVERIFY;
            // failures then reach the real test log.
            StdoutCapture capture;
            reached = runRoad(road);
            // Lines that follow a reply the road did not wait for (a stream error) are awaited
            // by their count; any more than expected show below all the same.
            QTest::qWaitFor([&] { return capture.lines().size() >= expectedCount; }, 10000);
            // awaitSentinel is handed the app's shared Network. Its result is checked only after
            // the capture has ended.
            sentinel = backend->awaitSentinel(Network::shared());
            // Read after the sentinel, so lines printed up to the road's last request are
            // included.
            printed = capture.lines();
        }
        QVERIFY2(reached, qPrintable("the road did not reach its end: " + road));
        QVERIFY(sentinel);

        // The order of the racing groups: whichever one the printed lines allow.
        QList<int> order(racing.size());
        // Starting from the sorted order 0, 1, ... lets std::next_permutation visit every order
        // once: for two groups, [0, 1] then [1, 0].
        std::iota(order.begin(), order.end(), 0);
        const auto matches = [&](const QStringList &expected) {
            // A count mismatch fails the match, so an extra printed line fails as surely as a
            // missing one.
            if (expected.size() != printed.size())
                return false;
            for (qsizetype i = 0; i < expected.size(); ++i) {
                if (!lineMatches(expected.at(i), printed.at(i)))
                    return false;
            }
            return true;
        };
        bool matched = false;
        QStringList expected;
        // A do-while, so the fixed lines are tried once even with no racing groups;
        // next_permutation on an empty range returns false at once.
        do {
            expected = lines;
            for (int group : std::as_const(order))
                expected += racing.at(group);
            matched = matches(expected);
        } while (!matched && std::next_permutation(order.begin(), order.end()));
        // On failure, the last order tried is what is shown as expected.
        QVERIFY2(matched, qPrintable(QStringLiteral("\nprinted:\n  %1\nexpected:\n  %2")
                                         .arg(printed.join(QStringLiteral("\n  ")), expected.join(QStringLiteral("\n  ")))));
    }
};

QTEST_MAIN(TestTranscripts)
#include "tst_transcripts.moc"
