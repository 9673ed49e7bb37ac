// The home screen as drawn: the real QML files in a window, driven by clicks and keys against
// the loopback fake backend, read back from what the items show.
#include "AccountManager.h"
#include "Slowdown.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "FakeBackend.h"
#include "HomeScreenViewFixture.h"
#include "MessageRows.h"
#include "PelmorApp.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "SelectionChatManager.h"
#include "TestImages.h"
#include "UserDefaults.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QWheelEvent>
#include <QProcess>
#include <QQuickWindow>
#include <QSet>
#include <QSettings>
#include <QTimer>
#include <QTemporaryDir>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>
#include <QtTest/qtestspontaneevent.h>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

const QString TitlePath = QStringLiteral("/api/pelmor/determine_tab_title");
const QString CreatePath = QStringLiteral("/api/pelmor/create_ai_chat");
const QString ChatPath = QStringLiteral("/api/pelmor/ai_chat");
const QString SavePath = QStringLiteral("/api/pelmor/save_ai_chat");

const QSize RecordImageSize(300, 200);

QJsonObject listableRecord(QColor color)
{
    return QJsonObject{{"image", pngBase64(RecordImageSize, color)},
                       {"response", "Analysis"},
                       {"follow_ups", QJsonArray{"What next?"}}};
}

} // namespace

class TestHomeScreenView : public QObject, private HomeScreenViewFixture
{
    Q_OBJECT

    QQuickItem *one(const QString &name) const
    {
        const QList<QQuickItem *> items = itemsNamed(view->contentItem(), name);
        return items.size() == 1 ? items.first() : nullptr;
    }
    QStringList texts(const QList<QQuickItem *> &items) const { return textsOf(items); }
    void screenshot(const QString &name)
    {
        QTest::qWait(150); // let the symbols' canvases paint
        saveScreenshot(view, name);
    }
    // The list is scrolled to its end: the lower edge of the bottom marker is at the lower
    // edge of the view.
    bool atEnd(QQuickItem *list) const
    {
        return qAbs(endGap(list)) < 1.0;
    }
    // How far the bottom marker's lower edge is below the view's lower edge.
    qreal endGap(QQuickItem *list) const
    {
        QQuickItem *marker = one("bottomMarker");
        if (!marker)
            return qInf();
        return marker->mapToItem(list, QPointF(0, marker->height())).y() - list->height();
    }

