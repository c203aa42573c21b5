#pragma once

#include "ChangeHold.h"
#include "LiveFillMaker.h"
#include "ScreenSource.h"
#include "XcbScreenChanges.h"
#include "XcbVisual.h"

#include <QElapsedTimer>
#include <cstdint>
#include <memory>
#include <optional>

class QSocketNotifier;
struct xcb_connection_t;

namespace prismet {

class XcbWarpWatcher;

// Reads the pointer position and screen pixels of an X server on a connection of its own, so
// the reads do not queue behind the toolkit's traffic. Opened once, kept for the reader's life.
//
// Where the server has XInput 2.2, RECORD, DAMAGE and XFixes it is Signalled: it emits Changed()
// once when the pointer moved or the pixel under it may have changed, and not again before the
// next PointerPosition(); events that keep coming meanwhile switch its notifiers off until then.
// Elsewhere it is Polled.
class XcbScreenReader final : public ScreenSource, public ChangeHold, public LiveFillMaker {
    Q_OBJECT

public:
    // Connects to `displayName` (null: $DISPLAY). Check Connected() afterwards.
    explicit XcbScreenReader(const char* displayName, QObject* parent = nullptr);
    ~XcbScreenReader() override;
    XcbScreenReader(const XcbScreenReader&) = delete;
    XcbScreenReader& operator=(const XcbScreenReader&) = delete;

    // Whether the connection is open and the screen's visual can be read as RGB.
    bool Connected() const;

    Updates UpdateMode() const override;

    // The pointer's hot spot, or nothing when it is on another screen or the server did not
    // answer. Starts a read: Changed() may come again from here on.
    std::optional<ScreenPoint> PointerPosition() override;

    // The colour of the pixel at `point`, or InvalidColor when it cannot be read (outside the
    // screen, or the server refused).
    TColor ReadPixel(ScreenPoint point) override;

    void HoldChanges() override;
    bool ChangedSinceRead() override;

    // A fill the X server paints inside `swatch`, which tells this reader where it is.
    std::unique_ptr<LiveFill> MakeLiveFill(QWidget& swatch, const QRect& deviceRect,
                                           TColor color) override;
    // Where the window itself paints every new sample, if anywhere: a change there is its own
    // doing and need not be signalled while the pointer is elsewhere. Only saves work: a reader
    // told nothing, or told a stale area, signals as it would otherwise.
    void SetOwnArea(std::optional<ScreenRect> area);

private:
    // A pixel asked for together with the pointer query, where the last read was.
    struct Prefetch {
        ScreenPoint Point;
        unsigned int Sequence;
    };

    // Whether events on the reader's connection may wake it.
    void Listen(bool listening);
    // Takes the events queued, or `from` the socket, and says what they were.
    XcbScreenChanges::News Gather(XcbScreenChanges::From from);
    // Takes them, and signals once if they are news.
    void TakeEvents(XcbScreenChanges::From from);
    // Where the next read will most likely be, if known: sent ahead with the pointer query.
    std::optional<ScreenPoint> LikelyPoint() const;
    // Signals `news`, unless Changed() was emitted since the last read.
    void Notice(XcbScreenChanges::News news);

    xcb_connection_t* Connection_ = nullptr;
    std::uint32_t Root_ = 0;
    XcbVisual Visual_;
    // Present only while Signalled.
    std::unique_ptr<XcbScreenChanges> Changes_;
    std::unique_ptr<XcbWarpWatcher> Warps_;
    std::unique_ptr<QSocketNotifier> Notifier_;
    // What woke the reader since its last read, if anything; the stronger wins.
    XcbScreenChanges::News Pending_ = XcbScreenChanges::News::None;
    // Whether events since the last read are signalled: the first is; events that keep coming
    // after it switch the notifier off until the read. Held: off until ChangedSinceRead() finds
    // nothing.
    enum class State { Listening, Signalled, Quiet, Held };
    State State_ = State::Listening;
    // Where events not taken yet may wait before a pointer query: the queue only while the
    // socket was read in the same pass of the event loop, the socket too otherwise.
    XcbScreenChanges::From Unread_ = XcbScreenChanges::From::Socket;
    // Events stamped before this request (the last pointer query) are old news.
    unsigned int Query_ = 0;
    // When Changed() was last emitted.
    QElapsedTimer SignalTime_;
    std::optional<ScreenPoint> Pointer_;
    std::optional<ScreenPoint> LastRead_;
    std::optional<Prefetch> Prefetch_;
};

} // namespace prismet
