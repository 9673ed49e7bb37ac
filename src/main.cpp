#include "AppSettings.h"

#include <QGuiApplication>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    QGuiApplication::setOrganizationName(QStringLiteral("Pelmor"));
    QGuiApplication::setApplicationName(QStringLiteral("Pelmor"));
    AppSettings::applyCommandLine(QGuiApplication::arguments());
    return 0;
}
