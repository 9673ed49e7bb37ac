// The chat model's tabs without any network: naming untitled tabs, switching, opening and
// closing, the sorted title lists and the active tab's message list.
#include "AccountManager.h"
#include "ChatViewModel.h"
#include "MessageListModel.h"

#include <QAbstractItemModelTester>
#include <QtTest>


namespace {
// Shorthands that build a MessageDetails from a text and its sender, so each data row reads as a
// short conversation.
MessageDetails user(const QString &text) { return {text, From::User}; }
MessageDetails ai(const QString &text) { return {text, From::AI}; }

// Flattens a message model into one string per row: "U:" or "A:" from FromUserRole, then
// ContentRole. A whole list can then be checked with one QCOMPARE in which order and duplicates
// both count. Only column 0 is read.
QStringList rowsOf(const QAbstractItemModel *model)
{
    QStringList rows;
    for (int r = 0; r < model->rowCount(); ++r) {
        const QModelIndex i = model->index(r, 0);
        rows << (model->data(i, MessageListModel::FromUserRole).toBool() ? "U:" : "A:")
                + model->data(i, MessageListModel::ContentRole).toString();
    }
    return rows;
}
} // namespace

class TestChatViewModel : public QObject
{
    Q_OBJECT

private slots:
    // Listed chats are held compactly; every text comes back exactly as it was given.
    void listedChatsKeepTheirMessagesExactly_data()
    {
        // The rows run from an empty list and empty texts, through Latin-1, to characters past it,
        // including one outside the Basic Multilingual Plane that QString holds as a surrogate
        // pair.
        QTest::addColumn<QList<MessageDetails>>("messages");
        QTest::newRow("no messages") << QList<MessageDetails>{};
        QTest::newRow("empty texts") << QList<MessageDetails>{user(""), ai(""), user("")};
        QTest::newRow("Latin-1") << QList<MessageDetails>{user("caf\u00e9 \u00ff"), ai("plain"), ai("")};
        QTest::newRow("beyond Latin-1 in one message")
            << QList<MessageDetails>{user("plain"), ai("\u20ac \U0001F600 \uff21"), user("caf\u00e9")};
        // QChar(0xd800) alone is a high surrogate with no low half after it, so the text is not
        // well-formed UTF-16; it must still come back unchanged.
        QTest::newRow("a lone surrogate") << QList<MessageDetails>{ai(QString(QChar(0xd800)) + "x"), user("y")};
    }

    void listedChatsKeepTheirMessagesExactly()
    {
        QFETCH(QList<MessageDetails>, messages);
        ChatViewModel model;
        // The same listed chat is read three ways: dormantTabs() message by message,
        // dormantChats() only by its count, and the tab made by openChat message by message again.
        model.setDormantChat("Chat", messages);
        QCOMPARE(model.dormantTabs().value("Chat"), messages);
        QCOMPARE(model.dormantChats().value("Chat").size(), messages.size());
        // openChat returns true for a listed title and puts its messages into tabs() under the
        // same title.
        QVERIFY(model.openChat("Chat"));
        QCOMPARE(model.tabs().value("Chat"), messages);
    }

    void untitledTabName_data()
    {
        QTest::addColumn<QStringList>("dormant");
        QTest::addColumn<QStringList>("open");
        QTest::addColumn<QString>("expected");
        // The expected names fit one rule: count the listed titles that contain "Tab" in that
        // case, try "Tab" plus one more, and count on past names in either map. "My Tab" and
        // "Tabby" count two, giving Tab 3. In the last row "Tab 2" and "Tab 3" give Tab 3, which
        // is listed, then Tab 4, which is open, so Tab 5.
        QTest::newRow("nothing yet") << QStringList{} << QStringList{} << "Tab 1";
        QTest::newRow("plan and Tab 1") << QStringList{"Project plan", "Tab 1"} << QStringList{} << "Tab 2";
        QTest::newRow("Table notes counts") << QStringList{"Table notes"} << QStringList{} << "Tab 2";
        QTest::newRow("lower-case tab does not count") << QStringList{"tab 1"} << QStringList{} << "Tab 1";
        QTest::newRow("My Tab counts") << QStringList{"My Tab", "Tabby"} << QStringList{} << "Tab 3";
        QTest::newRow("open tabs are not counted") << QStringList{} << QStringList{"Tab 5"} << "Tab 1";
        // The counted name may be taken: count on to a free one, never overwrite.
        QTest::newRow("Tab 1 and Tab 3 give Tab 4") << QStringList{"Tab 1", "Tab 3"} << QStringList{} << "Tab 4";
        QTest::newRow("taken by an open tab") << QStringList{} << QStringList{"Tab 1"} << "Tab 2";
        QTest::newRow("run of taken names") << QStringList{"Tab 2", "Tab 3"} << QStringList{"Tab 4"} << "Tab 5";
    }

