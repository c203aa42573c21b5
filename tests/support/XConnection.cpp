#include "XConnection.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <utility>
#include <xcb/xcb.h>

namespace prismet::xtest {
namespace {

template <typename Reply> using ReplyPtr = std::unique_ptr<Reply, decltype(&std::free)>;

template <typename Reply> ReplyPtr<Reply> Own(Reply* reply) {
    return ReplyPtr<Reply>(reply, &std::free);
}

} // namespace

XConnection::XConnection(const std::string& display) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (const int error = xcb_connection_has_error(connection_); error != 0) {
        xcb_disconnect(connection_);
        connection_ = nullptr;
        throw std::runtime_error("cannot connect to X display " + display + " (xcb error " +
                                 std::to_string(error) + ")");
    }
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
}

XConnection::~XConnection() {
    if (connection_ != nullptr) {
        xcb_disconnect(connection_);
    }
}

XConnection::XConnection(XConnection&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)),
      screen_(std::exchange(other.screen_, nullptr)) {
}

XConnection& XConnection::operator=(XConnection&& other) noexcept {
    if (this != &other) {
        if (connection_ != nullptr) {
            xcb_disconnect(connection_);
        }
        connection_ = std::exchange(other.connection_, nullptr);
        screen_ = std::exchange(other.screen_, nullptr);
    }
    return *this;
}

bool XConnection::CanConnect(const std::string& display) {
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(connection) == 0;
    xcb_disconnect(connection);
    return ok;
}

WindowId XConnection::Root() const {
    return screen_->root;
}

std::uint32_t XConnection::Atom(std::string_view name) const {
    const auto cookie =
        xcb_intern_atom(connection_, 0, static_cast<std::uint16_t>(name.size()), name.data());
    const auto reply = Own(xcb_intern_atom_reply(connection_, cookie, nullptr));
    if (!reply) {
        throw std::runtime_error("cannot intern atom " + std::string(name));
    }
    return reply->atom;
}

std::optional<std::vector<std::uint32_t>> XConnection::Property32(WindowId window,
                                                                  std::string_view name) const {
    const auto cookie =
        xcb_get_property(connection_, 0, window, Atom(name), XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
    xcb_generic_error_t* error = nullptr;
    const auto reply = Own(xcb_get_property_reply(connection_, cookie, &error));
    if (error != nullptr) {
        const int code = error->error_code;
        std::free(error);
        throw std::runtime_error("cannot read " + std::string(name) + " of window " +
                                 std::to_string(window) + " (X error " + std::to_string(code) +
                                 ")");
    }
    if (!reply || reply->type == XCB_ATOM_NONE) {
        return std::nullopt;
    }
    if (reply->format != 32) {
        throw std::runtime_error(std::string(name) + " is not a 32-bit property");
    }
    const auto* items = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
    const auto count = static_cast<std::size_t>(xcb_get_property_value_length(reply.get())) / 4;
    return std::vector<std::uint32_t>(items, items + count);
}

void XConnection::RequestClose(WindowId window) const {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = Atom("WM_PROTOCOLS");
    event.data.data32[0] = Atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(connection_, 0, window, XCB_EVENT_MASK_NO_EVENT,
                   reinterpret_cast<const char*>(&event));
    Sync();
}

void XConnection::Sync() const {
    const auto reply =
        Own(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
    if (!reply) {
        throw std::runtime_error("lost the connection to the X server");
    }
}

} // namespace prismet::xtest
