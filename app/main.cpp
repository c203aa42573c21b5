#include "HintTimingStyle.h"
#include "UnMain.h"
#include "UnMainDescription.h"
#include "images/AppIcon.xpm"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <xcb/xcb.h>

namespace {

// Whether an X server answers on $DISPLAY. Qt aborts when it cannot connect, so ask first and
// fail with a message of our own.
bool XDisplayReachable() {
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool reachable = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return reachable;
}

} // namespace

int main(int argc, char* argv[]) {
    // The screen is read through X11, so the window lives there too (under Wayland: XWayland)
    // unless another platform is chosen explicitly.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty())
        qputenv("QT_QPA_PLATFORM", "xcb");
    if ((platform.isEmpty() || platform == "xcb") && !XDisplayReachable()) {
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
