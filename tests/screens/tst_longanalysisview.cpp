// Long and hostile analyses in the selection overlay as drawn: a stored selection is opened from
// the sidebar, shown, scrolled through and left, while the window keeps drawing. Only the blocks
// near the visible part of the scroll view have items.
#include "FrameGapMeter.h"
#include "Slowdown.h"
#include "HomeScreenViewFixture.h"
#include "MainThreadHoldMeter.h"
#include "MarkdownModel.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "SelectionChatManager.h"
#include "TestImages.h"
#include "WebImage.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QJsonArray>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <cstdio>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

// A long analysis: numbered paragraphs with a code block every 50 blocks.
QString longAnalysis(int paragraphs)
{
    QString out;
    for (int i = 1; i <= paragraphs; ++i) {
        out += QStringLiteral("Paragraph number %1 of the analysis.\n\n").arg(i);
        if (i % 50 == 0)
            out += QStringLiteral("```sh\necho \"block %1\" <&>\n  indented\n```\n\n").arg(i);
    }
    return out + QStringLiteral("The last paragraph.\n");
}

} // namespace

class TestLongAnalysisView : public QObject, private HomeScreenViewFixture
{
    Q_OBJECT

    QQuickItem *scroller() const
    {
        return itemsNamed(view->contentItem(), QStringLiteral("resultScroller")).value(0);
    }
    QQuickItem *analysis() const { return visible(QStringLiteral("descriptionMarkdown")).value(0); }
    // The block items that exist, whether on screen or just outside it.
    QList<QQuickItem *> blockItems() const
    {
        return findItems(view->contentItem(), [](QQuickItem *item) {
            return item->objectName() == QLatin1String("markdownBlock") && item->isVisible();
        });
    }
    // The block items whose top is inside the scroll view's visible part.
    QList<QQuickItem *> blocksOnScreen() const
    {
        QQuickItem *s = scroller();
        QList<QQuickItem *> out;
        for (QQuickItem *block : blockItems()) {
            const qreal y = block->mapToItem(s, QPointF()).y();
            if (y >= 0 && y < s->height())
                out.append(block);
        }
        return inReadingOrder(out);
    }
    QString blockText(QQuickItem *block) const
    {
        QQuickItem *text = findItems(block, [](QQuickItem *item) { return item->inherits("QQuickTextEdit"); }).value(0);
        return text ? text->property("text").toString() : QString();
    }
    qreal contentY() const { return scroller()->property("contentY").toReal(); }
    qreal endY() const
    {
        return std::max<qreal>(0, scroller()->property("contentHeight").toReal() - scroller()->height());
    }

    // Stores a selection with this analysis, opens it from the sidebar and waits for the card.
    void openStoredSelection(const QString &analysisText)
    {
        showHomeScreen();
        QVERIFY(home);
        QJsonObject records;
        records.insert(QStringLiteral("long"),
                       QJsonObject{{"image", pngBase64(QSize(320, 160), Qt::darkCyan)},
                                   {"response", analysisText},
                                   {"follow_ups", QJsonArray{"What next?"}}});
        store->setSelectionChats(records);
        click(visible(QStringLiteral("selectionsToggle")).value(0));
        QTRY_COMPARE(visible(QStringLiteral("selectionThumbnail")).size(), 1);
        click(visible(QStringLiteral("selectionThumbnail")).value(0));
        QTRY_VERIFY(analysis());
        QCOMPARE(analysis()->property("markdown").toString(), analysisText);
    }

    // Moves the scroll view to its end until the end stays put (the height of blocks not made
    // yet is estimated, so the end moves while blocks are made).
    bool scrollToEnd()
    {
        for (int i = 0; i < 2000; ++i) {
            const qreal target = std::min(endY(), contentY() + scroller()->height());
            scroller()->setProperty("contentY", target);
            QTest::qWait(16);
            if (qAbs(contentY() - endY()) < 1 && qAbs(target - endY()) < 1) {
                QTest::qWait(50);
                if (qAbs(contentY() - endY()) < 1)
                    return true;
            }
        }
        return false;
    }

private slots:
    void initTestCase()
    {
        setUpTestCase();
        // No image of these texts may reach a resolver or the network.
        WebImageFetcher::instance()->setResolver([](const QString &, auto done) { done({}); });
    }

