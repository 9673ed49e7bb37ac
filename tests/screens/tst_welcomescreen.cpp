// The welcome screen's logic against the loopback backend: the linking chain, its order of
// writes, the two failure messages, and the legal pages.

#include "AccountManager.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "ContentView.h"
#include "Diagnostics.h"
#include "ExternalLinks.h"
#include "FakeBackend.h"
#include "Network.h"
#include "SelectionChatManager.h"
#include "UserDefaults.h"
#include "WelcomeScreen.h"

#include <QFile>
#include <QSettings>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {
// Request paths of the linking chain, in the order a successful link reaches them: lookup,
// connect, then the chat list and the selection chats. Tests script replies against these and
// filter the backend's recorded requests by them.
const QString lookupPath = QStringLiteral("/api/get_account_id_by_email");
const QString connectPath = QStringLiteral("/api/connect_pelmor");
const QString chatsPath = QStringLiteral("/api/pelmor/get_all_chats");
const QString selectionsPath = QStringLiteral("/api/pelmor/get_selection_chats");
// A lookup reply with both keys present as strings; the passing tests expect "acc-42" and "neo" to
// end up in the settings, in the account manager and in the Account-Id header of every later
// request.
const QByteArray goodLookup = R"({"AccountID":"acc-42","Username":"neo"})";
} // namespace

// Each test gets a fresh backend, settings file, account manager and chat model from init(), and
// cleanup() destroys them again, so no state carries from one test or data row to the next.
class TestWelcomeScreen : public QObject
{
    Q_OBJECT

private slots:
    // Runs once for the whole class: it moves standard paths and user-scope settings into the
    // temporary directory and swaps the link opener for a recorder, so no test reaches the real
    // profile or a real browser.
    void initTestCase();
    void init();
    void cleanup();

    void continueNeedsText_data();
    void continueNeedsText();
    void successfulLinkWritesInOrderAndLoadsChatsTwice();
    void linkSurvivesTheScreenBeingRemoved();
    void lookupFailures_data();
    void lookupFailures();
    void connectFailureStoresNothing_data();
    void connectFailureStoresNothing();
    void bothMessagesStayAfterLaterAttempts();
    void addressIsSentAsTyped_data();
    void addressIsSentAsTyped();
    void oneChainAtATime();
    void defaultsFileIsOwnerOnly();
    void defaultsNeverWrittenThroughALink_data();
    void defaultsNeverWrittenThroughALink();
    void legalPages_data();
    void legalPages();

private:
    // Hands the fixture's shared objects to a screen, so assertions on m_defaults and m_account
    // see exactly what that screen wrote.
    void wire(WelcomeScreen &screen);
    // Fails the test unless both the stored settings and the account manager are still unlinked
    // and empty, meaning a failed chain wrote to neither place.
    void checkNothingStored();

    // Holds every settings file for the whole run; init() names a new file inside it for each test
    // instead of making a new directory.
    QTemporaryDir m_dir;
    // Lines caught by the diagnostics sink; the legal-page test expects exactly one line for each
    // page it refuses to open.
    QStringList m_lines;
    // URLs passed to the link opener. The opener always returns true, so the code under test sees
    // every open succeed.
    QList<QUrl> m_opened;
    // Owned through unique_ptr so cleanup() can tear the fixture down in a set order and init()
    // can rebuild it for each row.
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<UserDefaults> m_defaults;
    std::unique_ptr<AccountManager> m_account;
    std::unique_ptr<ChatViewModel> m_chats;
};

void TestWelcomeScreen::initTestCase()
{
    // Test mode keeps QStandardPaths locations apart from the user's real ones.
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    // Both formats point into the temporary directory, so any QSettings made without an explicit
    // file name also lands there.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    // The lambda captures this; the test object outlives every test function, so the capture stays
    // valid for the whole run.
    ExternalLinks::setOpener([this](const QUrl &url) {
        m_opened << url;
        return true;
    });
}

