#include "HintTimingStyle.h"
#include "UnMain.h"
#include "UnMainDescription.h"
#include "images/AppIcon.xpm"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("prismet"));
    QGuiApplication::setDesktopFileName(QStringLiteral("prismet"));
    QApplication::setWindowIcon(QPixmap(AppIcon_xpm));
    QApplication::setStyle(new prismet::HintTimingStyle);

    // Qt's own dialogs (the colour chooser, context menus) speak the desktop's language.
    QTranslator qtTranslations;
    if (qtTranslations.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTranslations);

    prismet::TFormMain FormMain(prismet::FormMainDescription());
    FormMain.PlaceOnPrimaryMonitor();
    FormMain.show();
    return QApplication::exec();
}
