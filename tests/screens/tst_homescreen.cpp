// The home screen's controller without a window: its state, the sidebar's two row actions, the
// chat area's tab actions and prompt submission (against the loopback fake backend), the
// rule that keeps the message list at its end, and the list models behind the views.
#include "AccountManager.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "ContentView.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "Network.h"
#include "MessageRows.h"
#include "PelmorHomeScreen.h"
#include "SelectionChatManager.h"
#include "SidebarModels.h"
#include "TestImages.h"

#include <QAbstractItemModelTester>
#include <QJsonArray>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Request paths that the fake backend scripts replies for and records requests to. As
// submitChat_data shows, a prompt sent with no active tab goes to TitlePath, and a prompt sent
// with an active tab goes to ChatPath.
const QString TitlePath = QStringLiteral("/api/pelmor/determine_tab_title");
const QString CreatePath = QStringLiteral("/api/pelmor/create_ai_chat");
const QString ChatPath = QStringLiteral("/api/pelmor/ai_chat");
const QString SavePath = QStringLiteral("/api/pelmor/save_ai_chat");

// A small picture in the form a selection record holds it.
QString smallPng()
{
    // The 64 by 32 size and the red fill both matter. Several tests compare capturedImage and
    // thumbnail sizes with QSize(64, 32), and replacedRecordGetsItsOwnThumbnail checks pixel (0,
    // 0) for red.
    return pngBase64(QSize(64, 32), Qt::red);
}

// Builds a record with the three fields a listed selection needs: an image, a response, and
// follow_ups as a list of strings. loadedRecordIsListedAndOpens_data shows that removing or
// mistyping any one of them hides the row.
QJsonObject listableRecord(const QString &response = QStringLiteral("An analysis"),
                           const QStringList &followUps = {QStringLiteral("Why?")})
{
    return QJsonObject{{"image", smallPng()},
                       {"response", response},
                       {"follow_ups", QJsonArray::fromStringList(followUps)}};
}

// A two-message chat, with the user's message first and the AI's reply second, as the dormant and
// open tabs store it.
QList<MessageDetails> conversation(const QString &user, const QString &ai)
{
    return {MessageDetails{user, From::User}, MessageDetails{ai, From::AI}};
}

QStringList column(const QAbstractItemModel *model, const QByteArray &role)
{
    // The role number is looked up by its QML name, so a test can read "title", "isActive" or
    // "question" without each model's role enum. Booleans come back as "true" or "false" through
    // toString.
    const int r = model->roleNames().key(role, -1);
    QStringList out;
    for (int i = 0; i < model->rowCount(); ++i)
        out << model->data(model->index(i, 0), r).toString();
    return out;
}

// The concatenated text of each message as the rows show it (parts joined by line breaks).
QStringList messagesShown(const MessageRows &rows)
{
    QStringList out;
    for (int i = 0; i < rows.rowCount(); ++i) {
        const QModelIndex idx = rows.index(i, 0);
        const QString text = rows.data(idx, MessageRows::ContentRole).toString();
        // A row that is not a first part continues the message before it. For example, rows
        // "Hello" (first part) and "world" (not first) give the single entry "Hello\nworld". This
        // relies on row 0 starting a message, because out is still empty there.
        if (rows.data(idx, MessageRows::FirstPartRole).toBool())
            out << text;
        else
            out.last() += QLatin1Char('\n') + text;
    }
    return out;
}

} // namespace

// Each test gets a new account, chat model, selection store and home screen from init(), and
// cleanup() deletes them. Nothing built on them carries over from one test to the next.
class TestHomeScreen : public QObject
{
    Q_OBJECT

    AccountManager *account = nullptr;
    // The tab state that the home screen reads. Tests change it directly through setDormantChat,
    // openChat, setTabs and switchActiveTab, the same state the sidebar and chips act on.
    ChatViewModel *chat = nullptr;
    // Selection records by id. putRecord and setRecordValue here feed the sidebar's SelectionList,
    // and openSelectionFromSidebar reads its records from here.
    SelectionChatManager *store = nullptr;
    PelmorHomeScreen *home = nullptr;
    // Every line sent to Diagnostics during the current test. One test waits for an exact line,
    // and another requires that no line was printed at all.
    QStringList printed;

private slots:
    void initTestCase()
    {
        // Test mode makes QStandardPaths resolve to test locations for every test in the run.
        QStandardPaths::setTestModeEnabled(true);
        // The sink stays installed for the whole run. Lines are collected into printed, which
        // init() clears, so each test sees only its own lines.
        Diagnostics::setSink([this](const QString &line) { printed << line; });
    }

    void init()
    {
        printed.clear();
        // The account gets a linked id here; submitChat later checks that this id is sent as the
        // account-id header.
        account = new AccountManager(this);
        account->setLinkedAccountID(QStringLiteral("acct-1"));
        chat = new ChatViewModel(this);
        store = new SelectionChatManager(this);
        // The home screen is built on the other three objects, so it is made last and deleted
        // first in cleanup().
        home = new PelmorHomeScreen(account, chat, store, this);
        // Each tester watches one of the home screen's models and fails the running test when a
        // model signal or row count breaks the item-model rules. They are parented to home, so
        // they go away with it.
        new QAbstractItemModelTester(home->chatList(), QAbstractItemModelTester::FailureReportingMode::QtTest, home);
        new QAbstractItemModelTester(home->tabChips(), QAbstractItemModelTester::FailureReportingMode::QtTest, home);
        new QAbstractItemModelTester(home->selectionList(), QAbstractItemModelTester::FailureReportingMode::QtTest, home);
        new QAbstractItemModelTester(home->messageRows(), QAbstractItemModelTester::FailureReportingMode::QtTest, home);
    }

    void cleanup()
    {
        // Objects are deleted in the reverse order of their creation. The home screen goes first,
        // before the objects it was built on.
        delete home;
        delete store;
        delete chat;
        delete account;
        // Resetting the base URL stops a later test from sending requests to a backend whose test
        // has already ended.
        AppSettings::setBackendBaseUrl(QString());
    }

    // ---- state ----------------------------------------------------------------------------

    void startsOnChatListAndChatArea()
    {
        QCOMPARE(home->pelmorAction(), PelmorActions::None);
        QCOMPARE(home->chatInput(), QString());
        QCOMPARE(home->toShow(), PelmorHomeScreen::ToShow::Tabs);
        QCOMPARE(home->selectedSelectionChatID(), QString());
        QCOMPARE(home->selectionChatID(), QString());
        QVERIFY(!home->selectionRect().has_value());
        // An empty selectionRect reads through the property system as an invalid QVariant, not as
        // a default rectangle.
        QVERIFY(!home->property("selectionRect").isValid());
        QVERIFY(home->selector() != nullptr);
        QVERIFY(!home->hasCapturedImage());
        QCOMPARE(home->description(), QString());
        QVERIFY(home->followUps().isEmpty());
        QVERIFY(home->selectionChatFollowUps().isEmpty());
        QCOMPARE(home->creatingSelectionChat(), false);
        QCOMPARE(home->errorUploading(), false);
        QVERIFY(!home->hasOpenTabs());
        QVERIFY(!home->hasActiveTab());
        // With the input empty and no tab open, there is nothing to submit.
        QVERIFY(!home->canSubmitChat());
    }

    // ---- sidebar: chat row ----------------------------------------------------------------

