/*
 * Brings up the whole app against the fake backend for tests that drive its real window, and sends
 * raw pointer drags to a window. `start` must run before the accessors hold anything; `stop`
 * undoes it and does nothing when nothing was started. `find` and `pressOption` search the live
 * window through the shared item helpers.
 */
#include "LinkedAppFixture.h"

#include "AppSettings.h"
#include "AppWindow.h"
#include "FakeBackend.h"
#include "PelmorActions.h"
#include "PelmorApp.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "UserDefaults.h"

#include <QCoreApplication>
#include <QMouseEvent>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QStandardPaths>
#include <QtTest>

LinkedAppFixture::LinkedAppFixture() = default;

LinkedAppFixture::~LinkedAppFixture()
{
    stop();
}

void LinkedAppFixture::keepSettingsIn(const QString &directory)
{
    QStandardPaths::setTestModeEnabled(true);
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, directory);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, directory);
}

bool LinkedAppFixture::start(FakeBackend &backend, const QString &settingsFile, const QString &accountId)
{
    AppSettings::setBackendBaseUrl(backend.baseUrl());
    AppSettings::setUpdateFeedUrl(QString());
    auto *defaults = new UserDefaults(settingsFile);
    defaults->setLinkedAccountID(accountId);
    defaults->setLinkedAccountUsername("Ada");
    defaults->setAccountLinked(true);
    m_app = std::make_unique<PelmorApp>(defaults);
    // A null window ends start before anything is registered or waited on.
    m_window = m_app->createWindow();
    if (!m_window)
        return false;
    AppWindow::setWindow(m_window);
    if (!QTest::qWaitForWindowExposed(m_window))
        return false;
    m_home = m_window->findChild<PelmorHomeScreen *>("homeScreenController");
    // The controller is found by objectName; start succeeds only once the app has also asked the
    // backend for the selection list, which qWaitFor polls for up to its default 5 s.
    return m_home && QTest::qWaitFor([&] { return !backend.requestsTo("/api/pelmor/get_selection_chats").isEmpty(); });
}

void LinkedAppFixture::stop()
{
    // This guard makes a second stop, and the destructor after an explicit stop, do nothing.
    if (!m_app)
        return;
    // The window is unregistered while it still exists, before the app is deleted.
    AppWindow::setWindow(nullptr);
    m_app.reset();
    m_window = nullptr;
    m_home = nullptr;
    AppSettings::setBackendBaseUrl(QString());
}

QQuickItem *LinkedAppFixture::find(const QString &name) const
{
    const QList<QQuickItem *> out = shownItemsNamed(m_window->contentItem(), name);
    // Exactly one match: two shown items of that name count as none, so a test cannot press the
    // wrong copy.
    return out.size() == 1 ? out.first() : nullptr;
}

bool LinkedAppFixture::pressOption(const QString &name)
{
    if (m_home->pelmorAction() != PelmorActions::None)
        m_home->goBack();
    QQuickItem *option = nullptr;
    // Retried, since the option need not be shown at once after going back.
    if (!QTest::qWaitFor([&] { return (option = find(name)) != nullptr; }))
        return false;
    // The press goes to the first item named optionButtonArea inside the option, in tree order;
    // value(0) gives null when there is none.
    QQuickItem *area = itemsNamed(option, "optionButtonArea").value(0);
    if (!area)
        return false;
    clickCentre(m_window, area);
    return true;
}

namespace {

void sendMouse(QWindow *to, QEvent::Type type, QPointF at)
{
    // button is the one that changes (none for a move); held is what is down after the event, so
    // nothing after the release.
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons held = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, to->mapToGlobal(at), button, held, {});
    QCoreApplication::sendEvent(to, &event);
}

} // namespace

void dragPointer(QWindow *window, QPointF from, QPointF to)
{
    sendMouse(window, QEvent::MouseButtonPress, from);
    // The midpoint: from (10, 10) to (50, 30) the first move goes to (30, 20).
    sendMouse(window, QEvent::MouseMove, (from + to) / 2);
    sendMouse(window, QEvent::MouseMove, to);
    sendMouse(window, QEvent::MouseButtonRelease, to);
}
