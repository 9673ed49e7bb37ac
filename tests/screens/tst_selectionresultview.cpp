// The selection overlay as drawn: the real QML files in a window, driven through the home
// screen's controller and by clicks, read back from what the items show. The platform of the
// capture flow (window, screenshots) is replaced by hooks; the backend is the loopback fake.
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "FrameGapMeter.h"
#include "HomeScreenViewFixture.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "TestImages.h"

#include <QJsonArray>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

const QString CreatePath = QStringLiteral("/api/pelmor/create_selection_chat");
const QString AnalysisPath = QStringLiteral("/api/handle_uploads");
const QString FollowUpPath = QStringLiteral("/api/pelmor/follow_up_on_selection_chat");

} // namespace

class TestSelectionResultView : public QObject, private HomeScreenViewFixture
{
    Q_OBJECT

    QStringList platform;

    QQuickItem *one(const QString &name) const
    {
        const QList<QQuickItem *> items = visible(name);
        return items.size() == 1 ? items.first() : nullptr;
    }
    QStringList texts(const QString &name, const char *property = "text") const
    {
        return textsOf(visible(name), property);
    }
    // The result view's states that are shown.
    QStringList statesShown() const
    {
        QStringList out;
        for (const char *name : {"analyzingState", "failurePanel", "resultCard", "noImageText"}) {
            if (one(QLatin1String(name)))
                out << QLatin1String(name);
        }
        return out;
    }
    void screenshot(const QString &name) { saveScreenshot(view, name); }

    // The home screen with the capture platform replaced by hooks that note what they are asked.
    void show()
    {
        showHomeScreen();
        if (!home)
            return; // the failure is reported already
        PelmorHomeScreen::CaptureHooks hooks;
        hooks.hideWindow = [this] { platform << "hide"; };
        hooks.bringBackWindow = [this] { platform << "bringBack"; };
        hooks.captureAvailable = [] { return true; };
        hooks.mainScreenFrame = [] { return std::optional<QRect>(QRect(0, 0, 1600, 900)); };
        hooks.screenshot = [this](QRectF rect, QString *) -> std::optional<QImage> {
            platform << QStringLiteral("screenshot %1x%2").arg(rect.width()).arg(rect.height());
            return filled(rect.size().toSize(), Qt::darkCyan);
        };
        home->setCaptureHooks(hooks);
    }

    // Puts a selection on view as the sidebar would: image, analysis, suggested questions.
    void putOnView(const QImage &image, const QString &description, const QStringList &followUps)
    {
        home->setCapturedImage(image);
        home->setDescription(description);
        home->setFollowUps(followUps);
        home->setSelectedSelectionChatID("sel-1");
        home->setPelmorAction(PelmorActions::MakeSelection);
    }

private slots:
    void initTestCase() { setUpTestCase(); }

    void init()
    {
        platform.clear();
        QVERIFY(setUpModels());
        show();
    }

    void cleanup() { tearDown(); }

    void cleanupTestCase()
    {
        Diagnostics::setSink({});
    }

    // Exactly one state, by precedence: analysing, failure, result card, no image.
    void oneStateByPrecedence_data()
    {
        QTest::addColumn<bool>("creating");
        QTest::addColumn<bool>("failed");
        QTest::addColumn<bool>("image");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("text");

        QTest::newRow("all three") << true << true << true << "analyzingState" << "ANALYZING...";
        QTest::newRow("creating, no image") << true << false << false << "analyzingState" << "ANALYZING...";
        QTest::newRow("failed over image") << false << true << true << "failurePanel" << "Upload failed. Please try again.";
        QTest::newRow("failed, no image") << false << true << false << "failurePanel" << "Upload failed. Please try again.";
        QTest::newRow("image") << false << false << true << "resultCard" << "ANALYSIS";
        QTest::newRow("nothing") << false << false << false << "noImageText" << "Image data missing.";
    }

