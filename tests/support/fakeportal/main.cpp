// prismet_fake_portal: a stand-in for the desktop portal's ScreenCast interface, for the cases a
// real desktop cannot be made to show on demand: a portal without the metadata cursor mode (as
// wlroots' and weston's are), a user who declines the request, and streams published by a
// stand-in compositor (prismet_standin_streams) offered as a compositor's portal reports them.
//   prismet_fake_portal --cursor-modes N [--decline] [--stream NODE:X,Y:WxH]...
// Each --stream is one PipeWire node with the position ("-" for none) and size the portal says
// it has. Without streams Start fails; with them it succeeds, and OpenPipeWireRemote hands over
// a connection to the session's PipeWire. It owns org.freedesktop.portal.Desktop, prints "ready"
// and answers until killed.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QPoint>
#include <QSize>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString DesktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString ScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");

// One entry of Start's "streams": a(ua{sv}).
struct StreamEntry {
    uint Node = 0;
    std::optional<QPoint> Position;
    QSize Size;
};

QDBusArgument& operator<<(QDBusArgument& argument, const StreamEntry& stream) {
    QVariantMap properties{{QStringLiteral("size"), stream.Size},
                           {QStringLiteral("source_type"), 1u}};
    if (stream.Position)
        properties.insert(QStringLiteral("position"), *stream.Position);
    argument.beginStructure();
    argument << stream.Node << properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, StreamEntry&) {
    return argument;
}

} // namespace

Q_DECLARE_METATYPE(StreamEntry)

namespace {

// "NODE:X,Y:WxH", X,Y "-" for no position.
std::optional<StreamEntry> ParseStream(const QString& text) {
    const QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() != 3)
        return std::nullopt;
    StreamEntry stream;
    bool ok = false;
    stream.Node = parts[0].toUInt(&ok);
    const QStringList size = parts[2].split(QLatin1Char('x'));
    if (!ok || size.size() != 2)
        return std::nullopt;
    stream.Size = QSize(size[0].toInt(), size[1].toInt());
    if (parts[1] != QLatin1String("-")) {
        const QStringList position = parts[1].split(QLatin1Char(','));
        if (position.size() != 2)
            return std::nullopt;
        stream.Position = QPoint(position[0].toInt(), position[1].toInt());
    }
    return stream;
}

// A new connection to the session's PipeWire daemon, as the real portal hands one over.
int ConnectToPipeWire() {
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QByteArray path = runtime + "/pipewire-0";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (runtime.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

QVariantMap MapOf(const QVariant& value) {
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

class FakeScreenCast final : public QDBusVirtualObject {
public:
    FakeScreenCast(uint cursorModes, bool decline, QList<StreamEntry> streams)
        : CursorModes_(cursorModes), Decline_(decline), Streams_(std::move(streams)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString member = message.member();
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties")) {
            if (message.arguments().value(0).toString() != ScreenCast) {
                connection.send(message.createErrorReply(
                    QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                    QStringLiteral("No such interface")));
                return true;
            }
            const QVariantMap properties{
                {QStringLiteral("AvailableCursorModes"), CursorModes_},
                {QStringLiteral("AvailableSourceTypes"), 7u},
                {QStringLiteral("version"), 4u},
            };
            if (member == QLatin1String("GetAll"))
                connection.send(message.createReply(QVariant(properties)));
            else
                connection.send(message.createReply(QVariant::fromValue(
                    QDBusVariant(properties.value(message.arguments().value(1).toString())))));
            return true;
        }
        if (message.interface() != ScreenCast)
            return false;
        // For the test's log.
        std::fprintf(stderr, "%s\n", qPrintable(member));
        if (member == QLatin1String("OpenPipeWireRemote")) {
            const int fd = ConnectToPipeWire();
            if (fd < 0) {
                connection.send(
                    message.createErrorReply(QStringLiteral("org.freedesktop.portal.Error.Failed"),
                                             QStringLiteral("No PipeWire")));
                return true;
            }
            // The descriptor is duplicated into the message; ours can go.
            const QDBusUnixFileDescriptor remote(fd);
            ::close(fd);
            connection.send(message.createReply(QVariant::fromValue(remote)));
            return true;
        }
        // Every call answers at once with its Request path, then through its Response signal.
        const QVariantMap options = MapOf(message.arguments().last());
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString request = DesktopPath + QStringLiteral("/request/") + sender +
                                QLatin1Char('/') +
                                options.value(QStringLiteral("handle_token")).toString();
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(request))));

        uint response = 0;
        QVariantMap results;
        if (member == QLatin1String("CreateSession"))
            results.insert(QStringLiteral("session_handle"),
                           DesktopPath + QStringLiteral("/session/") + sender + QLatin1Char('/') +
                               options.value(QStringLiteral("session_handle_token")).toString());
        else if (member == QLatin1String("Start") && Decline_)
            response = 1;
        else if (member == QLatin1String("Start") && !Streams_.isEmpty())
            results.insert(QStringLiteral("streams"), QVariant::fromValue(Streams_));
        else if (member == QLatin1String("Start"))
            response = 2;
        QDBusMessage signal = QDBusMessage::createTargetedSignal(
            message.service(), request, QStringLiteral("org.freedesktop.portal.Request"),
            QStringLiteral("Response"));
        signal << response << results;
        connection.send(signal);
        return true;
    }

private:
    uint CursorModes_;
    bool Decline_;
    QList<StreamEntry> Streams_;
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const qsizetype modes = args.indexOf(QStringLiteral("--cursor-modes"));
    if (modes < 0 || modes + 1 >= args.size()) {
        std::fprintf(stderr, "usage: prismet_fake_portal --cursor-modes N [--decline] "
                             "[--stream NODE:X,Y:WxH]...\n");
        return 2;
    }
    qDBusRegisterMetaType<StreamEntry>();
    qDBusRegisterMetaType<QList<StreamEntry>>();
    QList<StreamEntry> streams;
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != QLatin1String("--stream"))
            continue;
        const std::optional<StreamEntry> stream = ParseStream(args[i + 1]);
        if (!stream) {
            std::fprintf(stderr, "prismet_fake_portal: bad stream \"%s\"\n",
                         qPrintable(args[i + 1]));
            return 2;
        }
        streams.append(*stream);
    }
    FakeScreenCast portal(args[modes + 1].toUInt(), args.contains(QStringLiteral("--decline")),
                          streams);
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.registerVirtualObject(DesktopPath, &portal) ||
        !bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"))) {
        std::fprintf(stderr, "prismet_fake_portal: cannot own the portal's name\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    return QCoreApplication::exec();
}
