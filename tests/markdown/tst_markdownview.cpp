// The Markdown view as drawn: the real QML files in a window.
#include "ExternalLinks.h"
#include "FakeBackend.h"
#include "QuickTestSupport.h"
#include "TestImages.h"
#include "WebImage.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Registers the statically linked QML plugin so that loading qrc:/Pelmor/MarkdownView.qml can find
// the module's types and resources in this test binary.
Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

// Items in the visual tree (delegates are not QObject children of the view).
QList<QQuickItem *> itemsOfType(QQuickItem *root, const char *className)
{
    // Matching goes through QObject::inherits on the C++ class name, so subclasses count as well;
    // for example, passing "QQuickTextEdit" also returns items whose class derives from it.
    return findItems(root, [&](QQuickItem *item) { return item->inherits(className); });
}

} // namespace

// Each test builds its own window through show, and cleanup destroys it. The process-wide image
// fetcher and link opener that some tests change are put back by those tests' own scope guards.
class TestMarkdownView : public QObject
{
    Q_OBJECT

    std::unique_ptr<QQuickView> m_view;

    // Returns the root item once the window is exposed and has taken the root's height. It returns
    // null if the QML fails to load, if the window is never exposed, or if the height wait times
    // out, so every caller QVERIFYs the result first. Assigning a new QQuickView to m_view
    // destroys any window left from an earlier call.
    QQuickItem *show(const QString &markdown, int width = 500)
    {
        m_view = std::make_unique<QQuickView>();
        m_view->setColor(QColor(24, 26, 30));
        // SizeViewToRootObject makes the window follow the root item's size; the wait below and
        // the height comparisons in growsToContentAndTakesTheWidthOffered depend on it.
        m_view->setResizeMode(QQuickView::SizeViewToRootObject);
        m_view->setSource(QUrl(QStringLiteral("qrc:/Pelmor/MarkdownView.qml")));
        // Any load or parse error leaves the status away from Ready; the errors are printed so a
        // failed test shows the QML message, not only a null root.
        if (m_view->status() != QQuickView::Ready) {
            qWarning() << m_view->errors();
            return nullptr;
        }
        QQuickItem *root = m_view->rootObject();
        root->setWidth(width);
        root->setProperty("markdown", markdown);
        m_view->show();
        if (!QTest::qWaitForWindowExposed(m_view.get()))
            return nullptr;
        // The window follows the view's height; clicks need it to have got there.
        if (!QTest::qWaitFor([&] { return root->height() > 0 && m_view->height() == qCeil(root->height()); }))
            return nullptr;
        return root;
    }

private slots:
    // QtTest calls this after every test function and after every data row, so each row of
    // imagePolicy also starts with no window.
    void cleanup() { m_view.reset(); }

