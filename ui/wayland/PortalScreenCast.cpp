#include "PortalScreenCast.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>

namespace prismet {
namespace {

const QString Service = QStringLiteral("org.freedesktop.portal.Desktop");
const QString DesktopPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString ScreenCastInterface = QStringLiteral("org.freedesktop.portal.ScreenCast");
const QString RequestInterface = QStringLiteral("org.freedesktop.portal.Request");
const QString SessionInterface = QStringLiteral("org.freedesktop.portal.Session");

// Source type and persist mode of the ScreenCast interface.
constexpr std::uint32_t MonitorSource = 1;
constexpr std::uint32_t PersistUntilRevoked = 2;
// The interface version that knows restore tokens.
constexpr std::uint32_t RestoreTokenVersion = 4;

// Response codes of org.freedesktop.portal.Request.
constexpr uint ResponseSuccess = 0;
constexpr uint ResponseCancelled = 1;

QDBusConnection Bus() {
    return QDBusConnection::sessionBus();
}

// The last element of a new request's or session's path, never used before by this process:
// a cast asked anew must not meet the objects of an earlier one that the portal, or its back
// end, still has (a back end outlives a portal that crashed, with the sessions it had).
QString NewHandleToken() {
    static unsigned count = 0;
    return QStringLiteral("prismet%1").arg(++count);
}

QPoint PointOf(const QVariant& value) {
    if (!value.canConvert<QDBusArgument>())
        return {};
    const auto argument = value.value<QDBusArgument>();
    int x = 0;
    int y = 0;
    argument.beginStructure();
    argument >> x >> y;
    argument.endStructure();
    return {x, y};
}

} // namespace

QString PortalScreenCast::ServiceName() {
    return Service;
}

PortalScreenCast::PortalScreenCast(std::optional<QString> restoreToken, QString parentWindow,
                                   QObject* parent)
    : QObject(parent), RestoreToken_(std::move(restoreToken)),
      ParentWindow_(std::move(parentWindow)) {
    // A portal that crashes after taking a request sends no Response: nothing else would end
    // the wait.
    Leaving_.setConnection(Bus());
    Leaving_.setWatchMode(QDBusServiceWatcher::WatchForUnregistration);
    Leaving_.addWatchedService(Service);
    connect(&Leaving_, &QDBusServiceWatcher::serviceUnregistered, this,
            [this] { Fail(Problem::Vanished); });
    CheckPortal();
}

PortalScreenCast::~PortalScreenCast() {
    if (!RequestPath_.isEmpty())
        Bus().disconnect(Service, RequestPath_, RequestInterface, QStringLiteral("Response"), this,
                         SLOT(OnResponse(uint, QVariantMap)));
    if (Session_.isEmpty())
        return;
    Bus().disconnect(Service, Session_, SessionInterface, QStringLiteral("Closed"), this,
                     SLOT(OnSessionClosed()));
    Bus().asyncCall(QDBusMessage::createMethodCall(Service, Session_, SessionInterface,
                                                   QStringLiteral("Close")));
}

void PortalScreenCast::CheckPortal() {
    // One call answers three questions: is there a portal, has it a ScreenCast interface, and
    // can it send the pointer's position as metadata.
    QDBusMessage call = QDBusMessage::createMethodCall(
        Service, DesktopPath, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("GetAll"));
    call << ScreenCastInterface;
    auto* watcher = new QDBusPendingCallWatcher(Bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QVariantMap> reply = *w;
        if (reply.isError()) {
            const QDBusError::ErrorType type = reply.error().type();
            const bool noInterface = type == QDBusError::InvalidArgs ||
                                     type == QDBusError::UnknownInterface ||
                                     type == QDBusError::UnknownObject;
            Fail(ProblemOf(reply.error(), noInterface ? Problem::NoScreenCast : Problem::NoPortal));
            return;
        }
        const QVariantMap properties = reply.value();
        if (properties.isEmpty()) {
            Fail(Problem::NoScreenCast);
            return;
        }
        // While its back end is away (starting, or restarting after a crash) the portal offers
        // no source type and no cursor mode: that says nothing yet about what it can send.
        if (properties.value(QStringLiteral("AvailableSourceTypes")).toUInt() == 0) {
            Fail(Problem::NotReady);
            return;
        }
        const uint cursorModes = properties.value(QStringLiteral("AvailableCursorModes")).toUInt();
        if ((cursorModes & MetadataCursorMode) == 0) {
            Fail(Problem::NoMetadataCursor);
            return;
        }
        Version_ = properties.value(QStringLiteral("version")).toUInt();
        CreateSession();
    });
}

void PortalScreenCast::CreateSession() {
    Step_ = Step::Creating;
    Request(QStringLiteral("CreateSession"),
            {QVariantMap{{QStringLiteral("session_handle_token"), NewHandleToken()}}});
}

void PortalScreenCast::SelectSources() {
    Step_ = Step::Selecting;
    QVariantMap options{
        {QStringLiteral("types"), QVariant::fromValue(MonitorSource)},
        {QStringLiteral("multiple"), true},
        {QStringLiteral("cursor_mode"), QVariant::fromValue(MetadataCursorMode)},
    };
    if (Version_ >= RestoreTokenVersion) {
        options.insert(QStringLiteral("persist_mode"), QVariant::fromValue(PersistUntilRevoked));
        if (RestoreToken_)
            options.insert(QStringLiteral("restore_token"), *RestoreToken_);
    }
    Request(QStringLiteral("SelectSources"),
            {QVariant::fromValue(QDBusObjectPath(Session_)), options});
}

