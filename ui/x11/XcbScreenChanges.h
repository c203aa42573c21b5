#pragma once

#include "ScreenSource.h"

#include <cstdint>
#include <optional>

struct xcb_connection_t;

namespace prismet {

// The events that tell a reader of one X screen when to look again, on the reader's own
// connection: pointer motion (XInput 2.2 raw motion of the master pointers, core motion on the
// root) and changes of the screen's content (DAMAGE on the root, children included). Warps are
// not among them; XcbWarpWatcher sees those.
//
// Damage is reported per changed area only once until it is re-armed: re-arming it before a read
// makes the next change of any area show up once.
class XcbScreenChanges {
public:
    // What a batch of events says, weakest first.
    enum class News { None, Damage, Motion };

    // Selects the events on `root` of `connection`, which must outlive this. Active() is false,
    // and nothing is selected, where XInput 2.2, DAMAGE or XFixes 2 is missing.
    XcbScreenChanges(xcb_connection_t* connection, std::uint32_t root);
    ~XcbScreenChanges();
    XcbScreenChanges(const XcbScreenChanges&) = delete;
    XcbScreenChanges& operator=(const XcbScreenChanges&) = delete;

    bool Active() const { return Damage_ != 0; }

    // Where Drain() takes events from: only those the connection has read already (right after
    // a reply, while a notifier watches the socket for the rest), or the socket too.
    enum class From { Queue, Socket };

    // Takes every event that is queued, or `from` the socket can be read now, and says what is
    // news among those the server sent after it had processed request `since` (a sequence
    // number): any motion, and damage covering `pointer` (any damage while it is not known).
    News Drain(From from, unsigned int since, std::optional<ScreenPoint> pointer);

    // Where the latest core motion event taken put the pointer, news or not: most often where a
    // pointer query sent now will find it. Nothing before the first.
    std::optional<ScreenPoint> LastMotionPosition() const { return LastMotion_; }

    // Queues, without flushing, the request that makes the next change of every area be reported
    // again.
    void Rearm();

private:
    xcb_connection_t* Connection_;
    std::uint8_t InputOpcode_ = 0;
    std::uint8_t DamageEvent_ = 0;
    std::uint32_t Damage_ = 0;
    std::optional<ScreenPoint> LastMotion_;
};

} // namespace prismet
