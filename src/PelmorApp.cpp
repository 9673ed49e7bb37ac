#include "PelmorApp.h"

#include "AccountManager.h"
#include "AppWindow.h"
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "SelectionChatManager.h"
#include "UpdaterController.h"
#include "UserDefaults.h"

#include <QFontDatabase>
#include <QQmlApplicationEngine>
#include <QQuickWindow>

namespace {
// The fonts the views name, as bundled into the binary by cmake/Fonts.cmake.
constexpr const char *bundledFonts[] = {
    ":/fonts/Montserrat-Regular.ttf", ":/fonts/Montserrat-Medium.ttf", ":/fonts/Montserrat-Bold.ttf",
    ":/fonts/Inter18pt-Regular.otf", ":/fonts/Inter18pt-Medium.otf", ":/fonts/Inter18pt-ExtraLight.otf",
};
} // namespace

PelmorApp::PelmorApp(UserDefaults *userDefaults, QObject *parent)
    : QObject(parent)
{
    // 1. The update controller, updating started at once.
    m_updaterController = new UpdaterController(true, this);

    // 2. The three models, one each for the whole run, shared by every view.
    m_accountManager = new AccountManager(this);
    m_chatViewModel = new ChatViewModel(this);
    m_selectionChatManager = new SelectionChatManager(this);

    m_userDefaults = userDefaults ? userDefaults : new UserDefaults(static_cast<QObject *>(this));
    m_userDefaults->setParent(this);

    AccountManager::setSharedInstance(m_accountManager);
    ChatViewModel::setSharedInstance(m_chatViewModel);
    SelectionChatManager::setSharedInstance(m_selectionChatManager);
    UserDefaults::setSharedInstance(m_userDefaults);
}

PelmorApp::~PelmorApp()
{
    // The views go first: they refer to the models.
    m_engine.reset();
    if (UserDefaults::sharedInstance() == m_userDefaults)
        UserDefaults::setSharedInstance(nullptr);
}

QStringList PelmorApp::registerFonts()
{
    static const QStringList families = [] {
        QStringList loaded;
        for (const char *path : bundledFonts) {
            const int id = QFontDatabase::addApplicationFont(QLatin1String(path));
            if (id < 0) {
                Diagnostics::print(QStringLiteral("Font not loaded: %1").arg(QLatin1String(path)));
                continue;
            }
            for (const QString &family : QFontDatabase::applicationFontFamilies(id))
                if (!loaded.contains(family))
                    loaded << family;
        }
        return loaded;
    }();
    return families;
}

QQuickWindow *PelmorApp::createWindow(bool show)
{
    if (m_window)
        return m_window;
    registerFonts();

    // A clear window background needs an alpha channel in the window's surface, which must be
    // asked for before the window exists.
    QQuickWindow::setDefaultAlphaBuffer(true);

    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->setInitialProperties({
        {QStringLiteral("updaterController"), QVariant::fromValue(m_updaterController)},
        {QStringLiteral("userDefaults"), QVariant::fromValue(m_userDefaults)},
        {QStringLiteral("accountManager"), QVariant::fromValue(m_accountManager)},
        {QStringLiteral("chatViewModel"), QVariant::fromValue(m_chatViewModel)},
        {QStringLiteral("selectionChatManager"), QVariant::fromValue(m_selectionChatManager)},
        {QStringLiteral("visible"), show},
    });
    m_engine->load(QUrl(QStringLiteral("qrc:/Pelmor/Main.qml")));
    const QList<QObject *> roots = m_engine->rootObjects();
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
    if (!m_window)
        Diagnostics::print(QStringLiteral("The main window could not be created"));
    else
        AppWindow::setWindow(m_window); // the capture flow hides and brings back this window
    return m_window;
}