    // The fenced code holds quotes, angle brackets, a comment, a blank line and an indented line.
    // The expected clipboard text is exactly the fence's body without the closing newline, so any
    // escaping or highlighting markup in the copy would fail the compare.
    void copyButtonCopiesTheCode()
    {
        QQuickItem *root = show(QStringLiteral(
            "Run this:\n\n```python\nprint(\"<hi>\")  # greet\n\n    x = 1\n```\n\nDone."));
        QVERIFY(root);
        // The clipboard is seeded so that the compare below can only pass if the click wrote to
        // it.
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        auto *button = itemsNamed(root, QStringLiteral("copyButton")).value(0);
        QVERIFY(button);
        // Layout may give the button its size only after the first frames; a click on a zero-width
        // item would land elsewhere.
        QTRY_VERIFY(button->isVisible() && button->width() > 0);
        QCOMPARE(button->property("text").toString(), QStringLiteral("Copy"));
        // As a user would: the pointer comes over the button, then clicks.
        QTest::mouseMove(m_view.get(), button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
        QTest::qWait(20);
        clickCentre(m_view.get(), button);
        QTRY_COMPARE(QGuiApplication::clipboard()->text(),
                     QStringLiteral("print(\"<hi>\")  # greet\n\n    x = 1"));
        // Read once the clipboard has matched, so the label must already have switched by the time
        // the copy shows up.
        QCOMPARE(button->property("text").toString(), QStringLiteral("Copied"));
    }

    // The same paragraph is laid out at 600 and then at 150 pixels, and the narrow layout must be
    // taller. After that, appending a heading, a two-item list and a quote must make it taller
    // again.
    void growsToContentAndTakesTheWidthOffered()
    {
        const QString one = QStringLiteral("A sentence that is long enough to wrap when the view is narrow, "
                                           "and then wraps again and again.");
        QQuickItem *root = show(one, 600);
        QVERIFY(root);
        QTRY_VERIFY(root->height() > 0);
        const qreal wide = root->height();
        // The width passed to show is kept as given; growing the height to fit the content leaves
        // the width alone.
        QCOMPARE(root->width(), 600.0);

        root->setWidth(150);
        QTRY_VERIFY(root->height() > wide);
        const qreal narrow = root->height();
        // Window heights are whole pixels while the root's height is a real, hence qCeil; for
        // example, a root 312.4 high gives a window 313 high.
        QTRY_COMPARE(m_view->height(), qCeil(narrow));

        root->setProperty("markdown", one + QStringLiteral("\n\n# More\n\n- a\n- b\n\n> quoted"));
        QTRY_VERIFY(root->height() > narrow);
        // Five blocks are expected for the paragraph, the heading, the two-item list and the quote
        // together.
        QCOMPARE(root->property("blockCount").toInt(), 5);
    }

    // Images: only over http(s), only from hosts whose every address is on the public internet
    // (judged before anything is sent), decoded at no more than the size drawn. Here the test's
    // resolver answers every name with a loopback address and the judge lets exactly one name
    // through, so nothing ever leaves this machine.
    void imagePolicy_data()
    {
        QTest::addColumn<QString>("markdown"); // %1: the fake backend's port
        // The paths the fake backend must have received, in order. Empty means no request reached
        // it at all, so the refusal came before any connection.
        QTest::addColumn<QStringList>("requested");
        QTest::addColumn<QSize>("drawn"); // invalid: the alt text is shown instead
        // Used only when drawn is invalid. Empty means the row checks no alt text, only the
        // requests made and the absence of QQuickImage items.
        QTest::addColumn<QString>("shownText");

        const QSize none;
        QTest::newRow("allowed name") << "![chart](http://images.example:%1/small.png)" << QStringList{"/small.png"}
                                      << QSize(80, 40) << QString();
        // The served PNG is 1200 by 600 and the view is 500 wide, so at the same 2:1 ratio both
        // the decoded image and the item come out 500 by 250.
        QTest::newRow("wider than the view: decoded at the width drawn")
            << "![chart](http://images.example:%1/wide.png)" << QStringList{"/wide.png"} << QSize(500, 250) << QString();
        // A literal address is never given to the resolver (checked after the view is shown), and
        // the judge refuses loopback for any host other than images.example.
        QTest::newRow("loopback literal") << "![loopback](http://127.0.0.1:%1/small.png)" << QStringList() << none
                                          << "loopback";
        QTest::newRow("IPv6 loopback literal") << "![v6](http://[::1]:%1/small.png)" << QStringList() << none << "v6";
        QTest::newRow("name resolving to loopback") << "![named](http://localhost:%1/small.png)" << QStringList()
                                                    << none << "named";
        QTest::newRow("name resolving to mapped loopback") << "![mapped](http://mapped.example:%1/small.png)"
                                                           << QStringList() << none << "mapped";
        // The resolver answers this name with no addresses at all.
        QTest::newRow("name that does not resolve") << "![gone](http://nowhere.example:%1/small.png)"
                                                    << QStringList() << none << "gone";
        QTest::newRow("redirect to loopback") << "![moved](http://images.example:%1/moved.png)"
                                              << QStringList{"/moved.png"} << none << "moved";
        // The body is one byte over WebImageFetcher::MaxBytes.
        QTest::newRow("larger than the byte cap") << "![huge](http://images.example:%1/huge.png)"
                                                  << QStringList{"/huge.png"} << none << "huge";
        QTest::newRow("not an image") << "![text](http://images.example:%1/text.png)" << QStringList{"/text.png"}
                                      << none << "text";
        // The body is the first sample from refusedImageSamples, built around a PNG written to a
        // temporary directory, and served as image/svg+xml. The row expects the alt text and no
        // request besides the SVG itself.
        QTest::newRow("svg naming a local file") << "![drawing](http://images.example:%1/drawing.svg)"
                                                 << QStringList{"/drawing.svg"} << none << "drawing";
        // With an empty alt, the alt item falls back to the text "Image could not be loaded".
        QTest::newRow("missing, no alt") << "![](http://images.example:%1/missing.png)" << QStringList{"/missing.png"}
                                         << none << "Image could not be loaded";
        // Covers file URLs in markdown and in raw HTML img tags, a qrc URL, a relative path and a
        // data URL. None may reach the backend, and the QQuickImage check at the end shows no
        // stock Image item was made for any of them.
        QTest::newRow("not over the web")
            << "![local](file:///etc/hostname)\n\n<p><img src=\"file:///etc/hostname\"><img src=\"qrc:/Pelmor/MarkdownView.qml\"></p>\n\n"
               "![relative](b.png) ![data](data:image/png;base64,AAAA)"
            << QStringList() << none << QString();
    }

    // Serves every scripted path from one fake backend, swaps the fetcher's resolver and address
    // judge for ones that keep everything on this machine, shows the row's markdown, and then
    // checks either the drawn image or the alt text and status. Last of all it compares the exact
    // list of paths the backend received.
    void imagePolicy()
    {
        QFETCH(QString, markdown);
        QFETCH(QStringList, requested);
        QFETCH(QSize, drawn);
        QFETCH(QString, shownText);

        FakeBackend backend;
        QVERIFY(backend.listen());
        // Builds a 200 reply with a solid PNG of the given size and an image/png Content-Type.
        auto png = [](QSize size) {
            ScriptedReply reply = ScriptedReply::text(200, encoded(filled(size, QColor(200, 80, 40)), "png"));
            reply.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
            return reply;
        };
        backend.setReply(QStringLiteral("/small.png"), png(QSize(80, 40)));
        backend.setReply(QStringLiteral("/wide.png"), png(QSize(1200, 600)));
        // The Location names the backend by its loopback literal, so following it would reach the
        // very server that serves /small.png.
        ScriptedReply moved = ScriptedReply::text(302, QByteArray());
        moved.headers.append(qMakePair(QByteArray("Location"),
                                       QStringLiteral("http://127.0.0.1:%1/small.png").arg(backend.port()).toUtf8()));
        backend.setReply(QStringLiteral("/moved.png"), moved);
        backend.setReply(QStringLiteral("/huge.png"),
                         ScriptedReply::text(200, QByteArray(WebImageFetcher::MaxBytes + 1, 'x')));
        backend.setReply(QStringLiteral("/text.png"), ScriptedReply::text(200, "not an image"));
        backend.setReply(QStringLiteral("/missing.png"), ScriptedReply::text(404, "no"));
        QTemporaryDir localDir;
        QVERIFY(localDir.isValid());
        const QString localPng = localDir.filePath("local.png");
        QVERIFY(filled(QSize(80, 40), Qt::magenta).save(localPng));
        ScriptedReply svg = ScriptedReply::text(200, refusedImageSamples(localPng, QSize(80, 40)).constFirst().second);
        svg.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/svg+xml")));
        backend.setReply(QStringLiteral("/drawing.svg"), svg);

        WebImageFetcher *fetcher = WebImageFetcher::instance();
        QStringList looked;
        // The fetcher is a singleton shared across rows; without clearing it, a cached image from
        // an earlier row could be shown with no request.
        fetcher->clearCache();
        fetcher->setResolver([&looked](const QString &host, auto done) {
            looked << host;
            if (host == QLatin1String("images.example") || host == QLatin1String("localhost"))
                done({QHostAddress(QHostAddress::LocalHost)});
            else if (host == QLatin1String("mapped.example"))
                done({QHostAddress(QStringLiteral("::ffff:127.0.0.1"))});
            else
                done({});
        });
        // Accepts the loopback address only when the host is images.example; every other
        // host/address pair gets WebImageFetcher::isPublicAddress's verdict.
        fetcher->setAddressJudge([](const QString &host, const QHostAddress &address) {
            return (host == QLatin1String("images.example") && address == QHostAddress(QHostAddress::LocalHost))
                || WebImageFetcher::isPublicAddress(address);
        });
        // QVERIFY and QCOMPARE return from the function on failure, so the guard is what puts the
        // singleton back for the next row and the next test.
        auto restore = qScopeGuard([fetcher] {
            fetcher->setResolver({});
            fetcher->setAddressJudge({});
            fetcher->clearCache();
        });

        // Only rows with a placeholder get the port, because QString::arg on a string with no
        // placeholder prints a warning.
        QQuickItem *root = show(markdown.contains(QLatin1String("%1")) ? markdown.arg(backend.port()) : markdown, 500);
        QVERIFY(root);
        if (drawn.isValid()) {
            auto *image = itemsNamed(root, QStringLiteral("markdownImage")).value(0);
            QVERIFY(image);
            QTRY_VERIFY(image->isVisible());
            // Both the decoded image and the item must have the drawn size, so the image is
            // decoded at the size it is shown rather than at its full size.
            QCOMPARE(image->property("image").value<QImage>().size(), drawn);
            QCOMPARE(QSizeF(image->width(), image->height()), QSizeF(drawn));
            const RecordedRequest request = backend.requests().value(0);
            QCOMPARE(request.headerIgnoringCase("host"), QStringLiteral("images.example:%1").arg(backend.port()).toUtf8());
        } else if (!shownText.isEmpty()) {
            auto *alt = itemsNamed(root, QStringLiteral("markdownImageAlt")).value(0);
            QVERIFY(alt);
            QTRY_COMPARE(alt->property("text").toString(), shownText);
            // The alt item's parent holds the loader status, which must end at
            // WebImageLoader::Error rather than stay loading.
            QTRY_COMPARE(alt->parentItem()->property("status").toInt(), int(WebImageLoader::Error));
        }
        QTest::qWait(100); // anything still on its way would arrive now
        QStringList paths;
        for (const RecordedRequest &request : backend.requests())
            paths << request.path();
        QCOMPARE(paths, requested);
        // Holds for every row: the address literal from the loopback row and the redirect target
        // never reach the resolver.
        QVERIFY(!looked.contains(QStringLiteral("127.0.0.1")));
        // No stock QQuickImage may exist anywhere in the view, so no URL from the markdown can
        // reach a plain QML Image.
        QVERIFY(itemsOfType(root, "QQuickImage").isEmpty());
    }

    // One view fetches at most `maxImages` distinct images; the rest show their alt text.
    void imagesPerViewAreCapped()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        // Every path gets the same 4 by 4 PNG, so the only limit on what loads is the per-view
        // cap.
        backend.setHandler([](const RecordedRequest &) {
            return ScriptedReply::text(200, encoded(filled(QSize(4, 4), Qt::green), "png"));
        });
        WebImageFetcher *fetcher = WebImageFetcher::instance();
        fetcher->clearCache();
        fetcher->setResolver([](const QString &, auto done) { done({QHostAddress(QHostAddress::LocalHost)}); });
        // This judge ignores the address and passes only images.example, which every URL here
        // uses.
        fetcher->setAddressJudge([](const QString &host, const QHostAddress &) { return host == QLatin1String("images.example"); });
        auto restore = qScopeGuard([fetcher] {
            fetcher->setResolver({});
            fetcher->setAddressJudge({});
            fetcher->clearCache();
        });
        QString markdown;
        for (int i = 0; i < 25; ++i)
            markdown += QStringLiteral("![alt %1](http://images.example:%2/%1.png)\n\n").arg(i).arg(backend.port());
        // The same image again counts once.
        markdown += QStringLiteral("![again](http://images.example:%1/0.png)\n").arg(backend.port());
        QQuickItem *root = show(markdown, 300);
        QVERIFY(root);
        const int limit = root->property("maxImages").toInt();
        QCOMPARE(limit, 20);
        // One alt item per image reference: 25 distinct ones plus the repeat of 0.png.
        QTRY_COMPARE(itemsNamed(root, QStringLiteral("markdownImageAlt")).size(), 26);
        // The cap is reached, and the 100 ms wait below makes sure no request past it arrives
        // late.
        QTRY_COMPARE(backend.requestCount(), limit);
        QTest::qWait(100);
        QCOMPARE(backend.requestCount(), limit);
        int ready = 0;
        for (QQuickItem *image : itemsNamed(root, QStringLiteral("markdownImage")))
            ready += image->isVisible();
        // Twenty fetched images plus the repeat of 0.png, which is among the first twenty and
        // shares its fetch, make 21 visible images; the other five show their alt text.
        QTRY_COMPARE(ready, limit + 1);
    }