    void chatRowOpensListedChat_data()
    {
        // alreadyOpen gives Trip an open tab that differs from its listed copy. fromOverlay leaves
        // the selection overlay showing when the chat row is clicked.
        QTest::addColumn<bool>("alreadyOpen");
        QTest::addColumn<bool>("fromOverlay");
        QTest::newRow("closed chat") << false << false;
        QTest::newRow("open chat is replaced by the listed copy") << true << false;
        QTest::newRow("from the selection overlay") << false << true;
    }

    void chatRowOpensListedChat()
    {
        QFETCH(bool, alreadyOpen);
        QFETCH(bool, fromOverlay);
        const QList<MessageDetails> listed = conversation("Hi", "Hello");
        // Trip is the chat the row opens. Other is opened last, so Trip is not the active tab
        // before the click in any row.
        chat->setDormantChat("Trip", listed);
        chat->setDormantChat("Other", conversation("a", "b"));
        if (alreadyOpen) {
            chat->openChat("Trip");
            ChatMap tabs = chat->tabs();
            // The extra "later" message makes the open tab differ from the listed copy. After the
            // click the tab must equal the listed two messages again, so the listed copy replaces
            // what was open.
            tabs["Trip"].append(MessageDetails{"later", From::User});
            chat->setTabs(tabs);
        }
        chat->openChat("Other");
        store->putRecord("sel", listableRecord());
        home->openSelectionFromSidebar("sel");
        // QTRY is used because opening a selection completes only after its image is checked, off
        // the main thread.
        QTRY_COMPARE(home->pelmorAction(), PelmorActions::MakeSelection);
        // Leaving the overlay and then setting the selected id again gives every row the same
        // highlighted selection. The rows then differ only in which pane is showing.
        if (!fromOverlay)
            home->goBack();
        home->setSelectedSelectionChatID("sel");

        home->openChatFromSidebar("Trip");

        // Clicking a chat row clears all of the on-view selection state and returns the pane to
        // the chat area.
        QVERIFY(!home->hasCapturedImage());
        QCOMPARE(home->description(), QString());
        QVERIFY(home->followUps().isEmpty());
        QVERIFY(home->selectionChatFollowUps().isEmpty());
        QCOMPARE(home->pelmorAction(), PelmorActions::None);
        QCOMPARE(home->selectedSelectionChatID(), QString());
        QCOMPARE(chat->tabs().value("Trip"), listed);
        QCOMPARE(chat->activeTab(), QString("Trip"));
        // The dormant copy is left as it was, so the listed chat can be opened again with the same
        // messages.
        QCOMPARE(chat->dormantTabs().value("Trip"), listed);
        QVERIFY(home->hasActiveTab());
        // The row shows the chat as active, and so does its chip.
        const int row = column(home->chatList(), "title").indexOf("Trip");
        QVERIFY(home->chatList()->data(home->chatList()->index(row, 0), SortedTitleList::IsActiveRole).toBool());
    }

    void chatRowOfVanishedChatOnlyClearsSelection()
    {
        // Trip is listed when the sidebar is drawn, then removed before the click.
        chat->setDormantChat("Trip", conversation("Hi", "Hello"));
        store->putRecord("sel", listableRecord());
        home->openSelectionFromSidebar("sel");
        QTRY_COMPARE(home->selectedSelectionChatID(), QString("sel"));
        // The chat leaves the listed chats between drawing and click.
        chat->setDormantTabs({});
        // Clicking a title that is no longer listed still clears the selection and shows the chat
        // area. It opens no tab and makes none active.
        home->openChatFromSidebar("Trip");
        QCOMPARE(home->pelmorAction(), PelmorActions::None);
        QCOMPARE(home->selectedSelectionChatID(), QString());
        QVERIFY(!home->hasCapturedImage());
        QCOMPARE(home->description(), QString());
        QVERIFY(chat->tabs().isEmpty());
        QCOMPARE(chat->activeTab(), QString());
    }

    // ---- sidebar: selection row -----------------------------------------------------------

    void selectionRowPutsSelectionOnView_data()
    {
        // Each row gives the follow_up_chats value of a record (Undefined leaves the key out) and
        // the map of question to answer that opening it must restore.
        QTest::addColumn<QJsonValue>("followUpChats");
        QTest::addColumn<QVariantMap>("expected");
        QTest::newRow("none") << QJsonValue(QJsonValue::Undefined) << QVariantMap();
        // Worked through: Q1→A1 is taken; Q2 has no response and is skipped; "lonely" has no
        // question and is skipped; Q1 again replaces A1 with "A1 again"; q0 is kept with an empty
        // answer. The result is {Q1: "A1 again", q0: ""}.
        QTest::newRow("pairs in order, later replaces earlier, incomplete skipped")
            << QJsonValue(QJsonArray{QJsonObject{{"follow_up", "Q1"}, {"follow_up_response", "A1"}},
                                     QJsonObject{{"follow_up", "Q2"}},
                                     QJsonObject{{"follow_up_response", "lonely"}},
                                     QJsonObject{{"follow_up", "Q1"}, {"follow_up_response", "A1 again"}},
                                     QJsonObject{{"follow_up", "q0"}, {"follow_up_response", ""}}})
            << QVariantMap{{"Q1", "A1 again"}, {"q0", ""}};
        QTest::newRow("not a list") << QJsonValue("Q1") << QVariantMap();
        // A single entry whose response is a number empties the whole map, not only that entry.
        QTest::newRow("a map with a non-string value spoils the list")
            << QJsonValue(QJsonArray{QJsonObject{{"follow_up", "Q1"}, {"follow_up_response", "A1"}},
                                     QJsonObject{{"follow_up", "Q2"}, {"follow_up_response", 3}}})
            << QVariantMap();
        // A string among the objects also empties the whole map.
        QTest::newRow("a non-map element spoils the list")
            << QJsonValue(QJsonArray{QJsonObject{{"follow_up", "Q1"}, {"follow_up_response", "A1"}}, "x"})
            << QVariantMap();
    }

    void selectionRowPutsSelectionOnView()
    {
        QFETCH(QJsonValue, followUpChats);
        QFETCH(QVariantMap, expected);
        // The follow-ups are stored as "Second?" then "First?", so the comparison below shows they
        // come back in stored order, not sorted.
        QJsonObject record = listableRecord("# Result", {"Second?", "First?"});
        if (!followUpChats.isUndefined())
            record.insert("follow_up_chats", followUpChats);
        store->putRecord("abc", record);
        // This state is set up before the click so that the test can show that opening a selection
        // from the sidebar leaves it untouched.
        home->setSelectionChatID("latest-capture");
        home->setCreatingSelectionChat(true);
        home->setErrorUploading(true);
        home->setSelectionChatFollowUps({{"stale", "answer"}});
        chat->setDormantChat("Trip", conversation("Hi", "Hello"));
        chat->openChat("Trip");
        home->setChatInput("draft");

        home->openSelectionFromSidebar("abc");

        QTRY_COMPARE(home->selectedSelectionChatID(), QString("abc"));
        QVERIFY(home->hasCapturedImage());
        QCOMPARE(home->capturedImage().size(), QSize(64, 32));
        // The map is read through the property, as QML reads it, so the check covers the
        // QVariantMap the views receive.
        QCOMPARE(home->property("selectionChatFollowUps").toMap(), expected);
        QCOMPARE(home->description(), QString("# Result"));
        QCOMPARE(home->followUps(), QStringList({"Second?", "First?"}));
        QCOMPARE(home->pelmorAction(), PelmorActions::MakeSelection);
        // Left alone: the capture flags, the latest capture's id, the chat state.
        QCOMPARE(home->selectionChatID(), QString("latest-capture"));
        QCOMPARE(home->creatingSelectionChat(), true);
        QCOMPARE(home->errorUploading(), true);
        QCOMPARE(chat->activeTab(), QString("Trip"));
        QCOMPARE(home->chatInput(), QString("draft"));
        // The sidebar row of the opened record is marked as selected.
        const int row = home->selections()->rowOf("abc");
        QVERIFY(home->selectionList()->data(home->selectionList()->index(row, 0), SelectionList::IsSelectedRole).toBool());
    }

