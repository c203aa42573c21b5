#pragma once

#include "PortalScreenCast.h"
#include "RestoreTokenStore.h"
#include "ScreenSource.h"

#include <QTimer>
#include <memory>
#include <vector>

namespace prismet {

class PipeWireRemote;
class PipeWireStream;

// The screen of a Wayland session, read through the desktop portal's screen cast: the pointer's
// position comes with the frames as metadata, and a pixel is looked up in the newest frame of
// the monitor the pointer is on, with no round trip to anyone.
//
// Its screen points are device pixels: each monitor's top-left corner is its logical position
// times its scale, so with one scale for all monitors they are the desktop's device pixels.
class PortalScreenSource final : public ScreenSource {
    Q_OBJECT

public:
    // Asks the portal for a screen cast at once, with the restore token kept in `tokens`.
    explicit PortalScreenSource(RestoreTokenStore tokens, QObject* parent = nullptr);
    ~PortalScreenSource() override;

    Updates UpdateMode() const override { return Updates::Signalled; }
    Readings ReadingAvailability() const override { return Readings::Intermittent; }

    // Where the pointer is, while it is on a monitor whose picture has come.
    std::optional<ScreenPoint> PointerPosition() override;
    // The pixel at `point` in the newest frame, InvalidColor where no frame covers it.
    TColor ReadPixel(ScreenPoint point) override;

    // The sentence that tells the user about `problem`.
    static QString MessageFor(PortalScreenCast::Problem problem);
    // The sentence that tells the user the screen cast ended.
    static QString EndedMessage();

private:
    struct Monitor;

    void StartSession();
    void OnStarted(const QDBusUnixFileDescriptor& pipeWire,
                   const QList<PortalScreenCast::Stream>& streams, const QString& restoreToken);
    void OnFailed(PortalScreenCast::Problem problem);
    // The running cast ended: say so once, then ask for a new one.
    void OnEnded();
    // A new session after a wait that doubles each time, up to a limit.
    void RetryLater();
    void Stop();
    const Monitor* MonitorAt(ScreenPoint point) const;

    RestoreTokenStore Tokens_;
    std::unique_ptr<PortalScreenCast> Session_;
    std::vector<Monitor> Monitors_;
    std::unique_ptr<PipeWireRemote> Remote_;
    // A new session after an end; waits longer each time a cast ends before its first frame.
    QTimer Restart_;
    enum class Cast { Asking, Running, Ended, Refused };
    Cast Cast_ = Cast::Asking;
    enum class Frames { None, Seen };
    Frames Frames_ = Frames::None;
    // Whether this session is the first, or follows one that ended.
    enum class Attempt { First, AfterEnd };
    Attempt Attempt_ = Attempt::First;
};

} // namespace prismet