void TestWelcomeScreen::init()
{
    m_lines.clear();
    m_opened.clear();
    // Installed per test so that lines logged by one test never count toward the next; cleanup()
    // removes the sink again.
    Diagnostics::setSink([this](const QString &line) { m_lines << line; });
    m_backend = std::make_unique<FakeBackend>();
    // If the backend cannot listen, the test stops here, before anything is pointed at it.
    QVERIFY(m_backend->listen());
    // Sends the app's requests to this backend; cleanup() clears the address again.
    AppSettings::setBackendBaseUrl(m_backend->baseUrl());
    // The static counter gives each test and each data row its own settings file (welcome-1,
    // welcome-2, ...), so values written in one row are never read back in the next.
    static int n = 0;
    m_defaults = std::make_unique<UserDefaults>(m_dir.filePath(QStringLiteral("welcome-%1/Pelmor.conf").arg(++n)));
    m_account = std::make_unique<AccountManager>();
    m_chats = std::make_unique<ChatViewModel>();
}

void TestWelcomeScreen::cleanup()
{
    // The sink is dropped first so nothing logged during teardown lands in m_lines.
    Diagnostics::setSink({});
    // The objects are destroyed in the reverse of their creation order, with the backend destroyed
    // last.
    m_chats.reset();
    m_account.reset();
    m_defaults.reset();
    m_backend.reset();
    // Resets the global addresses, since some rows point them at a refused port or at a string
    // that forms no URL.
    AppSettings::setBackendBaseUrl(QString());
    AppSettings::setWebsiteUrl(QString());
}

void TestWelcomeScreen::wire(WelcomeScreen &screen)
{
    screen.setUserDefaults(m_defaults.get());
    screen.setAccountManager(m_account.get());
    screen.setChatViewModel(m_chats.get());
}

void TestWelcomeScreen::checkNothingStored()
{
    QCOMPARE(m_defaults->accountLinked(), false);
    QCOMPARE(m_defaults->linkedAccountID(), QString());
    QCOMPARE(m_defaults->linkedAccountUsername(), QString());
    QCOMPARE(m_account->linkedAccountID(), QString());
    QCOMPARE(m_account->linkedAccountUsername(), QString());
}

void TestWelcomeScreen::continueNeedsText_data()
{
    // Only the empty row should block continuing; one character and a run of blanks both enable
    // it.
    QTest::addColumn<QString>("email");
    QTest::addColumn<bool>("canContinue");
    QTest::newRow("empty") << QString() << false;
    QTest::newRow("one character") << QStringLiteral("a") << true;
    QTest::newRow("blanks only") << QStringLiteral("   ") << true;
}

void TestWelcomeScreen::continueNeedsText()
{
    QFETCH(QString, email);
    QFETCH(bool, canContinue);
    WelcomeScreen screen;
    wire(screen);
    QSignalSpy changed(&screen, &WelcomeScreen::emailChanged);
    screen.setEmail(email);
    QCOMPARE(screen.canContinue(), canContinue);

    // linkAccount is called in every row. When continuing is not allowed, it must neither start
    // linking nor send a request.
    screen.linkAccount();
    QCOMPARE(screen.isLinking(), canContinue);
    if (!canContinue) {
        // Syncs with the shared network through the backend before counting, so a count of zero is
        // not read before a request could have arrived.
        QVERIFY(m_backend->awaitSentinel(Network::shared()));
        QCOMPARE(m_backend->requestCount(), 0);
    } else {
        // An allowed continue sends exactly one request, the lookup. Nothing is scripted here, so
        // the chain then ends in failure.
        QTRY_COMPARE(m_backend->requestCount(), 1);
    }
}

