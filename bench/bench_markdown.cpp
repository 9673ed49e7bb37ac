// Parse + model of Markdown the size of a long analysis: what setting a Markdown view's text
// costs on the main thread.
#include "Markdown.h"
#include "MarkdownModel.h"

#include "FakeBackend.h"
#include "FrameGapMeter.h"
#include "HomeScreenViewFixture.h"
#include "MainThreadHoldMeter.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "WebImage.h"

#include <QBuffer>
#include <QImage>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

#include <climits>
#include <cstdio>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

// Mixed Markdown of about `bytes` bytes: headings, paragraphs with inline markup and links,
// lists and task lists, quotes, tables, code in several languages, raw HTML and images.
QString mixedMarkdown(int bytes, const QString &imageBase = QStringLiteral("https://example.com"))
{
    const QString section = QStringLiteral(
        "## Section %1\n\n"
        "The screenshot shows a *settings* dialog with **three** tabs, a ~~disabled~~ `Apply` "
        "button and a [help link](https://example.com/help?id=%1). \"Quotes\" -- and dashes...\n"
        "A second line of the same paragraph with more words to wrap.\n\n"
        "- First point with `code`\n- Second point\n  - Nested point\n- [x] Done task\n- [ ] Open task\n\n"
        "1. One\n2. Two\n\n"
        "> A quoted remark that spans\n> two lines.\n\n"
        "| Field | Value | Note |\n|:--|--:|:-:|\n| width | 800 | px |\n| height | 600 | *px* |\n\n"
        "```cpp\n#include <vector>\n// Sum the values.\nint sum(const std::vector<int> &v) {\n"
        "    int s = 0;\n    for (int x : v) s += x; /* add */\n    return s;\n}\n```\n\n"
        "```python\ndef greet(name):\n    \"\"\"Say hello.\"\"\"\n    return f\"Hello {name}\"  # done\n```\n\n"
        "<div><b>Raw</b> <span style=\"color:red\">html</span> <script>x()</script></div>\n\n"
        "![diagram](%2/diagram-%1.png)\n\n---\n\n");
    QString out;
    out.reserve(bytes + section.size() * 2);
    for (int i = 0; out.toUtf8().size() < bytes; ++i)
        out += section.arg(i).arg(imageBase);
    return out;
}

// About `bytes` of `piece` repeated, between `before` and `after`.
QString repeated(const QString &piece, int bytes = 100 * 1024, const QString &before = {},
                 const QString &after = {})
{
    return before + piece.repeated(qMax<qsizetype>(1, bytes / piece.size())) + after;
}

// Waits for the worker thread's parse to be shown (woken by the signal, not by polling).
bool waitParsed(MarkdownModel &model)
{
    QSignalSpy done(&model, &MarkdownModel::parsingChanged);
    while (model.parsing())
        if (!done.wait(60000))
            return false;
    return true;
}

} // namespace