    void init() { QVERIFY(setUpModels()); }
    void cleanup() { tearDown(); }

    void longAnalysisScrollsToItsLastBlock()
    {
        const int paragraphs = 4000;
        openStoredSelection(longAnalysis(paragraphs));
        QQuickItem *view = analysis();
        const int blocks = paragraphs + paragraphs / 50 + 1;
        QTRY_COMPARE(view->property("blockCount").toInt(), blocks);

        // The first blocks are on screen, and only a screenful or so of blocks has items.
        QTRY_VERIFY(!blocksOnScreen().isEmpty());
        QTRY_VERIFY(blockText(blocksOnScreen().first()).contains(QStringLiteral("Paragraph number 1 of")));
        QVERIFY2(blockItems().size() < 200, qPrintable(QString::number(blockItems().size())));

        // To the end: the last block is on screen, and still only a few blocks have items.
        FrameGapMeter meter(this->view);
        QVERIFY(scrollToEnd());
        QTRY_VERIFY(!blocksOnScreen().isEmpty()
                    && blockText(blocksOnScreen().last()).contains(QStringLiteral("The last paragraph.")));
        QCOMPARE(blocksOnScreen().last()->property("index").toInt(), blocks - 1);
        QVERIFY2(blockItems().size() < 200, qPrintable(QString::number(blockItems().size())));
        // Below the analysis come the follow-ups, in the same scroll view.
        QQuickItem *suggested = visible(QStringLiteral("suggestedQuestion")).value(0);
        QVERIFY(suggested);
        const qreal suggestedY = suggested->mapToItem(scroller(), QPointF()).y();
        QVERIFY(suggestedY >= 0 && suggestedY < scroller()->height());
        std::printf("long analysis (%d blocks): longest frame gap while scrolling to the end: %lld ms\n",
                    blocks, meter.longestGap());

        // A code block near the end: its copy button copies exactly its code.
        QQuickItem *copy = nullptr;
        for (QQuickItem *block : blocksOnScreen()) {
            if (block->property("kind").toString() == QLatin1String("code"))
                copy = itemsNamed(block, QStringLiteral("copyButton")).value(0);
        }
        if (!copy) { // scroll up to the nearest one
            for (int i = 0; i < 20 && !copy; ++i) {
                scroller()->setProperty("contentY", std::max<qreal>(0, contentY() - scroller()->height() / 2));
                QTest::qWait(50);
                for (QQuickItem *block : blocksOnScreen()) {
                    QQuickItem *button = itemsNamed(block, QStringLiteral("copyButton")).value(0);
                    if (button && button->mapToItem(scroller(), QPointF()).y() > 0)
                        copy = button;
                }
            }
        }
        QVERIFY(copy);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        // As a user would: the pointer comes over the button, then clicks.
        QTest::mouseMove(this->view, copy->mapToScene(QPointF(copy->width() / 2, copy->height() / 2)).toPoint());
        QTest::qWait(20);
        click(copy);
        QTRY_VERIFY(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("echo \"block ")));
        QVERIFY(QGuiApplication::clipboard()->text().endsWith(QStringLiteral("\" <&>\n  indented")));
    }

    // Hostile analyses: each opens, shows, scrolls to its end and can be left, and the window
    // keeps drawing all along.
    void hostileAnalysisKeepsTheWindowDrawing_data()
    {
        QTest::addColumn<QString>("markdown");

        QTest::newRow("14,000 nested quotes") << QString(QStringLiteral("> ")).repeated(14000) + QStringLiteral("deep");
        QString wide = QStringLiteral("|") + QString(QStringLiteral(" h |")).repeated(3000) + QStringLiteral("\n|")
            + QString(QStringLiteral("---|")).repeated(3000) + QStringLiteral("\n");
        for (int i = 0; wide.size() < 100 * 1024; ++i)
            wide += QStringLiteral("| %1 |\n").arg(i);
        QTest::newRow("wide table") << wide;
        QString words;
        for (int i = 0; words.size() < 100 * 1024; ++i)
            words += QStringLiteral("word%1 *emphasis* `code` ").arg(i);
        QTest::newRow("100 KB without a line break") << words;
        QString code = QStringLiteral("```sh\n");
        for (int i = 0; code.size() < 100 * 1024; ++i)
            code += QStringLiteral("echo \"line %1 ${HOME} 'quoted' \\\"x\\\"\" # comment\n").arg(i);
        code += QStringLiteral("```\n");
        QTest::newRow("100 KB code block") << code;
    }

    void hostileAnalysisKeepsTheWindowDrawing()
    {
        QFETCH(QString, markdown);

        showHomeScreen();
        QVERIFY(home);
        FrameGapMeter meter(view);
        QJsonObject records;
        records.insert(QStringLiteral("hostile"),
                       QJsonObject{{"image", pngBase64(QSize(320, 160), Qt::darkCyan)},
                                   {"response", markdown},
                                   {"follow_ups", QJsonArray{"What next?"}}});
        store->setSelectionChats(records);
        click(visible(QStringLiteral("selectionsToggle")).value(0));
        QTRY_COMPARE(visible(QStringLiteral("selectionThumbnail")).size(), 1);
        meter.restart();
        click(visible(QStringLiteral("selectionThumbnail")).value(0));
        QTRY_VERIFY(analysis());
        QTRY_VERIFY_WITH_TIMEOUT(analysis()->property("blockCount").toInt() > 0, 20000);
        QTRY_VERIFY(!blockItems().isEmpty());
        QVERIFY(scrollToEnd());
        QTRY_VERIFY(shown(visible(QStringLiteral("suggestedQuestion")).value(0)));
        click(visible(QStringLiteral("backButtonArea")).value(0));
        QTRY_VERIFY(!analysis());
        QTest::qWait(100);
        std::printf("%s: longest frame gap %lld ms over %d frames\n", QTest::currentDataTag(), meter.longestGap(),
                    meter.frames());
        // Generous for a loaded machine: these shapes froze the window for tens of seconds.
        QVERIFY2(meter.longestGap() < 5000, qPrintable(QString::number(meter.longestGap())));
    }

    // Shapes that Qt's rich text lays out in time far beyond a frame when one text item holds
    // them (seconds each, up to minutes): each is shown, from its start to its end, in the
    // analysis and in a follow-up's answer of a record opened from the sidebar, at the first
    // opening and again at a later one, and no main-thread hold exceeds the bound.
    void noShapeHoldsTheMainThread_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("shownStart"); // what the first text item begins with
        QTest::addColumn<bool>("inAnswer");

        const QString word = QString(100 * 1024, u'w');
        QString line;
        for (int i = 0; line.size() < 100 * 1024; ++i)
            line += QStringLiteral("x%1=\"a\"+f(%1); ").arg(i);
        const QString code = QStringLiteral("```js\n") + line + QStringLiteral("\n```\n");
        const QString bidi = QString(90000, QChar(0x202E)) + QStringLiteral("end");
        const QString oneRow = QStringLiteral("<table><tr>") + QStringLiteral("<td>c</td>").repeated(10000)
            + QStringLiteral("</tr></table>\n");
        const QString rows = QStringLiteral("<table>") + QStringLiteral("<tr><td>a</td><td>b</td></tr>").repeated(5000)
            + QStringLiteral("</table>\n");
        const QString tags = QStringLiteral("<b>x</b>").repeated(60000);
        const QString entities = QStringLiteral("&amp;&#x41;").repeated(30000);
        QTest::newRow("100 KB word") << word << QStringLiteral("www") << false;
        QTest::newRow("100 KB code line") << code << QStringLiteral("x0=") << false;
        QTest::newRow("90 K bidi controls") << bidi << QString(QChar(0x202E)) << false;
        QTest::newRow("HTML table, 10,000 cells in one row") << oneRow << QStringLiteral("ccc") << false;
        QTest::newRow("HTML table, 5,000 two-cell rows") << rows << QStringLiteral("abab") << false;
        QTest::newRow("<b>x</b> x 60,000") << tags << QStringLiteral("xxx") << false;
        QTest::newRow("entity flood") << entities << QStringLiteral("&A&A") << false;
        QTest::newRow("answer: 100 KB word") << word << QStringLiteral("www") << true;
        QTest::newRow("answer: 100 KB code line") << code << QStringLiteral("x0=") << true;
        QTest::newRow("answer: HTML table, 10,000 cells in one row") << oneRow << QStringLiteral("ccc") << true;
    }

    void noShapeHoldsTheMainThread()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, shownStart);
        QFETCH(bool, inAnswer);
        // Generous for a loaded machine (the shapes held 1 to 14 s and more as one text item; a
        // piece takes a few milliseconds at rest).
        const qint64 boundMs = 500 * kSlowdown;

        showHomeScreen();
        QVERIFY(home);
        QJsonObject record{{"image", pngBase64(QSize(320, 160), Qt::darkCyan)},
                           {"response", inAnswer ? QStringLiteral("A short analysis.") : markdown},
                           {"follow_ups", QJsonArray{"What next?"}}};
        if (inAnswer)
            record.insert(QStringLiteral("follow_up_chats"),
                          QJsonArray{QJsonObject{{"follow_up", "Tell me more"}, {"follow_up_response", markdown}}});
        store->setSelectionChats(QJsonObject{{QStringLiteral("shape"), record}});
        click(visible(QStringLiteral("selectionsToggle")).value(0));
        QTRY_COMPARE(visible(QStringLiteral("selectionThumbnail")).size(), 1);
        const QString viewName = inAnswer ? QStringLiteral("askedAnswer") : QStringLiteral("descriptionMarkdown");
        for (int opening = 1; opening <= 2; ++opening) {
            MainThreadHoldMeter holds;
            click(visible(QStringLiteral("selectionThumbnail")).value(0));
            QTRY_VERIFY(!visible(viewName).isEmpty());
            QQuickItem *shape = visible(viewName).value(0);
            QTRY_VERIFY_WITH_TIMEOUT(shape->property("blockCount").toInt() > 0, 20000);
            // Its first text item shows the start of the text.
            auto firstText = [&]() -> QString {
                QQuickItem *block = nullptr;
                for (QQuickItem *b : itemsNamed(shape, QStringLiteral("markdownBlock")))
                    if (b->isVisible() && b->property("index").toInt() == 0)
                        block = b;
                if (!block)
                    return {};
                const QList<QQuickItem *> texts = inReadingOrder(findItems(block, [](QQuickItem *item) {
                    return item->inherits("QQuickTextEdit");
                }));
                QString text;
                if (!texts.isEmpty())
                    QMetaObject::invokeMethod(texts.first(), "getText", Q_RETURN_ARG(QString, text), Q_ARG(int, 0),
                                              Q_ARG(int, int(2 * shownStart.size())));
                // Without the marks that stand for table cells.
                text.remove(QChar(0xFDD0)).remove(QChar(0xFDD1));
                return text.left(shownStart.size());
            };
            QTRY_COMPARE_WITH_TIMEOUT(firstText(), shownStart, 20000);
            // To its end, and the follow-ups under it.
            QVERIFY(scrollToEnd());
            QTRY_VERIFY(shown(visible(QStringLiteral("suggestedQuestion")).value(0)));
            const qint64 longest = holds.longestHold();
            std::printf("%s, opening %d: longest main-thread hold %lld ms\n", QTest::currentDataTag(), opening,
                        longest);
            std::fflush(stdout);
            QVERIFY2(longest < boundMs, qPrintable(QStringLiteral("%1 ms").arg(longest)));
            click(visible(QStringLiteral("backButtonArea")).value(0));
            QTRY_VERIFY(visible(viewName).isEmpty());
        }
    }
};

QTEST_MAIN(TestLongAnalysisView)
#include "tst_longanalysisview.moc"
