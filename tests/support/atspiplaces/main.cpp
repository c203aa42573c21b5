// prismet_atspi_places: what an application shows, as assistive technologies read it: every
// accessible object of the applications named APP on the session's accessibility bus (AT-SPI),
// one line each, "ROLE<TAB>NAME<TAB>X Y W H", its place in its window's pixels. For clicks at
// the places of a desktop's own dialogs, whose content no compositor tells.
//   prismet_atspi_places APP
// Exits 1 when no accessibility bus answers; prints nothing on stdout when no such application
// is there, and on stderr which are.

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QDBusVariant>
#include <cstdio>
#include <set>

namespace {

const QString AccessibleInterface = QStringLiteral("org.a11y.atspi.Accessible");
// Screen coordinates, which a Wayland client, knowing no place of its window, counts from its
// window's corner. (Qt 5's window coordinates are broken.)
constexpr uint ScreenCoordinates = 0;
// Deep enough for a dialog; a cycle in a broken tree stops here too.
constexpr int MaxDepth = 40;

struct Reference {
    QString Service;
    QDBusObjectPath Path;
};

QDBusMessage Ask(QDBusConnection& bus, const Reference& object, const QString& interface,
                 const QString& method, const QVariantList& args = {}) {
    QDBusMessage call =
        QDBusMessage::createMethodCall(object.Service, object.Path.path(), interface, method);
    call.setArguments(args);
    return bus.call(call, QDBus::Block, 2000);
}

QList<Reference> Children(QDBusConnection& bus, const Reference& object) {
    QList<Reference> children;
    const QDBusMessage reply = Ask(bus, object, AccessibleInterface, QStringLiteral("GetChildren"));
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return children;
    const QDBusArgument list = reply.arguments().constFirst().value<QDBusArgument>();
    list.beginArray();
    while (!list.atEnd()) {
        Reference child;
        list.beginStructure();
        list >> child.Service >> child.Path;
        list.endStructure();
        children.append(child);
    }
    list.endArray();
    return children;
}

QString Name(QDBusConnection& bus, const Reference& object) {
    const QDBusMessage reply =
        Ask(bus, object, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
            {AccessibleInterface, QStringLiteral("Name")});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().value<QDBusVariant>().variant().toString();
}

QString Text(QDBusConnection& bus, const Reference& object, const QString& interface,
             const QString& method, const QVariantList& args = {}) {
    const QDBusMessage reply = Ask(bus, object, interface, method, args);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return {};
    return reply.arguments().constFirst().toString();
}

QString Place(QDBusConnection& bus, const Reference& object) {
    const QDBusMessage reply = Ask(bus, object, QStringLiteral("org.a11y.atspi.Component"),
                                   QStringLiteral("GetExtents"), {ScreenCoordinates});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QStringLiteral("- - - -");
    int x = 0, y = 0, w = 0, h = 0;
    const QDBusArgument box = reply.arguments().constFirst().value<QDBusArgument>();
    box.beginStructure();
    box >> x >> y >> w >> h;
    box.endStructure();
    return QStringLiteral("%1 %2 %3 %4").arg(x).arg(y).arg(w).arg(h);
}

void Print(QDBusConnection& bus, const Reference& object, int depth, std::set<QString>& seen) {
    if (depth > MaxDepth || !seen.insert(object.Service + object.Path.path()).second)
        return;
    const QString role = Text(bus, object, AccessibleInterface, QStringLiteral("GetRoleName"));
    const QString line = role + '\t' + Name(bus, object).simplified() + '\t' + Place(bus, object);
    std::printf("%s\n", qPrintable(line));
    for (const Reference& child : Children(bus, object))
        Print(bus, child, depth + 1, seen);
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: prismet_atspi_places APP\n");
        return 2;
    }
    const QString wanted = QString::fromLocal8Bit(argv[1]);
    const QDBusReply<QString> address =
        QDBusConnection::sessionBus().call(QDBusMessage::createMethodCall(
            QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
            QStringLiteral("org.a11y.Bus"), QStringLiteral("GetAddress")));
    if (!address.isValid()) {
        std::fprintf(stderr, "no accessibility bus: %s\n", qPrintable(address.error().message()));
        return 1;
    }
    QDBusConnection bus = QDBusConnection::connectToBus(address.value(), QStringLiteral("atspi"));
    if (!bus.isConnected()) {
        std::fprintf(stderr, "cannot connect to the accessibility bus %s\n",
                     qPrintable(address.value()));
        return 1;
    }
    const Reference desktop{QStringLiteral("org.a11y.atspi.Registry"),
                            QDBusObjectPath(QStringLiteral("/org/a11y/atspi/accessible/root"))};
    std::set<QString> seen;
    QStringList others;
    for (const Reference& application : Children(bus, desktop)) {
        const QString name = Name(bus, application);
        if (name == wanted)
            Print(bus, application, 0, seen);
        else
            others << name;
    }
    if (seen.empty())
        std::fprintf(stderr, "no %s among the applications here: %s\n", qPrintable(wanted),
                     qPrintable(others.join(QStringLiteral(", "))));
    std::fflush(stdout);
    return 0;
}