void TestWelcomeScreen::successfulLinkWritesInOrderAndLoadsChatsTwice()
{
    // A fully successful chain: a good lookup, a 200 connect, two queued chat-list replies and an
    // empty selection list.
    m_backend->setReply(lookupPath, ScriptedReply::json(200, goodLookup));
    m_backend->setReply(connectPath, ScriptedReply::json(200, QByteArray("{}")));
    // The two chat-list loads get different replies: both go through the same handler.
    ScriptedReply first = ScriptedReply::json(200, QByteArray(R"({"Chats":{"A":[{"role":"user","content":"1"}]}})"));
    // The first chat-list reply is sent with no delay.
    first.firstDelayMs = 0;
    // Queued replies are used in order: the first chat-list load receives tab A and the second
    // receives tab B.
    m_backend->enqueue(chatsPath, first);
    m_backend->enqueue(chatsPath, ScriptedReply::json(200, QByteArray(R"({"Chats":{"B":[{"role":"ai","content":"2"}]}})")));
    m_backend->setReply(selectionsPath, ScriptedReply::json(200, QByteArray(R"({"SelectionChats":{}})")));

    // The root view is wired to the same objects as the screen, so this test covers the hand-off
    // from the welcome screen to the home screen.
    SelectionChatManager selections;
    ContentView root; // stands in for the root view: shows the home screen once linked
    root.setUserDefaults(m_defaults.get());
    root.setAccountManager(m_account.get());
    root.setChatViewModel(m_chats.get());
    root.setSelectionChatManager(&selections);
    // The queued invoke runs onHomeScreenAppear on a later turn of the event loop, not from inside
    // the write that flipped the flag.
    connect(&root, &ContentView::accountLinkedChanged, &root, [&root] {
        if (root.accountLinked())
            QMetaObject::invokeMethod(&root, &ContentView::onHomeScreenAppear, Qt::QueuedConnection);
    });

    // Records the change signals of both objects in one list, so the assertion below checks their
    // relative order and not just that each one fired.
    QStringList writes;
    connect(m_defaults.get(), &UserDefaults::linkedAccountIDChanged, this, [&] { writes << "linked_account_id"; });
    connect(m_defaults.get(), &UserDefaults::linkedAccountUsernameChanged, this, [&] { writes << "linked_account_username"; });
    connect(m_defaults.get(), &UserDefaults::accountLinkedChanged, this, [&] { writes << "account_linked"; });
    connect(m_account.get(), &AccountManager::linkedAccountIDChanged, this, [&] { writes << "AccountManager.linkedAccountID"; });
    connect(m_account.get(), &AccountManager::linkedAccountUsernameChanged, this, [&] { writes << "AccountManager.linkedAccountUsername"; });

    WelcomeScreen screen;
    wire(screen);
    // Expects two changes: to true when linking starts and back to false when the chain ends.
    QSignalSpy linking(&screen, &WelcomeScreen::isLinkingChanged);
    screen.setEmail(QStringLiteral("neo@example.com"));
    screen.linkAccount();
    QVERIFY(screen.isLinking());

    // Waits for the asynchronous chain to reach the stored flag.
    QTRY_VERIFY(m_defaults->accountLinked());
    // Settings are written first, in the order id, username, flag, and the account manager
    // follows. Anything reacting to the flag therefore finds the id and username already stored.
    QCOMPARE(writes, (QStringList{"linked_account_id", "linked_account_username", "account_linked",
                                  "AccountManager.linkedAccountID", "AccountManager.linkedAccountUsername"}));
    QCOMPARE(screen.isLinking(), false);
    QCOMPARE(linking.count(), 2);
    QCOMPARE(screen.noAccountFound(), false);
    QCOMPARE(screen.linkFailed(), false);
    QCOMPARE(m_defaults->linkedAccountID(), QStringLiteral("acc-42"));
    QCOMPARE(m_defaults->linkedAccountUsername(), QStringLiteral("neo"));
    QCOMPARE(m_account->linkedAccountID(), QStringLiteral("acc-42"));
    QCOMPARE(m_account->linkedAccountUsername(), QStringLiteral("neo"));
    QVERIFY(root.accountLinked());

    // The chat list is asked for twice (welcome screen, then root view), plus the selections.
    QTRY_COMPARE(m_backend->requestsTo(chatsPath).size(), 2);
    QTRY_COMPARE(m_backend->requestsTo(selectionsPath).size(), 1);
    // requests() keeps arrival order, so index 0 is the lookup, 1 is the connect and 2 is the
    // first chat-list load.
    const QList<RecordedRequest> all = m_backend->requests();
    QCOMPARE(all.at(0).path(), lookupPath);
    // The lookup is a GET with the address in an email header and no Account-Id, because the id is
    // only known once this reply arrives.
    QCOMPARE(all.at(0).method, QByteArray("get"));
    QCOMPARE(all.at(0).header("email"), QByteArray("neo@example.com"));
    QVERIFY(!all.at(0).hasHeader("Account-Id"));
    // The connect is a POST carrying the id taken from the lookup reply.
    QCOMPARE(all.at(1).path(), connectPath);
    QCOMPARE(all.at(1).method, QByteArray("post"));
    QCOMPARE(all.at(1).header("Account-Id"), QByteArray("acc-42"));
    QCOMPARE(all.at(2).path(), chatsPath); // the welcome screen's load comes first
    // Each chat-list load, from the screen and from the root view alike, carries the linked id.
    for (const RecordedRequest &r : m_backend->requestsTo(chatsPath))
        QCOMPARE(r.header("Account-Id"), QByteArray("acc-42"));

    // Both replies went through the chat-list handler and filled the same map.
    QTRY_COMPARE(m_lines.filter(QRegularExpression("^Chats: ")).size(), 2);
    // Both keys are present, so the second load added to the same map instead of replacing the
    // first load's tabs.
    QTRY_COMPARE(m_chats->dormantTabs().keys(), (QStringList{"A", "B"}));
}

