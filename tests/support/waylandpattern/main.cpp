// prismet_wayland_pattern RRGGBB | coords [TITLE]: a native Wayland window of one known colour,
// or one whose every device pixel tells where it is (red the column and green the row, each
// modulo 256, blue their multiples of 256 as 16 × column + row), so tests can point the picker at
// a surface XWayland knows nothing of and check which pixel it read. TITLE, by default
// "prismet-wayland-pattern", lets a compositor's rules place it. Maximised without decorations,
// since a Wayland client cannot place itself: its pixels are then the monitor's. Prints "ready"
// once the compositor has shown the first frame, then runs until killed or until "quit" arrives
// on standard input. Other lines change what it shows, each answered "ok" once painted:
//
//   paint RRGGBB X Y W H     that area in that colour from now on
//   blink X Y W H            that area alternates between black and white at 60 Hz
//   blink-outside X Y W H    all but that area does
//   still                    no blinking any more

#include <QApplication>
#include <QColor>
#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QSocketNotifier>
#include <QTimer>
#include <QWidget>
#include <cstdio>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

// The colour of the window's device pixel (x, y) in the coordinate pattern.
QRgb CoordColour(int x, int y) {
    return qRgb(x & 0xFF, y & 0xFF, ((x >> 8) & 0xF) << 4 | ((y >> 8) & 0xF));
}

class ColourWindow final : public QWidget {
public:
    // `colour` invalid: the coordinate pattern.
    ColourWindow(QColor colour, const QString& title) : Colour_(colour) {
        setWindowTitle(title);
        // A 60 Hz animation, as a video or a spinner repaints.
        Blink_.setTimerType(Qt::PreciseTimer);
        Blink_.setInterval(16);
        QObject::connect(&Blink_, &QTimer::timeout, this, [this] {
            Phase_ = !Phase_;
            update(Blinking_);
        });
    }

    // Carries out one command line; false for one it does not know.
    bool Command(const std::string& line) {
        char name[16] = {};
        unsigned rgb = 0;
        int x = 0;
        int y = 0;
        int w = 0;
        int h = 0;
        if (std::sscanf(line.c_str(), "paint %x %d %d %d %d", &rgb, &x, &y, &w, &h) == 5) {
            Painted_.push_back({QRect(x, y, w, h), QColor::fromRgb(rgb)});
            repaint(QRect(x, y, w, h));
            return true;
        }
        if (std::sscanf(line.c_str(), "%15s %d %d %d %d", name, &x, &y, &w, &h) == 5) {
            const std::string_view kind(name);
            if (kind == "blink")
                Blinking_ = QRegion(x, y, w, h);
            else if (kind == "blink-outside")
                Blinking_ = QRegion(rect()).subtracted(QRegion(x, y, w, h));
            else
                return false;
            Blink_.start();
            return true;
        }
        if (line.starts_with("still")) {
            Blink_.stop();
            const QRegion was = Blinking_;
            Blinking_ = {};
            repaint(was);
            return true;
        }
        return false;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (Colour_.isValid()) {
            painter.fillRect(rect(), Colour_);
        } else {
            // Painted in device pixels, whatever the output's scale; made again only when the
            // size or scale changes, since an animation repaints often.
            const qreal ratio = devicePixelRatioF();
            const QSize pixels = (QSizeF(size()) * ratio).toSize();
            if (Pattern_.size() != pixels || Pattern_.devicePixelRatio() != ratio) {
                Pattern_ = QImage(pixels, QImage::Format_RGB32);
                for (int y = 0; y < Pattern_.height(); ++y) {
                    auto* line = reinterpret_cast<QRgb*>(Pattern_.scanLine(y));
                    for (int x = 0; x < Pattern_.width(); ++x)
                        line[x] = CoordColour(x, y);
                }
                Pattern_.setDevicePixelRatio(ratio);
            }
            painter.drawImage(0, 0, Pattern_);
        }
        for (const auto& [area, colour] : Painted_)
            painter.fillRect(area, colour);
        painter.setClipRegion(Blinking_);
        if (!Blinking_.isEmpty())
            painter.fillRect(rect(), Phase_ ? Qt::white : Qt::black);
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
    struct Area {
        QRect Place;
        QColor Colour;
    };

    QColor Colour_;
    // The coordinate pattern as last painted.
    QImage Pattern_;
    std::vector<Area> Painted_;
    QRegion Blinking_;
    QTimer Blink_;
    bool Phase_ = false;
    bool Ready_ = false;
};

} // namespace

int main(int argc, char* argv[]) {
    qputenv("QT_QPA_PLATFORM", "wayland");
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
    std::string pending;
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        char chunk[256];
        const ssize_t length = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // Without input (none given, or its writer gone) it runs until killed.
        if (length <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(chunk, static_cast<std::size_t>(length));
        for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (line.starts_with("quit")) {
                QApplication::quit();
                return;
            }
            std::printf(window.Command(line) ? "ok\n" : "unknown command\n");
            std::fflush(stdout);
        }
    });
    return QApplication::exec();
}