    void oneStateByPrecedence()
    {
        QFETCH(bool, creating);
        QFETCH(bool, failed);
        QFETCH(bool, image);
        QFETCH(QString, expected);
        QFETCH(QString, text);

        home->setCreatingSelectionChat(creating);
        home->setErrorUploading(failed);
        if (image)
            home->setCapturedImage(filled(QSize(400, 300), Qt::red));
        home->setPelmorAction(PelmorActions::MakeSelection);
        QTRY_COMPARE(statesShown(), QStringList({expected}));
        const QStringList shownTexts = texts("analyzingText") + texts("failureText") + texts("analysisHeading")
            + texts("noImageText");
        QCOMPARE(shownTexts, QStringList({text}));
        screenshot("result-state-" + expected);
    }

    // "Try Again" clears the failure at once and captures the whole screen without hiding.
    void tryAgainButtonRetries()
    {
        backend->enqueue(CreatePath, ScriptedReply::json(200, QJsonObject{{"SelectionChatID", "sel-9"}}));
        backend->enqueue(AnalysisPath, ScriptedReply::json(200, R"({"Data":[{"response":"Fine","follow_ups":{"FollowUps":["Q?"]}}]})"));
        home->setErrorUploading(true);
        home->setPelmorAction(PelmorActions::MakeSelection);
        QTRY_VERIFY(one("tryAgainArea"));
        screenshot("result-failure-panel");

        click(one("tryAgainArea"));
        QVERIFY(!home->errorUploading());
        QTRY_COMPARE(texts("descriptionMarkdown", "markdown"), QStringList({"Fine"}));
        QCOMPARE(platform, QStringList({"screenshot 1600x900", "bringBack"}));
        QCOMPARE(home->selectedSelectionChatID(), QString("sel-9"));
    }

    // While the analysis is awaited the card shows the image, "ANALYSIS" and the waiting line
    // only, whatever the maps hold.
    void waitingCardShowsNoQuestions()
    {
        putOnView(filled(QSize(400, 300), Qt::red), QString(), {"Suggested?"});
        home->setSelectionChatFollowUps({{"Asked?", "Answer"}});
        QTRY_VERIFY(one("resultCard"));
        QCOMPARE(texts("waitingText"), QStringList({"Waiting for response..."}));
        QVERIFY(visible("askedQuestion").isEmpty());
        QVERIFY(visible("suggestedQuestion").isEmpty());
        QVERIFY(!one("followUpsHeading"));
        QVERIFY(!one("descriptionMarkdown"));
        QVERIFY(!one("tooSmallText"));
    }

    // Every frame drawn while the card fills shows, under "ANALYSIS", the waiting line or the
    // laid-out analysis: never nothing, never the follow-ups alone. Read from the items as each
    // frame is drawn.
    void cardFillsWithoutAnEmptyFrame_data()
    {
        QTest::addColumn<bool>("atOnce"); // a selection opened from the sidebar: all at once
        QTest::newRow("analysis arrives") << false;
        QTest::newRow("selection opened whole") << true;
    }

    void cardFillsWithoutAnEmptyFrame()
    {
        QFETCH(bool, atOnce);
        const QString analysis = QStringLiteral("## Findings\n\nThe window shows **three** tabs and a `code` span.\n\n")
                                     .repeated(40);
        const QImage image = filled(QSize(400, 300), Qt::darkCyan);
        auto laidOut = [](QQuickItem *item) {
            return item && item->isVisible() && item->opacity() > 0 && item->height() > 0;
        };
        int frames = 0, framesWithCard = 0, framesWithAnalysis = 0;
        QStringList empty;
        FrameGapMeter drawing(view); // keeps frames coming
        connect(view, &QQuickWindow::frameSwapped, this, [&] {
            ++frames;
            QQuickItem *heading = itemsNamed(view->contentItem(), QStringLiteral("analysisHeading")).value(0);
            if (!laidOut(heading))
                return;
            ++framesWithCard;
            const bool waiting = laidOut(itemsNamed(view->contentItem(), QStringLiteral("waitingText")).value(0));
            QQuickItem *markdown = itemsNamed(view->contentItem(), QStringLiteral("descriptionMarkdown")).value(0);
            bool blocks = false;
            if (laidOut(markdown)) {
                for (QQuickItem *block : itemsNamed(markdown, QStringLiteral("markdownBlock")))
                    blocks = blocks || laidOut(block);
            }
            framesWithAnalysis += blocks ? 1 : 0;
            const bool followUps = laidOut(itemsNamed(view->contentItem(), QStringLiteral("followUpsHeading")).value(0));
            if (!(waiting || blocks) || (followUps && !blocks))
                empty << QStringLiteral("frame %1: waiting %2, analysis %3, follow-ups %4")
                             .arg(frames).arg(waiting).arg(blocks).arg(followUps);
        }, Qt::DirectConnection);

        if (atOnce) {
            putOnView(image, analysis, {"What next?"});
            home->setPelmorAction(PelmorActions::MakeSelection);
        } else {
            home->setCapturedImage(image);
            home->setSelectedSelectionChatID("sel-1");
            home->setPelmorAction(PelmorActions::MakeSelection);
            QTRY_VERIFY(framesWithCard > 3);
            home->setDescription(analysis);
            home->setFollowUps({"What next?"});
        }
        QTRY_VERIFY(framesWithAnalysis > 3);
        QVERIFY2(empty.isEmpty(), qPrintable(empty.join(u'\n')));
        QVERIFY(one("followUpsHeading"));
    }