    void selectionRowThatNoLongerQualifiesDoesNothing_data()
    {
        QTest::addColumn<QJsonObject>("record");
        // The field check runs first and needs no image decode. Only records that pass it have
        // their image tried, and only those print a line when the image fails.
        QTest::addColumn<bool>("decoded"); // the fields qualify: the image is tried, and a line says why nothing opens
        // This record lacks response and follow_ups, so the field check fails before any decode.
        QJsonObject imageOnly{{"image", smallPng()}};
        QJsonObject badBase64 = listableRecord();
        // A line break inside the base64 is rejected by the field check, before any decode.
        badBase64["image"] = smallPng().insert(8, '\n');
        QJsonObject notImage = listableRecord();
        // This is valid base64 of bytes that are not an image. It passes the field check, so the
        // decode runs and fails.
        notImage["image"] = QString::fromLatin1(QByteArray("plain words, no image").toBase64());
        QJsonObject mixedFollowUps = listableRecord();
        // A follow-up list holding a number does not qualify, even though the other follow-up is a
        // string.
        mixedFollowUps["follow_ups"] = QJsonArray{"a", 1};
        QTest::newRow("image only") << imageOnly << false;
        QTest::newRow("line break in base64") << badBase64 << false;
        QTest::newRow("bytes are no image") << notImage << true;
        QTest::newRow("non-string follow-up") << mixedFollowUps << false;
        // Only PNG and JPEG are read: an SVG naming a local picture never shows it.
        static QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString localPng = dir.filePath("local.png");
        // A 300 by 200 magenta PNG on disk. The samples refer to it, so any sample shown through
        // it would show this picture.
        QVERIFY(filled(QSize(300, 200), Qt::magenta).save(localPng));
        // Each sample is in a format other than PNG or JPEG. It passes the field check, so the
        // decode runs and is refused, printing the line.
        for (const auto &[name, bytes] : refusedImageSamples(localPng, QSize(300, 200))) {
            QJsonObject other = listableRecord();
            other["image"] = QString::fromLatin1(bytes.toBase64());
            QTest::newRow(name.constData()) << other << true;
        }
    }

    void selectionRowThatNoLongerQualifiesDoesNothing()
    {
        QFETCH(QJsonObject, record);
        QFETCH(bool, decoded);
        store->putRecord("abc", record);
        home->openSelectionFromSidebar("abc");
        // For records that reach the decode, the exact diagnostic line is waited for. That also
        // lets the asynchronous check finish before the state is checked.
        if (decoded)
            QTRY_VERIFY(printed.contains("Selection abc not opened: its image is not a PNG or JPEG that decodes"));
        QCOMPARE(home->pelmorAction(), PelmorActions::None);
        QCOMPARE(home->selectedSelectionChatID(), QString());
        QVERIFY(!home->hasCapturedImage());
        // An id with no record behaves the same way: nothing opens.
        home->openSelectionFromSidebar("missing");
        QCOMPARE(home->pelmorAction(), PelmorActions::None);
        // The sidebar does not list it either: one rule.
        const int row = home->selections()->rowOf("abc");
        QTRY_COMPARE(home->selectionList()->data(home->selectionList()->index(row, 0), SelectionList::StatusRole).toInt(),
                     int(SelectionList::Hidden));
    }

    // The back bar clears only what the selection put on view. The latest capture's id, the upload
    // error flag, the open tab and the draft all stay.
    void backBarEndsSelectionOnViewOnly()
    {
        chat->setDormantChat("Trip", conversation("Hi", "Hello"));
        chat->openChat("Trip");
        home->setChatInput("half a thought");
        store->putRecord("abc", listableRecord());
        home->setSelectionChatID("abc");
        home->setErrorUploading(true);
        home->openSelectionFromSidebar("abc");
        QTRY_COMPARE(home->selectedSelectionChatID(), QString("abc"));
        home->goBack();
        QCOMPARE(home->pelmorAction(), PelmorActions::None);
        QCOMPARE(home->selectedSelectionChatID(), QString());
        QVERIFY(!home->hasCapturedImage());
        QCOMPARE(home->description(), QString());
        QVERIFY(home->followUps().isEmpty());
        QVERIFY(home->selectionChatFollowUps().isEmpty());
        QCOMPARE(home->selectionChatID(), QString("abc"));
        QCOMPARE(home->errorUploading(), true);
        QCOMPARE(chat->activeTab(), QString("Trip"));
        QCOMPARE(chat->openTabTitles(), QStringList{"Trip"});
        QCOMPARE(home->chatInput(), QString("half a thought"));
    }

    // ---- chat area: tabs ------------------------------------------------------------------

    void chipsAreInCodePointOrder()
    {
        // These titles show plain code-point order. Uppercase sorts before lowercase ('N' < 'T' <
        // 'Z' < 'a'), and "Tab 10" sorts before "Tab 2" because '1' < '2'.
        ChatMap tabs;
        for (const QString &t : {QStringLiteral("Tab 2"), QStringLiteral("alpha"), QStringLiteral("Notes"),
                                 QStringLiteral("Tab 10"), QStringLiteral("Zeta")})
            tabs.insert(t, {});
        chat->setTabs(tabs);
        QCOMPARE(column(home->tabChips(), "title"),
                 QStringList({"Notes", "Tab 10", "Tab 2", "Zeta", "alpha"}));
        // A chip that comes later goes to its place without disturbing the others.
        QSignalSpy inserted(home->tabChips(), &QAbstractItemModel::rowsInserted);
        QSignalSpy reset(home->tabChips(), &QAbstractItemModel::modelReset);
        // "Tab 1" is a prefix of "Tab 10", so it lands between "Notes" and "Tab 10". It arrives as
        // one inserted row, not as a reset of the whole list.
        chat->createNewUntitledTab(); // "Tab 1"
        QCOMPARE(column(home->tabChips(), "title"),
                 QStringList({"Notes", "Tab 1", "Tab 10", "Tab 2", "Zeta", "alpha"}));
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(reset.count(), 0);
    }

