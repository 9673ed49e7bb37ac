/*
 * Sets up and tears down tests that show the home screen in a QQuickView. setUpTestCase runs once,
 * setUpModels makes a fake backend and the models, showHomeScreen loads the QML with a controller,
 * and tearDown deletes everything and clears the backend URL. visible and click find and press
 * items through the QuickTestSupport helpers.
 */
#include "HomeScreenViewFixture.h"

#include "AccountManager.h"
#include "AppSettings.h"
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "FakeBackend.h"
#include "PelmorApp.h"
#include "PelmorHomeScreen.h"
#include "QuickTestSupport.h"
#include "SelectionChatManager.h"

#include <QQuickItem>
#include <QQuickView>
#include <QStandardPaths>
#include <QTest>

void HomeScreenViewFixture::setUpTestCase()
{
    QStandardPaths::setTestModeEnabled(true);
    PelmorApp::registerFonts();
    Diagnostics::setSink([](const QString &) {});
}

// Returns false when the fake backend cannot listen, and then creates nothing more; otherwise the
// settings point at the backend before the account and models are made.
bool HomeScreenViewFixture::setUpModels()
{
    backend = new FakeBackend;
    if (!backend->listen())
        return false;
    AppSettings::setBackendBaseUrl(backend->baseUrl());
    account = new AccountManager;
    account->setLinkedAccountID("acct-1");
    chat = new ChatViewModel;
    store = new SelectionChatManager;
    return true;
}

void HomeScreenViewFixture::showHomeScreen()
{
    home = new PelmorHomeScreen(account, chat, store);
    view = new QQuickView;
    // The controller goes in as an initial property; the QCOMPARE below checks it took.
    QQuickItem *root = setRootItem(*view, QUrl(QStringLiteral("qrc:/Pelmor/PelmorHomeScreen.qml")), {},
                                   {{QStringLiteral("controller"), QVariant::fromValue(home)}});
    QVERIFY(root);
    view->resize(800, 800);
    view->setColor(Qt::black);
    view->show();
    QVERIFY(QTest::qWaitForWindowExposed(view));
    QCOMPARE(root->property("controller").value<PelmorHomeScreen *>(), home);
}

// The view goes before the controller, and the controller before the models it was built on;
// clearing the URL keeps the next test from inheriting it.
void HomeScreenViewFixture::tearDown()
{
    delete view;
    view = nullptr;
    delete home;
    home = nullptr;
    delete store;
    delete chat;
    delete account;
    delete backend;
    store = nullptr;
    chat = nullptr;
    account = nullptr;
    backend = nullptr;
    AppSettings::setBackendBaseUrl(QString());
}

// Shown items with that objectName, put in reading order by inReadingOrder.
QList<QQuickItem *> HomeScreenViewFixture::visible(const QString &name) const
{
    return inReadingOrder(shownItemsNamed(view->contentItem(), name));
}

// Fails the test when the item is null or not shown, before its centre is clicked.
void HomeScreenViewFixture::click(QQuickItem *item)
{
    QVERIFY(item);
    QVERIFY(shown(item));
    clickCentre(view, item);
}
