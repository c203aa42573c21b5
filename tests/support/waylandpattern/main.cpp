// prismet_wayland_pattern: a native Wayland window of one known colour, so tests can point the
// picker at a surface XWayland knows nothing of. Maximised, since a Wayland client cannot place
// itself; prints "ready" once the compositor has shown the first frame, then runs until killed
// or until "quit" arrives on standard input.

#include <QApplication>
#include <QColor>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace {

class ColourWindow final : public QWidget {
public:
    explicit ColourWindow(QColor colour) : Colour_(colour) {
        setWindowTitle(QStringLiteral("prismet-wayland-pattern"));
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter(this).fillRect(rect(), Colour_);
        if (Ready_)
            return;
        Ready_ = true;
        // After this paint has been handed to the compositor.
        QTimer::singleShot(200, [] {
            std::printf("ready\n");
            std::fflush(stdout);
        });
    }

private:
    QColor Colour_;
    bool Ready_ = false;
};

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "wayland");
    QApplication app(argc, argv);
    if (argc != 2 || !QColor::isValidColorName(QLatin1String("#") + QLatin1String(argv[1]))) {
        std::fprintf(stderr, "usage: prismet_wayland_pattern RRGGBB\n");
        return 2;
    }
    ColourWindow window(QColor(QLatin1String("#") + QLatin1String(argv[1])));
    window.showMaximized();

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&input] {
        char line[64];
        const ssize_t length = ::read(STDIN_FILENO, line, sizeof line);
        // Without input (none given, or its writer gone) it runs until killed.
        if (length <= 0)
            input.setEnabled(false);
        else if (std::string_view(line, static_cast<std::size_t>(length)).starts_with("quit"))
            QApplication::quit();
    });
    return QApplication::exec();
}
