// Long and hostile analyses in the selection overlay as drawn: a stored selection is opened from
// the sidebar, shown, scrolled through and left, while the window keeps drawing. Only the blocks
// near the visible part of the scroll view have items.
#include "FrameGapMeter.h"
#include "HomeScreenViewFixture.h"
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
};

QTEST_MAIN(TestLongAnalysisView)
#include "tst_longanalysisview.moc"
