// prismet_wlr_pointer: a pointing device of its own in a wlroots compositor (sway, labwc),
// through the virtual pointer protocol, since XTEST on XWayland cannot move the pointer over
// Wayland windows. Commands on standard input, one a line:
//   move X Y W H  pointer to (X / W, Y / H) of the desktop's logical size
//   click         left button pressed and released
// It prints "ready" once the device exists and "ok" after each command, once the compositor
// has handled it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>
#include <string>
#include <virtual-pointer-client-protocol.h>
#include <wayland-client.h>

namespace {

// evdev's BTN_LEFT.
constexpr std::uint32_t LeftButton = 0x110;

struct Globals {
    zwlr_virtual_pointer_manager_v1* Manager = nullptr;
    wl_seat* Seat = nullptr;
};

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "prismet_wlr_pointer: %s\n", what.c_str());
    std::exit(1);
}

std::uint32_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t /*version*/) {
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        globals->Manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    else if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->Seat == nullptr)
        globals->Seat =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}

void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {
}

} // namespace

int main() {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr)
        Die("no Wayland compositor answers");
    Globals globals;
    static const wl_registry_listener listener{&OnGlobal, &OnGlobalRemove};
    wl_registry_add_listener(wl_display_get_registry(display), &listener, &globals);
    wl_display_roundtrip(display);
    if (globals.Manager == nullptr)
        Die("the compositor offers no virtual pointer");
    zwlr_virtual_pointer_v1* pointer =
        zwlr_virtual_pointer_manager_v1_create_virtual_pointer(globals.Manager, globals.Seat);
    if (wl_display_roundtrip(display) < 0)
        Die("the compositor refused the virtual pointer");
    std::printf("ready\n");
    std::fflush(stdout);

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream words(line);
        std::string command;
        words >> command;
        if (command == "move") {
            std::uint32_t x = 0;
            std::uint32_t y = 0;
            std::uint32_t width = 0;
            std::uint32_t height = 0;
            if (!(words >> x >> y >> width >> height))
                Die("move wants X Y W H: " + line);
            zwlr_virtual_pointer_v1_motion_absolute(pointer, NowMs(), x, y, width, height);
            zwlr_virtual_pointer_v1_frame(pointer);
        } else if (command == "click") {
            for (const auto state :
                 {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
                zwlr_virtual_pointer_v1_button(pointer, NowMs(), LeftButton, state);
                zwlr_virtual_pointer_v1_frame(pointer);
            }
        } else {
            Die("unknown command: " + line);
        }
        if (wl_display_roundtrip(display) < 0)
            Die("the compositor went away");
        std::printf("ok\n");
        std::fflush(stdout);
    }
    wl_display_disconnect(display);
    return 0;
}
