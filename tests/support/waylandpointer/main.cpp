// prismet_wayland_pointer: input devices of its own in a Wayland compositor, since XTEST on
// XWayland reaches neither the pointer over Wayland windows nor their keyboard focus. It speaks
// whichever protocol the compositor offers: wlroots' virtual pointer (sway, labwc) or KWin's
// fake input, which also types keys and needs the desktop's logical size as its arguments
// (prismet_wayland_pointer WIDTH HEIGHT). Commands on standard input, one a line:
//   move X Y W H  pointer to (X / W, Y / H) of the desktop's logical size
//   click         left button pressed and released
//   key CODE      the evdev key CODE pressed and released (KWin only)
// It prints "ready" once the device exists and "ok" after each command, once the compositor
// has handled it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fake-input-client-protocol.h>
#include <iostream>
#include <sstream>
#include <string>
#include <virtual-pointer-client-protocol.h>
#include <wayland-client.h>

namespace {

// evdev's BTN_LEFT.
constexpr std::uint32_t LeftButton = 0x110;
// KWin's fake input with absolute motion (3) and keys (4).
constexpr std::uint32_t FakeInputVersion = 4;

struct Globals {
    zwlr_virtual_pointer_manager_v1* Manager = nullptr;
    org_kde_kwin_fake_input* FakeInput = nullptr;
    wl_seat* Seat = nullptr;
};

[[noreturn]] void Die(const std::string& what) {
    std::fprintf(stderr, "prismet_wayland_pointer: %s\n", what.c_str());
    std::exit(1);
}

std::uint32_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(now.tv_sec * 1000 + now.tv_nsec / 1000000);
}

void OnGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
              std::uint32_t version) {
    auto* globals = static_cast<Globals*>(data);
    if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0)
        globals->Manager = static_cast<zwlr_virtual_pointer_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
    else if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 &&
             version >= FakeInputVersion)
        globals->FakeInput = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, FakeInputVersion));
    else if (std::strcmp(interface, wl_seat_interface.name) == 0 && globals->Seat == nullptr)
        globals->Seat =
            static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
}

void OnGlobalRemove(void*, wl_registry*, std::uint32_t) {
}

// The device, in whichever protocol the compositor has.
class Device {
public:
    // `desktop`: the desktop's logical width and height, which fake input places the pointer in.
    Device(const Globals& globals, double desktopWidth, double desktopHeight)
        : FakeInput_(globals.FakeInput), DesktopWidth_(desktopWidth),
          DesktopHeight_(desktopHeight) {
        if (globals.Manager != nullptr)
            Pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(globals.Manager,
                                                                              globals.Seat);
        else if (FakeInput_ != nullptr)
            org_kde_kwin_fake_input_authenticate(FakeInput_, "Prismet's tests", "test input");
        else
            Die("the compositor offers neither a virtual pointer nor fake input");
    }

    void Move(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
        if (Pointer_ != nullptr) {
            zwlr_virtual_pointer_v1_motion_absolute(Pointer_, NowMs(), x, y, width, height);
            zwlr_virtual_pointer_v1_frame(Pointer_);
            return;
        }
        if (width == 0 || height == 0 || DesktopWidth_ <= 0 || DesktopHeight_ <= 0)
            Die("fake input needs the desktop's size and a move within it");
        org_kde_kwin_fake_input_pointer_motion_absolute(
            FakeInput_, wl_fixed_from_double(DesktopWidth_ * x / width),
            wl_fixed_from_double(DesktopHeight_ * y / height));
    }

    void Click() {
        for (const auto state :
             {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
            if (Pointer_ != nullptr) {
                zwlr_virtual_pointer_v1_button(Pointer_, NowMs(), LeftButton, state);
                zwlr_virtual_pointer_v1_frame(Pointer_);
            } else {
                org_kde_kwin_fake_input_button(FakeInput_, LeftButton, state);
            }
        }
    }

    void Key(std::uint32_t code) {
        if (FakeInput_ == nullptr)
            Die("keys need KWin's fake input");
        for (const auto state : {WL_KEYBOARD_KEY_STATE_PRESSED, WL_KEYBOARD_KEY_STATE_RELEASED})
            org_kde_kwin_fake_input_keyboard_key(FakeInput_, code, state);
    }

private:
    zwlr_virtual_pointer_v1* Pointer_ = nullptr;
    org_kde_kwin_fake_input* FakeInput_;
    double DesktopWidth_;
    double DesktopHeight_;
};

} // namespace

int main(int argc, char** argv) {
    wl_display* display = wl_display_connect(nullptr);
    if (display == nullptr)
        Die("no Wayland compositor answers");
    Globals globals;
    static const wl_registry_listener listener{&OnGlobal, &OnGlobalRemove};
    wl_registry_add_listener(wl_display_get_registry(display), &listener, &globals);
    wl_display_roundtrip(display);
    Device device(globals, argc > 2 ? std::atof(argv[1]) : 0, argc > 2 ? std::atof(argv[2]) : 0);
    if (wl_display_roundtrip(display) < 0)
        Die("the compositor refused the input device");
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
            device.Move(x, y, width, height);
        } else if (command == "click") {
            device.Click();
        } else if (command == "key") {
            std::uint32_t code = 0;
            if (!(words >> code))
                Die("key wants CODE: " + line);
            device.Key(code);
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
