#include "XcbWarpWatcher.h"

#include "XcbReply.h"

#include <QSocketNotifier>
#include <cstdlib>
#include <xcb/record.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xinput.h>

namespace prismet {
namespace {

// WarpPointer in the core protocol and XIWarpPointer in XInput 2 share this opcode.
constexpr std::uint8_t WarpPointerOpcode = 41;
constexpr std::uint8_t RecordFromClient = 1;

} // namespace

XcbWarpWatcher::XcbWarpWatcher(const char* displayName, QObject* parent) : QObject(parent) {
    Connection_ = xcb_connect(displayName, nullptr);
    if (xcb_connection_has_error(Connection_) != 0)
        return;
    const xcb_query_extension_reply_t* input = xcb_get_extension_data(Connection_, &xcb_input_id);
    const xcb_query_extension_reply_t* record = xcb_get_extension_data(Connection_, &xcb_record_id);
    if (input == nullptr || input->present == 0 || record == nullptr || record->present == 0)
        return;
    const XcbReply<xcb_record_query_version_reply_t> version(xcb_record_query_version_reply(
        Connection_, xcb_record_query_version(Connection_, 1, 13), nullptr));
    if (!version)
        return;

    xcb_record_range_t range{};
    range.core_requests = {WarpPointerOpcode, WarpPointerOpcode};
    range.ext_requests.major = {input->major_opcode, input->major_opcode};
    range.ext_requests.minor = {WarpPointerOpcode, WarpPointerOpcode};
    const xcb_record_client_spec_t everyone = XCB_RECORD_CS_ALL_CLIENTS;
    const xcb_record_context_t context = xcb_generate_id(Connection_);
    const XcbReply<xcb_generic_error_t> refused(
        xcb_request_check(Connection_, xcb_record_create_context_checked(Connection_, context, 0, 1,
                                                                         1, &everyone, &range)));
    if (refused)
        return;
    // From here on the server answers this one request again and again, once per batch of
    // recorded requests, and takes no other request on this connection.
    Recording_ = xcb_record_enable_context(Connection_, context).sequence;
    xcb_flush(Connection_);

    Notifier_ = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(Connection_),
                                                  QSocketNotifier::Read);
    connect(Notifier_.get(), &QSocketNotifier::activated, this, [this] {
        if (TakeWarps())
            Q_EMIT Warped();
        // A broken connection stays readable for ever: stop listening to it.
        if (xcb_connection_has_error(Connection_) != 0)
            Notifier_->setEnabled(false);
    });
}

XcbWarpWatcher::~XcbWarpWatcher() {
    // The context goes with the connection.
    xcb_disconnect(Connection_);
}

bool XcbWarpWatcher::Watching() const {
    return Recording_ != 0 && xcb_connection_has_error(Connection_) == 0;
}

bool XcbWarpWatcher::TakeWarps() {
    if (Recording_ == 0)
        return false;
    // Each poll reads the socket when nothing is queued: the last one finds it empty.
    bool warped = false;
    void* answer = nullptr;
    xcb_generic_error_t* error = nullptr;
    while (xcb_poll_for_reply(Connection_, Recording_, &answer, &error) != 0) {
        const XcbReply<xcb_record_enable_context_reply_t> reply(
            static_cast<xcb_record_enable_context_reply_t*>(answer));
        std::free(error);
        if (!reply)
            break;
        if (reply->category == RecordFromClient && reply->length > 0)
            warped = true;
    }
    return warped;
}

} // namespace prismet
