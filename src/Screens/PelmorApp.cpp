#include "PelmorApp.h"

#include "AccountManager.h"
#include "AppWindow.h"
#include "ChatViewModel.h"
#include "Diagnostics.h"
#include "SelectionChatManager.h"
#include "SvgTextureProvider.h"
#include "UpdaterController.h"
#include "UserDefaults.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickWindow>
#include <QTextLayout>
#include <QThreadPool>

#include <mutex>

namespace {
// The fonts the views name, as bundled into the binary by cmake/Fonts.cmake.
constexpr const char *bundledFontFiles[] = {
    ":/fonts/Montserrat-Regular.ttf", ":/fonts/Montserrat-Medium.ttf", ":/fonts/Montserrat-Bold.ttf",
    ":/fonts/Inter18pt-Regular.otf", ":/fonts/Inter18pt-Medium.otf", ":/fonts/Inter18pt-ExtraLight.otf",
};

struct BundledFonts
{
    QStringList families; // as loaded, each once
    QStringList missing;  // the files that could not be loaded
};

// Registers the bundled fonts with the font database, once per process. Any thread may call
// it (the font database is thread-safe); a call made while another thread registers them
// waits until they are all in.
const BundledFonts &bundledFonts()
{
    static const BundledFonts fonts = [] {
        BundledFonts loaded;
        for (const char *path : bundledFontFiles) {
            const int id = QFontDatabase::addApplicationFont(QLatin1String(path));
            if (id < 0) {
                loaded.missing << QLatin1String(path);
                continue;
            }
            for (const QString &family : QFontDatabase::applicationFontFamilies(id))
                if (!loaded.families.contains(family))
                    loaded.families << family;
        }
        return loaded;
    }();
    return fonts;
}

// Warms what the first text layout needs from the font system and that threads share: the
// font list (made again once fonts are added) and the fallback fonts of each bundled family.
// Layouts on other threads only find these sooner.
void warmFontLookups()
{
    QFontDatabase::families();
    for (const QString &family : bundledFonts().families) {
        QTextLayout layout(QStringLiteral("Aa"), QFont(family));
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
    }
}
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
}

PelmorApp::~PelmorApp()
{
    // The views go first: they refer to the models.
    m_engine.reset();
}

QStringList PelmorApp::registerFonts()
{
    const BundledFonts &fonts = bundledFonts();
    // Reported here rather than where they load, which may be a worker thread.
    static std::once_flag reported;
    std::call_once(reported, [&fonts] {
        for (const QString &path : fonts.missing)
            Diagnostics::print(QStringLiteral("Font not loaded: %1").arg(path));
    });
    return fonts.families;
}

QQuickWindow *PelmorApp::createWindow(bool show)
{
    if (m_window)
        return m_window;

    // The bundled fonts register on a worker thread while the views' files load; the font
    // lookups the first text layout needs are warmed there after them.
    QThreadPool::globalInstance()->start([] {
        bundledFonts();
        static std::once_flag warmed;
        std::call_once(warmed, warmFontLookups);
    });

    // The desktop entry's name (the window's Wayland application id and X11 class, for docks
    // and task switchers) and the logo as the window's icon, before the window exists.
    QGuiApplication::setDesktopFileName(QStringLiteral(PELMOR_APP_ID));
    QGuiApplication::setWindowIcon(QIcon(QStringLiteral(":/Pelmor/PelmorLogo.svg")));

    // A clear window background needs an alpha channel in the window's surface, which must be
    // asked for before the window exists.
    QQuickWindow::setDefaultAlphaBuffer(true);

    m_engine = std::make_unique<QQmlApplicationEngine>();
    m_engine->addImageProvider(QStringLiteral("svg"), new SvgTextureProvider); // the engine owns it
    m_engine->setInitialProperties({
        {QStringLiteral("updaterController"), QVariant::fromValue(m_updaterController)},
        {QStringLiteral("userDefaults"), QVariant::fromValue(m_userDefaults)},
        {QStringLiteral("accountManager"), QVariant::fromValue(m_accountManager)},
        {QStringLiteral("chatViewModel"), QVariant::fromValue(m_chatViewModel)},
        {QStringLiteral("selectionChatManager"), QVariant::fromValue(m_selectionChatManager)},
        {QStringLiteral("visible"), show},
    });
    const QUrl main(QStringLiteral("qrc:/Pelmor/Main.qml"));
    // The views' files load first (on the engine's loader thread, compiled ahead of time),
    // then the fonts must be in: before any view, and so before any window that would have to
    // lay its text out again if they came later.
    const QQmlComponent views(m_engine.get(), main);
    registerFonts();
    m_engine->load(main); // the files are loaded already
    const QList<QObject *> roots = m_engine->rootObjects();
    m_window = roots.isEmpty() ? nullptr : qobject_cast<QQuickWindow *>(roots.constFirst());
    if (!m_window)
        Diagnostics::print(QStringLiteral("The main window could not be created"));
    else
        AppWindow::setWindow(m_window); // the capture flow hides and brings back this window
    return m_window;
}
