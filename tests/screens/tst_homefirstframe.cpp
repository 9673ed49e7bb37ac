// What the first frame of the linked home screen has to load, in the real app started with an
// account already linked. Registering the control style's types (QtQuick.Templates and the
// Basic style, tens of thousands of instructions per type on the engine's loader thread, which
// the window waits for) was most of what that first frame cost over the welcome screen's: the
// home screen draws its first frame without them, and the selection overlay that uses them
// has its files loaded after that frame, ahead of its first showing.
// A suite of its own: the control style must not have been imported by an earlier test in
// the same process.
#include "AppSettings.h"
#include "FakeBackend.h"
#include "HomeScreenViewFixture.h"
#include "PelmorApp.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "UserDefaults.h"

#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

bool controlStyleRegistered()
{
    return qmlTypeId("QtQuick.Templates", 6, 0, "TextField") >= 0
        || qmlTypeId("QtQuick.Controls.Basic", 6, 0, "TextField") >= 0;
}

} // namespace

class TestHomeFirstFrame : public QObject, private HomeScreenViewFixture
{
    Q_OBJECT

private slots:
    void initTestCase() { setUpTestCase(); }

    void firstFrameLoadsNoControlStyle()
    {
        FakeBackend server;
        QVERIFY(server.listen());
        AppSettings::setBackendBaseUrl(server.baseUrl());
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        auto *defaults = new UserDefaults(dir.filePath(QStringLiteral("pelmor.conf")));
        defaults->setLinkedAccountID(QStringLiteral("acct-1"));
        defaults->setLinkedAccountUsername(QStringLiteral("Ada"));
        defaults->setAccountLinked(true);
        QVERIFY(!controlStyleRegistered());

        PelmorApp app(defaults);
        QQuickWindow *window = app.createWindow(false);
        QVERIFY(window);
        // The home screen is made with the window, for its first frame.
        QVERIFY(!itemsNamed(window->contentItem(), QStringLiteral("chatInput")).isEmpty());
        QVERIFY(!itemsNamed(window->contentItem(), QStringLiteral("sidebar")).isEmpty());
        QVERIFY(!controlStyleRegistered());

        // The first frame is drawn without them; after it, the overlay's files are loaded ahead.
        QSignalSpy frames(window, &QQuickWindow::frameSwapped);
        window->show();
        QVERIFY(frames.wait(10000));
        QTRY_VERIFY_WITH_TIMEOUT(controlStyleRegistered(), 10000);

        // The overlay is then made at once when the pane switches to it.
        QQuickItem *homeScreen = itemsNamed(window->contentItem(), QStringLiteral("homeScreen")).value(0);
        QVERIFY(homeScreen);
        auto *controller = homeScreen->property("controller").value<PelmorHomeScreen *>();
        QVERIFY(controller);
        controller->setPelmorAction(PelmorActions::MakeSelection);
        QCOMPARE(itemsNamed(window->contentItem(), QStringLiteral("selectionOverlay")).size(), 1);
        QVERIFY(itemsNamed(window->contentItem(), QStringLiteral("chatArea")).isEmpty());
        controller->setPelmorAction(PelmorActions::None);
        QCOMPARE(itemsNamed(window->contentItem(), QStringLiteral("chatArea")).size(), 1);
        QVERIFY(itemsNamed(window->contentItem(), QStringLiteral("selectionOverlay")).isEmpty());
        AppSettings::setBackendBaseUrl(QString());
    }
};

QTEST_MAIN(TestHomeFirstFrame)
#include "tst_homefirstframe.moc"
