// prismet_gnome_pointer: moves and clicks the pointer of a mutter session from outside, the way
// a remote desktop does (org.gnome.Mutter.RemoteDesktop), since XTEST on XWayland cannot move
// the pointer over Wayland windows, and shows what the monitor shows through the same session's
// screen cast, since XWayland sees no native window. mutter ends such a session when its D-Bus
// client leaves, so one process holds it and takes commands on standard input, one a line:
//   move N X Y    pointer to device pixel (X, Y) of monitor N
//   click         left button pressed and released
//   key KEYSYM    that key pressed and released (an X keysym, in decimal)
//   grab N PATH   monitor N's newest picture, pointer left out, written to PATH as a PNG
// The monitors are the connectors named on the command line, in that order (N counts from 0),
// or the primary monitor alone when none is named. It prints "ready" once the session runs and
// "ok" after each command.

#include "PipeWireRemote.h"
#include "PipeWireSocket.h"
#include "PipeWireStream.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QImage>
#include <QSocketNotifier>
#include <QTest>
#include <QTextStream>
#include <cstdio>
#include <memory>
#include <optional>
#include <unistd.h>
#include <vector>

namespace {

const QString MutterRemoteDesktop = QStringLiteral("org.gnome.Mutter.RemoteDesktop");
const QString MutterScreenCast = QStringLiteral("org.gnome.Mutter.ScreenCast");
// evdev's BTN_LEFT.
constexpr int LeftButton = 0x110;

[[noreturn]] void Die(const QString& what) {
    std::fprintf(stderr, "prismet_gnome_pointer: %s\n", qPrintable(what));
    std::exit(1);
}

template <typename T> T Value(const QDBusReply<T>& reply, const char* what) {
    if (!reply.isValid())
        Die(QStringLiteral("%1: %2").arg(QLatin1String(what), reply.error().message()));
    return reply.value();
}

// The monitor's picture, from the node mutter announces for the recorded stream. Nothing is
// received before the first grab asks for it.
class MonitorPicture final : public QObject {
    Q_OBJECT

public:
    // Listens for the node of `streamPath`, which mutter announces once the session starts.
    MonitorPicture(QDBusConnection bus, const QString& streamPath) {
        bus.connect(MutterScreenCast, streamPath, MutterScreenCast + QStringLiteral(".Stream"),
                    QStringLiteral("PipeWireStreamAdded"), this, SLOT(OnStreamAdded(uint)));
    }

    // Writes the newest picture to `path`; false, with `error` set, when none comes in time.
    bool Save(const QString& path, QString& error) {
        if (!Node_ && !QTest::qWaitFor([this] { return Node_.has_value(); }, 10000)) {
            error = QStringLiteral("mutter announced no PipeWire node");
            return false;
        }
        if (!Stream_) {
            const int fd = prismet::xtest::ConnectToPipeWire();
            if (fd < 0) {
                error = QStringLiteral("cannot reach PipeWire's socket");
                return false;
            }
            Remote_ = std::make_unique<prismet::PipeWireRemote>(fd);
            if (Remote_->Core() == nullptr) {
                error = QStringLiteral("no connection to PipeWire");
                return false;
            }
            Stream_ = std::make_unique<prismet::PipeWireStream>(
                Remote_->Core(), *Node_, prismet::PipeWireStream::Pacing::EveryFrame);
        }
        if (!QTest::qWaitFor([this] { return !Stream_->Frame().Empty(); }, 10000)) {
            error = QStringLiteral("the screen cast brought no picture");
            return false;
        }
        const prismet::FramePixels& frame = Stream_->Frame();
        QImage image(frame.Width(), frame.Height(), QImage::Format_RGB32);
        for (int y = 0; y < frame.Height(); ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < frame.Width(); ++x) {
                const auto bgr = static_cast<std::uint32_t>(frame.At(x, y));
                line[x] = qRgb(bgr & 0xFF, (bgr >> 8) & 0xFF, (bgr >> 16) & 0xFF);
            }
        }
        if (!image.save(path, "PNG")) {
            error = QStringLiteral("cannot write ") + path;
            return false;
        }
        return true;
    }

private Q_SLOTS:
    void OnStreamAdded(uint node) { Node_ = node; }

private:
    std::optional<std::uint32_t> Node_;
    std::unique_ptr<prismet::PipeWireRemote> Remote_;
    std::unique_ptr<prismet::PipeWireStream> Stream_;
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    QDBusConnection bus = QDBusConnection::sessionBus();