void TestWelcomeScreen::linkSurvivesTheScreenBeingRemoved()
{
    // Storing the flag makes the root view drop the welcome screen at once. What comes after
    // in the chain must still happen, without touching the gone screen.
    m_backend->setReply(lookupPath, ScriptedReply::json(200, goodLookup));
    // Only the lookup, connect and one chat-list reply are scripted, because the deleted screen
    // has no root view to start a second load.
    m_backend->setReply(connectPath, ScriptedReply::json(200, QByteArray("{}")));
    m_backend->setReply(chatsPath, ScriptedReply::json(200, QByteArray(R"({"Chats":{"A":[]}})")));

    // Made on the heap so the slot below can delete it in the middle of the chain. The QPointer
    // becomes null once the screen is gone, and deleting a null pointer does nothing, so a second
    // change signal does no harm.
    auto *screen = new WelcomeScreen;
    wire(*screen);
    QPointer<WelcomeScreen> guard(screen);
    // Deletes the screen from inside the flag's change signal, while the chain that wrote the flag
    // is still running.
    connect(m_defaults.get(), &UserDefaults::accountLinkedChanged, this, [&] { delete guard.data(); });

    screen->setEmail(QStringLiteral("neo@example.com"));
    screen->linkAccount();
    QTRY_VERIFY(m_defaults->accountLinked());
    // The screen really is gone before the rest of the chain runs.
    QVERIFY(guard.isNull());
    // The account manager is written after the flag, so these values show that the chain went on
    // past the deletion.
    QCOMPARE(m_account->linkedAccountID(), QStringLiteral("acc-42"));
    QCOMPARE(m_account->linkedAccountUsername(), QStringLiteral("neo"));
    // The chat-list load is still sent and its reply still fills the chat model.
    QTRY_COMPARE(m_backend->requestsTo(chatsPath).size(), 1);
    QTRY_VERIFY(m_chats->dormantTabs().contains(QStringLiteral("A")));
}