    // A turn of the vertical mouse wheel (one notch per 120 units, negative = down) over the
    // centre of the item.
    void wheel(QQuickItem *item, int angleY)
    {
        const QPointF at = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        static ulong timestamp = 0;
        QWheelEvent event(at, view->mapToGlobal(at), QPoint(), QPoint(0, angleY), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        event.setTimestamp(timestamp += 100);
        QSpontaneKeyEvent::setSpontaneous(&event); // as the window system delivers it
        QGuiApplication::instance()->notify(view, &event);
    }
    // The item lies wholly inside `frame`, as drawn.
    static bool inside(const QQuickItem *item, const QQuickItem *frame)
    {
        if (!item || !frame)
            return false;
        const QRectF r = item->mapRectToItem(frame, QRectF(0, 0, item->width(), item->height()));
        return r.left() >= -0.5 && r.right() <= frame->width() + 0.5;
    }

private slots:
    void initTestCase() { setUpTestCase(); }

    void init()
    {
        QVERIFY(setUpModels());
        account->setLinkedAccountUsername("ada.lovelace.with.a.rather.long.name@example.org");
    }

    void cleanup() { tearDown(); }

    void firstAppearance()
    {
        showHomeScreen();
        QCOMPARE(one("sidebar")->width(), 260.0);
        QCOMPARE(one("rightPane")->width(), 540.0);
        QVERIFY(one("chatArea"));
        QVERIFY(!one("selectionOverlay"));
        QVERIFY(shown(one("chatList")));
        QVERIFY(!shown(one("selectionList")));
        QCOMPARE(one("productName")->property("text").toString(), QString("PELMOR"));
        QCOMPARE(one("loggedInAsCaption")->property("text").toString(), QString("LOGGED IN AS"));
        QQuickItem *user = one("username");
        QCOMPARE(user->property("text").toString(), account->linkedAccountUsername());
        QVERIFY(user->property("truncated").toBool()); // cut to one line
        QCOMPARE(user->property("lineCount").toInt(), 1);
        // No chat open: no tab strip; the "Select Action" panel; empty captions.
        QVERIFY(!shown(one("tabStrip")));
        QVERIFY(shown(one("selectActionPanel")));
        QVERIFY(shown(one("noChatsCaption")));
        QCOMPARE(one("noChatsCaption")->property("text").toString(), QString("No active chats."));
        screenshot("home-first-appearance");
    }

    void chipsInCodePointOrderThenPlus()
    {
        for (const char *t : {"Tab 10", "Tab 2", "Notes"})
            chat->setDormantChat(QString::fromLatin1(t), {});
        showHomeScreen();
        for (const char *t : {"Tab 10", "Tab 2", "Notes"})
            chat->openChat(QString::fromLatin1(t));
        QTRY_COMPARE(texts(visible("chipTitle")), QStringList({"Notes", "Tab 10", "Tab 2"}));
        const QList<QQuickItem *> chips = visible("chipTitle");
        QQuickItem *plus = one("newTabButton");
        QVERIFY(shown(plus));
        QVERIFY(plus->mapToScene({0, 0}).x() > chips.last()->mapToScene({chips.last()->width(), 0}).x());
        // Only the active chip ("Notes" was opened last) has the close mark.
        QCOMPARE(visible("chipClose").size(), 1);
        QVERIFY(qAbs(visible("chipClose").first()->mapToScene({0, 0}).y() - chips.last()->mapToScene({0, 0}).y()) < 20);
        screenshot("home-tab-chips");

        // Clicking the close mark: no tab active, the chip is gone, the sidebar still lists it.
        click(visible("chipCloseArea").value(0));
        QTRY_COMPARE(texts(visible("chipTitle")), QStringList({"Tab 10", "Tab 2"}));
        QCOMPARE(chat->activeTab(), QString());
        QTRY_VERIFY(shown(one("selectActionPanel")));
        QCOMPARE(visible("chipClose").size(), 0);
        QCOMPARE(texts(visible("sidebarRowTitle")), QStringList({"Notes", "Tab 10", "Tab 2"}));

        // "+" with none active: a new chip, still none active, the panel stays.
        click(one("newTabButton"));
        QTRY_COMPARE(visible("chipTitle").size(), 3);
        QCOMPARE(chat->activeTab(), QString());
        QVERIFY(shown(one("selectActionPanel")));

        // A chip title switches tabs.
        click(visible("chipTitleArea").value(0));
        QTRY_COMPARE(chat->activeTab(), texts(visible("chipTitle")).value(0));
        QTRY_VERIFY(shown(one("messageList")));
    }

    void sidebarListsInCodePointOrder()
    {
        showHomeScreen();
        // Chats
        ChatMap listed;
        for (const char *t : {"Tab 2", "alpha", "Zeta", "Tab 10"})
            listed.insert(QString::fromLatin1(t), {});
        chat->setDormantTabs(listed);
        QTRY_COMPARE(texts(visible("sidebarRowTitle")), QStringList({"Tab 10", "Tab 2", "Zeta", "alpha"}));
        QVERIFY(!shown(one("noChatsCaption")));
        chat->openChat("Zeta");
        QTRY_COMPARE(visible("activeDot").size(), 1);

        // Selections: empty store, then records of which some qualify.
        click(one("selectionsToggle"));
        QTRY_VERIFY(shown(one("selectionList")));
        QVERIFY(!shown(one("chatList")));
        QVERIFY(shown(one("noSelectionsCaption")));
        QCOMPARE(one("noSelectionsCaption")->property("text").toString(), QString("No selections made."));

        QJsonObject records;
        records.insert("b", listableRecord(Qt::green));
        records.insert("B", listableRecord(Qt::blue));
        records.insert("a", listableRecord(Qt::red));
        records.insert("a-image-only", QJsonObject{{"image", pngBase64(RecordImageSize, Qt::yellow)}});
        records.insert("c-bad", QJsonObject{{"image", "@@@@"}, {"response", "r"}, {"follow_ups", QJsonArray()}});
        store->setSelectionChats(records);
        QTRY_VERIFY(!shown(one("noSelectionsCaption")));
        QTRY_COMPARE(visible("selectionThumbnail").size(), 3);
        QStringList order;
        for (QQuickItem *row : visible("selectionThumbnail"))
            order << row->parentItem()->objectName();
        QCOMPARE(order, QStringList({"selectionRow_B", "selectionRow_a", "selectionRow_b"}));

        // A click puts the selection on view and marks it.
        click(visible("selectionThumbnail").at(1));
        QTRY_VERIFY(one("selectionOverlay"));
        QCOMPARE(home->selectedSelectionChatID(), QString("a"));
        QTRY_COMPARE(visible("selectionThumbnail").at(1)->property("borderWidth").toReal(), 2.0);
        QCOMPARE(visible("selectionThumbnail").at(0)->property("borderWidth").toReal(), 1.0);
        screenshot("home-selections");

        // Records none of which qualify: no rows, no caption.
        store->setSelectionChats(QJsonObject{{"x", QJsonObject{{"image", pngBase64(RecordImageSize, Qt::red)}}}});
        QTRY_COMPARE(visible("selectionThumbnail").size(), 0);
        QVERIFY(!shown(one("noSelectionsCaption")));

        // Back to the chats: a click opens the chat and the pane shows the chat area.
        click(one("tabsToggle"));
        QTRY_VERIFY(shown(one("chatList")));
        const QList<QQuickItem *> rows = visible("sidebarRowTitle");
        click(rows.at(0));
        QTRY_VERIFY(one("chatArea"));
        QCOMPARE(chat->activeTab(), QString("Tab 10"));
    }

    void sendButtonFollowsTheField()
    {
        showHomeScreen();
        QQuickItem *send = one("sendButton");
        QQuickItem *area = one("sendButtonArea");
        QCOMPARE(send->opacity(), 0.5);
        QVERIFY(!area->property("enabled").toBool());
        QQuickItem *input = one("chatInput");
        input->forceActiveFocus();
        typeText(view, "   ");
        QTRY_COMPARE(home->chatInput(), QString("   "));
        QCOMPARE(send->opacity(), 1.0);
        QVERIFY(area->property("enabled").toBool());
        backend->setReply(TitlePath, ScriptedReply::never());
        click(area);
        QTRY_COMPARE(backend->requestsTo(TitlePath).size(), 1);
        QCOMPARE(input->property("text").toString(), QString());
        QCOMPARE(send->opacity(), 0.5);
        // Return in the empty field sends nothing.
        QTest::keyClick(view, Qt::Key_Return);
        QTest::qWait(50);
        QCOMPARE(backend->requestsTo(TitlePath).size(), 1);
        backend->closeAllConnections();
    }

    void promptStreamsIntoTheOpenTab()
    {
        QList<MessageDetails> history;
        for (int i = 0; i < 12; ++i)
            history << MessageDetails{QStringLiteral("Question %1").arg(i), From::User}
                    << MessageDetails{QStringLiteral("Answer %1 ").arg(i).repeated(12), From::AI};
        chat->setDormantChat("Trip", history);
        showHomeScreen();
        chat->openChat("Trip");
        QQuickItem *list = nullptr;
        QTRY_VERIFY((list = one("messageList")));
        // The list is not scrolled when it first appears.
        QTest::qWait(50);
        QCOMPARE(list->property("contentY").toReal(), list->property("originY").toReal());

        QList<QByteArray> pieces;
        QString whole;
        for (int i = 0; i < 40; ++i) {
            const QByteArray piece = "piece " + QByteArray::number(i) + (i % 8 == 7 ? "\n" : ", ");
            pieces << piece;
            whole += QString::fromLatin1(piece);
        }
        pieces << "Gr\xC3" << "\xBC\xC3\x9F" "e \xF0\x9F" << "\x91\x8B";
        whole += QString::fromUtf8("Grüße 👋");
        backend->setReply(ChatPath, ScriptedReply::stream(pieces, 20));
        backend->setReply(SavePath, ScriptedReply::json(200, QByteArray("{}")));

        // What the list shows of the answer at every update of its rows.
        QStringList seen;
        MessageRows *rows = home->messages();
        connect(rows, &QAbstractItemModel::dataChanged, this, [&] {
            QString shownAnswer;
            for (int r = rows->rowCount() - 1; r >= 0; --r) {
                const QModelIndex idx = rows->index(r, 0);
                if (rows->data(idx, MessageRows::FromUserRole).toBool())
                    break;
                const QString part = rows->data(idx, MessageRows::ContentRole).toString();
                shownAnswer = r == rows->rowCount() - 1 ? part : part + '\n' + shownAnswer;
                if (rows->data(idx, MessageRows::FirstPartRole).toBool())
                    break;
            }
            if (seen.isEmpty() || seen.last() != shownAnswer)
                seen << shownAnswer;
        });

        one("chatInput")->forceActiveFocus();
        typeText(view, "Plan my trip");
        QTest::keyClick(view, Qt::Key_Return);
        QCOMPARE(home->chatInput(), QString());

        // The user's bubble appears, then the answer grows until it is whole.
        QTRY_VERIFY(texts(visible("bubbleText")).contains("Plan my trip"));
        auto answerShown = [&] {
            QStringList parts;
            for (QQuickItem *t : visible("aiText"))
                parts << t->property("text").toString();
            return parts.join('\n');
        };
        QTRY_VERIFY(answerShown().endsWith(whole));
        QTRY_VERIFY(atEnd(list));
        QVERIFY2(seen.size() >= 3, qPrintable(seen.join(" | ")));
        for (const QString &partial : std::as_const(seen))
            QVERIFY(whole.startsWith(partial));
        QCOMPARE(seen.last(), whole);
        QTRY_COMPARE(backend->requestsTo(SavePath).size(), 1);
        QCOMPARE(backend->requestsTo(SavePath).first().json().object().value("Content").toString(), whole);
        screenshot("home-streamed-answer");
    }

    // Switching to a tab whose messages are longer than the pane brings its end into view,
    // once the rows' real heights are known, whether from a chip or from the sidebar.
    void switchingToALongerTabShowsItsEnd_data()
    {
        QTest::addColumn<bool>("fromSidebar");
        QTest::newRow("chip") << false;
        QTest::newRow("sidebar row") << true;
    }

    void switchingToALongerTabShowsItsEnd()
    {
        QFETCH(bool, fromSidebar);
        QList<MessageDetails> longer;
        for (int i = 0; i < 14; ++i) {
            // Answers of very different lengths, so the list cannot guess the rows it has
            // not laid out yet.
            const QString answer = QStringLiteral("Answer %1, with some words to wrap. ").arg(i).repeated(1 + (i * 7) % 23);
            longer << MessageDetails{QStringLiteral("Question %1").arg(i), From::User}
                   << MessageDetails{i % 3 == 0 ? answer + "\n\n" + answer : answer, From::AI};
        }
        longer << MessageDetails{QStringLiteral("The last paragraph, which must be seen.\n").repeated(6), From::AI};
        chat->setDormantChat("Long", longer);
        chat->setDormantChat("Short", {MessageDetails{"Hi", From::User}, MessageDetails{"Hello", From::AI}});
        showHomeScreen();
        chat->openChat("Long");
        chat->openChat("Short");
        QQuickItem *list = nullptr;
        QTRY_VERIFY((list = one("messageList")));
        QTRY_COMPARE(texts(visible("aiText")).join(QString()), QString("Hello"));

        // The scroll is animated: the list passes through positions on its way.
        QSet<int> positions;
        QTimer sampler;
        QObject::connect(&sampler, &QTimer::timeout, this, [&] { positions.insert(qRound(list->property("contentY").toReal())); });
        sampler.start(10);

        if (fromSidebar) {
            click(one("chatRow_Long"));
        } else {
            const QList<QQuickItem *> titles = visible("chipTitle");
            QCOMPARE(texts(titles), QStringList({"Long", "Short"}));
            click(visible("chipTitleArea").value(0));
        }
        QTRY_COMPARE(chat->activeTab(), QString("Long"));
        QTRY_VERIFY2(atEnd(list), qPrintable(QString::number(endGap(list))));
        // It stays there once everything has settled.
        QTest::qWait(600);
        QVERIFY2(atEnd(list), qPrintable(QString::number(endGap(list))));
        QVERIFY(texts(visible("aiText")).last().startsWith("The last paragraph"));
        sampler.stop();
        QVERIFY2(positions.size() >= 4, qPrintable(QString::number(positions.size())));
    }

    // The tab strip: a vertical wheel scrolls it sideways, the active chip is brought into
    // view, and a chip click moves the chips to their new look with a spring, while closing
    // a tab changes them at once.
    void tabStripWheelActiveChipAndSpring()
    {
        QStringList titles;
        for (int i = 0; i < 9; ++i)
            titles << QStringLiteral("Conversation about topic %1").arg(i);
        for (const QString &t : titles)
            chat->setDormantChat(t, {MessageDetails{"Hi " + t, From::User}});
        showHomeScreen();
        for (const QString &t : titles)
            chat->openChat(t);
        chat->switchActiveTab(titles.first());
        QQuickItem *strip = nullptr;
        QTRY_VERIFY((strip = one("tabChips")) && shown(strip) && strip->height() > 0);
        QTRY_VERIFY(strip->property("contentWidth").toReal() > strip->width());
        QTRY_COMPARE(strip->property("contentX").toReal(), strip->property("originX").toReal() - 16);

        // Down the wheel goes right, up goes back; never past either end.
        wheel(strip, -120);
        const qreal afterOne = strip->property("contentX").toReal();
        QVERIFY(afterOne > strip->property("originX").toReal() - 16);
        for (int i = 0; i < 60; ++i)
            wheel(strip, -120);
        const qreal end = strip->property("contentX").toReal();
        QCOMPARE(end, strip->property("originX").toReal() + strip->property("contentWidth").toReal() + 16 - strip->width());
        wheel(strip, 120);
        QVERIFY(strip->property("contentX").toReal() < end);

        // The active chip comes into view when it changes.
        chat->switchActiveTab(titles.first());
        QTRY_VERIFY(inside(one("tabChip_" + titles.first()), strip));
        chat->switchActiveTab(titles.last());
        QTRY_VERIFY(inside(one("tabChip_" + titles.last()), strip));

        // A chip click: the new active chip's fill grows with the spring (about 0.6 s).
        QQuickItem *second = one("tabChip_" + titles.at(7));
        QVERIFY(second && inside(second, strip));
        QQuickItem *fill = nullptr;
        for (QQuickItem *f : itemsNamed(second, "chipFill"))
            fill = f;
        QVERIFY(fill);
        QCOMPARE(fill->opacity(), 0.0);
        QElapsedTimer clock;
        clock.start();
        click(itemsNamed(second, "chipTitleArea").value(0));
        QCOMPARE(chat->activeTab(), titles.at(7));
        QVERIFY(fill->opacity() < 0.05);
        QTRY_VERIFY(fill->opacity() > 0.05);
        QVERIFY(clock.elapsed() >= 30);
        QTRY_VERIFY_WITH_TIMEOUT(qAbs(fill->opacity() - 0.1) < 0.001, 3000);
        QVERIFY2(clock.elapsed() >= 400, qPrintable(QString::number(clock.elapsed())));

        // Closing changes the look at once (the chip goes, no chip is active).
        click(itemsNamed(second, "chipCloseArea").value(0));
        QCOMPARE(chat->activeTab(), QString());
    }

    // A sidebar chat row eases to its active look in 0.2 s.
    void sidebarRowEasesIn()
    {
        chat->setDormantChat("Notes", {MessageDetails{"Hi", From::User}});
        showHomeScreen();
        QQuickItem *row = nullptr;
        QTRY_VERIFY((row = one("chatRow_Notes")));
        QQuickItem *background = itemsNamed(row, "rowBackground").value(0);
        QVERIFY(background);
        QCOMPARE(background->opacity(), 0.0);
        QElapsedTimer clock;
        clock.start();
        click(row);
        QCOMPARE(chat->activeTab(), QString("Notes"));
        // Just after the click the ease has barely begun (a sanitiser build may take longer than
        // the whole ease to handle the click).
        if (kSlowdown == 1)
            QVERIFY(background->opacity() < 0.04);
        QTRY_VERIFY(background->opacity() > 0.0);
        QTRY_COMPARE(background->opacity(), 0.08);
        QVERIFY2(clock.elapsed() >= 150, qPrintable(QString::number(clock.elapsed())));
    }

    // The input bar keeps the default spacing (8) between its divider and its padded row.
    void inputBarSpacing()
    {
        showHomeScreen();
        QQuickItem *divider = one("inputDivider");
        QQuickItem *field = one("chatInput");
        QVERIFY(divider && field);
        const qreal dividerBottom = divider->mapToScene(QPointF(0, divider->height())).y();
        QCOMPARE(field->mapToScene(QPointF(0, 0)).y() - dividerBottom, 8.0 + 20.0);
    }

    // The suggested follow-up row scrolls sideways with a vertical wheel when it is wider than
    // the card; when it fits, the wheel scrolls the result as before.
    void suggestedRowTakesTheWheelOnlyWhenItOverflows_data()
    {
        QTest::addColumn<int>("questions");
        QTest::addColumn<bool>("sideways");
        QTest::newRow("too many to fit") << 8 << true;
        QTest::newRow("one that fits") << 1 << false;
    }

    void suggestedRowTakesTheWheelOnlyWhenItOverflows()
    {
        QFETCH(int, questions);
        QFETCH(bool, sideways);
        showHomeScreen();
        QStringList followUps;
        for (int i = 0; i < questions; ++i)
            followUps << QStringLiteral("What does part %1 of this show?").arg(i);
        home->setCapturedImage(filled(QSize(600, 900), Qt::darkGreen));
        home->setDescription(QStringLiteral("A long analysis.\n\n").repeated(30));
        home->setFollowUps(followUps);
        home->setPelmorAction(PelmorActions::MakeSelection);
        QQuickItem *row = nullptr;
        QTRY_VERIFY((row = one("suggestedRow")) && shown(row));
        QQuickItem *scroller = one("resultScroller");
        QVERIFY(scroller);
        // Bring the row into the middle of the view first, once the analysis is laid out.
        for (qreal last = -1; last != scroller->property("contentHeight").toReal();) {
            last = scroller->property("contentHeight").toReal();
            QTest::qWait(150);
        }
        auto *content = scroller->property("contentItem").value<QQuickItem *>();
        QVERIFY(content);
        const qreal rowY = row->mapToItem(content, QPointF(0, 0)).y();
        scroller->setProperty("contentY", std::max<qreal>(0, rowY - scroller->height() / 2));
        QTest::qWait(50);
        QVERIFY(row->mapToItem(scroller, QPointF(0, row->height())).y() < scroller->height());
        const qreal pageY = scroller->property("contentY").toReal();
        QCOMPARE(row->property("contentX").toReal(), 0.0);
        if (sideways) {
            wheel(row, -120);
            QVERIFY(row->property("contentX").toReal() > 0);
            QTest::qWait(100);
            QCOMPARE(scroller->property("contentY").toReal(), pageY);
        } else {
            QVERIFY(pageY > 0);
            wheel(row, 120);
            QCOMPARE(row->property("contentX").toReal(), 0.0);
            QTRY_VERIFY(scroller->property("contentY").toReal() < pageY);
        }
    }

    void firstPromptOpensTabUnderStreamedTitle()
    {
        showHomeScreen();
        backend->setReply(TitlePath, ScriptedReply::stream({"Trip ", "Planning\n", "[DONE]\n"}, 20));
        backend->setReply(CreatePath, ScriptedReply::json(200, QByteArray("{}")));
        backend->setReply(ChatPath, ScriptedReply::stream({"Sure", ", let us ", "plan."}, 20));
        backend->setReply(SavePath, ScriptedReply::json(200, QByteArray("{}")));
        one("chatInput")->forceActiveFocus();
        typeText(view, "Hello");
        click(one("sendButtonArea"));
        // The panel stays until the title has arrived.
        QVERIFY(shown(one("selectActionPanel")));
        QTRY_COMPARE(texts(visible("chipTitle")), QStringList{"Trip Planning"});
        QTRY_VERIFY(texts(visible("aiText")).contains("Sure, let us plan."));
        QVERIFY(texts(visible("bubbleText")).contains("Hello"));
        QCOMPARE(visible("chipClose").size(), 1);
        screenshot("home-first-prompt");
    }

    void paneSwapsToOverlayAndBack()
    {
        chat->setDormantChat("Trip", {MessageDetails{"Hi", From::User}, MessageDetails{"Hello", From::AI}});
        chat->setDormantChat("Notes", {});
        store->putRecord("sel", listableRecord(Qt::magenta));
        showHomeScreen();
        chat->openChat("Notes");
        chat->openChat("Trip");
        one("chatInput")->forceActiveFocus();
        typeText(view, "unsent draft");
        QTRY_COMPARE(home->chatInput(), QString("unsent draft"));

        click(one("selectionsToggle"));
        QQuickItem *thumb = nullptr;
        QTRY_VERIFY((thumb = visible("selectionThumbnail").value(0)));
        click(thumb);
        QTRY_VERIFY(one("selectionOverlay"));
        QVERIFY(!one("chatArea"));
        QCOMPARE(home->pelmorAction(), PelmorActions::MakeSelection);
        QTRY_VERIFY(shown(one("capturedImage")));
        screenshot("home-overlay");

        click(one("backButtonArea"));
        QTRY_VERIFY(one("chatArea"));
        QVERIFY(!one("selectionOverlay"));
        QTRY_COMPARE(texts(visible("chipTitle")), QStringList({"Notes", "Trip"}));
        QCOMPARE(chat->activeTab(), QString("Trip"));
        QCOMPARE(one("chatInput")->property("text").toString(), QString("unsent draft"));
        QTRY_VERIFY(texts(visible("aiText")).contains("Hello"));
    }

    // The whole app against the local stand-in backend (tools/dev-backend, run as its own
    // process on 127.0.0.1): link an account, send a first prompt, see the chat open under the
    // streamed title with its answer; launch again and reopen the chat from the sidebar.
    void endToEndWithDevBackend()
    {
        const QString program = QCoreApplication::applicationDirPath()
            + QStringLiteral("/../tools/dev-backend/pelmor-dev-backend");
        if (!QFile::exists(program))
            QSKIP("the local stand-in backend is not built");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());

        QProcess server;
        server.start(program, {QStringLiteral("--port"), QStringLiteral("0")});
        QVERIFY(server.waitForStarted());
        QByteArray log;
        auto readLog = [&] { log += server.readAllStandardOutput(); return log; };
        QTRY_VERIFY(readLog().contains('\n'));
        const QByteArray first = log.left(log.indexOf('\n'));
        QVERIFY2(first.startsWith("listening on http://127.0.0.1:"), first.constData());
        const QString url = QString::fromLatin1(first.mid(int(strlen("listening on "))));
        AppSettings::setBackendBaseUrl(url);
        const QString settingsFile = dir.filePath(QStringLiteral("pelmor.conf"));

        auto find = [](QQuickWindow *window, const QString &name) {
            return shownItemsNamed(window->contentItem(), name);
        };
        auto shot = [](QQuickWindow *window, const QString &name) {
            QTest::qWait(150);
            saveScreenshot(window, name);
        };

        QString title;
        QString answer;
        {
            PelmorApp app(new UserDefaults(settingsFile));
            QQuickWindow *window = app.createWindow();
            QVERIFY(window);
            QVERIFY(QTest::qWaitForWindowExposed(window));
            window->requestActivate();

            // Link.
            QTRY_COMPARE(find(window, "emailField").size(), 1);
            find(window, "emailField").first()->forceActiveFocus();
            typeText(window, QStringLiteral("ada@example.org"));
            QTRY_COMPARE(find(window, "continueButton").size(), 1);
            clickCentre(window, find(window, "continueButton").first());
            QTRY_COMPARE_WITH_TIMEOUT(find(window, "homeScreen").size(), 1, 10000);
            QTRY_VERIFY(!app.accountManager()->linkedAccountUsername().isEmpty());
            shot(window, "e2e-linked");

            // First prompt: the tab opens under the streamed title, the answer streams in.
            QTRY_COMPARE(find(window, "chatInput").size(), 1);
            find(window, "chatInput").first()->forceActiveFocus();
            typeText(window, QStringLiteral("Plan a trip to Lisbon"));
            QTest::keyClick(window, Qt::Key_Return);
            QTRY_COMPARE_WITH_TIMEOUT(find(window, "chipTitle").size(), 1, 10000);
            title = find(window, "chipTitle").first()->property("text").toString();
            QVERIFY(!title.isEmpty());
            QCOMPARE(app.chatViewModel()->activeTab(), title);
            QTRY_VERIFY_WITH_TIMEOUT(readLog().contains("/api/pelmor/save_ai_chat"), 20000);
            answer = app.chatViewModel()->tabs().value(title).constLast().MessageContent;
            QVERIFY(!answer.isEmpty());
            QTRY_COMPARE(texts(find(window, "aiText")).join('\n'), answer);
            QVERIFY(texts(find(window, "bubbleText")).contains("Plan a trip to Lisbon"));
            shot(window, "e2e-first-prompt");
        }
        {
            // Launched again: the chat is listed in the sidebar; a click reopens it.
            PelmorApp app(new UserDefaults(settingsFile));
            QQuickWindow *window = app.createWindow();
            QVERIFY(window);
            QVERIFY(QTest::qWaitForWindowExposed(window));
            QTRY_COMPARE_WITH_TIMEOUT(texts(find(window, "sidebarRowTitle")), QStringList{title}, 10000);
            QVERIFY(find(window, "chipTitle").isEmpty());
            clickCentre(window, find(window, "sidebarRowTitle").first());
            QTRY_COMPARE(app.chatViewModel()->activeTab(), title);
            QTRY_COMPARE(texts(find(window, "aiText")).join('\n'), answer);
            QVERIFY(texts(find(window, "bubbleText")).contains("Plan a trip to Lisbon"));
            QTRY_COMPARE(find(window, "activeDot").size(), 1);
            shot(window, "e2e-reopened");
        }
        server.terminate();
        QVERIFY(server.waitForFinished(5000));
    }
};

QTEST_MAIN(TestHomeScreenView)
#include "tst_homescreenview.moc"