void PortalScreenCast::Start() {
    Step_ = Step::Starting;
    // Of the requests, only Start takes a parent window: the dialog comes with it.
    Request(QStringLiteral("Start"),
            {QVariant::fromValue(QDBusObjectPath(Session_)), ParentWindow_, QVariantMap()});
    Q_EMIT Asking();
}

void PortalScreenCast::OpenPipeWireRemote() {
    Step_ = Step::Opening;
    QDBusMessage call = QDBusMessage::createMethodCall(Service, DesktopPath, ScreenCastInterface,
                                                       QStringLiteral("OpenPipeWireRemote"));
    call << QVariant::fromValue(QDBusObjectPath(Session_)) << QVariantMap();
    auto* watcher = new QDBusPendingCallWatcher(Bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
        if (reply.isError() || !reply.value().isValid()) {
            Fail(ProblemOf(reply.error(), Problem::Failed));
            return;
        }
        Step_ = Step::Running;
        Q_EMIT Started(reply.value(), Streams_, NewRestoreToken_);
    });
}

void PortalScreenCast::Request(const QString& method, QVariantList args) {
    // The Request object's path is known before the call, so we listen before it can answer.
    const QString token = NewHandleToken();
    QString sender = Bus().baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    RequestPath_ = DesktopPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    Bus().connect(Service, RequestPath_, RequestInterface, QStringLiteral("Response"), this,
                  SLOT(OnResponse(uint, QVariantMap)));

    QVariantMap options = args.takeLast().toMap();
    options.insert(QStringLiteral("handle_token"), token);
    args.append(options);
    QDBusMessage call =
        QDBusMessage::createMethodCall(Service, DesktopPath, ScreenCastInterface, method);
    call.setArguments(args);
    auto* watcher = new QDBusPendingCallWatcher(Bus().asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (!w->isError())
            return;
        // Sources are chosen with the token: an error there is the token's.
        const bool tokenRefused = Step_ == Step::Selecting && RestoreToken_.has_value();
        Fail(ProblemOf(w->error(), tokenRefused ? Problem::TokenRefused : Problem::Failed));
    });
}

void PortalScreenCast::OnResponse(uint response, const QVariantMap& results) {
    Bus().disconnect(Service, RequestPath_, RequestInterface, QStringLiteral("Response"), this,
                     SLOT(OnResponse(uint, QVariantMap)));
    RequestPath_.clear();
    if (response != ResponseSuccess) {
        Fail(response == ResponseCancelled ? Problem::Declined : Problem::Failed);
        return;
    }
    switch (Step_) {
    case Step::Creating:
        Session_ = results.value(QStringLiteral("session_handle")).toString();
        if (Session_.isEmpty()) {
            Fail(Problem::Failed);
            return;
        }
        Bus().connect(Service, Session_, SessionInterface, QStringLiteral("Closed"), this,
                      SLOT(OnSessionClosed()));
        SelectSources();
        break;
    case Step::Selecting:
        Start();
        break;
    case Step::Starting:
        Streams_ = StreamsOf(results.value(QStringLiteral("streams")));
        NewRestoreToken_ = results.value(QStringLiteral("restore_token")).toString();
        if (Streams_.isEmpty()) {
            Fail(Problem::Failed);
            return;
        }
        OpenPipeWireRemote();
        break;
    case Step::Checking:
    case Step::Opening:
    case Step::Running:
    case Step::Over:
        break;
    }
}

QList<PortalScreenCast::Stream> PortalScreenCast::StreamsOf(const QVariant& value) {
    QList<Stream> streams;
    if (!value.canConvert<QDBusArgument>())
        return streams;
    const auto argument = value.value<QDBusArgument>();
    argument.beginArray();
    while (!argument.atEnd()) {
        Stream stream;
        QVariantMap properties;
        argument.beginStructure();
        argument >> stream.NodeId >> properties;
        argument.endStructure();
        stream.Position = PointOf(properties.value(QStringLiteral("position")));
        const QPoint size = PointOf(properties.value(QStringLiteral("size")));
        stream.Size = QSize(size.x(), size.y());
        streams.append(stream);
    }
    argument.endArray();
    return streams;
}

void PortalScreenCast::OnSessionClosed() {
    const Step before = Step_;
    Step_ = Step::Over;
    Session_.clear();
    if (before == Step::Running)
        Q_EMIT Closed();
    else if (before != Step::Over)
        Q_EMIT Failed(Problem::Failed);
}

PortalScreenCast::Problem PortalScreenCast::ProblemOf(const QDBusError& error, Problem otherwise) {
    // What the bus answers for a portal that exits before it replies, or never replies.
    return error.type() == QDBusError::NoReply ? Problem::Vanished : otherwise;
}

void PortalScreenCast::Fail(Problem problem) {
    if (Step_ == Step::Over || Step_ == Step::Running)
        return;
    Step_ = Step::Over;
    Q_EMIT Failed(problem);
}

} // namespace prismet