void TestWelcomeScreen::lookupFailures_data()
{
    // Each row must end as "no account found": a bad body, a wrong status, a refused connection,
    // or a base address that forms no URL.
    QTest::addColumn<QString>("backend"); // "fake", "refused" or an address that forms no URL
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("AccountID but no Username") << "fake" << 200 << QByteArray(R"({"AccountID":"acc-42"})");
    // The status decides the outcome even when the body holds both keys.
    QTest::newRow("both keys, status 404") << "fake" << 404 << goodLookup;
    QTest::newRow("AccountID not a string") << "fake" << 200 << QByteArray(R"({"AccountID":42,"Username":"neo"})");
    QTest::newRow("Username null") << "fake" << 200 << QByteArray(R"({"AccountID":"a","Username":null})");
    QTest::newRow("empty object") << "fake" << 200 << QByteArray("{}");
    QTest::newRow("not JSON") << "fake" << 200 << QByteArray("<html>");
    // Status and body go unused in the last two rows, where no reply is ever received.
    QTest::newRow("connection refused") << "refused" << 0 << QByteArray();
    QTest::newRow("backend address forms no URL") << "ftp://nowhere" << 0 << QByteArray();
}

void TestWelcomeScreen::lookupFailures()
{
    QFETCH(QString, backend);
    QFETCH(int, status);
    QFETCH(QByteArray, body);

    // Bodies that begin with a brace are sent as JSON and the rest as text, so "<html>" arrives as
    // a text reply.
    if (backend == "fake")
        m_backend->setReply(lookupPath, body.startsWith('{') ? ScriptedReply::json(status, body)
                                                            : ScriptedReply::text(status, body));
    else if (backend == "refused")
        AppSettings::setBackendBaseUrl(QStringLiteral("http://127.0.0.1:%1").arg(FakeBackend::refusedPort()));
    else
        AppSettings::setBackendBaseUrl(backend);

    // The screen is wired to the same fixture in every row; only the backend's behaviour differs.
    WelcomeScreen screen;
    wire(screen);
    // The spy shows the message is set exactly once and does not flicker.
    QSignalSpy message(&screen, &WelcomeScreen::noAccountFoundChanged);
    screen.setEmail(QStringLiteral("neo@example.com"));
    screen.linkAccount();

    QTRY_VERIFY(screen.noAccountFound());
    QCOMPARE(message.count(), 1);
    QCOMPARE(screen.isLinking(), false);
    // A lookup failure shows only its own message, never the connect failure.
    QCOMPARE(screen.linkFailed(), false);
    // The typed address is kept so the user can retry.
    QCOMPARE(screen.email(), QStringLiteral("neo@example.com"));
    QVERIFY(m_backend->awaitSentinel(Network::shared()));
    // After a failed lookup the chain stops; no connect is attempted.
    QVERIFY(m_backend->requestsTo(connectPath).isEmpty());
    checkNothingStored();
}

void TestWelcomeScreen::connectFailureStoresNothing_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("closeMidBody");
    // Only status 200 counts as success: 500 fails, 201 fails, and a 200 whose connection drops in
    // the middle of the body fails as well.
    QTest::newRow("500") << 500 << false;
    QTest::newRow("201 is not 200") << 201 << false;
    QTest::newRow("connection dropped") << 200 << true;
}

void TestWelcomeScreen::connectFailureStoresNothing()
{
    QFETCH(int, status);
    QFETCH(bool, closeMidBody);
    m_backend->setReply(lookupPath, ScriptedReply::json(200, goodLookup));
    ScriptedReply reply = ScriptedReply::json(status, QByteArray(R"({"ok":true})"));
    if (closeMidBody)
        reply.ending = ScriptedReply::Ending::CloseMidBody;
    m_backend->setReply(connectPath, reply);

    WelcomeScreen screen;
    wire(screen);
    screen.setEmail(QStringLiteral("neo@example.com"));
    screen.linkAccount();

    // linkFailed and not noAccountFound, because the lookup succeeded and only the connect failed.
    QTRY_VERIFY(screen.linkFailed());
    QCOMPARE(screen.isLinking(), false);
    QCOMPARE(screen.noAccountFound(), false);
    checkNothingStored();
    QVERIFY(m_backend->awaitSentinel(Network::shared()));
    // A failed connect starts no chat-list load.
    QVERIFY(m_backend->requestsTo(chatsPath).isEmpty());
    // Reads the file itself, not the object: either it was never created, or it holds no
    // account_linked key.
    QVERIFY(!QFile::exists(m_defaults->fileName()) || !QSettings(m_defaults->fileName(), QSettings::IniFormat).contains("account_linked"));
}

