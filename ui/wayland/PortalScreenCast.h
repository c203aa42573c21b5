#pragma once

#include <QDBusError>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QList>
#include <QObject>
#include <QPoint>
#include <QSize>
#include <QString>
#include <QVariantMap>
#include <cstdint>
#include <optional>

class QDBusPendingCallWatcher;

namespace prismet {

// One screen cast session of the desktop portal (org.freedesktop.portal.ScreenCast): every
// monitor, with the pointer's position sent beside the picture, and permission kept through a
// restore token. It asks the portal at once; the answer comes as one Started or one Failed,
// and later, perhaps, Closed.
class PortalScreenCast final : public QObject {
    Q_OBJECT

public:
    // A monitor's stream: its PipeWire node and where the monitor lies in the desktop, in
    // logical pixels as the portal gives them (an empty size when it gave none).
    struct Stream {
        std::uint32_t NodeId = 0;
        QPoint Position;
        QSize Size;
    };

    // Why no screen cast could be had.
    enum class Problem {
        // Nothing answers on the portal's bus name.
        NoPortal,
        // The portal has no ScreenCast interface.
        NoScreenCast,
        // The portal cannot send the pointer's position as metadata.
        NoMetadataCursor,
        // The portal offers no source at all for now: its back end is not (yet, or again) up.
        NotReady,
        // The user (or the desktop on their behalf) said no.
        Declined,
        // The portal would not take the restore token offered (not one of its own).
        TokenRefused,
        // The portal left the bus, or stopped answering, while it was asked: it crashed, or
        // hangs. Another may be started in its place.
        Vanished,
        // The portal failed in some other way.
        Failed,
    };

    // The ScreenCast cursor mode that sends the pointer's position beside the picture.
    static constexpr std::uint32_t MetadataCursorMode = 4;
    // The portal's bus name.
    static QString ServiceName();

    // Starts asking for a session, offering `restoreToken` from an earlier start if there is one.
    // `parentWindow` is the handle of the window the desktop's dialog belongs to ("x11:" and the
    // X window id in hex), empty when there is none yet.
    PortalScreenCast(std::optional<QString> restoreToken, QString parentWindow,
                     QObject* parent = nullptr);
    // Closes the session, if one was opened.
    ~PortalScreenCast() override;
    PortalScreenCast(const PortalScreenCast&) = delete;
    PortalScreenCast& operator=(const PortalScreenCast&) = delete;

    // The window the desktop's dialog belongs to, for a request not yet sent.
    void SetParentWindow(const QString& handle) { ParentWindow_ = handle; }

Q_SIGNALS:
    // The request that may show the desktop's dialog (the user's leave to share the screen) is
    // on its way; its answer is Started or Failed.
    void Asking();
    // The cast runs: read `streams` over `pipeWire`. `restoreToken` is the token for the next
    // start, empty when the portal gave none.
    void Started(const QDBusUnixFileDescriptor& pipeWire,
                 const QList<prismet::PortalScreenCast::Stream>& streams,
                 const QString& restoreToken);
    void Failed(prismet::PortalScreenCast::Problem problem);
    // The portal closed the running session (revoked, or the compositor stopped it).
    void Closed();

private Q_SLOTS:
    void OnResponse(uint response, const QVariantMap& results);
    void OnSessionClosed();

private:
    enum class Step { Checking, Creating, Selecting, Starting, Opening, Running, Over };

    void CheckPortal();
    void CreateSession();
    void SelectSources();
    void Start();
    void OpenPipeWireRemote();
    // Calls `method` of the ScreenCast interface with `args`, whose last is the options map
    // that gets the request's handle token; its answer comes through the Request's Response.
    void Request(const QString& method, QVariantList args);
    void Fail(Problem problem);
    // The problem a failed call to the portal shows: `otherwise` unless the portal went away.
    static Problem ProblemOf(const QDBusError& error, Problem otherwise);
    // Reads the streams of a Start response.
    static QList<Stream> StreamsOf(const QVariant& value);

    Step Step_ = Step::Checking;
    std::optional<QString> RestoreToken_;
    QString ParentWindow_;
    QString Session_;
    QList<Stream> Streams_;
    QString NewRestoreToken_;
    // The path whose Response signal we listen to, empty when none.
    QString RequestPath_;
    std::uint32_t Version_ = 0;
    // The portal leaving the bus before it has answered the last request.
    QDBusServiceWatcher Leaving_;
};

} // namespace prismet
