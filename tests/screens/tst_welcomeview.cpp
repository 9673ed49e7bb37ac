// The welcome screen as drawn: the real QML files in the app's window, driven by mouse and
// keyboard. Screenshots are kept under $PELMOR_TEST_OUTPUT for looking at.

#include "AppSettings.h"
#include "Diagnostics.h"
#include "ExternalLinks.h"
#include "FakeBackend.h"
#include "Network.h"
#include "PelmorApp.h"
#include "QuickTestSupport.h"
#include "UserDefaults.h"
#include "WelcomeScreen.h"

#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>
#include <QtTest>

// Imports the statically linked QML plugin so the app's QML types resolve in this test binary.
Q_IMPORT_QML_PLUGIN(PelmorPlugin)

class TestWelcomeView : public QObject
{
    Q_OBJECT

private slots:
    // Same redirection of paths and links as the controller tests, done once for the class.
    void initTestCase();
    void init();
    void cleanup();

    void emptyFieldShowsPlaceholderAndNoChevron();
    void typingTogglesPlaceholderAndChevron();
    void clickOnPlaceholderFocusesField();
    void returnStartsNothing();
    void linkingShowsOnlyTheSpinner();
    void bothMessagesShowInOrder();
    void legalLinksOpenTheWebSite_data();
    void legalLinksOpenTheWebSite();

private:
    // Finds items by objectName under the window. A missing item yields null, an empty text or not
    // shown, so textOf and shown never dereference null.
    QQuickItem *item(const char *name) const;
    QString textOf(const char *name) const;
    bool shown(const char *name) const;
    void click(QQuickItem *target);

    QTemporaryDir m_dir;
    QStringList m_lines;
    QList<QUrl> m_opened;
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<PelmorApp> m_app;
    // Cleared in cleanup() before the app is reset, so it is never used after the app is gone.
    QQuickWindow *m_window = nullptr;
};

void TestWelcomeView::initTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    QVERIFY(m_dir.isValid());
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_dir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_dir.path());
    ExternalLinks::setOpener([this](const QUrl &url) {
        m_opened << url;
        return true;
    });
}

void TestWelcomeView::init()
{
    m_lines.clear();
    m_opened.clear();
    Diagnostics::setSink([this](const QString &line) { m_lines << line; });
    m_backend = std::make_unique<FakeBackend>();
    QVERIFY(m_backend->listen());
    AppSettings::setBackendBaseUrl(m_backend->baseUrl());
    static int n = 0;
    // A fresh settings file for each test, named view-1.conf, view-2.conf, and so on, so no linked
    // state carries over between tests.
    m_app = std::make_unique<PelmorApp>(new UserDefaults(m_dir.filePath(QStringLiteral("view-%1.conf").arg(++n))));
    m_window = m_app->createWindow();
    QVERIFY(m_window);
    // Waits for exposure and then activation so that mouse and key events reach the window.
    QVERIFY(QTest::qWaitForWindowExposed(m_window));
    m_window->requestActivate();
    QVERIFY(QTest::qWaitForWindowActive(m_window));
}

void TestWelcomeView::cleanup()
{
    m_window = nullptr;
    m_app.reset();
    Diagnostics::setSink({});
    // Closes connections held open by replies that were never answered before the backend is
    // destroyed.
    if (m_backend)
        m_backend->closeAllConnections();
    m_backend.reset();
    AppSettings::setBackendBaseUrl(QString());
    AppSettings::setWebsiteUrl(QString());
}

QQuickItem *TestWelcomeView::item(const char *name) const
{
    return m_window->findChild<QQuickItem *>(QLatin1String(name));
}

QString TestWelcomeView::textOf(const char *name) const
{
    QQuickItem *i = item(name);
    return i ? i->property("text").toString() : QString();
}

// On screen: exists, visible all the way up, not zero-sized.
bool TestWelcomeView::shown(const char *name) const
{
    QQuickItem *i = item(name);
    // isVisible is false when any ancestor is hidden; the size check also rules out items laid out
    // to zero size.
    return i && i->isVisible() && i->width() > 0 && i->height() > 0;
}

void TestWelcomeView::click(QQuickItem *target)
{
    QVERIFY(target);
    // A null target fails the test here instead of crashing inside the click.
    clickCentre(m_window, target);
}

