#include "XcbScreenChanges.h"

#include "XcbReply.h"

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
    return point.X >= area.x && point.X < area.x + area.width && point.Y >= area.y &&
           point.Y < area.y + area.height;
}

} // namespace

XcbScreenChanges::XcbScreenChanges(xcb_connection_t* connection, std::uint32_t root)
    : Connection_(connection) {
    if (!Present(Connection_, &xcb_input_id) || !Present(Connection_, &xcb_damage_id) ||
        !Present(Connection_, &xcb_xfixes_id))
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
    xcb_input_xi_select_events(Connection_, root, 1, &rawMotion.head);
    const std::uint32_t coreMotion = XCB_EVENT_MASK_POINTER_MOTION;
    xcb_change_window_attributes(Connection_, root, XCB_CW_EVENT_MASK, &coreMotion);

    // Delta rectangles: an area is reported when it first changes, not again until re-armed.
    // Cruder levels report every repaint, the swatch's own included.
    Damage_ = xcb_generate_id(Connection_);
    xcb_damage_create(Connection_, Damage_, root, XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
    xcb_flush(Connection_);
}

XcbScreenChanges::~XcbScreenChanges() {
    if (!Active())
        return;
    xcb_damage_destroy(Connection_, Damage_);
    xcb_flush(Connection_);
}

XcbScreenChanges::News XcbScreenChanges::Drain(From from, unsigned int since,
                                               std::optional<ScreenPoint> pointer) {
    const auto next = from == From::Socket ? xcb_poll_for_event : xcb_poll_for_queued_event;
    News news = News::None;
    while (const XcbReply<xcb_generic_event_t> event{next(Connection_)}) {
        const std::uint8_t type = event->response_type & 0x7F;
        if (type == XCB_MOTION_NOTIFY) {
            const auto& motion = reinterpret_cast<const xcb_motion_notify_event_t&>(*event);
            if (motion.same_screen != 0)
                LastMotion_ = ScreenPoint{motion.root_x, motion.root_y};
        }
        if (!After(*event, since))
            continue;
        if (type == XCB_MOTION_NOTIFY) {
            news = News::Motion;
        } else if (type == XCB_GE_GENERIC) {
            const auto& generic = reinterpret_cast<const xcb_ge_generic_event_t&>(*event);
            if (generic.extension == InputOpcode_ && generic.event_type == XCB_INPUT_RAW_MOTION)
                news = News::Motion;
        } else if (type == DamageEvent_ && news == News::None) {
            const auto& damage = reinterpret_cast<const xcb_damage_notify_event_t&>(*event);
            if (!pointer || Covers(damage.area, *pointer))
                news = News::Damage;
        }
    }
    return news;
}

void XcbScreenChanges::Rearm() {
    if (!Active())
        return;
    // All of it: taking away less leaves damage behind, and the server reports all that is left,
    // rectangle by rectangle, at every subtraction; the holes of single pixels taken away make
    // that hundreds of events per read, more with every read.
    xcb_damage_subtract(Connection_, Damage_, XCB_NONE, XCB_NONE);
}

} // namespace prismet
