#pragma once

#include "PortalScreenCast.h"
#include "RestoreTokenStore.h"
#include "ScreenSource.h"

#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QTimer>
#include <chrono>
#include <memory>
#include <set>
#include <vector>

namespace prismet {

class PipeWireRemote;
class PipeWireStream;

// The screen of a Wayland session, read through the desktop portal's screen cast: the pointer's
// position comes with the frames as metadata, and a pixel is looked up in the newest frame of
// the monitor the pointer is on, with no round trip to anyone.
//
// Each stream's cursor metadata says whether the pointer is on that monitor and where, in that
// frame's own pixels, so no desktop-wide coordinate is needed: compositors differ in what they
// report as a stream's position (often nothing) and size (logical or device pixels), and none of
// that is used. Its screen points are therefore its own: the frames side by side in a row, in
// stream order, so that a point names one pixel of one frame. They are good for handing
// PointerPosition() back to ReadPixel(), not as places on the desktop.
class PortalScreenSource final : public ScreenSource {
    Q_OBJECT

public:
    // Asks the portal for a screen cast at once, with the restore token kept in `tokens`.
    explicit PortalScreenSource(RestoreTokenStore tokens, QObject* parent = nullptr);
    ~PortalScreenSource() override;

    Updates UpdateMode() const override { return Updates::Signalled; }
    Readings ReadingAvailability() const override { return Readings::Intermittent; }

    // Where the pointer is, while it is on a monitor whose picture has come: on the monitor
    // whose stream last placed it inside its frame.
    std::optional<ScreenPoint> PointerPosition() override;
    // The pixel at `point` (as PointerPosition() gives) in the newest frame of its monitor,
    // InvalidColor where no frame covers it.
    TColor ReadPixel(ScreenPoint point) override;

    // The desktop's dialog for this source opens as the dialog of the window with `handle`.
    void SetOwnerWindow(const QString& handle) override;

    // The sentence that tells the user about `problem`.
    static QString MessageFor(PortalScreenCast::Problem problem);
    // The sentence that tells the user the screen cast ended.
    static QString EndedMessage();
    // The sentence that tells the user the cast's video could not be received.
    static QString StreamFailedMessage();
    // The sentence that tells the user the cast runs but brings no picture.
    static QString NoPictureMessage();

    // How long a running cast may take to bring its first picture before the user is told: a
    // compositor rendering in software on a loaded machine sends it within a few seconds.
    static constexpr std::chrono::seconds FirstPictureWait{10};
    // How long the pointer may be on no monitor's stream before the streams are asked for the
    // pointer anew. mutter 43 can report it nowhere for a moment, as its cursor changes, and
    // then not report it again until it moves.
    static constexpr std::chrono::milliseconds PointerGoneWait{1000};

private:
    struct Monitor;
    // Whether the desktop may be showing its dialog for a request of ours now.
    enum class Dialog { Closed, MayShow };
    // What the user is told of once, until a picture comes.
    enum class Fault { StreamFailed, NoPicture, NotReady };

    void StartSession();
    void OnStarted(const QDBusUnixFileDescriptor& pipeWire,
                   const QList<PortalScreenCast::Stream>& streams, const QString& restoreToken);
    void OnFailed(PortalScreenCast::Problem problem);
    // The running cast ended: say so once, then ask for a new one.
    void OnEnded();
    // A new session after a wait that doubles each time, up to a limit.
    void RetryLater();
    // Tells the user of `fault` with `why`, unless told of it since the last picture.
    void Tell(Fault fault, const QString& why);
    // The desktop may show its dialog now, or no longer.
    void SetDialog(Dialog dialog);
    void Stop();
    // Notes which monitor's stream has just reported the pointer.
    void TakeCursor(Monitor& monitor);
    // Watches for the pointer being on no monitor once pictures have come.
    void WatchPointer();

    RestoreTokenStore Tokens_;
    std::unique_ptr<PortalScreenCast> Session_;
    std::vector<Monitor> Monitors_;
    // Counts the cursor reports, so the newest tells which monitor the pointer is on.
    std::uint64_t CursorReports_ = 0;
    std::unique_ptr<PipeWireRemote> Remote_;
    // A new session after an end; waits longer each time a cast ends before its first frame.
    QTimer Restart_;
    // Runs from the start of a cast to its first picture.
    QTimer FirstPicture_;
    // Runs while the pointer is on no monitor, until the streams are asked for it anew.
    QTimer PointerGone_;
    // Whether the streams report the pointer; asked anew once each time it goes.
    enum class Pointer { Reported, Gone, AskedAnew };
    Pointer Pointer_ = Pointer::Reported;
    // The faults the user was told of since the last picture.
    std::set<Fault> Told_;
    // Since when the portal has answered that its back end is away, in a row.
    QElapsedTimer NotReadySince_;
    // Sees a portal come on the bus, started again or for the first time.
    QDBusServiceWatcher PortalComes_;
    Dialog Dialog_ = Dialog::Closed;
    // The handle of the window the desktop's dialogs belong to; empty until told.
    QString OwnerWindow_;
    enum class Cast { Asking, Running, Ended, Refused };
    Cast Cast_ = Cast::Asking;
    enum class Frames { None, Seen };
    Frames Frames_ = Frames::None;
    // Whether this session is the first, or follows one that ended.
    enum class Attempt { First, AfterEnd };
    Attempt Attempt_ = Attempt::First;
};

} // namespace prismet
