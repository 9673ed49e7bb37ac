// Two outputs in a real Wayland session (tests/support/with-sway --outputs 2: headless sway,
// two outputs of 1280 x 800 units side by side, the right one a different solid colour, at the
// scale it is given), with the app's window
// moved to the second output: Explain Screen sends exactly that output's pixels, the picker
// opens there, and a region dragged there is exact to the device pixel. The window carries
// the application id of its desktop entry.
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "LinkedAppFixture.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "ScreenPattern.h"
#include "ScreenSelectionManager.h"
#include "TestImages.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

// The backgrounds of the two outputs (with-sway).
const QColor LeftBackground(0xff, 0x88, 0x00);
const QColor RightBackground(0x00, 0x66, 0xcc);

QByteArray swaymsg(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("swaymsg"), arguments);
    if (!process.waitForFinished(10000))
        return {};
    return process.readAllStandardOutput();
}

// The sway tree's windows of this process, each with its app id and the output it is on.
QList<QPair<QString, QString>> windowsOfThisProcess()
{
    QList<QPair<QString, QString>> found;
    const QJsonObject tree = QJsonDocument::fromJson(swaymsg({"-t", "get_tree"})).object();
    QList<QPair<QJsonObject, QString>> pending{{tree, QString()}};
    while (!pending.isEmpty()) {
        const auto [node, output] = pending.takeLast();
        const QString here = node.value("type").toString() == QLatin1String("output") ? node.value("name").toString() : output;
        if (node.value("pid").toInteger() == QCoreApplication::applicationPid())
            found.append({node.value("app_id").toString(), here});
        for (const char *key : {"nodes", "floating_nodes"})
            for (const QJsonValue child : node.value(QLatin1String(key)).toArray())
                pending.append({child.toObject(), here});
    }
    return found;
}

} // namespace

class TestWaylandMonitors : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QStringList printed;
    FakeBackend server;
    LinkedAppFixture linked;
    QQuickWindow *window = nullptr;
    PelmorHomeScreen *home = nullptr;
    QScreen *left = nullptr;
    QScreen *right = nullptr;
    int scale = 1;

