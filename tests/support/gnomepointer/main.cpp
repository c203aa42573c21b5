// prismet_gnome_pointer: moves and clicks the pointer of a mutter session from outside, the way
// a remote desktop does (org.gnome.Mutter.RemoteDesktop), since XTEST on XWayland cannot move
// the pointer over Wayland windows. mutter ends such a session when its D-Bus client leaves, so
// one process holds it and takes commands on standard input, one a line:
//   move X Y      pointer to (X, Y) of the recorded monitor
//   click         left button pressed and released
// It prints "ready" once the session runs and "ok" after each command.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QSocketNotifier>
#include <QTextStream>
#include <cstdio>
#include <unistd.h>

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
    const QString streamPath =
        Value(QDBusReply<QDBusObjectPath>(
                  castSession.call(QStringLiteral("RecordMonitor"), QString(), QVariantMap())),
              "RecordMonitor")
            .path();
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
        if (words.size() == 3 && words[0] == QLatin1String("move")) {
            reply = session.call(QStringLiteral("NotifyPointerMotionAbsolute"), streamPath,
                                 words[1].toDouble(), words[2].toDouble());
        } else if (words.size() == 1 && words[0] == QLatin1String("click")) {
            reply = session.call(QStringLiteral("NotifyPointerButton"), LeftButton, true);
            if (reply.type() != QDBusMessage::ErrorMessage)
                reply = session.call(QStringLiteral("NotifyPointerButton"), LeftButton, false);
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
