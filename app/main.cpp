#include "HintTimingStyle.h"
#include "ScreenSource.h"
#include "UnMain.h"
#include "UnMainDescription.h"
#include "Version.h"
#include "WindowSystem.h"
#include "images/AppIcon.xpm"

#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace {

// What --help prints.
constexpr const char* Usage =
    "Usage: prismet [--help | --version]\n"
    "Shows the colour of the screen pixel under the pointer; Ctrl+Enter captures it in Delphi\n"
    "and HTML notation. Prismet takes no options but --help and --version.\n";

} // namespace

int main(int argc, char* argv[]) {
    // The program takes no arguments. --help and --version answer as Linux users expect; every
    // other argument is ignored, and none reaches Qt, whose own options (-style, -reverse,
    // -platform, -display...) would change the window.
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::fputs(Usage, stdout);
            return 0;
        }
        if (argument == "--version") {
            std::printf("prismet %.*s\n", static_cast<int>(prismet::Version.size()),
                        prismet::Version.data());
            return 0;
        }
    }

    if (const std::optional<std::string> unreachable = prismet::ChooseWindowSystem()) {
        std::fprintf(stderr, "prismet: %s\n", unreachable->c_str());
        return 1;
    }

    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(qtArgc, qtArgv);
    QApplication::setApplicationName(QStringLiteral("prismet"));
    QGuiApplication::setDesktopFileName(QStringLiteral("prismet"));
    QApplication::setWindowIcon(QPixmap(AppIcon_xpm));
    QApplication::setStyle(new prismet::HintTimingStyle);

    // Qt's own dialogs (the colour chooser, context menus) speak the desktop's language.
    QTranslator qtTranslations;
    if (qtTranslations.load(QLocale::system(), QStringLiteral("qtbase"), QStringLiteral("_"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qtTranslations);

    prismet::TFormMain FormMain(prismet::FormMainDescription(),
                                prismet::ScreenSource::ForThisDesktop());
    FormMain.PlaceOnPrimaryMonitor();
    FormMain.show();
    return QApplication::exec();
}
