#include "HintTimingStyle.h"
#include "UnMain.h"
#include "UnMainDescription.h"
#include "images/AppIcon.xpm"
#include "x11/XcbDisplay.h"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>

int main(int argc, char* argv[]) {
    // The screen is read through X11, so the window lives there too (under Wayland: XWayland)
    // unless another platform is chosen explicitly.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", "xcb");
    if ((platform.isEmpty() || platform == "xcb") && !prismet::XDisplayReachable()) {
        const QByteArray display = qgetenv("DISPLAY");
        std::fprintf(stderr, "prismet: cannot connect to the X display \"%s\"%s\n",
                     display.constData(), display.isEmpty() ? " (DISPLAY is not set)" : "");
        return 1;
    }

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