    void closingActiveChipLeavesNoTabActive()
    {
        chat->setDormantChat("Notes", conversation("n", "m"));
        chat->setDormantChat("Trip", conversation("Hi", "Hello"));
        chat->openChat("Notes");
        // Trip is opened last and so is active; Notes stays open behind it.
        chat->openChat("Trip");
        QSignalSpy activeChanged(home, &PelmorHomeScreen::hasActiveTabChanged);
        // The close mark of the active chip.
        chat->closeTab(chat->activeTab());
        QCOMPARE(chat->activeTab(), QString());
        QVERIFY(!home->hasActiveTab());
        QCOMPARE(activeChanged.count(), 1);
        QCOMPARE(column(home->tabChips(), "title"), QStringList{"Notes"});
        QVERIFY(home->hasOpenTabs());
        QVERIFY(!home->tabChips()->data(home->tabChips()->index(0, 0), SortedTitleList::IsActiveRole).toBool());
        // Closing a tab does not remove its chat from the sidebar. The dormant copy of Trip
        // remains and is listed.
        QCOMPARE(column(home->chatList(), "title"), QStringList({"Notes", "Trip"}));
        QVERIFY(chat->dormantTabs().contains("Trip"));
    }

    void newTabWithNoneActiveKeepsThePanel()
    {
        chat->setDormantChat("Notes", {});
        chat->openChat("Notes");
        // An empty title here means no tab is active while Notes stays open.
        chat->switchActiveTab(QString());
        QVERIFY(!home->hasActiveTab());
        // A new untitled tab adds a second chip but does not become active. Both chips must read
        // as inactive.
        chat->createNewUntitledTab();
        QCOMPARE(home->tabChips()->rowCount(), 2);
        QVERIFY(!home->hasActiveTab());
        for (int i = 0; i < 2; ++i)
            QVERIFY(!home->tabChips()->data(home->tabChips()->index(i, 0), SortedTitleList::IsActiveRole).toBool());
    }

    // ---- chat area: submitting ------------------------------------------------------------

    void submitChat_data()
    {
        // Only an empty input sends nothing. Blanks count as text and are sent unchanged, and
        // whether a tab is active decides which path they go to.
        QTest::addColumn<QString>("input");
        QTest::addColumn<bool>("withActiveTab");
        QTest::addColumn<QString>("expectedPath");
        QTest::newRow("empty, no tab") << QString() << false << QString();
        QTest::newRow("empty, active tab") << QString() << true << QString();
        QTest::newRow("three blanks start a chat") << QStringLiteral("   ") << false << TitlePath;
        QTest::newRow("blanks go to the active tab") << QStringLiteral("   ") << true << ChatPath;
        QTest::newRow("text kept as typed") << QStringLiteral("  Hi\tthere ") << true << ChatPath;
    }

    void submitChat()
    {
        QFETCH(QString, input);
        QFETCH(bool, withActiveTab);
        QFETCH(QString, expectedPath);
        // Each test runs its own loopback backend, and the base URL is pointed at it until
        // cleanup() resets it.
        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        // These replies never arrive, so the test sees the request and the tab state before any
        // answer.
        backend.setReply(TitlePath, ScriptedReply::never());
        backend.setReply(ChatPath, ScriptedReply::never());
        if (withActiveTab) {
            chat->setDormantChat("Trip", {});
            chat->openChat("Trip");
        }
        home->setChatInput(input);
        // canSubmitChat is true exactly when the input is not empty, so three blanks can be
        // submitted.
        QCOMPARE(home->canSubmitChat(), !input.isEmpty());
        // The spy starts after setChatInput, so it counts only the clearing done by submitChat.
        QSignalSpy inputChanged(home, &PelmorHomeScreen::chatInputChanged);

        home->submitChat();

        // The field is cleared at once, before any request is made.
        QCOMPARE(home->chatInput(), QString());
        // With an empty input the field was already empty, so clearing it sends no change signal.
        QCOMPARE(inputChanged.count(), input.isEmpty() ? 0 : 1);
        if (expectedPath.isEmpty()) {
            // For empty input the test checks that no request was made and that nothing was added
            // to Trip.
            QVERIFY(backend.awaitSentinel(Network::shared()));
            QCOMPARE(backend.requestCount(), 0);
            QVERIFY(chat->tabs().value("Trip").isEmpty());
            return;
        }
        // The request arrives asynchronously, hence the QTRY.
        QTRY_COMPARE(backend.requestsTo(expectedPath).size(), 1);
        const QJsonObject body = backend.requestsTo(expectedPath).first().json().object();
        // The message is sent exactly as typed. For example, "  Hi\tthere " keeps its leading
        // blanks, the tab and the trailing blank.
        QCOMPARE(body.value("Message").toString(), input);
        if (withActiveTab) {
            QCOMPARE(body.value("Title").toString(), QString("Trip"));
            // The header carries the id linked on the account in init().
            QCOMPARE(backend.requestsTo(ChatPath).first().header("account-id"), QByteArray("acct-1"));
            // The prompt and the empty answer are in the tab before the answer arrives.
            QCOMPARE(chat->tabs().value("Trip"),
                     QList<MessageDetails>({{input, From::User}, {QString(), From::AI}}));
        }
        // The replies never come, so open connections are closed here before the backend goes out
        // of scope.
        backend.closeAllConnections();
    }

    void secondPromptBeforeTitleStartsSecondChat()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        // Each title request has a connection of its own, so they may arrive in either order:
        // the title goes by the message.
        backend.setHandler([](const RecordedRequest &request) {
            // The title returned depends on the prompt, not on arrival order. "one" gets "First"
            // and anything else gets "Second".
            const bool first = request.json().object().value("Message").toString() == QLatin1String("one");
            auto r = ScriptedReply::stream({first ? "First\n" : "Second\n", "[DONE]\n"}, 150);
            // The reply for "two" starts later (300 ms against 150 ms), so the second chat's title
            // is the last to arrive.
            r.firstDelayMs = first ? 150 : 300;
            return r;
        });
        backend.setReply(CreatePath, ScriptedReply::json(200, QByteArray("{}")));
        backend.setReply(ChatPath, ScriptedReply::stream({"ok"}));
        backend.setReply(SavePath, ScriptedReply::json(200, QByteArray("{}")));

