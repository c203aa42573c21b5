// prismet_fake_portal: a stand-in for the desktop portal's ScreenCast interface, for the cases a
// real desktop cannot be made to show on demand: a portal without the metadata cursor mode (as
// wlroots' and weston's are), a user who declines the request, a back end that is not up yet,
// and casts whose streams a test publishes itself (prismet_standin_streams), offered as a
// compositor's portal reports them.
//   prismet_fake_portal --cursor-modes N [--decline] [--unready N] [--dies-in METHOD]
//                       [--dies-after METHOD] [--back-end FILE] [--stream NODE[:X,Y:WxH]]...
// --unready N: the first N property reads find no source type and no cursor mode, as while the
// portal's back end restarts. --dies-in METHOD: it exits on that ScreenCast call, unanswered, as
// a portal that crashes handling it; --dies-after METHOD: it answers that call with its Request
// and exits before the Response, as one that crashes while its dialog shows. --back-end FILE:
// the sessions of the portal's back end, one handle a line, shared by the portals given the same
// FILE: a back end outlives a portal that crashed, with its sessions, and fails a new session
// at the handle of one it has. Each --stream is one
// PipeWire node, with the position ("-" for none) and size the portal says it has; a bare NODE is
// at (0, 0), 1280x720. With streams Start hands them out and OpenPipeWireRemote a connection to the
// session's PipeWire daemon; without, Start fails (or is declined). It owns
// org.freedesktop.portal.Desktop, prints "ready", then one line for each ScreenCast call it answers
// (its name; for Start, then a space and the parent window it was given), and answers until killed.

#include "PipeWireSocket.h"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusUnixFileDescriptor>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QFile>
#include <QPoint>
#include <QSize>
#include <QTimer>
#include <cstdio>
#include <cstdlib>
#include <optional>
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

// "NODE:X,Y:WxH", X,Y "-" for no position; or "NODE", a monitor at (0, 0) of 1280x720.
std::optional<StreamEntry> ParseStream(const QString& text) {
    QStringList parts = text.split(QLatin1Char(':'));
    if (parts.size() == 1)
        parts << QStringLiteral("0,0") << QStringLiteral("1280x720");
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

QVariantMap MapOf(const QVariant& value) {
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

struct Behaviour {
    uint CursorModes = 0;
    bool Decline = false;
    int Unready = 0;
    QString DiesIn;
    QString DiesAfter;
    QString BackEnd;
    QList<StreamEntry> Streams;
};

class FakeScreenCast final : public QDBusVirtualObject {
public:
    explicit FakeScreenCast(Behaviour behaviour) : Behaviour_(std::move(behaviour)) {}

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
            // While the back end is away, the portal knows of no source and no cursor mode.
            const bool unready = Behaviour_.Unready > 0;
            if (unready && member == QLatin1String("GetAll"))
                --Behaviour_.Unready;
            const QVariantMap properties{
                {QStringLiteral("AvailableCursorModes"), unready ? 0u : Behaviour_.CursorModes},
                {QStringLiteral("AvailableSourceTypes"), unready ? 0u : 7u},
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
        std::printf("%s", qPrintable(member));
        if (member == QLatin1String("Start"))
            std::printf(" %s", qPrintable(message.arguments().value(1).toString()));
        std::printf("\n");
        std::fflush(stdout);
        if (member == Behaviour_.DiesIn)
            std::_Exit(3);
        if (member == QLatin1String("OpenPipeWireRemote")) {
            const int fd = prismet::xtest::ConnectToPipeWire();
            connection.send(
                fd < 0 ? message.createErrorReply(
                             QStringLiteral("org.freedesktop.portal.Error.Failed"),
                             QStringLiteral("No PipeWire daemon"))
                       : message.createReply(QVariant::fromValue(QDBusUnixFileDescriptor(fd))));
            if (fd >= 0)
                ::close(fd);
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
        if (member == Behaviour_.DiesAfter) {
            // Once the answer has gone out of the event loop.
            QTimer::singleShot(200, [] { std::_Exit(3); });
            return true;
        }

        uint response = 0;
        QVariantMap results;
        if (member == QLatin1String("CreateSession")) {
            const QString session =
                DesktopPath + QStringLiteral("/session/") + sender + QLatin1Char('/') +
                options.value(QStringLiteral("session_handle_token")).toString();
            if (BackEndHas(session))
                response = 2;
            else
                results.insert(QStringLiteral("session_handle"), session);
        } else if (member == QLatin1String("Start") && Behaviour_.Decline)
            response = 1;
        else if (member == QLatin1String("Start") && !Behaviour_.Streams.isEmpty())
            results.insert(QStringLiteral("streams"), QVariant::fromValue(Behaviour_.Streams));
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
    // Whether the back end has `session` already; if not, it has it from now on.
    bool BackEndHas(const QString& session) const {
        if (Behaviour_.BackEnd.isEmpty())
            return false;
        QFile file(Behaviour_.BackEnd);
        if (file.open(QIODevice::ReadOnly) &&
            QString::fromUtf8(file.readAll()).split(QLatin1Char('\n')).contains(session))
            return true;
        file.close();
        if (file.open(QIODevice::Append))
            file.write((session + QLatin1Char('\n')).toUtf8());
        return false;
    }

    Behaviour Behaviour_;
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    qDBusRegisterMetaType<StreamEntry>();
    qDBusRegisterMetaType<QList<StreamEntry>>();
    const QStringList args = QCoreApplication::arguments();
    // The argument after `option`; null when it is not given.
    const auto text = [&args](const char* option) -> QString {
        const qsizetype at = args.indexOf(QLatin1String(option));
        return at < 0 || at + 1 >= args.size() ? QString() : args[at + 1];
    };
    const auto value = [&text](const char* option) -> std::optional<uint> {
        const QString given = text(option);
        if (given.isNull())
            return std::nullopt;
        return given.toUInt();
    };
    const std::optional<uint> modes = value("--cursor-modes");
    if (!modes) {
        std::fprintf(stderr,
                     "usage: prismet_fake_portal --cursor-modes N [--decline] "
                     "[--unready N] [--dies-in METHOD] [--dies-after METHOD] [--back-end FILE] "
                     "[--stream NODE[:X,Y:WxH]]...\n");
        return 2;
    }
    QList<StreamEntry> streams;
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != QLatin1String("--stream"))
            continue;
        const std::optional<StreamEntry> stream = ParseStream(args[i + 1]);
        if (!stream) {
            std::fprintf(stderr, "prismet_fake_portal: bad --stream %s\n", qPrintable(args[i + 1]));
            return 2;
        }
        streams.append(*stream);
    }
    FakeScreenCast portal(Behaviour{.CursorModes = *modes,
                                    .Decline = args.contains(QStringLiteral("--decline")),
                                    .Unready = static_cast<int>(value("--unready").value_or(0)),
                                    .DiesIn = text("--dies-in"),
                                    .DiesAfter = text("--dies-after"),
                                    .BackEnd = text("--back-end"),
                                    .Streams = streams});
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