class BenchMarkdown : public QObject, private HomeScreenViewFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpTestCase(); }

    // parseMarkdown alone (what runs on the worker thread), on ordinary text and on the shapes
    // hostile text uses against Markdown parsers.
    void parse_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::newRow("100 KB mixed") << mixedMarkdown(100 * 1024);
        QTest::newRow("1 MB mixed") << mixedMarkdown(1024 * 1024);
        QTest::newRow("100 KB nested quotes") << QString(100 * 1024, u'>') + QStringLiteral(" x");
        QTest::newRow("100 KB nested list items") << repeated(QStringLiteral("- "), 100 * 1024, {}, QStringLiteral("x"));
        QTest::newRow("100 KB nested emphasis")
            << repeated(QStringLiteral("*a **b "), 50 * 1024) + QStringLiteral("x") + repeated(QStringLiteral("** b* a"), 50 * 1024);
        QTest::newRow("100 KB wide table, short rows")
            << repeated(QStringLiteral("a\n"), 100 * 1024, QStringLiteral("|a").repeated(1000) + QStringLiteral("|\n") + QStringLiteral("|-").repeated(1000) + QStringLiteral("|\n"));
        QTest::newRow("100 KB wide header") << repeated(QStringLiteral("|a"), 100 * 1024, {}, QStringLiteral("\n|-|\n"));
        QTest::newRow("100 KB unmatched delimiter rows") << repeated(QStringLiteral("|a|b|c\n|-|\n"));
        QTest::newRow("100 KB image openers") << repeated(QStringLiteral("![[]()"));
        QTest::newRow("100 KB quotes") << repeated(QStringLiteral("\"a"));
        QTest::newRow("100 KB html tags left open") << repeated(QStringLiteral("<a x=\""));
        QTest::newRow("100 KB shell braces left open")
            << repeated(QStringLiteral("${"), 100 * 1024, QStringLiteral("```sh\n"), QStringLiteral("\n```"));
    }

    void parse()
    {
        QFETCH(QString, markdown);
        QBENCHMARK {
            const QList<MarkdownBlock> blocks = parseMarkdown(markdown);
            QVERIFY(!blocks.isEmpty());
        }
    }

    void parseAndModel_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::newRow("10 KB") << mixedMarkdown(10 * 1024);
        QTest::newRow("100 KB") << mixedMarkdown(100 * 1024);
    }

    void parseAndModel()
    {
        QFETCH(QString, markdown);
        QBENCHMARK {
            MarkdownModel model;
            model.setMarkdown(markdown);
            QVERIFY(waitParsed(model));
            QVERIFY(model.rowCount() > 0);
        }
    }

    // The same model given a slightly longer text: unchanged blocks are kept, not remade.
    void growBy100Bytes_data() { parseAndModel_data(); }

    void growBy100Bytes()
    {
        QFETCH(QString, markdown);
        MarkdownModel model;
        model.setMarkdown(markdown);
        QVERIFY(waitParsed(model));
        const QString grown = markdown + QString(100, u'x');
        bool flip = false;
        QBENCHMARK {
            model.setMarkdown(flip ? markdown : grown);
            QVERIFY(waitParsed(model));
            flip = !flip;
        }
    }

    // The analysis of a selection as the app draws it: the home screen in its 800 x 800 window,
    // the result card in the overlay's scroll view. Measured: the time from setting the analysis
    // to a frame that shows its first screen of blocks; the longest frame gap from then until the
    // text has settled (2 s); then the longest frame gap while the scroll view is moved one
    // screen per frame from the top to the end, and how long that takes.
    void viewInOverlay_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::newRow("10 KB") << 10 * 1024;
        QTest::newRow("100 KB") << 100 * 1024;
        QTest::newRow("1 MB") << 1024 * 1024;
    }

    void viewInOverlay()
    {
        QFETCH(int, bytes);
        // Images are refused without a lookup: no name is ever sent to a resolver here.
        WebImageFetcher::instance()->setResolver([](const QString &, auto done) { done({}); });
        const QString markdown = mixedMarkdown(bytes);

        QVERIFY(setUpModels());
        auto down = qScopeGuard([this] { tearDown(); });
        showHomeScreen();
        QVERIFY(home);
        QImage capture(600, 300, QImage::Format_RGB32);
        capture.fill(Qt::darkCyan);
        home->setCapturedImage(capture);
        home->setFollowUps({QStringLiteral("What next?")});
        home->setSelectedSelectionChatID(QStringLiteral("sel-1"));
        home->setPelmorAction(PelmorActions::MakeSelection);
        QTRY_VERIFY(visible(QStringLiteral("waitingText")).size() == 1);
        QQuickItem *scroller = itemsNamed(view->contentItem(), QStringLiteral("resultScroller")).value(0);
        QVERIFY(scroller);

        FrameGapMeter meter(view);
        QTest::qWait(200);
        QElapsedTimer clock;
        MainThreadHoldMeter holds;
        meter.restart();
        clock.start();
        home->setDescription(markdown);
        const qint64 setMs = clock.elapsed();
        // The first screen: blocks reach the bottom of the scroll view, and a frame shows them.
        auto firstScreen = [&] {
            qreal bottom = 0;
            for (QQuickItem *block : itemsNamed(view->contentItem(), QStringLiteral("markdownBlock"))) {
                if (block->isVisible())
                    bottom = std::max(bottom, block->mapToItem(scroller, QPointF(0, block->height())).y());
            }
            return bottom >= scroller->height();
        };
        QVERIFY(QTest::qWaitFor(firstScreen, 30000));
        const int framesBefore = meter.frames();
        QVERIFY(QTest::qWaitFor([&] { return meter.frames() > framesBefore; }, 30000));
        const qint64 firstMs = clock.elapsed();
        QTest::qWait(2000);
        const qint64 settleGap = meter.longestGap();
        const qint64 settleHold = holds.longestHold();
        QQuickItem *analysis = visible(QStringLiteral("descriptionMarkdown")).value(0);
        QVERIFY(analysis);
        const int blocks = analysis->property("blockCount").toInt();

        meter.restart();
        holds.restart();
        clock.restart();
        int steps = 0;
        auto atEnd = [&] {
            return scroller->property("contentY").toReal()
                >= scroller->property("contentHeight").toReal() - scroller->height() - 1;
        };
        while (!atEnd() && steps < 20000) {
            const qreal end = scroller->property("contentHeight").toReal() - scroller->height();
            scroller->setProperty("contentY", std::min(end, scroller->property("contentY").toReal() + scroller->height()));
            const int frames = meter.frames();
            QVERIFY(QTest::qWaitFor([&] { return meter.frames() > frames; }, 30000));
            ++steps;
        }
        const qint64 scrollMs = clock.elapsed();
        const qint64 scrollGap = meter.longestGap();
        const qint64 scrollHold = holds.longestHold();
        const qint64 scrollMedian = meter.gapAt(0.5), scroll95 = meter.gapAt(0.95);
        const int scrollOver50 = meter.gapsOver(50);
        const int made = int(itemsNamed(view->contentItem(), QStringLiteral("markdownBlock")).size());

        // Reading speed: back to the top, then 100 px per frame for 600 frames.
        scroller->setProperty("contentY", 0);
        QTest::qWait(300);
        meter.restart();
        for (int i = 0; i < 600 && !atEnd(); ++i) {
            scroller->setProperty("contentY", scroller->property("contentY").toReal() + 100);
            const int frames = meter.frames();
            QVERIFY(QTest::qWaitFor([&] { return meter.frames() > frames; }, 30000));
        }
        std::printf("viewInOverlay %s: 100 px per frame: longest frame gap %lld ms, median %lld, 95%% %lld, %d over 50 ms\n",
                    QTest::currentDataTag(), meter.longestGap(), meter.gapAt(0.5), meter.gapAt(0.95), meter.gapsOver(50));

        std::printf("viewInOverlay %s: %d blocks; first screen shown after %lld ms; longest frame gap %lld ms "
                    "while it settles; scrolled to the end in %d screens, %lld ms, longest frame gap %lld ms; "
                    "%d block items exist at the end; setting took %lld ms; scroll gaps: median %lld, 95%% %lld, %d over 50 ms\n",
                    QTest::currentDataTag(), blocks, firstMs, settleGap, steps, scrollMs, scrollGap, made, setMs,
                    scrollMedian, scroll95, scrollOver50);
        std::printf("viewInOverlay %s: longest main-thread hold from setting the text until it settled %lld ms, "
                    "while scrolling one screen per frame %lld ms\n",
                    QTest::currentDataTag(), settleHold, scrollHold);
        std::fflush(stdout);
        QTest::setBenchmarkResult(qreal(firstMs), QTest::WalltimeMilliseconds);
    }
};

QTEST_MAIN(BenchMarkdown)
#include "bench_markdown.moc"
