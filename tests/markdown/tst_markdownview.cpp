// The Markdown view as drawn: the real QML files in a window.
#include "ExternalLinks.h"
#include "FakeBackend.h"
#include "QuickTestSupport.h"
#include "TestImages.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

// Items in the visual tree (delegates are not QObject children of the view).
QList<QQuickItem *> itemsOfType(QQuickItem *root, const char *className)
{
    return findItems(root, [&](QQuickItem *item) { return item->inherits(className); });
}

} // namespace

class TestMarkdownView : public QObject
{
    Q_OBJECT

    std::unique_ptr<QQuickView> m_view;

    QQuickItem *show(const QString &markdown, int width = 500)
    {
        m_view = std::make_unique<QQuickView>();
        m_view->setColor(QColor(24, 26, 30));
        m_view->setResizeMode(QQuickView::SizeViewToRootObject);
        m_view->setSource(QUrl(QStringLiteral("qrc:/Pelmor/MarkdownView.qml")));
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
    void cleanup() { m_view.reset(); }

    void copyButtonCopiesTheCode()
    {
        QQuickItem *root = show(QStringLiteral(
            "Run this:\n\n```python\nprint(\"<hi>\")  # greet\n\n    x = 1\n```\n\nDone."));
        QVERIFY(root);
        QGuiApplication::clipboard()->setText(QStringLiteral("before"));
        auto *button = itemsNamed(root, QStringLiteral("copyButton")).value(0);
        QVERIFY(button);
        QTRY_VERIFY(button->isVisible() && button->width() > 0);
        QCOMPARE(button->property("text").toString(), QStringLiteral("Copy"));
        clickCentre(m_view.get(), button);
        QTRY_COMPARE(QGuiApplication::clipboard()->text(),
                     QStringLiteral("print(\"<hi>\")  # greet\n\n    x = 1"));
        QCOMPARE(button->property("text").toString(), QStringLiteral("Copied"));
    }

    void growsToContentAndTakesTheWidthOffered()
    {
        const QString one = QStringLiteral("A sentence that is long enough to wrap when the view is narrow, "
                                           "and then wraps again and again.");
        QQuickItem *root = show(one, 600);
        QVERIFY(root);
        QTRY_VERIFY(root->height() > 0);
        const qreal wide = root->height();
        QCOMPARE(root->width(), 600.0);

        root->setWidth(150);
        QTRY_VERIFY(root->height() > wide);
        const qreal narrow = root->height();
        QTRY_COMPARE(m_view->height(), qCeil(narrow));

        root->setProperty("markdown", one + QStringLiteral("\n\n# More\n\n- a\n- b\n\n> quoted"));
        QTRY_VERIFY(root->height() > narrow);
        QCOMPARE(root->property("blockCount").toInt(), 5);
    }

    void imagesComeOnlyFromTheWeb()
    {
        FakeBackend backend;
        QVERIFY(backend.listen());
        ScriptedReply png = ScriptedReply::text(200, encoded(filled(QSize(80, 40), QColor(200, 80, 40)), "png"));
        png.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("image/png")));
        backend.setReply(QStringLiteral("/a.png"), png);

        const QString markdown = QStringLiteral(
                                     "![web](%1/a.png)\n\n![local](file:///etc/hostname)\n\n"
                                     "<p><img src=\"file:///etc/hostname\"><img src=\"qrc:/Pelmor/MarkdownView.qml\"></p>\n\n"
                                     "![relative](b.png) ![data](data:image/png;base64,AAAA)")
                                     .arg(backend.baseUrl());
        QQuickItem *root = show(markdown);
        QVERIFY(root);

        const auto images = itemsOfType(root, "QQuickImage");
        QCOMPARE(images.size(), 1);
        QCOMPARE(images[0]->property("source").toUrl(), QUrl(backend.baseUrl() + QStringLiteral("/a.png")));
        QTRY_COMPARE(images[0]->property("status").toInt(), 1 /* Image.Ready */);
        QTRY_COMPARE(images[0]->height(), 40.0);
        QCOMPARE(backend.requestCount(), 1);
        QCOMPARE(backend.requests()[0].path(), QStringLiteral("/a.png"));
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
        const auto texts = itemsOfType(root, "QQuickTextEdit");
        QCOMPARE(texts.size(), 2);
        for (QQuickItem *text : texts) {
            QTRY_VERIFY(text->height() > 0);
            const QPointF start = text->mapToScene(QPointF(4, text->height() / 2));
            QTest::mouseClick(m_view.get(), Qt::LeftButton, {}, start.toPoint());
        }
        QTRY_COMPARE(opened.size(), 1);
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
        QCOMPARE(root->property("blockCount").toInt(), 60);
        QTRY_COMPARE(itemsOfType(root, "QQuickTextEdit").size(), 60);
        QTRY_VERIFY(root->height() > 60 * 15);
        const auto texts = itemsOfType(root, "QQuickTextEdit");
        QVERIFY(texts.last()->property("text").toString().contains(QStringLiteral("Paragraph number 60.")));
        QTRY_VERIFY(texts.last()->mapToItem(root, QPointF()).y() > root->height() - 40);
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
        QTRY_COMPARE(root->property("blockCount").toInt(), 14);
        QCOMPARE(itemsOfType(root, "QQuickTextEdit").size(), 13); // all but the rule; code has one
        QVERIFY(itemsNamed(root, QStringLiteral("copyButton")).value(0));
        QTRY_VERIFY(root->height() > 300);
        saveScreenshot(m_view.get(), QStringLiteral("markdownview"));
    }
};

QTEST_MAIN(TestMarkdownView)
#include "tst_markdownview.moc"
