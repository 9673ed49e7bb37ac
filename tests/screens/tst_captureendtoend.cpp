// The whole selection road as a user takes it, in the real app window on the X display with
// real screen grabs, against the local stand-in backend (tools/dev-backend) on the loopback:
// Explain Screen → the analysis on screen → one follow-up answered → the selection listed in
// the sidebar. Screenshots of each stage are kept as test output.
#include "AppSettings.h"
#include "AppWindow.h"
#include "DevBackend.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "PelmorApp.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "UserDefaults.h"

#include <QGuiApplication>
#include <QPainter>
#include <QQuickItem>
#include <QQuickWindow>
#include <QRasterWindow>
#include <QScreen>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>
#include <algorithm>

Q_IMPORT_QML_PLUGIN(PelmorPlugin)

namespace {

const QColor Backdrop(200, 40, 160);

// A desktop behind the app: one flat colour over the whole screen.
class BackdropWindow : public QRasterWindow
{
protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(QRect(QPoint(), size()), Backdrop); }
};

} // namespace

class TestCaptureEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;
    QStringList printed;

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(dir.isValid());
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, dir.path());
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, dir.path());
        Diagnostics::setSink([this](const QString &line) { printed << line; });
    }

    void cleanupTestCase()
    {
        Diagnostics::setSink({});
    }

    void explainScreenToAnsweredFollowUp()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("Needs an X display (screen grabs)");

        FakeBackend server;
        QVERIFY(server.listen());
        DevBackend::Pace pace = DevBackend::Pace::instant();
        pace.analysisDelayMs = 300;
        pace.followUpDelayMs = 200;
        DevBackend dev(pace);
        dev.install(server);
        AppSettings::setBackendBaseUrl(server.baseUrl());
        AppSettings::setUpdateFeedUrl(QString());

        QScreen *screen = QGuiApplication::primaryScreen();
        BackdropWindow backdrop;
        backdrop.setFlags(Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint);
        backdrop.setGeometry(screen->geometry());
        backdrop.show();
        QVERIFY(QTest::qWaitForWindowExposed(&backdrop));

        auto *defaults = new UserDefaults(dir.filePath("e2e.conf"));
        defaults->setLinkedAccountID("acct-e2e");
        defaults->setLinkedAccountUsername("Ada");
        defaults->setAccountLinked(true);
        PelmorApp app(defaults);
        QQuickWindow *window = app.createWindow();
        QVERIFY(window);
        AppWindow::setWindow(window);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        const auto findAll = [window](const QString &name) { return shownItemsNamed(window->contentItem(), name); };
        const auto find = [&findAll](const QString &name) -> QQuickItem * {
            const QList<QQuickItem *> out = findAll(name);
            return out.size() == 1 ? out.first() : nullptr;
        };
        const auto click = [window](QQuickItem *item) {
            QVERIFY(item);
            clickCentre(window, item);
        };
        const auto keep = [window](const QString &name) { saveScreenshot(window, name); };

        // The start-up loads have answered.
        QTRY_COMPARE(server.requestsTo("/api/pelmor/get_selection_chats").size(), 1);
        auto *home = window->findChild<PelmorHomeScreen *>("homeScreenController");
        QVERIFY(home);
        QQuickItem *explain = nullptr;
        QTRY_VERIFY((explain = find("explainScreenOption")));
        QTest::qWait(100); // let the start-up replies settle on screen
        keep("e2e-1-home");

        // Explain Screen: the window leaves, the screen is grabbed, the window comes back.
        QSignalSpy hidden(window, &QWindow::visibleChanged);
        click(itemsNamed(explain, "optionButtonArea").value(0));
        QVERIFY(!window->isVisible() || hidden.size() > 0);
        QTRY_VERIFY(home->hasCapturedImage());
        QTRY_VERIFY(window->isVisible());
        QCOMPARE(home->pelmorAction(), PelmorActions::MakeSelection);
        const QImage captured = home->capturedImage();
        captured.save(testOutputPath("e2e-2-captured-screen.png"));
        const qreal dpr = screen->devicePixelRatio();
        QCOMPARE(captured.size(), screen->geometry().size() * dpr);
        // The app's window was off the screen when it was grabbed: the desktop shows where it was.
        const QPoint windowCentre = (window->geometry().center() - screen->geometry().topLeft()) * dpr;
        QCOMPARE(QColor(captured.pixel(windowCentre)), Backdrop);

        // The analysis arrives and is shown as Markdown with its suggested questions.
        QQuickItem *analysis = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((analysis = find("descriptionMarkdown")), 10000);
        QVERIFY(!home->description().isEmpty());
        QCOMPARE(analysis->property("markdown").toString(), home->description());
        QTRY_VERIFY(analysis->property("blockCount").toInt() > 0);
        QTRY_COMPARE(findAll("suggestedQuestionArea").size(), home->followUps().size());
        QVERIFY(!home->followUps().isEmpty());
        QTest::qWait(100);
        keep("e2e-3-analysis");

        // Scroll down to the suggested questions, as the user would.
        const auto scrollToEnd = [&find] {
            QQuickItem *scroller = find("resultScroller");
            QVERIFY(scroller);
            const qreal end = scroller->property("contentHeight").toReal() - scroller->height();
            scroller->setProperty("contentY", std::max<qreal>(0, end));
        };
        scrollToEnd();
        QTest::qWait(50);
        keep("e2e-3b-suggested-questions");

        // One follow-up, answered.
        const QString question = home->followUps().constFirst();
        click(findAll("suggestedQuestionArea").constFirst());
        QTRY_VERIFY(find("thinkingText"));
        keep("e2e-4-thinking");
        QQuickItem *answer = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((answer = find("askedAnswer")), 10000);
        QCOMPARE(answer->property("markdown").toString(), home->selectionChatFollowUps().value(question));
        QVERIFY(!answer->property("markdown").toString().isEmpty());
        QTRY_COMPARE(server.requestsTo("/api/pelmor/add_follow_up_to_selection_chat").size(), 1);
        QTest::qWait(100);
        scrollToEnd();
        QTest::qWait(50);
        keep("e2e-5-answered");

        // The selection is listed in the sidebar.
        const QString id = home->selectedSelectionChatID();
        QVERIFY(!id.isEmpty());
        click(find("selectionsToggle"));
        QTRY_VERIFY(find("selectionRow_" + id));
        QTRY_COMPARE(findAll("selectionThumbnail").size(), 1);
        QTest::qWait(100);
        keep("e2e-6-sidebar-selections");

        // The back bar returns to the chat area.
        click(find("backButtonArea"));
        QTRY_VERIFY(find("explainScreenOption"));
        QVERIFY(!printed.contains("requestFollowUpOnSaveSelectionChat error"));
        QVERIFY(!printed.contains("AddFollowUpToSelectionChat error"));

        AppWindow::setWindow(nullptr);
        AppSettings::setBackendBaseUrl(QString());
    }
};

QTEST_MAIN(TestCaptureEndToEnd)
#include "tst_captureendtoend.moc"
