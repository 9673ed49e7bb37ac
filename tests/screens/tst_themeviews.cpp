// The shared small views: the symbol table, the option card and the spinner, loaded from the
// real QML files.

#include "PelmorApp.h"
#include "QuickTestSupport.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Links the statically built plugin into the test, so the inline QML's "import Pelmor" finds
// Symbol, PelmorOptionButton and LoadingCircle.
Q_IMPORT_QML_PLUGIN(PelmorPlugin)

class TestThemeViews : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everySymbolDraws_data();
    void everySymbolDraws();
    void optionButton_data();
    void optionButton();
    void spinnerWithoutMessage();

private:
    QQuickItem *load(QQuickView &view, const QByteArray &qml);
    static int litPixels(const QImage &image, const QRect &area);
};

// Qt Test runs this once before the first test function, so the app's fonts are registered before
// any inline view is loaded.
void TestThemeViews::initTestCase()
{
    PelmorApp::registerFonts();
}

QQuickItem *TestThemeViews::load(QQuickView &view, const QByteArray &qml)
{
    // Placed beside the views, as the app loads them.
    QQuickItem *root = setRootItem(view, QUrl(QStringLiteral("qrc:/Pelmor/TestInline.qml")), qml);
    // A null root means the QML did not load; each test then stops on QVERIFY(root) instead of
    // grabbing an empty window.
    if (!root)
        return nullptr;
    // The window takes the root Rectangle's own size, so a grab covers exactly the view: 48 x 48
    // for a symbol, 440 x 120 for the card, 120 x 120 for the spinner.
    view.resize(int(root->width()), int(root->height()));
    view.show();
    return root;
}

int TestThemeViews::litPixels(const QImage &image, const QRect &area)
{
    int lit = 0;
    // Both bounds are inclusive, since QRect's bottom() and right() are the last row and column:
    // QRect(0, 0, 48, 48) visits 48 x 48 = 2304 pixels. Only a gray level above 60 counts as lit,
    // so the black background (0) never does.
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if (qGray(image.pixel(x, y)) > 60)
                ++lit;
    return lit;
}

void TestThemeViews::everySymbolDraws_data()
{
    QTest::addColumn<QString>("name");
    for (const char *name : {"chevron.right", "arrow.right", "arrow.left", "arrow.up", "xmark", "plus",
                             "bubble.left", "exclamationmark.triangle"})
        QTest::newRow(name) << QString::fromLatin1(name);
}

void TestThemeViews::everySymbolDraws()
{
    QFETCH(QString, name);
    QQuickView view;
    QQuickItem *root = load(view, QByteArray(R"(
        import QtQuick
        import Pelmor
        Rectangle {
            width: 48; height: 48; color: "black"
            property alias name: symbol.name
            Symbol { id: symbol; anchors.centerIn: parent; pointSize: 32; color: "white" }
        })"));
    QVERIFY(root);
    root->setProperty("name", name);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The bound is above 20 lit pixels, not above 0, so a stray antialiased dot does not pass as a
    // drawn symbol. QTRY_VERIFY grabs again until a frame with the symbol is on screen.
    QTRY_VERIFY(litPixels(view.grabWindow(), QRect(0, 0, 48, 48)) > 20);
    saveScreenshot(&view, QStringLiteral("symbol-%1").arg(name));

    // An unknown name draws nothing rather than something wrong.
    root->setProperty("name", QStringLiteral("no.such.symbol"));
    // Any lit pixel left here means the unknown name still drew a glyph of some kind.
    QTRY_COMPARE(litPixels(view.grabWindow(), QRect(0, 0, 48, 48)), 0);
}

void TestThemeViews::optionButton_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<qreal>("clickX"); // fraction of the card's width
    // At 0.25 of the 400-wide card the click lands on the title text, and at 0.8 on the empty
    // stretch. Both must run the action, so the whole card takes the click.
    QTest::newRow("title upper-cased, click on the text") << "Make Selection" << "MAKE SELECTION" << 0.25;
    QTest::newRow("capitals unchanged, click on the empty stretch") << "EXPLAIN SCREEN" << "EXPLAIN SCREEN" << 0.8;
}

void TestThemeViews::optionButton()
{
    QFETCH(QString, title);
    QFETCH(QString, shown);
    QFETCH(qreal, clickX);
    QQuickView view;
    QQuickItem *root = load(view, QByteArray(R"(
        import QtQuick
        import Pelmor
        Rectangle {
            width: 440; height: 120; color: "black"
            property int runs: 0
            property alias title: card.title
            PelmorOptionButton {
                id: card
                objectName: "card"
                x: 20; y: 20; width: 400
                icon: "MakeSelectionIcon"
                description: "Capture a specific area"
                action: function() { parent.runs += 1 }
            }
        })"));
    QVERIFY(root);
    root->setProperty("title", title);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *card = root->findChild<QQuickItem *>("card");
    auto *titleText = root->findChild<QQuickItem *>("optionTitle");
    QVERIFY(card && titleText);
    QCOMPARE(titleText->property("text").toString(), shown);

    // This maps a card-local point to window coordinates. The card sits at x 20, so clickX 0.25
    // gives 20 + 400 × 0.25 = 120.
    const QPointF at = card->mapToScene(QPointF(card->width() * clickX, card->height() / 2));
    QTest::mouseClick(&view, Qt::LeftButton, {}, at.toPoint());
    // runs is raised only by the card's action, so one click must leave it at exactly 1.
    QCOMPARE(root->property("runs").toInt(), 1);

    // The data tag, with its spaces turned to dashes, names the screenshot file.
    saveScreenshot(&view, QStringLiteral("option-button-%1").arg(QTest::currentDataTag()).replace(' ', '-'));
}

void TestThemeViews::spinnerWithoutMessage()
{
    QQuickView view;
    QQuickItem *root = load(view, QByteArray(R"(
        import QtQuick
        import Pelmor
        Rectangle {
            width: 120; height: 120; color: "black"
            LoadingCircle { objectName: "spinner"; anchors.centerIn: parent; loadingMessage: "Hidden"; showMessage: false }
        })"));
    QVERIFY(root);
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *spinner = root->findChild<QQuickItem *>("spinner");
    auto *arc = root->findChild<QQuickItem *>("loadingArc");
    QVERIFY(spinner && arc);
    QVERIFY(spinner->property("isAnimating").toBool());
    // Only the arc: the spinner is the arc's size and still centred.
    QCOMPARE(spinner->height(), 40.0);
    // The 40 x 40 arc centred in the 120 x 120 view starts at (40, 40). Its own centre (20, 20)
    // therefore maps to the view's centre (60, 60).
    QCOMPARE(arc->mapToScene(QPointF(20, 20)), QPointF(60, 60));
    // The 60 x 60 area around the centre must show some of the arc's drawing.
    QTRY_VERIFY(litPixels(view.grabWindow(), QRect(30, 30, 60, 60)) > 10);
}

QTEST_MAIN(TestThemeViews)
#include "tst_themeviews.moc"