void TestWelcomeScreen::bothMessagesStayAfterLaterAttempts()
{
    // Queued lookups are used in turn: a 404 for the first attempt and good replies for the second
    // and third. The connect always fails with 500.
    m_backend->enqueue(lookupPath, ScriptedReply::json(404, QByteArray(R"({"Error":"no such account"})")));
    m_backend->enqueue(lookupPath, ScriptedReply::json(200, goodLookup));
    m_backend->enqueue(lookupPath, ScriptedReply::json(200, goodLookup));
    m_backend->setReply(connectPath, ScriptedReply::json(500, QByteArray("{}")));

    WelcomeScreen screen;
    wire(screen);
    screen.setEmail(QStringLiteral("wrong@example.com"));
    screen.linkAccount();
    QTRY_VERIFY(screen.noAccountFound());
    QVERIFY(!screen.linkFailed());

    // Editing the address does not clear the message.
    screen.setEmail(QStringLiteral("neo@example.com"));
    // The earlier message is still shown after the address is edited.
    QVERIFY(screen.noAccountFound());

    screen.linkAccount();
    QTRY_VERIFY(screen.linkFailed());
    // A new failure adds its message to the one already shown instead of replacing it.
    QVERIFY(screen.noAccountFound());

    // A third attempt that gets as far as the same failure leaves both shown.
    screen.linkAccount();
    // A second connect request shows the third attempt got past the lookup again.
    QTRY_COMPARE(m_backend->requestsTo(connectPath).size(), 2);
    // Waits for the chain to end before reading both flags.
    QTRY_VERIFY(!screen.isLinking());
    QVERIFY(screen.noAccountFound());
    QVERIFY(screen.linkFailed());
    checkNothingStored();
}

void TestWelcomeScreen::addressIsSentAsTyped_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QByteArray>("received"); // as the server reads it (surrounding blanks are HTTP whitespace)
    // Blanks only: the header is still sent, and the server reads it as empty once the surrounding
    // whitespace is trimmed.
    QTest::newRow("blanks only") << QStringLiteral("   ") << QByteArray("");
    // Case and inner spaces survive, so the screen neither lowercases nor normalises the address.
    QTest::newRow("case and inner blanks kept") << QStringLiteral("  Neo Smith@Example.COM ") << QByteArray("Neo Smith@Example.COM");
    QTest::newRow("not an address at all") << QStringLiteral("hello") << QByteArray("hello");
}

void TestWelcomeScreen::addressIsSentAsTyped()
{
    QFETCH(QString, email);
    QFETCH(QByteArray, received);
    WelcomeScreen screen;
    wire(screen);
    screen.setEmail(email);
    QVERIFY(screen.canContinue());
    screen.linkAccount();
    QTRY_COMPARE(m_backend->requestsTo(lookupPath).size(), 1);
    const RecordedRequest request = m_backend->requestsTo(lookupPath).first();
    // The header must be present even in the row where its value is empty.
    QVERIFY(request.hasHeader("email"));
    QCOMPARE(request.header("email"), received);
    QTRY_VERIFY(screen.noAccountFound()); // unscripted: 404
}

