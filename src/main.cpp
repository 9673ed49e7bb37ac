/*
 * Sets the organization and application names, then applies command-line settings and runs the
 * event loop once the main window exists, returning 1 if the window cannot be created.
 */
#include "AppSettings.h"
#include "PelmorApp.h"

#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

// Links in the statically built QML plugin so its module can be imported without a plugin file on
// disk.
Q_IMPORT_QML_PLUGIN(PelmorPlugin)

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Pelmor"));
    QGuiApplication::setApplicationName(QStringLiteral("Pelmor"));
    AppSettings::applyCommandLine(QGuiApplication::arguments());

    PelmorApp pelmor;
    if (!pelmor.createWindow())
        return 1;
    return app.exec();
}