private slots:
    void initTestCase()
    {
        if (!QGuiApplication::platformName().startsWith(QLatin1String("wayland")))
            QSKIP("Needs a Wayland session (tests/support/with-sway --outputs 2)");
        QVERIFY(dir.isValid());
        LinkedAppFixture::keepSettingsIn(dir.path());
        Diagnostics::setSink([this](const QString &line) { printed << line; });

        QTRY_COMPARE(QGuiApplication::screens().size(), 2);
        for (QScreen *screen : QGuiApplication::screens())
            (screen->geometry().x() == 0 ? left : right) = screen;
        QVERIFY(left && right);
        scale = qMax(1, qEnvironmentVariableIntValue("PELMOR_SWAY_SCALE"));
        QCOMPARE(right->devicePixelRatio(), qreal(scale));
        QCOMPARE(right->geometry(), QRect(1280, 0, 1280, 800));
        QCOMPARE(left->geometry(), QRect(0, 0, 1280, 800));

        QVERIFY(server.listen());
        server.setReply("/api/pelmor/create_selection_chat",
                        ScriptedReply::json(200, QByteArray(R"({"SelectionChatID":"sel-2"})")));
        server.setReply("/api/handle_uploads",
                        ScriptedReply::json(200, QByteArray(R"({"Data":[{"response":"A blue screen.","follow_ups":{"FollowUps":["Why blue?"]}}]})")));
        server.setReply("/api/pelmor/add_response_to_selection_chat", ScriptedReply::json(200, QByteArray("{}")));
        QVERIFY(linked.start(server, dir.filePath("monitors.conf"), "acct-2"));
        window = linked.window();
        home = linked.home();

        // The user moves the window to the right output and works there.
        const QString mine = QStringLiteral("[pid=%1]").arg(QCoreApplication::applicationPid());
        swaymsg({mine, "move", "container", "to", "output", "HEADLESS-2"});
        swaymsg({mine, "focus"});
        QTRY_COMPARE_WITH_TIMEOUT(window->screen(), right, 10000);
        QVERIFY(QGuiApplication::primaryScreen() != right || QGuiApplication::screens().constFirst() != right);
    }

    void cleanupTestCase()
    {
        linked.stop();
        Diagnostics::setSink({});
    }

    void init() { printed.clear(); }

    // Docks and task switchers find the desktop entry by the window's application id.
    void windowCarriesTheDesktopEntrysId()
    {
        const QList<QPair<QString, QString>> windows = windowsOfThisProcess();
        QCOMPARE(windows.size(), 1);
        QCOMPARE(windows.constFirst().first, QGuiApplication::desktopFileName());
        QCOMPARE(windows.constFirst().first, QStringLiteral("org.pelmor.Pelmor"));
        QCOMPARE(windows.constFirst().second, QStringLiteral("HEADLESS-2"));
    }

    void explainScreenSendsTheWindowsOutput()
    {
        server.clearRequests();
        QVERIFY(linked.pressOption("explainScreenOption"));
        QTRY_VERIFY_WITH_TIMEOUT(home->hasCapturedImage(), 30000);
        QTRY_VERIFY(window->isVisible());

        // Exactly the right output: its size, its colour everywhere, nothing of the left one.
        const QImage captured = home->capturedImage();
        captured.save(testOutputPath(QStringLiteral("wayland-monitors-explain-scale%1.png").arg(scale)));
        QCOMPARE(captured.size(), QSize(1280, 800) * scale);
        int wrong = 0;
        for (int y = 0; y < captured.height(); y += 7)
            for (int x = 0; x < captured.width(); x += 7)
                wrong += QColor(captured.pixel(x, y)) != RightBackground;
        for (int y = 0; y < captured.height(); ++y) {
            wrong += QColor(captured.pixel(0, y)) != RightBackground;
            wrong += QColor(captured.pixel(captured.width() - 1, y)) != RightBackground;
        }
        QCOMPARE(wrong, 0);

        QTRY_COMPARE_WITH_TIMEOUT(server.requestsTo("/api/handle_uploads").size(), 1, 10000);
        const QImage sent = uploadedImage(server.requestsTo("/api/handle_uploads").constFirst().body);
        QCOMPARE(sent.size(), captured.size());
        for (const QPoint p : {QPoint(2, 2), QPoint(640, 400), QPoint(sent.width() - 3, sent.height() - 3)})
            QVERIFY2(near(sent.pixel(p), RightBackground, 6), qPrintable(QColor(sent.pixel(p)).name()));
        QVERIFY2(printed.filter("Screen capture failed").isEmpty(), qPrintable(printed.join('\n')));
    }

    // A drag between device pixels' corners (half units at scale 2) yields exactly the device
    // pixels under it, on the right output.
    void pickerOpensThereAndCutsExactPixels()
    {
        PatternWindow pattern(right);
        pattern.showFullScreen();
        QVERIFY(QTest::qWaitForWindowExposed(&pattern));
        QTRY_COMPARE(pattern.screen(), right);
        QTRY_COMPARE(pattern.size(), right->geometry().size());
        // The app's window stays the one the user works in.
        swaymsg({QStringLiteral("[pid=%1 app_id=%2]").arg(QCoreApplication::applicationPid()).arg(QGuiApplication::desktopFileName()), "focus"});

        server.clearRequests();
        QVERIFY(linked.pressOption("makeSelectionOption"));
        QWindow *picker = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((picker = home->selector()->window()) && picker->isExposed(), 30000);
        QCOMPARE(picker->screen(), right);
        QTRY_COMPARE(picker->size(), right->geometry().size());

        // From device pixel (121, 81) to (721, 521) of the output.
        const QPoint fromPixel(121, 81);
        const QPoint toPixel(721, 521);
        const QPointF from = QPointF(fromPixel) / scale;
        const QPointF to = QPointF(toPixel) / scale;
        dragPointer(picker, from, to);

        const QSize size(toPixel.x() - fromPixel.x(), toPixel.y() - fromPixel.y());
        QTRY_VERIFY_WITH_TIMEOUT(home->hasCapturedImage() && home->capturedImage().size() == size, 10000);
        QTRY_VERIFY(window->isVisible());
        QCOMPARE(home->selectionRect(), std::optional<QRectF>(QRectF(from, to).translated(right->geometry().topLeft())));
        const QImage captured = home->capturedImage();
        captured.save(testOutputPath(QStringLiteral("wayland-monitors-selection-scale%1.png").arg(scale)));
        int wrong = 0;
        for (int y = 0; y < captured.height(); ++y)
            for (int x = 0; x < captured.width(); ++x)
                wrong += captured.pixel(x, y) != patternAt(fromPixel.x() + x, fromPixel.y() + y);
        QCOMPARE(wrong, 0);
        QVERIFY2(printed.filter("Screen capture failed").isEmpty(), qPrintable(printed.join('\n')));
    }
};

QTEST_MAIN(TestWaylandMonitors)
#include "tst_waylandmonitors.moc"