void TestWelcomeScreen::oneChainAtATime()
{
    // The lookup is never answered, so the first chain stays in flight for the rest of the test.
    m_backend->setReply(lookupPath, ScriptedReply::never());
    WelcomeScreen screen;
    wire(screen);
    screen.setEmail(QStringLiteral("neo@example.com"));
    screen.linkAccount();
    // A second call while linking is ignored: one lookup is recorded, both before and after the
    // sync.
    screen.linkAccount();
    QTRY_COMPARE(m_backend->requestsTo(lookupPath).size(), 1);
    QVERIFY(m_backend->awaitSentinel(Network::shared()));
    QCOMPARE(m_backend->requestsTo(lookupPath).size(), 1);
    // The unanswered chain still counts as linking.
    QVERIFY(screen.isLinking());

    // An address with a line break never reaches the wire as a header of its own.
    WelcomeScreen other;
    wire(other);
    // An address that contains CR LF followed by a header-like line.
    other.setEmail(QStringLiteral("neo@example.com\r\nAccount-Id: someone-else"));
    other.linkAccount();
    QTRY_VERIFY(other.noAccountFound());
    // The count stays at one, so this screen sent no lookup at all and went straight to "no
    // account found".
    QCOMPARE(m_backend->requestsTo(lookupPath).size(), 1);
    // Releases the connection still held by the lookup that was never answered.
    m_backend->closeAllConnections();
}

void TestWelcomeScreen::defaultsFileIsOwnerOnly()
{
    // The file is written by the settings' own writer thread: each step waits for its value
    // to be in the file.
    const auto stored = [this](const QByteArray &line) {
        // Re-reads the whole file on each call, so QTRY polling sees whatever the writer thread
        // has flushed so far.
        QFile file(m_defaults->fileName());
        return file.open(QIODevice::ReadOnly) && file.readAll().contains(line);
    };
    m_defaults->setLinkedAccountID(QStringLiteral("acc-1"));
    QTRY_VERIFY(stored("linked_account_id=acc-1"));
    // The mask covers the nine owner, group and other bits and leaves out the per-user flags,
    // which depend on who runs the test.
    const QFile::Permissions expected = QFile::ReadOwner | QFile::WriteOwner;
    const QFile::Permissions mask = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // Owner read and write only, right after the first write creates the file.
    QCOMPARE(QFile::permissions(m_defaults->fileName()) & mask, expected);
    m_defaults->setLinkedAccountUsername(QStringLiteral("neo"));
    m_defaults->setAccountLinked(true);
    QTRY_VERIFY(stored("account_linked=true"));
    // Later writes keep the file owner-only.
    QCOMPARE(QFile::permissions(m_defaults->fileName()) & mask, expected);

    // A file left readable by others is tightened on the next write.
    QFile::setPermissions(m_defaults->fileName(), expected | QFile::ReadGroup | QFile::ReadOther);
    // The next write is what tightens the loosened permissions back.
    m_defaults->setLinkedAccountUsername(QStringLiteral("neo2"));
    QTRY_VERIFY(stored("linked_account_username=neo2"));
    QCOMPARE(QFile::permissions(m_defaults->fileName()) & mask, expected);

    // A file left readable by others (written by hand, say) is tightened when it is opened.
    QFile::setPermissions(m_defaults->fileName(), expected | QFile::ReadGroup | QFile::ReadOther);
    // A second object over the same file; opening it alone brings the permissions back to
    // owner-only.
    UserDefaults again(m_defaults->fileName());
    QCOMPARE(QFile::permissions(m_defaults->fileName()) & mask, expected);
    // Values read back from a fresh object over the same file.
    QCOMPARE(again.linkedAccountID(), QStringLiteral("acc-1"));
    QCOMPARE(again.linkedAccountUsername(), QStringLiteral("neo2"));
    QCOMPARE(again.accountLinked(), true);
}

void TestWelcomeScreen::defaultsNeverWrittenThroughALink_data()
{
    QTest::addColumn<bool>("targetExists");
    QTest::newRow("link to a file") << true;
    QTest::newRow("dangling link") << false;
}