        // Two prompts are sent with no active tab and before any title has come back. Each must
        // start its own chat.
        home->setChatInput("one");
        home->submitChat();
        home->setChatInput("two");
        home->submitChat();
        QTRY_COMPARE(backend.requestsTo(TitlePath).size(), 2);
        // While the titles are pending, neither prompt has opened a tab, so none is active.
        QCOMPARE(chat->activeTab(), QString());
        QTRY_COMPARE(chat->openTabTitles(), QStringList({"First", "Second"}));
        QTRY_COMPARE(backend.requestsTo(SavePath).size(), 2);
        // Each new tab begins with the prompt that started it, so "one" never ends up under
        // "Second".
        QCOMPARE(chat->tabs().value("First").first().MessageContent, QString("one"));
        QCOMPARE(chat->tabs().value("Second").first().MessageContent, QString("two"));
    }

    // ---- the message list follows its last message ----------------------------------------

    void scrollsOnlyWhileShownAndWhenLastTextChanges()
    {
        QSignalSpy scrolls(home, &PelmorHomeScreen::scrollMessagesToBottom);
        // A and B end with the same text but differ before it. C ends differently.
        chat->setDormantChat("A", conversation("q", "same ending"));
        chat->setDormantChat("B", conversation("other q", "same ending"));
        chat->setDormantChat("C", conversation("q", "different"));

        // First show: no scroll.
        chat->openChat("A");
        // flush() applies pending row updates at once, so each scroll count can be checked
        // straight after.
        home->messages()->flush();
        QCOMPARE(scrolls.count(), 0);

        // Switching to a tab whose last message reads the same: no scroll.
        chat->openChat("B");
        home->messages()->flush();
        QCOMPARE(scrolls.count(), 0);

        // ... and to one whose last message differs: scroll.
        chat->openChat("C");
        home->messages()->flush();
        QCOMPARE(scrolls.count(), 1);

        // A streamed piece: scroll. Many pieces before the next update: one scroll.
        ChatMap tabs = chat->tabs();
        // A streamed piece changes the last message's text, so one scroll follows.
        tabs["C"].last().MessageContent += " more";
        chat->setTabs(tabs);
        home->messages()->flush();
        QCOMPARE(scrolls.count(), 2);

        // Nothing changed: no scroll.
        home->messages()->flush();
        QCOMPARE(scrolls.count(), 2);

        // While the overlay is shown nothing scrolls, and coming back is a first show.
        home->setPelmorAction(PelmorActions::MakeSelection);
        tabs["C"].last().MessageContent += " and more";
        chat->setTabs(tabs);
        home->messages()->flush();
        home->setPelmorAction(PelmorActions::None);
        home->messages()->flush();
        QCOMPARE(scrolls.count(), 2);

        // No tab active, then one again: a first show.
        chat->switchActiveTab(QString());
        home->messages()->flush();
        chat->switchActiveTab("A");
        home->messages()->flush();
        QCOMPARE(scrolls.count(), 2);
    }

    void scrollsWithEveryStreamedBurst()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        // The answer comes in three pieces that join to "Hello, world".
        backend.setReply(ChatPath, ScriptedReply::stream({"Hel", "lo, ", "world"}, 40));
        backend.setReply(SavePath, ScriptedReply::json(200, QByteArray("{}")));
        chat->setDormantChat("Trip", conversation("Hi", "Hello"));
        chat->openChat("Trip");
        // The flush before the spy keeps the opening of Trip out of the count.
        home->messages()->flush();
        QSignalSpy scrolls(home, &PelmorHomeScreen::scrollMessagesToBottom);
        home->setChatInput("Next?");
        home->submitChat();
        QTRY_COMPARE(backend.requestsTo(SavePath).size(), 1);
        QTRY_COMPARE(messagesShown(*home->messages()),
                     QStringList({"Hi", "Hello", "Next?", "Hello, world"}));
        // The prompt and at least one of the pieces each brought the end into view.
        QVERIFY2(scrolls.count() >= 2, qPrintable(QString::number(scrolls.count())));
    }

    // ---- sidebar lists ---------------------------------------------------------------------

    // Chips, sidebar chats and asked questions compare the composed form of their titles:
    // e + U+0301 sorts as "é", next to the precomposed "é", after "f".
    void listsCompareComposedForms_data()
    {
        QTest::addColumn<QStringList>("titles");
        QTest::addColumn<QStringList>("expected");
        const QString decomposed = QStringLiteral("e\u0301");
        const QString composed = QStringLiteral("\u00E9");
        QTest::newRow("accent") << QStringList{composed, "f", decomposed, "d"}
                                << QStringList{"d", "f", decomposed, composed};
        // U+212B (ANGSTROM SIGN) composes to U+00C5. It therefore sorts before U+0100, while its
        // raw code point would put it after. "Z" (U+005A) comes first.
        QTest::newRow("angstrom sign") << QStringList{QStringLiteral("\u0100"), QStringLiteral("\u212B"), "Z"}
                                       << QStringList{"Z", QStringLiteral("\u212B"), QStringLiteral("\u0100")};
    }

    void listsCompareComposedForms()
    {
        QFETCH(QStringList, titles);
        QFETCH(QStringList, expected);
        ChatMap chats;
        QMap<QString, QString> asked;
        // The same titles feed the open tabs, the listed chats and the asked follow-ups, so all
        // three models are checked against one expected order.
        for (const QString &t : titles) {
            chats.insert(t, {});
            asked.insert(t, QString());
        }
        chat->setTabs(chats);
        chat->setDormantTabs(chats);
        home->setSelectionChatFollowUps(asked);
        QCOMPARE(column(home->tabChips(), "title"), expected);
        QCOMPARE(column(home->chatList(), "title"), expected);
        QCOMPARE(column(home->askedFollowUps(), "question"), expected);
        // Each key is found at its row: the active mark lands on the right one.
        for (const QString &t : titles) {
            chat->switchActiveTab(t);
            const QStringList active = column(home->tabChips(), "isActive");
            QCOMPARE(active.indexOf("true"), expected.indexOf(t));
            QCOMPARE(active.count("true"), 1);
        }
    }

    void chatListFollowsListedChatsInCodePointOrder()
    {
        QSignalSpy reset(home->chatList(), &QAbstractItemModel::modelReset);
        ChatMap listed;
        // The emoji and the fullwidth A show code-point order rather than UTF-16 order. U+1F600 is
        // stored as a surrogate pair (0xD83D…), which would sort before U+FF21 unit by unit, but
        // it comes after it here.
        for (const QString &t : {QStringLiteral("Tab 2"), QStringLiteral("alpha"), QStringLiteral("Zeta"),
                                 QStringLiteral("Tab 10"), QStringLiteral("\U0001F600 smile"),
                                 QStringLiteral("\uFF21 wide")})
            listed.insert(t, {});
        chat->setDormantTabs(listed);
        QCOMPARE(column(home->chatList(), "title"),
                 QStringList({"Tab 10", "Tab 2", "Zeta", "alpha", "\uFF21 wide", "\U0001F600 smile"}));
        // Removing one title and adding two is applied as row removals and insertions. No reset
        // happens throughout.
        listed.remove("Zeta");
        listed.insert("Tab 11", {});
        listed.insert("zz", {});
        chat->setDormantTabs(listed);
        QCOMPARE(column(home->chatList(), "title"),
                 QStringList({"Tab 10", "Tab 11", "Tab 2", "alpha", "zz", "\uFF21 wide", "\U0001F600 smile"}));
        // Emptying the list removes the rows without a reset.
        chat->setDormantTabs({});
        QCOMPARE(home->chatList()->rowCount(), 0);
        QCOMPARE(reset.count(), 0);

        // A whole list arriving between the rows held (every other title new): one reset.
        ChatMap half, all;
        for (int i = 0; i < 300; ++i) {
            // Zero-padding ("Chat 000" to "Chat 299") makes title order match numeric order.
            const QString title = QStringLiteral("Chat %1").arg(i, 3, 10, QLatin1Char('0'));
            all.insert(title, {});
            // half holds the even-numbered titles, so going from half to all puts a new title
            // between every pair of held rows.
            if (i % 2 == 0)
                half.insert(title, {});
        }
        chat->setDormantTabs(half);
        QCOMPARE(reset.count(), 0);
        // With 150 new titles each falling between held rows, the change arrives as one reset, not
        // as row-by-row insertions.
        chat->setDormantTabs(all);
        QCOMPARE(reset.count(), 1);
        // QMap keys come out in QString order. For these ASCII titles that is the same as
        // code-point order.
        QCOMPARE(column(home->chatList(), "title"), all.keys());
    }

    // Records as a list load brings them: listed by the sidebar, and what a click opens, by the
    // listing rule; the same for a short reply and for one long enough to be read on a worker.
    void loadedRecordIsListedAndOpens_data()
    {
        QTest::addColumn<QJsonObject>("record");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QStringList>("followUps");
        QTest::addColumn<QVariantMap>("answers");

        // Opening must give "Later.": the first "Why?" answer is replaced by the later one, and
        // "No answer" has no response and is skipped. The unknown "extra" field does not stop the
        // record from being listed.
        const QJsonObject complete{{"image", smallPng()}, {"response", "# Result\nline two \u00e9"},
                                   {"follow_ups", QJsonArray{"Why?", "How?"}},
                                   {"follow_up_chats", QJsonArray{QJsonObject{{"follow_up", "Why?"}, {"follow_up_response", "Because."}},
                                                                  QJsonObject{{"follow_up", "No answer"}},
                                                                  QJsonObject{{"follow_up", "Why?"}, {"follow_up_response", "Later."}}}},
                                   {"extra", QJsonObject{{"n", 1}}}};
        const QStringList both{"Why?", "How?"};
        QTest::newRow("complete") << complete << true << "# Result\nline two \u00e9" << both
                                  << QVariantMap{{"Why?", "Later."}};
        QJsonObject record = complete;
        // A numeric response drops every restored answer, but the record is still listed and
        // opens.
        record["follow_up_chats"] = QJsonArray{QJsonObject{{"follow_up", "Why?"}, {"follow_up_response", 1}}};
        QTest::newRow("follow-up chats with a number: none restored")
            << record << true << "# Result\nline two \u00e9" << both << QVariantMap();
        record = complete;
        record["follow_up_chats"] = "text";
        QTest::newRow("follow-up chats not a list") << record << true << "# Result\nline two \u00e9" << both << QVariantMap();
        record = complete;
        // An empty follow-up list still qualifies, and the saved answers are still restored.
        record["follow_ups"] = QJsonArray();
        QTest::newRow("no follow-ups") << record << true << "# Result\nline two \u00e9" << QStringList() << QVariantMap{{"Why?", "Later."}};

        // An Undefined value removes the key; any other value replaces it. Every such row expects
        // a hidden record with nothing to open.
        const auto unlisted = [&](const char *name, const char *key, const QJsonValue &value) {
            QJsonObject bad = complete;
            if (value.isUndefined())
                bad.remove(QLatin1String(key));
            else
                bad[QLatin1String(key)] = value;
            QTest::newRow(name) << bad << false << QString() << QStringList() << QVariantMap();
        };
        unlisted("no image", "image", QJsonValue::Undefined);
        unlisted("no response", "response", QJsonValue::Undefined);
        unlisted("no follow-ups", "follow_ups", QJsonValue::Undefined);
        unlisted("image a number", "image", 5);
        unlisted("response null", "response", QJsonValue::Null);
        unlisted("response a list", "response", QJsonArray{"r"});
        unlisted("follow-ups a string", "follow_ups", "Why?");
        unlisted("a follow-up a number", "follow_ups", QJsonArray{"Why?", 2});
        unlisted("image not base64", "image", "not base64!");
        unlisted("line break in the base64", "image", smallPng().insert(8, QLatin1Char('\n')));
        unlisted("image bytes no image", "image", QString::fromLatin1(QByteArray("plain words").toBase64()));
    }

    void loadedRecordIsListedAndOpens()
    {
        QFETCH(QJsonObject, record);
        QFETCH(bool, listed);
        QFETCH(QString, description);
        QFETCH(QStringList, followUps);
        QFETCH(QVariantMap, answers);
        SelectionList *list = home->selections();
        // The same record is loaded twice: once in a short reply, and once inside a long one.
        for (const bool onWorker : {false, true}) {
            QJsonObject records{{"rec", record}};
            // Records with nothing listable after it, enough to make the reply long.
            for (int i = 0; onWorker && i < 20000; ++i)
                records.insert(QStringLiteral("zz-%1").arg(i, 5, 10, QLatin1Char('0')), QJsonObject{{"response", "r"}});
            const QByteArray body = QJsonDocument(QJsonObject{{"SelectionChats", records}}).toJson(QJsonDocument::Compact);
            // Checks that the short body stays under 256 KiB (262144 bytes) and the long one goes
            // over it, so the two passes fall on either side of that size.
            QVERIFY(onWorker == body.size() > 256 * 1024);
            receiveSelectionChatsBody(200, body, store);
            // All records are stored, listable or not, so the count equals the number of records
            // in the body.
            QTRY_COMPARE(store->count(), int(records.size()));
            QCOMPARE(list->rowOf("rec"), 0);
            const auto status = [list] { return list->data(list->index(0, 0), SelectionList::StatusRole).toInt(); };
            // The row is Pending while its image is being checked, so its final status is read
            // only after it settles.
            QTRY_VERIFY(status() != int(SelectionList::Pending));
            QCOMPARE(status(), int(listed ? SelectionList::Listed : SelectionList::Hidden));
            if (!listed)
                continue;
            // Clearing the on-view selection first means the second pass waits for its own open,
            // not for the first pass's selected id.
            home->openChatFromSidebar(QString()); // nothing on view
            home->openSelectionFromSidebar("rec");
            QTRY_COMPARE(home->selectedSelectionChatID(), QString("rec"));
            QCOMPARE(home->capturedImage().size(), QSize(64, 32));
            QCOMPARE(home->description(), description);
            QCOMPARE(home->followUps(), followUps);
            QCOMPARE(home->property("selectionChatFollowUps").toMap(), answers);
            QCOMPARE(home->pelmorAction(), PelmorActions::MakeSelection);
        }
        // Loading and listing print nothing in either pass, even for records that end up hidden.
        // Lines come only from a click that cannot open.
        QVERIFY(printed.isEmpty());
    }

    void selectionListDecodesOnlyRowsAskedFor()
    {
        QJsonObject chats;
        for (int i = 0; i < 30; ++i)
            chats.insert(QStringLiteral("sel-%1").arg(i, 2, 10, QLatin1Char('0')), listableRecord());
        // This record has an image only, so it fails the field check.
        chats.insert("b-image-only", QJsonObject{{"image", smallPng()}});
        // This record passes the field check, but its image string is not base64, so it goes to a
        // decode that fails.
        chats.insert("a-broken", QJsonObject{{"image", "not base64!"}, {"response", "r"}, {"follow_ups", QJsonArray()}});
        // A non-object entry still gets a row.
        chats.insert("Z-not-an-object", 5);
        store->setSelectionChats(chats);
        SelectionList *list = home->selections();
        // 30 listable records plus the three others.
        QCOMPARE(list->rowCount(), 33);
        // Code-point order puts 'Z' before 'a' before 'b' before 's'. Reading the id column of
        // every row starts no decode.
        QCOMPARE(column(list, "selectionChatID").mid(0, 4),
                 QStringList({"Z-not-an-object", "a-broken", "b-image-only", "sel-00"}));
        QCOMPARE(list->decodesStarted(), 0);

        auto status = [list](int row) { return list->data(list->index(row, 0), SelectionList::StatusRole).toInt(); };
        // Fields that do not qualify: hidden at once, nothing decoded.
        QCOMPARE(status(0), int(SelectionList::Hidden));
        QCOMPARE(status(2), int(SelectionList::Hidden));
        QCOMPARE(list->decodesStarted(), 0);
        // Qualifying fields: pending until the image is checked, off the main thread.
        QSignalSpy decoded(list, &SelectionList::decoded);
        // Reading the status of a qualifying row starts its decode and reports Pending until it
        // finishes.
        QCOMPARE(status(1), int(SelectionList::Pending));
        QCOMPARE(status(3), int(SelectionList::Pending));
        QCOMPARE(list->decodesStarted(), 2);
        QTRY_COMPARE(decoded.count(), 2);
        // Row 1's image fails to decode, so it ends Hidden; row 3's decodes, so it is Listed.
        QCOMPARE(status(1), int(SelectionList::Hidden));
        QCOMPARE(status(3), int(SelectionList::Listed));
        const QImage thumb = list->data(list->index(3, 0), SelectionList::ThumbnailRole).value<QImage>();
        QCOMPARE(thumb.size(), QSize(64, 32)); // small images are not scaled up
        // Rows that were never asked for their status are never decoded, so the count stays at the
        // two rows read.
        QCOMPARE(list->decodesStarted(), 2);
    }

    void selectionListRowAppearsOnceAnalysisIsStored()
    {
        // A capture alone gives a row, but it stays Hidden until its analysis is stored.
        store->putRecord("new", QJsonObject{{"image", smallPng()}});
        SelectionList *list = home->selections();
        QCOMPARE(list->rowCount(), 1);
        QCOMPARE(list->data(list->index(0, 0), SelectionList::StatusRole).toInt(), int(SelectionList::Hidden));
        QSignalSpy changed(list, &QAbstractItemModel::dataChanged);
        // Response and follow-ups arrive as two separate updates. Only after both are present does
        // the row become Listed.
        store->setRecordValue("new", "response", "r");
        store->setRecordValue("new", "follow_ups", QJsonArray{"q"});
        QTRY_COMPARE(list->data(list->index(0, 0), SelectionList::StatusRole).toInt(), int(SelectionList::Listed));
        QVERIFY(changed.count() >= 1);
        // Replacing the image gets a new thumbnail.
        store->setRecordValue("new", "image", pngBase64(QSize(20, 10), Qt::blue));
        QTRY_COMPARE(list->data(list->index(0, 0), SelectionList::ThumbnailRole).value<QImage>().size(), QSize(20, 10));
        // A broken image hides the row.
        store->setRecordValue("new", "image", "AAAA");
        QTRY_COMPARE(list->data(list->index(0, 0), SelectionList::StatusRole).toInt(), int(SelectionList::Hidden));
    }

    // A record put again under a known id shows its own capture, never the one it replaced,
    // whether the new record arrives whole or as a capture completed by its analysis.
    void replacedRecordGetsItsOwnThumbnail_data()
    {
        QTest::addColumn<bool>("inSteps");
        QTest::newRow("capture, then analysis") << true;
        QTest::newRow("whole record") << false;
    }

    void replacedRecordGetsItsOwnThumbnail()
    {
        QFETCH(bool, inSteps);
        // The first record is the red 64 by 32 capture; its thumbnail must read red before the
        // replacement.
        store->putRecord("s", listableRecord());
        SelectionList *list = home->selections();
        const auto thumbnail = [list] { return list->data(list->index(0, 0), SelectionList::ThumbnailRole).value<QImage>(); };
        const auto status = [list] { return list->data(list->index(0, 0), SelectionList::StatusRole).toInt(); };
        QTRY_COMPARE(status(), int(SelectionList::Listed));
        QCOMPARE(thumbnail().pixelColor(0, 0), QColor(Qt::red));

        const QString blue = pngBase64(QSize(40, 20), Qt::blue);
        if (inSteps) {
            // A capture without its analysis no longer qualifies, so the row is Hidden at once.
            store->putRecord("s", QJsonObject{{"image", blue}});
            QCOMPARE(status(), int(SelectionList::Hidden));
            store->setRecordValue("s", "response", "New analysis");
            store->setRecordValue("s", "follow_ups", QJsonArray{"Next?"});
        } else {
            // The whole record qualifies, with empty follow-ups counting as a list.
            store->putRecord("s", QJsonObject{{"image", blue}, {"response", "New"}, {"follow_ups", QJsonArray()}});
        }
        // Never the old capture, not even while the new one is being decoded.
        QVERIFY(thumbnail().isNull() || thumbnail().pixelColor(0, 0) == QColor(Qt::blue));
        QTRY_COMPARE(status(), int(SelectionList::Listed));
        QTRY_VERIFY(!thumbnail().isNull());
        QCOMPARE(thumbnail().pixelColor(0, 0), QColor(Qt::blue));
        home->openSelectionFromSidebar("s");
        QTRY_COMPARE(home->selectedSelectionChatID(), QString("s"));
        // Opening the record shows the new blue capture too.
        QCOMPARE(home->capturedImage().pixelColor(0, 0), QColor(Qt::blue));
    }

    void coverThumbnailScalesDownToCover_data()
    {
        QTest::addColumn<QSize>("source");
        QTest::addColumn<QSize>("expected");
        // The rows match a 480 by 200 box being covered. The scale is the larger of 480/w and
        // 200/h, capped at 1: wide gives max(0.12, 0.2) = 0.2, so 800×200; tall gives max(0.48,
        // 0.05), so 480×1920.
        QTest::newRow("wide") << QSize(4000, 1000) << QSize(800, 200);
        QTest::newRow("tall") << QSize(1000, 4000) << QSize(480, 1920);
        // For 300×100 the scale would be max(1.6, 2), which is capped at 1, so the size is kept.
        QTest::newRow("small kept") << QSize(300, 100) << QSize(300, 100);
        QTest::newRow("exact") << QSize(480, 200) << QSize(480, 200);
    }

    void coverThumbnailScalesDownToCover()
    {
        QFETCH(QSize, source);
        QFETCH(QSize, expected);
        QCOMPARE(coverThumbnail(filled(source, Qt::white), SelectionList::thumbnailPixels).size(), expected);
    }

    // ---- message rows ----------------------------------------------------------------------

    void splitKeepsTextAndCutsStably_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("parts");
        // Empty text still yields one empty part, so every message has at least one row.
        QTest::newRow("empty") << QString() << QStringList{QString()};
        QTest::newRow("short paragraphs stay together") << QStringLiteral("a\nb\n\nc") << QStringList{"a\nb\n\nc"};
        const QString para = QString(10, QLatin1Char('x'));
        // Each paragraph reaches the limit, so the cut falls at the line breaks. The break itself
        // is not in any part; messagesShown puts it back when joining.
        QTest::newRow("break after the paragraph size")
            << (para + "\n" + para + "\n" + "tail") << QStringList{para, para, "tail"};
        // A trailing break starts a new, empty last part.
        QTest::newRow("trailing break") << (para + "\n") << QStringList{para, QString()};
        const QString words = QStringLiteral("aaaa bbbb cccc dddd eeee ffff");
        // A 29-character line with no break is cut just after a blank, so "aaaa bbbb " (10 units)
        // keeps its blank.
        QTest::newRow("long line cut after a blank")
            << words << QStringList{"aaaa bbbb ", "cccc dddd ", "eeee ffff"};
        // Without blanks the cut falls at the limit itself: 25 units give 10, 10 and 5.
        QTest::newRow("long line without blanks cut at the limit")
            << QString(25, QLatin1Char('y')) << QStringList{QString(10, 'y'), QString(10, 'y'), QString(5, 'y')};
        const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // two UTF-16 units
        // "a" and six smileys make 13 units. A cut at 10 would split the fifth smiley, so the cut
        // falls at 9: "a" plus four smileys, then the remaining two.
        QTest::newRow("never inside a surrogate pair")
            << ("a" + smile.repeated(6)) << QStringList{"a" + smile.repeated(4), smile.repeated(2)};
    }

    void splitKeepsTextAndCutsStably()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, parts);
        QCOMPARE(splitMessageText(text, 10, 10), parts);
    }

    void splitOfPrefixAgreesWithSplitOfWhole()
    {
        // Appending never changes a part before the last one.
        QRandomGenerator rng(7);
        const QString alphabet = QStringLiteral("ab \n\nxyz\t");
        QString text;
        for (int i = 0; i < 3000; ++i)
            text += alphabet.at(rng.bounded(alphabet.size()));
        const QStringList whole = splitMessageText(text, 40, 60);
        // Every 37th prefix is split, and each part except its last must equal the whole text's
        // part at the same index. Streaming more text therefore only ever changes the last part.
        for (int cut = 0; cut <= text.size(); cut += 37) {
            const QStringList prefix = splitMessageText(QStringView(text).left(cut), 40, 60);
            for (int i = 0; i + 1 < prefix.size(); ++i)
                QCOMPARE(prefix.at(i), whole.at(i));
        }
        // With blanks, tabs and breaks removed, the joined parts equal the text, so no other
        // character is lost or added by cutting.
        QCOMPARE(whole.join(QString()).remove('\n').remove(' ').remove('\t'),
                 QString(text).remove('\n').remove(' ').remove('\t'));
    }

    void rowsFollowStreamedAnswerOnePartAtATime()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        // Each paragraph is 451 bytes and is streamed in 50-byte pieces: nine of 50 and one of 1.
        const QByteArray paragraph = QByteArray(450, 'w') + "\n";
        QByteArray answer;
        QList<QByteArray> pieces;
        for (int p = 0; p < 6; ++p) {
            answer += paragraph;
            for (int i = 0; i < paragraph.size(); i += 50)
                pieces << paragraph.mid(i, 50);
        }
        answer += "end";
        pieces << "end";
        backend.setReply(ChatPath, ScriptedReply::stream(pieces, 3));
        backend.setReply(SavePath, ScriptedReply::json(200, QByteArray("{}")));
        chat->setDormantChat("Long", {});
        chat->openChat("Long");
        MessageRows *rows = home->messages();
        rows->flush();
        QSignalSpy removed(rows, &QAbstractItemModel::rowsRemoved);
        QSignalSpy reset(rows, &QAbstractItemModel::modelReset);
        QSignalSpy changed(rows, &QAbstractItemModel::dataChanged);
        int lowestChangedFromEnd = 0;
        // Records how far above the last row any changed range starts. A value of 1 means only the
        // last two rows were ever changed.
        connect(rows, &QAbstractItemModel::dataChanged, this, [&](const QModelIndex &top) {
            lowestChangedFromEnd = std::max(lowestChangedFromEnd, rows->rowCount() - 1 - top.row());
        });

        home->setChatInput("Tell me");
        home->submitChat();
        QTRY_COMPARE(backend.requestsTo(SavePath).size(), 1);
        QTRY_VERIFY(!rows->hasPendingChanges());
        QCOMPARE(messagesShown(*rows), QStringList({"Tell me", QString::fromLatin1(answer)}));
        // One row for the prompt and seven for the answer: six paragraphs and "end".
        QCOMPARE(rows->rowCount(), 1 + 7);
        // Only the growing end of the answer was ever touched.
        QVERIFY(changed.count() > 0);
        QVERIFY2(lowestChangedFromEnd <= 1, qPrintable(QString::number(lowestChangedFromEnd)));
        // Growth arrived as inserted and changed rows only, never as removals or a reset.
        QCOMPARE(removed.count(), 0);
        QCOMPARE(reset.count(), 0);
    }

    // Every update of the rows takes only the text that arrived since the last one: nothing but
    // the chat itself keeps the answer's text, so appending the next piece never copies all
    // that came before (a long answer would cost more at every frame than the one before).
    void streamedAnswerIsNeverCopiedWhole()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        AppSettings::setBackendBaseUrl(backend.baseUrl());
        QList<QByteArray> pieces;
        for (int p = 0; p < 40; ++p)
            pieces << QByteArray(120, 'w') + (p % 4 == 3 ? "\n" : " ");
        const QString answer = QString::fromLatin1(pieces.join());
        backend.setReply(ChatPath, ScriptedReply::stream(pieces, 20));
        backend.setReply(SavePath, ScriptedReply::json(200, QByteArray("{}")));
        chat->setDormantChat("Long", {});
        chat->openChat("Long");
        MessageRows *rows = home->messages();
        rows->flush();
        int updates = 0;
        int shared = 0;
        // On every settled update, the answer's string in the chat is checked. Copying the map
        // shares it whole and adds no reference to the string itself, so a string that is not
        // detached is being held by something else too.
        connect(rows, &MessageRows::settled, this, [&] {
            const ChatMap tabs = chat->tabs();
            const QList<MessageDetails> &messages = *tabs.constFind(QStringLiteral("Long"));
            // Updates before the answer has any text (the empty placeholder) are not counted.
            if (messages.size() < 2 || messages.constLast().MessageContent.isEmpty())
                return;
            ++updates;
            if (!messages.constLast().MessageContent.isDetached())
                ++shared;
        });

        home->setChatInput("Tell me");
        home->submitChat();
        QTRY_COMPARE(backend.requestsTo(SavePath).size(), 1);
        QTRY_VERIFY(!rows->hasPendingChanges());
        QCOMPARE(messagesShown(*rows), QStringList({"Tell me", answer}));
        // More than ten checked updates shows the rule held throughout the stream, not only once.
        QVERIFY2(updates > 10, qPrintable(QString::number(updates)));
        QCOMPARE(shared, 0);
    }

    void rowsTellEqualMessagesApart()
    {
        // Two pairs of identical messages: the rows must tell them apart by position, not by text.
        QList<MessageDetails> same{{"again", From::User}, {"ok", From::AI}, {"again", From::User}, {"ok", From::AI}};
        chat->setDormantChat("Echo", same);
        chat->openChat("Echo");
        home->messages()->flush();
        QCOMPARE(messagesShown(*home->messages()), QStringList({"again", "ok", "again", "ok"}));
        // A prompt added to the end arrives as inserted rows, not a new list.
        QSignalSpy reset(home->messages(), &QAbstractItemModel::modelReset);
        QSignalSpy inserted(home->messages(), &QAbstractItemModel::rowsInserted);
        // A new prompt and an empty answer are appended after equal earlier messages.
        same << MessageDetails{"again", From::User} << MessageDetails{"", From::AI};
        ChatMap tabs = chat->tabs();
        tabs["Echo"] = same;
        chat->setTabs(tabs);
        home->messages()->flush();
        QCOMPARE(reset.count(), 0);
        // The appended pair arrives as one insertion at the end, and no existing row is mistaken
        // for the new ones.
        QCOMPARE(inserted.count(), 1);
        QCOMPARE(messagesShown(*home->messages()), QStringList({"again", "ok", "again", "ok", "again", ""}));
    }
};

// Runs every private slot as a test, with init() and cleanup() around each one and each data
// function supplying its rows.
QTEST_MAIN(TestHomeScreen)
#include "tst_homescreen.moc"
