#include "XcbScreenChanges.h"

#include "XcbReply.h"

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

namespace prismet {
namespace {

bool Present(xcb_connection_t* connection, xcb_extension_t* extension) {
    const xcb_query_extension_reply_t* data = xcb_get_extension_data(connection, extension);
    return data != nullptr && data->present != 0;
}

// Whether `event`, stamped with the last request the server had processed, came after `since`.
bool After(const xcb_generic_event_t& event, unsigned int since) {
    return static_cast<std::int32_t>(event.full_sequence - since) >= 0;
}

bool Covers(const xcb_rectangle_t& area, ScreenPoint point) {
    return ScreenRect{area.x, area.y, area.width, area.height}.Contains(point);
}

// The bands around `hole`, clipped to the 16-bit coordinates of the protocol, together covering
// all of them but the hole, so that a resized root is covered too.
std::vector<xcb_rectangle_t> AllBut(const ScreenRect& hole) {
    const std::int32_t Min = INT16_MIN;
    const std::int32_t Max = INT16_MAX;
    const auto clip = [&](std::int32_t value) {
        return std::clamp(value, Min, Max);
    };
    const std::int32_t left = clip(hole.X);
    const std::int32_t top = clip(hole.Y);
    const std::int32_t right = clip(hole.X + hole.Width);
    const std::int32_t bottom = clip(hole.Y + hole.Height);
    std::vector<xcb_rectangle_t> bands;
    const auto band = [&](std::int32_t x, std::int32_t y, std::int32_t width, std::int32_t height) {
        if (width > 0 && height > 0)
            bands.push_back({static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                             static_cast<std::uint16_t>(width),
                             static_cast<std::uint16_t>(height)});
    };
    band(Min, Min, Max - Min, top - Min);
    band(Min, bottom, Max - Min, Max - bottom);
    band(Min, top, left - Min, bottom - top);
    band(right, top, Max - right, bottom - top);
    return bands;
}

} // namespace

XcbScreenChanges::XcbScreenChanges(xcb_connection_t* connection,
                                   const std::vector<std::uint32_t>& roots)
    : Connection_(connection), Roots_(roots) {
    if (Roots_.empty() || !Present(Connection_, &xcb_input_id) ||
        !Present(Connection_, &xcb_damage_id) || !Present(Connection_, &xcb_xfixes_id))
        return;
    // Each extension takes the client's version first; XInput below 2.2 would lose the
    // master's raw motion while another client holds a grab.
    const auto input = xcb_input_xi_query_version(Connection_, 2, 2);
    const auto damage = xcb_damage_query_version(Connection_, 1, 1);
    const auto fixes = xcb_xfixes_query_version(Connection_, 2, 0);
    const XcbReply<xcb_input_xi_query_version_reply_t> inputVersion(
        xcb_input_xi_query_version_reply(Connection_, input, nullptr));
    const XcbReply<xcb_damage_query_version_reply_t> damageVersion(
        xcb_damage_query_version_reply(Connection_, damage, nullptr));
    const XcbReply<xcb_xfixes_query_version_reply_t> fixesVersion(
        xcb_xfixes_query_version_reply(Connection_, fixes, nullptr));
    if (!inputVersion || inputVersion->major_version * 100 + inputVersion->minor_version < 202 ||
        !damageVersion || !fixesVersion || fixesVersion->major_version < 2)
        return;
    InputOpcode_ = xcb_get_extension_data(Connection_, &xcb_input_id)->major_opcode;
    DamageEvent_ = static_cast<std::uint8_t>(
        xcb_get_extension_data(Connection_, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);

    // Raw motion of the master pointers only: all devices would report each motion twice.
    // XI_Motion is not selected: on the root it would keep core motion from other clients.
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } const rawMotion{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_MOTION};
    const std::uint32_t coreMotion = XCB_EVENT_MASK_POINTER_MOTION;
    // Every request is checked: a selection the server refused would leave that change unheard,
    // and the swatch stale under a still pointer, where polling would see it.
    std::vector<xcb_void_cookie_t> requests;
    for (const std::uint32_t root : Roots_) {
        requests.push_back(
            xcb_input_xi_select_events_checked(Connection_, root, 1, &rawMotion.head));
        requests.push_back(xcb_change_window_attributes_checked(Connection_, root,
                                                                XCB_CW_EVENT_MASK, &coreMotion));
        // Delta rectangles: an area is reported when it first changes, not again until
        // re-armed. Cruder levels report every repaint, the swatch's own included.
        Damage_.push_back(xcb_generate_id(Connection_));
        requests.push_back(xcb_damage_create_checked(Connection_, Damage_.back(), root,
                                                     XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES));
    }
    // One round trip answers them all.
    bool refused = false;
    for (const xcb_void_cookie_t request : requests)
        refused = XcbReply<xcb_generic_error_t>(xcb_request_check(Connection_, request)) || refused;
    if (refused)
        Deselect();
}

void XcbScreenChanges::Deselect() {
    struct {
        xcb_input_event_mask_t head;
        std::uint32_t bits;
    } const none{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, 0};
    const std::uint32_t noEvents = 0;
    for (const std::uint32_t root : Roots_) {
        xcb_input_xi_select_events(Connection_, root, 1, &none.head);
        xcb_change_window_attributes(Connection_, root, XCB_CW_EVENT_MASK, &noEvents);
    }
    // Destroying one the server refused to create is an error: checked, so that it is taken
    // here, in one round trip for all, and not left queued on a connection nobody drains.
    std::vector<xcb_void_cookie_t> destroyed;
    for (const std::uint32_t damage : Damage_)
        destroyed.push_back(xcb_damage_destroy_checked(Connection_, damage));
    for (const xcb_void_cookie_t request : destroyed)
        std::free(xcb_request_check(Connection_, request));
    Damage_.clear();
    // Whatever came meanwhile is no one's news.
    while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(Connection_)}) {
    }
}

