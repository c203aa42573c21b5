// prismet_fake_portal: a stand-in for the desktop portal's ScreenCast interface, for the cases a
// real desktop cannot be made to show on demand: a portal without the metadata cursor mode (as
// wlroots' and weston's are), and a user who declines the request.
//   prismet_fake_portal --cursor-modes N [--decline]
// It owns org.freedesktop.portal.Desktop, prints "ready" and answers until killed.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <cstdio>

namespace {

const QString DesktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString ScreenCast = QStringLiteral("org.freedesktop.portal.ScreenCast");

QVariantMap MapOf(const QVariant& value) {
    if (value.canConvert<QDBusArgument>())
        return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

class FakeScreenCast final : public QDBusVirtualObject {
public:
    FakeScreenCast(uint cursorModes, bool decline) : CursorModes_(cursorModes), Decline_(decline) {}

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
};

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const qsizetype modes = args.indexOf(QStringLiteral("--cursor-modes"));
    if (modes < 0 || modes + 1 >= args.size()) {
        std::fprintf(stderr, "usage: prismet_fake_portal --cursor-modes N [--decline]\n");
        return 2;
    }
    FakeScreenCast portal(args[modes + 1].toUInt(), args.contains(QStringLiteral("--decline")));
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