void TestWelcomeView::emptyFieldShowsPlaceholderAndNoChevron()
{
    QVERIFY(shown("emailField"));
    QCOMPARE(textOf("emailPlaceholder"), QStringLiteral("Enter Email..."));
    QVERIFY(shown("emailPlaceholder"));
    QVERIFY(!shown("continueButton"));
    QVERIFY(!shown("noAccountFoundMessage"));
    QVERIFY(!shown("linkFailedMessage"));
    QVERIFY(shown("welcomeLogo"));
    QCOMPARE(textOf("termsButton"), QStringLiteral("Terms & Conditions"));
    QCOMPARE(textOf("privacyButton"), QStringLiteral("Privacy Policy"));
    // The spinner does not exist at all when not linking, rather than just being hidden.
    QVERIFY(!item("linkingSpinner"));

    // The logo and the bundled fonts have loaded.
    auto *logo = item("welcomeLogo");
    QTRY_COMPARE(logo->property("status").toInt(), 1); // Image.Ready
    // The logo is drawn at 70 by 70.
    QCOMPARE(logo->size(), QSizeF(70, 70));
    QVERIFY(saveScreenshot(m_window, QStringLiteral("welcome-screen")));
}

void TestWelcomeView::typingTogglesPlaceholderAndChevron()
{
    auto *field = item("emailField");
    click(field);
    // Waits for focus before typing; otherwise the keys would go nowhere.
    QTRY_VERIFY(field->hasActiveFocus());

    QTest::keyClick(m_window, Qt::Key_A);
    QCOMPARE(field->property("text").toString(), QStringLiteral("a"));
    // The placeholder text empties as soon as the field has a character.
    QCOMPARE(textOf("emailPlaceholder"), QString());
    QVERIFY(shown("continueButton"));
    // The controller's email follows the field on each keystroke.
    QCOMPARE(m_window->findChild<WelcomeScreen *>("welcomeController")->email(), QStringLiteral("a"));

    QTest::keyClick(m_window, Qt::Key_Backspace);
    QCOMPARE(textOf("emailPlaceholder"), QStringLiteral("Enter Email..."));
    // Back to empty: the placeholder text returns and the chevron hides.
    QVERIFY(!shown("continueButton"));

    // Blanks count as text.
    QTest::keyClick(m_window, Qt::Key_Space);
    QVERIFY(shown("continueButton"));
}

void TestWelcomeView::clickOnPlaceholderFocusesField()
{
    auto *field = item("emailField");
    QVERIFY(!field->hasActiveFocus());
    auto *placeholder = item("emailPlaceholder");
    // Far end of the placeholder text, beyond the input's own click area would matter less:
    // the placeholder sits over the field and takes the click itself.
    const QPointF point = placeholder->mapToScene(QPointF(placeholder->width() - 2, placeholder->height() / 2));
    // Clicks near the right end of the placeholder, which sits over the field and must still pass
    // focus on to it.
    QTest::mouseClick(m_window, Qt::LeftButton, {}, point.toPoint());
    QTRY_VERIFY(field->hasActiveFocus());
    typeText(m_window, QStringLiteral("x@y"));
    QCOMPARE(field->property("text").toString(), QStringLiteral("x@y"));
}

void TestWelcomeView::returnStartsNothing()
{
    click(item("emailField"));
    typeText(m_window, QStringLiteral("neo@example.com"));
    // Neither Return nor Enter starts linking; no request is sent.
    QTest::keyClick(m_window, Qt::Key_Return);
    QTest::keyClick(m_window, Qt::Key_Enter);
    QVERIFY(m_backend->awaitSentinel(Network::shared()));
    QCOMPARE(m_backend->requestCount(), 0);
    QVERIFY(shown("emailField"));
}

