#pragma once

#include <QObject>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class QSocketNotifier;
struct wl_display;
struct wl_interface;
struct wl_registry;

namespace prismet {

// Prismet's own connection to the Wayland compositor, beside Qt's X11 one: its events are read
// and dispatched on this thread from the Qt event loop, and its requests flushed before the loop
// sleeps. It keeps the list of the compositor's globals up to date.
class WaylandDisplay final : public QObject {
    Q_OBJECT

public:
    // A global the compositor offers.
    struct Global {
        std::uint32_t Name;
        std::string Interface;
        std::uint32_t Version;
    };

    // Connects to the compositor of WAYLAND_DISPLAY (or the default one) and waits for its list
    // of globals; null when no compositor answers.
    static std::unique_ptr<WaylandDisplay> Connect();
    ~WaylandDisplay() override;
    WaylandDisplay(const WaylandDisplay&) = delete;
    WaylandDisplay& operator=(const WaylandDisplay&) = delete;

    wl_display* Display() const { return Display_; }
    const std::vector<Global>& Globals() const { return Globals_; }
    // Whether a global of `interface` is offered.
    bool Offers(const std::string& interface) const;
    // Binds `global` at the lower of its version and `version`. The caller owns the proxy.
    void* Bind(const Global& global, const wl_interface& interface, std::uint32_t version) const;

    // Sends the requests made so far. Called before the event loop sleeps; call it where a reply
    // is awaited sooner.
    void Flush();

Q_SIGNALS:
    // The compositor offers a new global (one that came after the first list).
    void GlobalAdded(const WaylandDisplay::Global& global);
    // The global `name` is gone.
    void GlobalRemoved(std::uint32_t name);
    // The connection is broken (the compositor went away or sent a protocol error); every proxy
    // on it is dead and may only be destroyed.
    void Broken();

private:
    explicit WaylandDisplay(wl_display* display);
    static void OnGlobal(void* data, wl_registry* registry, std::uint32_t name,
                         const char* interface, std::uint32_t version);
    static void OnGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);
    void ReadEvents();
    void Break();

    wl_display* Display_;
    wl_registry* Registry_ = nullptr;
    std::vector<Global> Globals_;
    // Globals are signalled only once the first list is complete.
    enum class Listing { First, Live };
    Listing Listing_ = Listing::First;
    enum class Link { Up, Broken };
    Link Link_ = Link::Up;
    std::unique_ptr<QSocketNotifier> Readable_;
    // On only while requests wait for room in the socket.
    std::unique_ptr<QSocketNotifier> Writable_;
};

} // namespace prismet