XcbScreenChanges::~XcbScreenChanges() {
    if (!Active())
        return;
    if (AllButKept_ != 0)
        xcb_xfixes_destroy_region(Connection_, AllButKept_);
    for (const std::uint32_t damage : Damage_)
        xcb_damage_destroy(Connection_, damage);
    xcb_flush(Connection_);
}

XcbScreenChanges::News XcbScreenChanges::Drain(From from, unsigned int since,
                                               std::optional<RootPoint> pointer) {
    // The damage object of the screen the pointer is on.
    std::uint32_t pointerDamage = 0;
    if (pointer)
        for (std::size_t i = 0; i < Roots_.size(); ++i)
            if (Roots_[i] == pointer->Root)
                pointerDamage = Damage_[i];
    // What one event says.
    const auto newsOf = [&](const xcb_generic_event_t& event) {
        const std::uint8_t type = event.response_type & 0x7F;
        if (type == XCB_MOTION_NOTIFY) {
            // Selected on the roots themselves: the coordinates are always the root's.
            const auto& motion = reinterpret_cast<const xcb_motion_notify_event_t&>(event);
            LastMotion_ = RootPoint{motion.root, {motion.root_x, motion.root_y}};
        }
        if (!After(event, since))
            return News::None;
        if (type == XCB_MOTION_NOTIFY)
            return News::Motion;
        if (type == XCB_GE_GENERIC) {
            const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(event);
            return generic.extension == InputOpcode_ && generic.event_type == XCB_INPUT_RAW_MOTION
                       ? News::Motion
                       : News::None;
        }
        if (type != DamageEvent_)
            return News::None;
        // The account of what a partial re-arm left behind is no news. Another client's change
        // stamped alike came before the GetImage that follows that re-arm, which sees it.
        if (PartialRearm_ && event.full_sequence == *PartialRearm_)
            return News::None;
        const auto& damage = reinterpret_cast<const xcb_damage_notify_event_t&>(event);
        if (!pointer)
            return News::Damage;
        return damage.damage == pointerDamage && Covers(damage.area, pointer->Point) ? News::Damage
                                                                                     : News::None;
    };
    News news = News::None;
    const auto takeQueued = [&] {
        while (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_queued_event(Connection_)})
            news = std::max(news, newsOf(*event));
    };
    takeQueued();
    // With nothing queued this reads the socket once; reading again would most often find it
    // empty: a system call per wake-up for nothing.
    if (from == From::Socket) {
        if (const XcbReply<xcb_generic_event_t> event{xcb_poll_for_event(Connection_)}) {
            news = std::max(news, newsOf(*event));
            takeQueued();
        }
    }
    return news;
}

void XcbScreenChanges::KeepArea(std::optional<ScreenRect> area) {
    if (!Active() || area == Kept_)
        return;
    Kept_ = area;
    if (!Kept_)
        return;
    const std::vector<xcb_rectangle_t> bands = AllBut(*Kept_);
    const auto count = static_cast<std::uint32_t>(bands.size());
    if (AllButKept_ == 0) {
        AllButKept_ = xcb_generate_id(Connection_);
        xcb_xfixes_create_region(Connection_, AllButKept_, count, bands.data());
    } else {
        xcb_xfixes_set_region(Connection_, AllButKept_, count, bands.data());
    }
}

void XcbScreenChanges::Rearm(std::optional<RootPoint> read) {
    if (!Active())
        return;
    if (read && read->Root == Roots_.front() && Kept_ && !Kept_->Contains(read->Point)) {
        // The kept area stays damaged, so the window's own painting there adds nothing to
        // report. The server answers with what is left, at once, before the GetImage's reply.
        PartialRearm_ =
            xcb_damage_subtract(Connection_, Damage_.front(), AllButKept_, XCB_NONE).sequence;
        return;
    }
    PartialRearm_.reset();
    // All of it: taking away less leaves damage behind, and the server reports all that is left,
    // rectangle by rectangle, at every subtraction; the holes of single pixels taken away make
    // that hundreds of events per read, more with every read. Other screens' damage is no news
    // until the pointer is there, and their first read re-arms them.
    for (std::size_t i = 0; i < Roots_.size(); ++i)
        if (!read || Roots_[i] == read->Root)
            xcb_damage_subtract(Connection_, Damage_[i], XCB_NONE, XCB_NONE);
}

} // namespace prismet