    void untitledTabName()
    {
        QFETCH(QStringList, dormant);
        QFETCH(QStringList, open);
        QFETCH(QString, expected);
        // Each entry starts with a message naming it, so the checks below would notice an entry
        // that the new one emptied or overwrote.
        ChatMap dormantTabs, tabs;
        for (const QString &t : dormant)
            dormantTabs.insert(t, {user("kept " + t)});
        for (const QString &t : open)
            tabs.insert(t, {user("open " + t)});

        ChatViewModel model;
        model.setTabs(tabs);
        model.setDormantTabs(dormantTabs);
        model.createNewUntitledTab();
        // The new name is the one key added to each map (value() alone would give an empty
        // list for a name that is missing too), and it holds no messages.
        const auto keysWith = [&expected](const ChatMap &before) {
            QStringList keys = before.keys();
            keys << expected;
            keys.sort();
            return keys;
        };
        QCOMPARE(model.tabs().keys(), keysWith(tabs));
        QCOMPARE(model.dormantTabs().keys(), keysWith(dormantTabs));
        QVERIFY(model.tabs().value(expected).isEmpty());
        QVERIFY(model.dormantTabs().value(expected).isEmpty());
        // Nothing that was there is touched.
        for (auto it = tabs.cbegin(); it != tabs.cend(); ++it)
            QCOMPARE(model.tabs().value(it.key()), it.value());
        for (auto it = dormantTabs.cbegin(); it != dormantTabs.cend(); ++it)
            QCOMPARE(model.dormantTabs().value(it.key()), it.value());
        QCOMPARE(model.tabs().size(), tabs.size() + 1);
        QCOMPARE(model.dormantTabs().size(), dormantTabs.size() + 1);
    }

    void untitledTabsInARowLeaveActiveTab_data()
    {
        QTest::addColumn<QString>("active");
        QTest::newRow("no active tab") << QString();
        QTest::newRow("an active tab") << QStringLiteral("Notes");
    }

    // Two untitled tabs in a row must get different names: the first is listed before the second
    // is named, so the count rises from Tab 1 to Tab 2. Neither becomes active, whether or not a
    // tab was active before, and activeTabChanged never fires.
    void untitledTabsInARowLeaveActiveTab()
    {
        QFETCH(QString, active);
        ChatViewModel model;
        // The empty row skips this, so that model starts with no active tab at all.
        if (!active.isEmpty()) {
            model.setTabs({{active, {}}});
            model.switchActiveTab(active);
        }
        QSignalSpy activeSpy(&model, &ChatViewModel::activeTabChanged);
        model.createNewUntitledTab();
        model.createNewUntitledTab();
        QVERIFY(model.tabs().contains("Tab 1"));
        QVERIFY(model.tabs().contains("Tab 2"));
        QCOMPARE(model.dormantTabTitles(), (QStringList{"Tab 1", "Tab 2"}));
        QCOMPARE(model.activeTab(), active);
        QCOMPARE(activeSpy.count(), 0);
    }

    // Switching only moves the active title: both maps stay equal to what was set, and of the
    // three signals only activeTabChanged fires, once.
    void switchChangesOnlyActiveTab()
    {
        ChatViewModel model;
        const ChatMap tabs{{"A", {user("a")}}, {"B", {user("b")}}};
        // A listed "A" with other text than the open "A" would show whether switching copied
        // anything between the two maps.
        const ChatMap dormant{{"A", {user("old a")}}};
        model.setTabs(tabs);
        model.setDormantTabs(dormant);
        QSignalSpy tabsSpy(&model, &ChatViewModel::tabsChanged);
        QSignalSpy dormantSpy(&model, &ChatViewModel::dormantTabsChanged);
        QSignalSpy activeSpy(&model, &ChatViewModel::activeTabChanged);
        model.switchActiveTab("B");
        QCOMPARE(model.activeTab(), QString("B"));
        QCOMPARE(activeSpy.count(), 1);
        QCOMPARE(model.tabs(), tabs);
        QCOMPARE(model.dormantTabs(), dormant);
        QCOMPARE(tabsSpy.count(), 0);
        QCOMPARE(dormantSpy.count(), 0);
    }

    void closingActiveTab()
    {
        ChatViewModel model;
        model.setDormantTabs({{"A", {user("a")}}, {"B", {}}});
        QVERIFY(model.openChat("A"));
        QVERIFY(model.openChat("B"));
        // The active tab is cleared first, while the chat is still open.
        bool stillOpenWhenCleared = false;
        // The flag is rewritten on every emission, so it holds what the last one saw, and it stays
        // false if none fires.
        connect(&model, &ChatViewModel::activeTabChanged, this,
                [&] { stillOpenWhenCleared = model.activeTab().isEmpty() && model.tabs().contains("B"); });
        model.closeTab("B");
        QVERIFY(stillOpenWhenCleared);
        QCOMPARE(model.activeTab(), QString());
        // Closing removes B from the open tabs only. It stays listed, and with no active tab the
        // message list is empty.
        QCOMPARE(model.openTabTitles(), QStringList{"A"});
        QCOMPARE(model.dormantTabTitles(), (QStringList{"A", "B"}));
        QCOMPARE(model.activeMessages()->rowCount(), 0);
    }