    // A capture too small to be analysed says so instead of waiting.
    void tooSmallCaptureSaysSo()
    {
        putOnView(filled(QSize(150, 400), Qt::red), QString(), {});
        QTRY_VERIFY(one("tooSmallText"));
        QVERIFY(!one("waitingText"));
        screenshot("result-too-small");
    }

    // The strip shows the capture at most 250 high, centred, at its own aspect ratio.
    void imageStripFitsTheCapture_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::newRow("tall") << QSize(300, 1200);
        QTest::newRow("wide") << QSize(3000, 500);
        QTest::newRow("small") << QSize(100, 50);
    }

    void imageStripFitsTheCapture()
    {
        QFETCH(QSize, size);
        putOnView(filled(size, Qt::yellow), "Done", {});
        QQuickItem *image = nullptr;
        QTRY_VERIFY((image = one("capturedImage")));
        const QRectF painted = image->property("paintedRect").toRectF();
        QVERIFY(painted.height() <= 250.5);
        QVERIFY(painted.width() <= image->width() + 0.5);
        QVERIFY(qAbs(painted.width() / painted.height() - qreal(size.width()) / size.height()) < 0.02);
        // Centred: equal room on both sides.
        const QPointF left = image->mapToScene(painted.topLeft());
        const QQuickItem *card = one("resultCard");
        const qreal cardLeft = card->mapToScene({0, 0}).x();
        const qreal room = left.x() - cardLeft;
        const qreal roomRight = cardLeft + card->width() - (left.x() + painted.width());
        QVERIFY2(qAbs(room - roomRight) < 1.0, qPrintable(QStringLiteral("%1 vs %2").arg(room).arg(roomRight)));
        screenshot(QStringLiteral("result-strip-%1x%2").arg(size.width()).arg(size.height()));
    }

    // The analysis, the asked questions by text with their answers, and the suggested row; a
    // click on a suggestion lists it at once with "Thinking...", and its answer replaces that.
    // The card's top corners are round: the image strip's shade does not fill them.
    void cardTopCornersAreRound()
    {
        putOnView(filled(QSize(800, 600), Qt::white), "Analysis", {"Why?"});
        QQuickItem *card = nullptr;
        QTRY_VERIFY((card = one("resultCard")) && shown(card) && card->height() > 100);
        QTest::qWait(100);
        const QImage shot = view->grabWindow();
        const qreal dpr = shot.devicePixelRatio();
        const auto pixel = [&](QPointF scene) { return QColor(shot.pixel((scene * dpr).toPoint())); };
        const QPointF topLeft = card->mapToScene(QPointF(0, 0));
        const QPointF topRight = card->mapToScene(QPointF(card->width(), 0));
        const QColor outside = pixel(topLeft + QPointF(-4, 1));
        const QColor strip = pixel(topLeft + QPointF(card->width() / 2, 6));
        const auto distance = [](QColor a, QColor b) {
            return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
        };
        QVERIFY2(distance(outside, strip) > 6, qPrintable(outside.name() + " " + strip.name()));
        // The very corner pixels show what is behind the card, untouched by the strip's shade
        // (which would darken them by a third).
        for (const QPointF corner : {topLeft + QPointF(1, 1), topRight + QPointF(-2, 1)}) {
            const QColor c = pixel(corner);
            QVERIFY2(distance(c, outside) < 3, qPrintable(c.name() + " outside " + outside.name()));
        }
    }

    void askingFromTheCard()
    {
        putOnView(filled(QSize(800, 450), Qt::darkGreen), "## Heading\n\nSome **bold** text.",
                  {"why is it so?", "What is this?"});
        home->setSelectionChatFollowUps({{"Loaded earlier?", "An *earlier* answer."}});
        QTRY_COMPARE(texts("descriptionMarkdown", "markdown"), QStringList({"## Heading\n\nSome **bold** text."}));
        QCOMPARE(texts("suggestedQuestion"), QStringList({"why is it so?", "What is this?"}));
        QCOMPARE(texts("followUpsHeading"), QStringList({"Follow Ups"}));
        QCOMPARE(texts("askedQuestion"), QStringList({"Loaded earlier?"}));
        QCOMPARE(texts("askedAnswer", "markdown"), QStringList({"An *earlier* answer."}));

        ScriptedReply slow = ScriptedReply::json(200, R"({"Response":"Because **reasons**."})");
        slow.firstDelayMs = 300;
        backend->enqueue(FollowUpPath, slow);
        backend->setReply("/api/pelmor/add_follow_up_to_selection_chat", ScriptedReply::json(200, "{}"));
        QList<QQuickItem *> chips = visible("suggestedQuestionArea");
        QCOMPARE(chips.size(), 2);
        click(chips.at(0));
        QTRY_COMPARE(texts("askedQuestion"), QStringList({"Loaded earlier?", "why is it so?"}));
        QCOMPARE(texts("thinkingText"), QStringList({"Thinking..."}));
        QCOMPARE(texts("suggestedQuestion"), QStringList({"why is it so?", "What is this?"}));
        screenshot("result-follow-up-thinking");

        QTRY_COMPARE(texts("askedAnswer", "markdown"),
                     QStringList({"An *earlier* answer.", "Because **reasons**."}));
        QVERIFY(visible("thinkingText").isEmpty());
        // A question with a capital letter sorts before a lower-case one.
        backend->enqueue(FollowUpPath, ScriptedReply::json(200, R"({"Response":"A capture."})"));
        click(visible("suggestedQuestionArea").at(1));
        QTRY_COMPARE(texts("askedQuestion"), QStringList({"Loaded earlier?", "What is this?", "why is it so?"}));
        QTRY_COMPARE(visible("askedAnswer").size(), 3);
        screenshot("result-follow-up-answered");
    }

    // With an analysis and no suggestions, the heading stands above an empty row.
    void noSuggestionsLeavesAnEmptyRow()
    {
        putOnView(filled(QSize(400, 300), Qt::red), "Done", {});
        QTRY_COMPARE(texts("followUpsHeading"), QStringList({"Follow Ups"}));
        QVERIFY(visible("suggestedQuestion").isEmpty());
    }

    // The back bar returns to the chat area with the tabs and the input as they were.
    void backBarKeepsTabsAndInput()
    {
        chat->setDormantChat("Trip", {MessageDetails{"Hi", From::User}, MessageDetails{"Hello", From::AI}});
        chat->openChat("Trip");
        home->setChatInput("draft");
        putOnView(filled(QSize(400, 300), Qt::red), "Done", {"Q?"});
        QTRY_VERIFY(one("backButtonArea"));
        click(one("backButtonArea"));
        QTRY_VERIFY(one("chatArea"));
        QCOMPARE(chat->activeTab(), QString("Trip"));
        QCOMPARE(home->chatInput(), QString("draft"));
        QCOMPARE(one("chatInput")->property("text").toString(), QString("draft"));
        QVERIFY(!home->hasCapturedImage());
        QCOMPARE(home->selectedSelectionChatID(), QString());
    }
};

QTEST_MAIN(TestSelectionResultView)
#include "tst_selectionresultview.moc"
