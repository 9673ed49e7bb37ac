// Parse + model of Markdown the size of a long analysis: what setting a Markdown view's text
// costs on the main thread.
#include "Markdown.h"
#include "MarkdownModel.h"

#include "FakeBackend.h"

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

class BenchMarkdown : public QObject
{
    Q_OBJECT

private slots:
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

    // The whole view in a 600 x 800 window, like the app's pane; images come from the loopback
    // fake backend. The measured figure is what setting the text blocks the main thread for in
    // one go (model, the first blocks made and laid out, a frame drawn); the rest of a long text is
    // made between frames, and the time until every block is there is printed as well.
    void viewSetText_data()
    {
        QTest::addColumn<int>("bytes");
        QTest::newRow("10 KB") << 10 * 1024;
        QTest::newRow("100 KB") << 100 * 1024;
    }

    void viewSetText()
    {
        QFETCH(int, bytes);
        FakeBackend backend;
        QVERIFY(backend.listen());
        QImage picture(320, 160, QImage::Format_RGB32);
        picture.fill(Qt::darkCyan);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        picture.save(&buffer, "PNG");
        backend.setHandler([png](const RecordedRequest &) { return ScriptedReply::text(200, png); });
        const QString markdown = mixedMarkdown(bytes, backend.baseUrl());

        QQuickView view;
        view.setResizeMode(QQuickView::SizeRootObjectToView);
        view.resize(600, 800);
        view.setSource(QUrl(QStringLiteral("qrc:/Pelmor/MarkdownView.qml")));
        QQuickItem *root = view.rootObject();
        QVERIFY(root);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        auto allLoaded = [root] {
            QList<QQuickItem *> pending{root};
            while (!pending.isEmpty()) {
                QQuickItem *item = pending.takeLast();
                if (item->inherits("QQuickLoader") && item->property("status").toInt() != 1)
                    return false;
                pending += item->childItems();
            }
            return true;
        };
        auto run = [&](qint64 *syncMs, qint64 *wholeMs) {
            QElapsedTimer timer;
            timer.start();
            root->setProperty("markdown", markdown);
            view.grabWindow(); // lays out and draws a frame
            *syncMs = timer.elapsed();
            // The blocks come once the worker thread has parsed the text.
            QVERIFY(QTest::qWaitFor([&] { return root->property("blockCount").toInt() > 0 && allLoaded(); }, 60000));
            *wholeMs = timer.elapsed();
            root->setProperty("markdown", QString());
            QCoreApplication::processEvents();
        };
        qint64 sync = 0, whole = 0;
        run(&sync, &whole); // once before measuring: the QML is compiled on first use
        qint64 bestSync = LLONG_MAX, bestWhole = LLONG_MAX;
        for (int i = 0; i < 5; ++i) {
            run(&sync, &whole);
            bestSync = std::min(bestSync, sync);
            bestWhole = std::min(bestWhole, whole);
        }
        std::printf("viewSetText %s: main thread blocked %lld ms, all blocks made after %lld ms\n",
                    QTest::currentDataTag(), bestSync, bestWhole);
        QTest::setBenchmarkResult(qreal(bestSync), QTest::WalltimeMilliseconds);
    }
};

QTEST_MAIN(BenchMarkdown)
#include "bench_markdown.moc"
