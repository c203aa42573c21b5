/*
 * Talks to the X11 window manager over Qt's own xcb connection about one top-level widget. The
 * constructor takes that connection and the first screen's root window; off X11 the connection
 * stays null, and that null is what turns the public requests into no-ops. State changes and the
 * frame query travel as client messages to the root, while the Motif hints are written as a
 * property on the window itself. Placement builds on the frame query, which blocks while it polls
 * for the answer.
 */
#include "X11Window.h"

#include "XcbReply.h"

#include <QGuiApplication>
#include <QString>
#include <QWidget>
#include <cmath>
#include <cstring>
#include <thread>
#include <xcb/xcb.h>

namespace prismet {
namespace {

// Long enough for a window manager to answer, short enough not to delay the first show.
constexpr std::chrono::milliseconds FrameExtentsTimeout{150};

// Action codes for the first data word of a _NET_WM_STATE message.
constexpr std::uint32_t NetWmStateRemove = 0;
constexpr std::uint32_t NetWmStateAdd = 1;

} // namespace

std::unique_ptr<WindowManager> WindowManager::For(QWidget& window) {
    if (qGuiApp->nativeInterface<QNativeInterface::QX11Application>() == nullptr)
        return std::make_unique<WindowManager>();
    return std::make_unique<X11Window>(window);
}

X11Window::X11Window(QWidget& window) : Window_(window) {
    const auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr)
        return;
    Connection_ = x11->connection();
    Root_ = xcb_setup_roots_iterator(xcb_get_setup(Connection_)).data->root;
}

// Costs a round trip on each call. The 0 is only_if_exists, so an unknown name is created;
// XCB_ATOM_NONE comes back only when the request fails. Needs a non-null Connection_, which
// callers check first.
std::uint32_t X11Window::Atom(const char* name) const {
    const XcbReply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        Connection_,
        xcb_intern_atom(Connection_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr));
    return reply ? reply->atom : std::uint32_t{XCB_ATOM_NONE};
}

bool X11Window::HasWindowManager() const {
    const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        Connection_,
        xcb_get_property(Connection_, 0, Root_, Atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW,
                         0, 1),
        nullptr));
    // One 32-bit window id is 4 bytes; an absent property still gets a reply, with length 0.
    return reply && xcb_get_property_value_length(reply.get()) == 4;
}

QMargins X11Window::RequestFrameExtents(std::chrono::milliseconds timeout) const {
    // The null test must come first, since HasWindowManager uses the connection. With no window
    // manager nobody would answer, and the loop below would wait out the whole timeout.
    if (Connection_ == nullptr || !HasWindowManager())
        return {};
    const auto window = static_cast<xcb_window_t>(Window_.winId());
    const xcb_atom_t extents = Atom("_NET_FRAME_EXTENTS");

    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = window;
    request.type = Atom("_NET_REQUEST_FRAME_EXTENTS");
    xcb_send_event(Connection_, 0, Root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(Connection_);

    // The answer is a property on the window; Qt's event reader owns the event queue, so poll it.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The body runs before the deadline is tested, so even a zero timeout reads the property once.
    do {
        const XcbReply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
            Connection_, xcb_get_property(Connection_, 0, window, extents, XCB_ATOM_CARDINAL, 0, 4),
            nullptr));
        // Four 32-bit values make 16 bytes; anything else counts as not answered yet.
        if (reply && xcb_get_property_value_length(reply.get()) == 16) {
            const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(reply.get()));
            const qreal ratio = Window_.devicePixelRatioF();
            const auto logical = [ratio](std::uint32_t native) {
                return static_cast<int>(std::lround(native / ratio));
            };
            // The property holds left, right, top, bottom, but QMargins takes left, top, right,
            // bottom. At ratio 2, native 2, 2, 58, 2 gives margins 1, 29, 1, 1.
            return {logical(v[0]), logical(v[2]), logical(v[1]), logical(v[3])};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return {};
}

void X11Window::PlaceFrame(const std::function<QPoint(const QSize& outer)>& place) const {
    const QMargins frame = RequestFrameExtents(FrameExtentsTimeout);
    // With those margins a 400×300 window is 402×330 outside; if place returns (100, 50), the
    // client moves to (101, 79). Zero margins leave the position as returned.
    Window_.move(place(Window_.size().grownBy(frame)) + QPoint(frame.left(), frame.top()));
}

void X11Window::OfferOnlyMoveAndClose() const {
    if (Connection_ == nullptr)
        return;
    // Sent as five packed 32-bit items, so the fields must keep this order and width.
    struct MotifHints {
        std::uint32_t Flags, Functions, Decorations;
        std::int32_t InputMode;
        std::uint32_t Status;
    };
    constexpr std::uint32_t FlagFunctions = 1, FlagDecorations = 2;
    constexpr std::uint32_t FuncMove = 4, FuncClose = 32;
    constexpr std::uint32_t DecorBorder = 2, DecorTitle = 8, DecorMenu = 16;
    // Flags marks which fields count: 1 | 2 = 3 covers functions and decorations, so the last two
    // stay 0.
    const MotifHints hints{FlagFunctions | FlagDecorations, FuncMove | FuncClose,
                           DecorBorder | DecorTitle | DecorMenu, 0, 0};
    const xcb_atom_t atom = Atom("_MOTIF_WM_HINTS");
    xcb_change_property(Connection_, XCB_PROP_MODE_REPLACE,
                        static_cast<xcb_window_t>(Window_.winId()), atom, atom, 32, 5, &hints);
    xcb_flush(Connection_);
}

void X11Window::SetKeepAbove(bool above) const {
    if (Connection_ == nullptr)
        return;
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = static_cast<xcb_window_t>(Window_.winId());
    message.type = Atom("_NET_WM_STATE");
    message.data.data32[0] = above ? NetWmStateAdd : NetWmStateRemove;
    // The third word stays 0 from the initialiser: no second state changes along with this one.
    message.data.data32[1] = Atom("_NET_WM_STATE_ABOVE");
    message.data.data32[3] = 1; // a normal application
    xcb_send_event(Connection_, 0, Root_,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&message));
    xcb_flush(Connection_);
}

QString X11Window::Handle() const {
    if (Connection_ == nullptr)
        return {};
    // For example, window id 60817415 gives "x11:3a00007".
    return QStringLiteral("x11:") + QString::number(Window_.winId(), 16);
}

} // namespace prismet