    void linksOpenOnlyOverTheWeb()
    {
        QList<QUrl> opened;
        const auto previous = ExternalLinks::setOpener([&](const QUrl &url) {
            opened.append(url);
            return true;
        });
        auto restore = qScopeGuard([&] { ExternalLinks::setOpener(previous); });

        QQuickItem *root = show(QStringLiteral("[WEBLINK](http://127.0.0.1:9/page)\n\n"
                                               "[FILELINK](file:///etc/passwd)"));
        QVERIFY(root);
        // One text item per paragraph, each holding only its link.
        const auto texts = itemsOfType(root, "QQuickTextEdit");
        QCOMPARE(texts.size(), 2);
        for (QQuickItem *text : texts) {
            QTRY_VERIFY(text->height() > 0);
            // Four pixels in from the left at mid-height lands on the first characters, which here
            // are the link text.
            const QPointF start = text->mapToScene(QPointF(4, text->height() / 2));
            QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, start.toPoint());
        }
        QTRY_COMPARE(opened.size(), 1);
        // A loopback http link still opens; only the file: link is refused.
        QCOMPARE(opened[0], QUrl(QStringLiteral("http://127.0.0.1:9/page")));
        QTest::qWait(50); // the second click must not open anything either
        QCOMPARE(opened.size(), 1);
    }

    void longTextIsShownWhole()
    {
        // The first blocks come at once, the rest between frames; in the end every one is there.
        QString markdown;
        for (int i = 1; i <= 60; ++i)
            markdown += QStringLiteral("Paragraph number %1.\n\n").arg(i);
        QQuickItem *root = show(markdown, 300);
        QVERIFY(root);
        // The block count is complete at once, before every delegate exists, hence QCOMPARE here
        // and QTRY for the text items.
        QCOMPARE(root->property("blockCount").toInt(), 60);
        QTRY_COMPARE(itemsOfType(root, "QQuickTextEdit").size(), 60);
        // At least 15 pixels per paragraph, so every paragraph has been laid out, not just
        // created.
        QTRY_VERIFY(root->height() > 60 * 15);
        const auto texts = itemsOfType(root, "QQuickTextEdit");
        QVERIFY(texts.last()->property("text").toString().contains(QStringLiteral("Paragraph number 60.")));
        // The last paragraph sits within 40 pixels of the bottom, so the height covers the whole
        // text.
        QTRY_VERIFY(texts.last()->mapToItem(root, QPointF()).y() > root->height() - 40);
    }

    // A very long paragraph is laid out in pieces, split between words outside any markup; every
    // word is shown once, in order, with its emphasis.
    void longParagraphIsShownWhole()
    {
        QString markdown;
        for (int i = 0; i < 1500; ++i)
            markdown += QStringLiteral("w%1 *e%1* [l%1](https://example.invalid/%1) ").arg(i);
        QQuickItem *root = show(markdown, 600);
        QVERIFY(root);
        // More than one text item means the paragraph was split.
        QTRY_VERIFY(itemsOfType(root, "QQuickTextEdit").size() > 1);
        // The pieces in their order, each below the one before.
        auto pieces = [&] {
            QList<QQuickItem *> texts = itemsOfType(root, "QQuickTextEdit");
            std::sort(texts.begin(), texts.end(), [](QQuickItem *a, QQuickItem *b) {
                // Items come back in tree order, so they are sorted by their delegate's index to
                // get reading order.
                return a->parentItem()->property("index").toInt() < b->parentItem()->property("index").toInt();
            });
            return texts;
        };
        QString shown;
        auto allShown = [&] {
            shown.clear();
            for (QQuickItem *text : pieces())
                shown += text->property("text").toString();
            // The text as Qt's rich text gives it back: each emphasis and link once.
            return shown.count(QStringLiteral("font-style:italic")) == 1500 && shown.count(QStringLiteral("href=")) == 1500;
        };
        // The pieces are made between frames, so the generous timeout leaves room for all 1500
        // rounds to arrive.
        QTRY_VERIFY_WITH_TIMEOUT(allShown(), 10000);
        QTRY_VERIFY(([&] {
            qreal y = -1;
            for (QQuickItem *text : pieces()) {
                const qreal top = text->mapToItem(root, QPointF()).y();
                // Each piece must start strictly below the one before it; equal tops would mean
                // overlapping pieces.
                if (top <= y)
                    return false;
                y = top;
            }
            return true;
        }()));
        int at = 0;
        for (int i = 0; i < 1500; ++i) {
            const QString word = QStringLiteral("w%1").arg(i);
            at = shown.indexOf(word, at);
            // Each word is searched for from where the last one was found, so order is enforced.
            // The digit check keeps w1 from matching the start of w10.
            QVERIFY2(at >= 0 && !shown.at(at + word.size()).isDigit(), qPrintable(word));
        }
    }

    // Long code is laid out in pieces of whole lines; every line is shown once, in order, and the
    // copy button still copies exactly the code.
    void longCodeIsShownWholeAndCopiedExactly()
    {
        QString code;
        for (int i = 0; i < 600; ++i)
            code += QStringLiteral("echo \"line %1\" /* <x> %1 */ # c%1\n").arg(i);
        // The code ends with a comment over two lines and no newline, which must stay whole across
        // the pieces and in the copy.
        code += QStringLiteral("/* a comment\nover two lines */ done");
        QQuickItem *root = show(QStringLiteral("```sh\n") + code + QStringLiteral("\n```\n"), 600);
        QVERIFY(root);
        // Pieces are made between frames, not necessarily in their order: wait for them all.
        auto allLinesInOrder = [&] {
            QList<QQuickItem *> texts = itemsOfType(root, "QQuickTextEdit");
            std::sort(texts.begin(), texts.end(), [](QQuickItem *a, QQuickItem *b) {
                return a->parentItem()->property("index").toInt() < b->parentItem()->property("index").toInt();
            });
            QString shown;
            for (QQuickItem *text : texts)
                shown += text->property("text").toString();
            qsizetype at = 0;
            for (int i = 0; i < 600 && at >= 0; ++i)
                at = shown.indexOf(QStringLiteral("c%1<").arg(i), at);
            return texts.size() > 1 && at >= 0 && shown.indexOf(QStringLiteral("done"), at) >= 0;
        };
        QTRY_VERIFY_WITH_TIMEOUT(allLinesInOrder(), 10000);
        auto *button = itemsNamed(root, QStringLiteral("copyButton")).value(0);
        QVERIFY(button);
        QTest::mouseMove(m_view.get(), button->mapToScene(QPointF(button->width() / 2, button->height() / 2)).toPoint());
        QTest::qWait(20);
        clickCentre(m_view.get(), button);
        // The clipboard must equal the source exactly, including the two-line comment and the
        // missing final newline, even though the code was shown in several pieces.
        QTRY_COMPARE(QGuiApplication::clipboard()->text(), code);
    }

    void everyKindIsDrawn()
    {
        // Every kind of block gets its delegate; a screenshot is kept for looking.
        QQuickItem *root = show(QStringLiteral(
            "# Heading\n\nSome *emphasis*, **strong**, ~~gone~~, `code` and a "
            "[link](https://example.invalid).\n\n"
            "- item\n  - nested\n- [x] done\n- [ ] todo\n\n1. first\n2. second\n\n"
            "> A quote\n>\n> > nested quote\n\n"
            "```cpp\n#include <vector>\nint main() { return 0; } // done\n```\n\n"
            "| Name | Value |\n|:--|--:|\n| a | 1 |\n| **b** | 22 |\n\n---\n\n"
            "<div><b>Raw</b> HTML <i>block</i></div>\n"),
            520);
        QVERIFY(root);
        // Fourteen blocks for this text; the count is awaited because the blocks for the later
        // part may come between frames.
        QTRY_COMPARE(root->property("blockCount").toInt(), 14);
        // The table, the lists, the quotes and the raw HTML all go through text items; only the
        // horizontal rule has none.
        QCOMPARE(itemsOfType(root, "QQuickTextEdit").size(), 13); // all but the rule; code has one
        QVERIFY(itemsNamed(root, QStringLiteral("copyButton")).value(0));
        QTRY_VERIFY(root->height() > 300);
        // The image is only kept for a person to look at; nothing here compares it.
        saveScreenshot(m_view.get(), QStringLiteral("markdownview"));
    }
};

// Creates the application object that the windows and the clipboard need, then runs every private
// slot as a test.
QTEST_MAIN(TestMarkdownView)
#include "tst_markdownview.moc"
