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
#include <vector>

class QSocketNotifier;
struct xcb_connection_t;

namespace prismet {

class XcbWarpWatcher;

// Reads the pointer position and screen pixels of an X server on a connection of its own, so
// the reads do not queue behind the toolkit's traffic. Opened once, kept for the reader's life.
//
// Where the server has XInput 2.2, RECORD, DAMAGE and XFixes, and takes the event selections,
// it is Signalled: it emits Changed() once when the pointer moved or the pixel under it may have
// changed, and not again before the next PointerPosition(); events that keep coming meanwhile
// switch its notifiers off until then. Elsewhere it is Polled.
//
// On a server of several X screens each has coordinates of its own, and points are those of the
// screen the pointer is on: PointerPosition() says where on it, and ReadPixel() reads that same
// screen.
class XcbScreenReader final : public ScreenSource, public ChangeHold, public LiveFillMaker {
    Q_OBJECT

public:
    // Connects to `displayName` (null: $DISPLAY). Check Connected() afterwards.
    explicit XcbScreenReader(const char* displayName, QObject* parent = nullptr);
    ~XcbScreenReader() override;
    XcbScreenReader(const XcbScreenReader&) = delete;
    XcbScreenReader& operator=(const XcbScreenReader&) = delete;

    // Whether the connection is open and the display's own screen's visual can be read as RGB.
    bool Connected() const;

    Updates UpdateMode() const override;

    // The pointer's hot spot on whichever X screen it is, or nothing when the server did not
    // answer. Starts a read: Changed() may come again from here on.
    std::optional<ScreenPoint> PointerPosition() override;

    // The colour of the pixel at `point` of the screen the last PointerPosition() found the
    // pointer on (the display's own before any), or InvalidColor when it cannot be read
    // (outside that screen, a screen whose visual is not RGB, or the server refused).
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
    using RootPoint = XcbScreenChanges::RootPoint;

    // A pixel asked for together with the pointer query, where the last read was.
    struct Prefetch {
        RootPoint At;
        unsigned int Sequence;
    };

    // One X screen of the server.
    struct Screen {
        std::uint32_t Root;
        XcbVisual Visual;
    };
    // The screen whose root is `root`, if the server has it.
    const Screen* ScreenOf(std::uint32_t root) const;

    // Whether events on the reader's connection may wake it.
    void Listen(bool listening);
    // Takes the events queued, or `from` the socket, and says what they were.
    XcbScreenChanges::News Gather(XcbScreenChanges::From from);
    // Takes them, and signals once if they are news.
    void TakeEvents(XcbScreenChanges::From from);
    // Where the next read will most likely be, if known: sent ahead with the pointer query.
    std::optional<RootPoint> LikelyPoint() const;
    // Signals `news`, unless Changed() was emitted since the last read.
    void Notice(XcbScreenChanges::News news);

    xcb_connection_t* Connection_ = nullptr;
    // The display's own screen, which the pointer is queried on.
    std::uint32_t Root_ = 0;
    // Every screen of the server, in its order.
    std::vector<Screen> Screens_;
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
    std::optional<RootPoint> Pointer_;
    // The root of the screen reads go to: where the pointer was last found.
    std::uint32_t PointerRoot_ = 0;
    std::optional<RootPoint> LastRead_;
    std::optional<Prefetch> Prefetch_;
};

} // namespace prismet
