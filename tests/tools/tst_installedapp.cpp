// The installed app (tests/tools/check-install puts it into a temporary prefix and names it in
// PELMOR_INSTALLED_BINARY) starts as a user starts it and puts its window on the X display,
// with the X11 class its desktop entry (PELMOR_DESKTOP_ENTRY) names.
#include <QGuiApplication>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// The WM_CLASS class names of the top-level windows on the display.
QStringList windowClasses()
{
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t *c = x11 ? x11->connection() : nullptr;
    if (!c)
        return {};
    QStringList classes;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, screen->root), nullptr);
    if (!tree)
        return {};
    const xcb_window_t *children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_property_reply_t *p = xcb_get_property_reply(
            c, xcb_get_property(c, 0, children[i], XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
        if (p && xcb_get_property_value_length(p) > 0) {
            // Instance name, NUL, class name, NUL.
            const QByteArray value(static_cast<const char *>(xcb_get_property_value(p)), xcb_get_property_value_length(p));
            const QList<QByteArray> parts = value.split('\0');
            if (parts.size() >= 2)
                classes << QString::fromUtf8(parts.at(1));
        }
        std::free(p);
    }
    std::free(tree);
    return classes;
}

} // namespace

class TestInstalledApp : public QObject
{
    Q_OBJECT

private slots:
    void startsAndShowsItsWindow()
    {
        const QString binary = qEnvironmentVariable("PELMOR_INSTALLED_BINARY");
        if (binary.isEmpty())
            QSKIP("Runs from tests/tools/check-install, on an installed app");
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("Needs an X display");
        QVERIFY(QFileInfo(binary).isExecutable());
        const QSettings entry(qEnvironmentVariable("PELMOR_DESKTOP_ENTRY"), QSettings::IniFormat);
        const QString wmClass = entry.value("Desktop Entry/StartupWMClass").toString();
        QVERIFY(!wmClass.isEmpty());

        // A home and settings of its own: the user's are never touched.
        QTemporaryDir home;
        QVERIFY(home.isValid());
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("HOME", home.path());
        environment.insert("XDG_CONFIG_HOME", home.filePath("config"));
        environment.insert("XDG_DATA_HOME", home.filePath("data"));
        environment.insert("XDG_CACHE_HOME", home.filePath("cache"));
        environment.remove("PELMOR_BACKEND_URL");
        QProcess app;
        app.setProcessEnvironment(environment);
        app.setProgram(binary);
        app.start();
        QVERIFY2(app.waitForStarted(), qPrintable(app.errorString()));

        // The app's window is on the display with the entry's class, and the process runs on.
        QTRY_VERIFY_WITH_TIMEOUT(windowClasses().contains(wmClass), 30000);
        QCOMPARE(app.state(), QProcess::Running);
        app.terminate();
        QVERIFY(app.waitForFinished(10000));
    }
};

QTEST_MAIN(TestInstalledApp)
#include "tst_installedapp.moc"
