// prismet_wayland_pattern RRGGBB | coords [TITLE]: a native Wayland window of one known colour,
// or one whose every device pixel tells where it is (red the column and green the row, each
// modulo 256, blue their multiples of 256 as 16 × column + row), so tests can point the picker at
// a surface XWayland knows nothing of and check which pixel it read. Maximised, since a Wayland
// client cannot place itself; prints "ready" once the compositor has shown the first frame, then
// runs until killed or until "quit" arrives on standard input. TITLE, by default
// "prismet-wayland-pattern", lets a compositor's rules place it.

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <string_view>
#include <unistd.h>

namespace {

// The colour of the window's device pixel (x, y) in the coordinate pattern.
QRgb CoordColour(int x, int y) {
    return qRgb(x & 0xFF, y & 0xFF, ((x >> 8) & 0xF) << 4 | ((y >> 8) & 0xF));
}

class ColourWindow final : public QWidget {
public:
    // `colour` invalid: the coordinate pattern.
    ColourWindow(QColor colour, const QString& title) : Colour_(colour) { setWindowTitle(title); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (Colour_.isValid()) {
            painter.fillRect(rect(), Colour_);
        } else {
            // Painted in device pixels, whatever the output's scale.
            const qreal ratio = devicePixelRatioF();
            QImage image((QSizeF(size()) * ratio).toSize(), QImage::Format_RGB32);
            for (int y = 0; y < image.height(); ++y) {
                auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
                for (int x = 0; x < image.width(); ++x)
                    line[x] = CoordColour(x, y);
            }
            image.setDevicePixelRatio(ratio);
            painter.drawImage(0, 0, image);
        }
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
    // Nothing but the pattern: where the compositor draws no frame, Qt draws none either.
    qputenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
    QApplication app(argc, argv);
    const bool coords = argc >= 2 && std::string_view(argv[1]) == "coords";
    if (argc < 2 || argc > 3 ||
        (!coords && !QColor::isValidColorName(QLatin1String("#") + QLatin1String(argv[1])))) {
        std::fprintf(stderr, "usage: prismet_wayland_pattern RRGGBB|coords [TITLE]\n");
        return 2;
    }
    const QString title =
        argc == 3 ? QString::fromLocal8Bit(argv[2]) : QStringLiteral("prismet-wayland-pattern");
    ColourWindow window(coords ? QColor() : QColor(QLatin1String("#") + QLatin1String(argv[1])),
                        title);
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