    void openChatCopiesIndependently()
    {
        ChatViewModel model;
        model.setDormantTabs({{"Trip", {user("where?"), ai("Paris")}}});
        QVERIFY(!model.openChat("Missing"));
        QVERIFY(model.tabs().isEmpty());
        QVERIFY(model.openChat("Trip"));
        QCOMPARE(model.activeTab(), QString("Trip"));
        QCOMPARE(rowsOf(model.activeMessages()), (QStringList{"U:where?", "A:Paris"}));

        // tabs() is edited through a copy that is set back, which grows the open Trip to three
        // messages while the listed one keeps two.
        ChatMap changed = model.tabs();
        changed["Trip"].append(user("more"));
        model.setTabs(changed);
        QCOMPARE(model.dormantTabs().value("Trip").size(), 2);

        // Opening it again replaces the open tab's list with the listed one.
        QVERIFY(model.openChat("Trip"));
        QCOMPARE(model.tabs().value("Trip").size(), 2);
    }

    // Sorting is by code point, not by locale or number: capitals come before small letters and
    // "Tab 10" before "Tab 2". U+FFFD comes before U+1F600, although the emoji's UTF-16 form
    // starts with the surrogate 0xD83D, which is lower than 0xFFFD, so a sort by UTF-16 unit would
    // put it first.
    void titleListsSortedByCodePoint()
    {
        ChatViewModel model;
        QSignalSpy openSpy(&model, &ChatViewModel::openTabTitlesChanged);
        QSignalSpy dormantSpy(&model, &ChatViewModel::dormantTabTitlesChanged);
        const QStringList titles{"Tab 2", "alpha", "Tab 10", "Zeta", "Notes", QStringLiteral("😀"),
                                 QStringLiteral("\uFFFD")};
        ChatMap map;
        for (const QString &t : titles)
            map.insert(t, {});
        model.setTabs(map);
        model.setDormantTabs(map);
        const QStringList expected{"Notes", "Tab 10", "Tab 2", "Zeta", "alpha", QStringLiteral("\uFFFD"),
                                   QStringLiteral("😀")};
        QCOMPARE(model.openTabTitles(), expected);
        QCOMPARE(model.dormantTabTitles(), expected);
        QCOMPARE(openSpy.count(), 1);
        QCOMPARE(dormantSpy.count(), 1);

        // Same keys, other messages: the title lists do not change.
        map["Notes"] = {user("x")};
        // Reusing a title with new messages, through setTabs or setDormantChat, must not emit
        // either title-list signal.
        model.setTabs(map);
        model.setDormantChat("Notes", {user("y")});
        QCOMPARE(openSpy.count(), 1);
        QCOMPARE(dormantSpy.count(), 1);
    }

    void activeMessagesFollowActiveTab()
    {
        ChatViewModel model;
        // The tester watches the message model for the whole slot and fails the test through
        // QtTest on any inconsistent signal or data.
        QAbstractItemModelTester tester(model.activeMessages(),
                                        QAbstractItemModelTester::FailureReportingMode::QtTest);
        // The role names are part of what the model exposes: ContentRole reads "content" and
        // FromUserRole reads "fromUser".
        QCOMPARE(model.activeMessages()->roleNames().value(MessageListModel::ContentRole), QByteArray("content"));
        QCOMPARE(model.activeMessages()->roleNames().value(MessageListModel::FromUserRole), QByteArray("fromUser"));
        // Two equal messages are two rows.
        model.setTabs({{"A", {user("same"), user("same"), ai("ok")}}, {"B", {ai("b")}}});
        QCOMPARE(model.activeMessages()->rowCount(), 0);
        model.switchActiveTab("A");
        QCOMPARE(rowsOf(model.activeMessages()), (QStringList{"U:same", "U:same", "A:ok"}));
        model.switchActiveTab("B");
        QCOMPARE(rowsOf(model.activeMessages()), QStringList{"A:b"});
        // A title that is not open and the empty title both give an empty list, rather than
        // keeping B's rows.
        model.switchActiveTab("Nowhere");
        QCOMPARE(model.activeMessages()->rowCount(), 0);
        model.switchActiveTab(QString());
        QCOMPARE(model.activeMessages()->rowCount(), 0);
    }

    void accountManagerNotifies()
    {
        // A new AccountManager starts with an empty ID and username; each setter emits its own
        // signal once for a new value.
        AccountManager account;
        QCOMPARE(account.linkedAccountID(), QString());
        QCOMPARE(account.linkedAccountUsername(), QString());
        QSignalSpy idSpy(&account, &AccountManager::linkedAccountIDChanged);
        QSignalSpy nameSpy(&account, &AccountManager::linkedAccountUsernameChanged);
        account.setLinkedAccountID("acc-1");
        account.setLinkedAccountUsername("ada");
        QCOMPARE(account.linkedAccountID(), QString("acc-1"));
        QCOMPARE(account.linkedAccountUsername(), QString("ada"));
        QCOMPARE(idSpy.count(), 1);
        QCOMPARE(nameSpy.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestChatViewModel)
#include "tst_chatviewmodel.moc"