    QDBusInterface remote(MutterRemoteDesktop, QStringLiteral("/org/gnome/Mutter/RemoteDesktop"),
                          MutterRemoteDesktop, bus);
    const QString sessionPath =
        Value(QDBusReply<QDBusObjectPath>(remote.call(QStringLiteral("CreateSession"))),
              "RemoteDesktop.CreateSession")
            .path();
    QDBusInterface session(MutterRemoteDesktop, sessionPath,
                           MutterRemoteDesktop + QStringLiteral(".Session"), bus);
    const QString sessionId = session.property("SessionId").toString();
    if (sessionId.isEmpty())
        Die(QStringLiteral("the remote desktop session has no id"));

    QDBusInterface cast(MutterScreenCast, QStringLiteral("/org/gnome/Mutter/ScreenCast"),
                        MutterScreenCast, bus);
    const QString castPath =
        Value(QDBusReply<QDBusObjectPath>(
                  cast.call(QStringLiteral("CreateSession"),
                            QVariantMap{{QStringLiteral("remote-desktop-session-id"), sessionId}})),
              "ScreenCast.CreateSession")
            .path();
    QDBusInterface castSession(MutterScreenCast, castPath,
                               MutterScreenCast + QStringLiteral(".Session"), bus);
    QStringList connectors = app.arguments().mid(1);
    if (connectors.isEmpty())
        connectors << QString();
    // Each monitor's stream, the coordinates of whose pointer events are its device pixels.
    std::vector<QString> streamPaths;
    std::vector<std::unique_ptr<MonitorPicture>> pictures;
    for (const QString& connector : connectors) {
        streamPaths.push_back(Value(QDBusReply<QDBusObjectPath>(castSession.call(
                                        QStringLiteral("RecordMonitor"), connector, QVariantMap())),
                                    "RecordMonitor")
                                  .path());
        pictures.push_back(std::make_unique<MonitorPicture>(bus, streamPaths.back()));
    }
    const auto monitor = [&](const QString& word) {
        bool number = false;
        const uint index = word.toUInt(&number);
        if (!number || index >= streamPaths.size())
            Die(QStringLiteral("no monitor ") + word);
        return index;
    };
    const QDBusMessage started = session.call(QStringLiteral("Start"));
    if (started.type() == QDBusMessage::ErrorMessage)
        Die(QStringLiteral("Start: ") + started.errorMessage());
    std::printf("ready\n");
    std::fflush(stdout);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QTextStream lines(stdin);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        const QString line = lines.readLine();
        if (line.isNull()) {
            QCoreApplication::quit();
            return;
        }
        const QStringList words = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        QDBusMessage reply;
        if (words.size() == 4 && words[0] == QLatin1String("move")) {
            reply = session.call(QStringLiteral("NotifyPointerMotionAbsolute"),
                                 streamPaths[monitor(words[1])], words[2].toDouble(),
                                 words[3].toDouble());
        } else if (words.size() == 1 && words[0] == QLatin1String("click")) {
            reply = session.call(QStringLiteral("NotifyPointerButton"), LeftButton, true);
            if (reply.type() != QDBusMessage::ErrorMessage)
                reply = session.call(QStringLiteral("NotifyPointerButton"), LeftButton, false);
        } else if (words.size() == 2 && words[0] == QLatin1String("key")) {
            reply = session.call(QStringLiteral("NotifyKeyboardKeysym"), words[1].toUInt(), true);
            if (reply.type() != QDBusMessage::ErrorMessage)
                reply =
                    session.call(QStringLiteral("NotifyKeyboardKeysym"), words[1].toUInt(), false);
        } else if (words.size() == 3 && words[0] == QLatin1String("grab")) {
            QString error;
            if (!pictures[monitor(words[1])]->Save(words[2], error))
                Die(error);
        } else {
            Die(QStringLiteral("unknown command: ") + line);
        }
        if (reply.type() == QDBusMessage::ErrorMessage)
            Die(reply.errorMessage());
        std::printf("ok\n");
        std::fflush(stdout);
    });
    return QCoreApplication::exec();
}

#include "main.moc"