// A link planted at the settings path is replaced by a file of the app's own: the file it
// points to keeps its bytes and its permissions, and a missing one is never made.
void TestWelcomeScreen::defaultsNeverWrittenThroughALink()
{
    QFETCH(bool, targetExists);
    const QString path = m_defaults->fileName();
    // The target name carries the data tag, so the two rows never share a target file.
    const QString target = m_dir.filePath(QStringLiteral("elsewhere-%1.txt").arg(QTest::currentDataTag()));
    // Owner read and write plus group and other read; later compared to show the target's
    // permissions are left alone.
    const QFile::Permissions readable = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    if (targetExists) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("precious\n");
        file.close();
        QVERIFY(QFile::setPermissions(target, readable));
    }
    // Clears the path, creates the per-test directory, which may not exist yet, and plants the
    // link in place of the settings file.
    QFile::remove(path);
    QVERIFY(QDir().mkpath(QFileInfo(path).absolutePath()));
    QVERIFY(QFile::link(target, path));
    UserDefaults opened(path); // opening does not tighten through the link either

    // The writes go through the fixture's object, which was made before the link existed.
    m_defaults->setLinkedAccountID(QStringLiteral("acc-9"));
    m_defaults->setAccountLinked(true);
    // Written by the settings' own writer thread: wait until the values are in place.
    QTRY_VERIFY(QFileInfo(path).isFile() && !QFileInfo(path).isSymLink()
                && QSettings(path, QSettings::IniFormat).value(QStringLiteral("account_linked")).toBool());

    QVERIFY(!QFileInfo(path).isSymLink());
    QVERIFY(QFileInfo(path).isFile());
    const QFile::Permissions mask = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
        | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    // The replacement file is owner-only, even though the link's target was readable by everyone.
    QCOMPARE(QFile::permissions(path) & mask, QFile::ReadOwner | QFile::WriteOwner);
    if (targetExists) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("precious\n"));
        QCOMPARE(QFile::permissions(target) & mask, readable);
    } else {
        // A dangling link's target is never created.
        QVERIFY(!QFileInfo::exists(target));
    }
    // A fresh object reads the values back from the replacement file.
    UserDefaults again(path);
    QCOMPARE(again.linkedAccountID(), QStringLiteral("acc-9"));
    QCOMPARE(again.accountLinked(), true);
}

void TestWelcomeScreen::legalPages_data()
{
    QTest::addColumn<QString>("website");
    QTest::addColumn<QString>("terms");   // empty: nothing opened
    QTest::addColumn<QString>("privacy");
    // Page names are appended below the site's own path, so /site becomes
    // /site/terms_and_conditions and /site/privacy_policy. Port 1 is never contacted, because the
    // opener only records.
    QTest::newRow("web site set") << "https://127.0.0.1:1/site" << "https://127.0.0.1:1/site/terms_and_conditions"
                                  << "https://127.0.0.1:1/site/privacy_policy";
    // The three rows refuse both pages: no site set, a scheme that is not http(s), and https with
    // no host.
    QTest::newRow("no web site") << QString() << QString() << QString();
    QTest::newRow("not an http address") << "javascript:alert(1)" << QString() << QString();
    QTest::newRow("no host") << "https://" << QString() << QString();
}

void TestWelcomeScreen::legalPages()
{
    QFETCH(QString, website);
    QFETCH(QString, terms);
    QFETCH(QString, privacy);
    AppSettings::setWebsiteUrl(website);
    qputenv("PELMOR_WEBSITE_URL", QByteArray()); // keep the environment out of it
    qunsetenv("PELMOR_WEBSITE_URL");

    WelcomeScreen screen;
    wire(screen);
    // Both pages are opened in turn, so the expected list is terms first, then privacy.
    screen.openTerms();
    screen.openPrivacy();

    QList<QUrl> expected;
    if (!terms.isEmpty())
        expected << QUrl(terms) << QUrl(privacy);
    QCOMPARE(m_opened, expected);
    QCOMPARE(m_lines.size(), terms.isEmpty() ? 2 : 0); // one line per refused page
    // Nothing of the screen's state changes.
    QCOMPARE(screen.isLinking(), false);
    QCOMPARE(screen.noAccountFound(), false);
    // Opening the legal pages sends nothing to the backend.
    QCOMPARE(m_backend->requestCount(), 0);
}

// No GUI application is needed, since these tests drive only the controller objects.
QTEST_GUILESS_MAIN(TestWelcomeScreen)
#include "tst_welcomescreen.moc"
