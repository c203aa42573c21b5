#pragma once

#include "ScreenSource.h"

#include <cstdint>
#include <optional>
#include <vector>

struct xcb_connection_t;

namespace prismet {

// The events that tell a reader of one X screen when to look again, on the reader's own
// connection: pointer motion (XInput 2.2 raw motion of the master pointers, core motion on the
// root) and changes of the screen's content (DAMAGE on the root, children included). Warps are
// not among them; XcbWarpWatcher sees those.
//
// Damage is reported per changed area only once until it is re-armed: re-arming it before a read
// makes the next change of any area show up once. The area where the reader's own window paints
// each sample may be kept out of that while the read is elsewhere: painting there again is then
// no event at all, rather than one more wake-up for nothing.
//
// A server may have several X screens, each with a root of its own and coordinates of its own;
// the pointer is on one of them at a time. The events are selected on every root, so a change
// on whichever screen the pointer is on is heard.
class XcbScreenChanges {
public:
    // What a batch of events says, weakest first.
    enum class News { None, Damage, Motion };

    // A point of one X screen: its root window, and the point in that root's coordinates.
    struct RootPoint {
        std::uint32_t Root;
        ScreenPoint Point;
        friend bool operator==(const RootPoint&, const RootPoint&) = default;
    };

    // Selects the events on every one of `roots` of `connection`, which must outlive this; the
    // first is the root of the screen the reader's own window is on. Active() is false, and
    // nothing stays selected, where XInput 2.2, DAMAGE or XFixes 2 is missing or the server
    // refuses any of the selections.
    XcbScreenChanges(xcb_connection_t* connection, const std::vector<std::uint32_t>& roots);
    ~XcbScreenChanges();
    XcbScreenChanges(const XcbScreenChanges&) = delete;
    XcbScreenChanges& operator=(const XcbScreenChanges&) = delete;

    bool Active() const { return !Damage_.empty(); }

    // Where Drain() takes events from: only those the connection has read already (right after
    // a reply, while a notifier watches the socket for the rest), or the socket too.
    enum class From { Queue, Socket };

    // Takes every event that is queued, and `from` the socket what one read of it brings, and
    // says what is news among those the server sent after it had processed request `since` (a
    // sequence number): any motion, and damage covering `pointer` on its screen (any damage
    // while it is not known). A notifier on the socket wakes again for whatever one read left
    // there.
    News Drain(From from, unsigned int since, std::optional<RootPoint> pointer);

    // Where the latest core motion event taken put the pointer, news or not: most often where a
    // pointer query sent now will find it. Nothing before the first.
    std::optional<RootPoint> LastMotionPosition() const { return LastMotion_; }

    // Where the reader's own window paints each sample on the first root, if anywhere.
    void KeepArea(std::optional<ScreenRect> area);

    // Queues, without flushing, the request that makes the next change of every area of the
    // screen of `read`, the point about to be read, be reported again (of every screen when it
    // is not known), but for the kept area while `read` lies outside it. Send it right before
    // the GetImage at `read`.
    void Rearm(std::optional<RootPoint> read);

private:
    // Undoes what the constructor selected and created so far.
    void Deselect();

    xcb_connection_t* Connection_;
    std::vector<std::uint32_t> Roots_;
    std::uint8_t InputOpcode_ = 0;
    std::uint8_t DamageEvent_ = 0;
    // One damage object per root, in the order of Roots_.
    std::vector<std::uint32_t> Damage_;
    std::optional<RootPoint> LastMotion_;
    std::optional<ScreenRect> Kept_;
    // All the screen but the kept area, while there is one.
    std::uint32_t AllButKept_ = 0;
    // The last re-arm that left the kept area behind: the server answers it with an account of
    // the damage left, stamped with its sequence number.
    std::optional<unsigned int> PartialRearm_;
};

} // namespace prismet
