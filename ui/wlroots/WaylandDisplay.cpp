/*
 * Ties a Wayland connection to Qt's event loop: one socket notifier reads and dispatches events,
 * while requests are flushed after a read, before the loop blocks and when a full socket drains.
 * Connect gathers the initial globals with a round trip, and later additions are signalled. A
 * fatal error ends in Break, after which ReadEvents and Flush do nothing.
 */
#include "WaylandDisplay.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QSocketNotifier>
#include <algorithm>
#include <cerrno>
#include <wayland-client.h>

namespace prismet {

std::unique_ptr<WaylandDisplay> WaylandDisplay::Connect() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr)
        return nullptr;
    std::unique_ptr<WaylandDisplay> connection(new WaylandDisplay(display));
    // The round trip delivers the initial globals to OnGlobal before Listing_ becomes Live, so
    // they are stored without a signal. Returning null destroys the connection, which also
    // disconnects the display.
    if (connection->Registry_ == nullptr || wl_display_roundtrip(display) < 0)
        return nullptr;
    connection->Listing_ = Listing::Live;
    return connection;
}

WaylandDisplay::WaylandDisplay(wl_display* display) : Display_(display) {
    Registry_ = wl_display_get_registry(Display_);
    if (Registry_ == nullptr)
        return;
    static const wl_registry_listener listener{&WaylandDisplay::OnGlobal,
                                               &WaylandDisplay::OnGlobalRemove};
    wl_registry_add_listener(Registry_, &listener, this);

    const int fd = wl_display_get_fd(Display_);
    Readable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
    connect(Readable_.get(), &QSocketNotifier::activated, this, &WaylandDisplay::ReadEvents);
    Writable_ = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Write);
    // A socket is writable nearly all the time, so this notifier would fire constantly if left on;
    // Flush enables it only while output waits.
    Writable_->setEnabled(false);
    connect(Writable_.get(), &QSocketNotifier::activated, this, &WaylandDisplay::Flush);
    // Requests made anywhere in this turn of the loop go out before it waits for events.
    if (auto* dispatcher = QAbstractEventDispatcher::instance())
        connect(dispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &WaylandDisplay::Flush);
}

WaylandDisplay::~WaylandDisplay() {
    Readable_.reset();
    Writable_.reset();
    if (Registry_ != nullptr)
        wl_registry_destroy(Registry_);
    wl_display_disconnect(Display_);
}

bool WaylandDisplay::Offers(const std::string& interface) const {
    return std::any_of(Globals_.begin(), Globals_.end(),
                       [&](const Global& global) { return global.Interface == interface; });
}

void* WaylandDisplay::Bind(const Global& global, const wl_interface& interface,
                           std::uint32_t version) const {
    // Binding above the advertised version is a protocol error: offered 4 and asked for 3 this
    // binds 3, offered 2 it binds 2.
    return wl_registry_bind(Registry_, global.Name, &interface, std::min(global.Version, version));
}

void WaylandDisplay::OnGlobal(void* data, wl_registry* /*registry*/, std::uint32_t name,
                              const char* interface, std::uint32_t version) {
    auto* self = static_cast<WaylandDisplay*>(data);
    self->Globals_.push_back({name, interface, version});
    if (self->Listing_ == Listing::Live)
        Q_EMIT self->GlobalAdded(self->Globals_.back());
}

void WaylandDisplay::OnGlobalRemove(void* data, wl_registry* /*registry*/, std::uint32_t name) {
    auto* self = static_cast<WaylandDisplay*>(data);
    std::erase_if(self->Globals_, [name](const Global& global) { return global.Name == name; });
    Q_EMIT self->GlobalRemoved(name);
}

void WaylandDisplay::ReadEvents() {
    if (Link_ == Link::Broken)
        return;
    // Events already queued (by a round trip) are dispatched first; otherwise the socket, which
    // has data, is read without blocking.
    if (wl_display_prepare_read(Display_) == 0 && wl_display_read_events(Display_) < 0) {
        Break();
        return;
    }
    // Reading only queues events; this runs their listeners. If prepare_read found events already
    // queued, nothing was read, and data left in the socket triggers the notifier again.
    if (wl_display_dispatch_pending(Display_) < 0) {
        Break();
        return;
    }
    Flush();
}

void WaylandDisplay::Flush() {
    if (Link_ == Link::Broken)
        return;
    if (wl_display_flush(Display_) >= 0) {
        Writable_->setEnabled(false);
        return;
    }
    // The socket is full: libwayland keeps the unsent requests, and the write notifier calls Flush
    // again once there is room.
    if (errno == EAGAIN) {
        Writable_->setEnabled(true);
        return;
    }
    Break();
}

void WaylandDisplay::Break() {
    // Set before Broken is emitted, so a directly connected slot that ends up in Flush returns at
    // once.
    Link_ = Link::Broken;
    Readable_->setEnabled(false);
    Writable_->setEnabled(false);
    Q_EMIT Broken();
}

} // namespace prismet