void TestWelcomeView::linkingShowsOnlyTheSpinner()
{
    // The lookup is never answered, so the spinner stays up for the whole test.
    m_backend->setReply(QStringLiteral("/api/get_account_id_by_email"), ScriptedReply::never());
    click(item("emailField"));
    typeText(m_window, QStringLiteral("neo@example.com"));
    click(item("continueButton"));

    QTRY_VERIFY(shown("linkingSpinner"));
    QCOMPARE(textOf("loadingMessage"), QStringLiteral("Linking Account..."));
    QVERIFY(shown("loadingMessage"));
    // The spinning arc is drawn at 40 by 40.
    QCOMPARE(item("loadingArc")->size(), QSizeF(40, 40));
    // Neither the field nor the legal row while linking.
    QVERIFY(!shown("emailField"));
    QVERIFY(!shown("termsButton"));
    QVERIFY(!shown("privacyButton"));
    QVERIFY(!shown("welcomeLogo"));
    QTRY_COMPARE(m_backend->requestCount(), 1);

    // Typing goes nowhere while linking: the field is gone.
    typeText(m_window, QStringLiteral("zz"));
    // The controller's email is unchanged by the typing.
    QCOMPARE(m_window->findChild<WelcomeScreen *>("welcomeController")->email(), QStringLiteral("neo@example.com"));

    QTest::qWait(250); // let the arc turn a little for the picture
    QVERIFY(saveScreenshot(m_window, QStringLiteral("welcome-linking-spinner")));
}

void TestWelcomeView::bothMessagesShowInOrder()
{
    // The first lookup gets a 404 and the second a good reply; the connect always fails with 500.
    m_backend->enqueue(QStringLiteral("/api/get_account_id_by_email"),
                       ScriptedReply::json(404, QByteArray("{\"Error\":\"not found\"}")));
    m_backend->enqueue(QStringLiteral("/api/get_account_id_by_email"),
                       ScriptedReply::json(200, QByteArray("{\"AccountID\":\"a\",\"Username\":\"u\"}")));
    m_backend->setReply(QStringLiteral("/api/connect_pelmor"), ScriptedReply::json(500, QByteArray("{}")));

    click(item("emailField"));
    typeText(m_window, QStringLiteral("neo@example.com"));
    click(item("continueButton"));
    QTRY_VERIFY(shown("noAccountFoundMessage"));
    QCOMPARE(textOf("noAccountFoundMessage"), QStringLiteral("No account found. Try again."));
    QVERIFY(!shown("linkFailedMessage"));
    // The address typed before is still in the field.
    QCOMPARE(item("emailField")->property("text").toString(), QStringLiteral("neo@example.com"));

    // Continues again with the address still in the field, which now gets as far as the failing
    // connect.
    click(item("continueButton"));
    QTRY_VERIFY(shown("linkFailedMessage"));
    QVERIFY(shown("noAccountFoundMessage"));
    QCOMPARE(textOf("linkFailedMessage"), QStringLiteral("Failed to link account. Try again."));
    // The column lays out on the next polish; wait for it rather than reading stale positions.
    QTRY_VERIFY(item("noAccountFoundMessage")->mapToScene({0, 0}).y() < item("linkFailedMessage")->mapToScene({0, 0}).y());
    QVERIFY(saveScreenshot(m_window, QStringLiteral("welcome-both-messages")));
}

void TestWelcomeView::legalLinksOpenTheWebSite_data()
{
    QTest::addColumn<QString>("button");
    QTest::addColumn<QString>("website");
    QTest::addColumn<QString>("opened");
    // The page name is appended to the site root.
    QTest::newRow("terms") << "termsButton" << "https://127.0.0.1:1" << "https://127.0.0.1:1/terms_and_conditions";
    QTest::newRow("privacy") << "privacyButton" << "https://127.0.0.1:1" << "https://127.0.0.1:1/privacy_policy";
    // An address with a space forms no URL: nothing is opened and one diagnostic line is logged.
    QTest::newRow("web site forms no URL") << "termsButton" << "127.0.0.1 site" << QString();
}

void TestWelcomeView::legalLinksOpenTheWebSite()
{
    QFETCH(QString, button);
    QFETCH(QString, website);
    QFETCH(QString, opened);
    AppSettings::setWebsiteUrl(website);
    // Converts the row's button name to the char pointer that item() takes.
    click(item(button.toLatin1().constData()));
    if (opened.isEmpty()) {
        QVERIFY(m_opened.isEmpty());
        QCOMPARE(m_lines.size(), 1);
    } else {
        QCOMPARE(m_opened, QList<QUrl>{QUrl(opened)});
        QVERIFY(m_lines.isEmpty());
    }
    // The screen is unchanged and still works.
    QVERIFY(shown("emailField"));
    QVERIFY(!shown("linkingSpinner"));
}

// QTEST_MAIN, because the QML window needs a GUI application.
QTEST_MAIN(TestWelcomeView)
#include "tst_welcomeview.moc"
