// The least any sampler of the pixel under the pointer can cost: every 10 ms on an absolute
// schedule, one QueryPointer on the root and one 1x1 ZPixmap GetImage of the root at the
// pointer, on a connection of its own. No toolkit, no event loop, nothing else.
//
//   prismet_sampling_floor [--seconds N] [--interval-ms N]
//
// --seconds 0 (the default) runs until SIGTERM or SIGINT. It prints "ready" once it takes the
// signals below. On SIGUSR1, and at the end, prints one line "ticks=N changes=N late=N" counted
// since the previous line: the samples taken, how many of them differed from the one before, and
// how many started a whole interval late.
//
// SIGUSR2 turns on, and the next one off, a line per sample that differs from the one before:
// "change NS RRGGBB", NS being CLOCK_MONOTONIC in nanoseconds when its GetImage reply came (the
// 24-bit TrueColor layout of the usual servers assumed); turning it off prints "changes-end". So
// a benchmark sees when the loop would have shown a change, the way it watches another sampler's
// swatch. In between it writes nothing.

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <xcb/xcb.h>

namespace {

volatile std::sig_atomic_t StopRequested = 0;
volatile std::sig_atomic_t ReportRequested = 0;
volatile std::sig_atomic_t ChangeLinesToggled = 0;

void OnStop(int) {
    StopRequested = 1;
}
void OnReport(int) {
    ReportRequested = 1;
}
void OnChangeLines(int) {
    ChangeLinesToggled = 1;
}

constexpr long NsPerSecond = 1'000'000'000L;

void Advance(timespec& t, long ns) {
    t.tv_nsec += ns;
    while (t.tv_nsec >= NsPerSecond) {
        t.tv_nsec -= NsPerSecond;
        ++t.tv_sec;
    }
}

bool Before(const timespec& a, const timespec& b) {
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

struct Counts {
    unsigned long long Ticks = 0;
    unsigned long long Changes = 0;
    unsigned long long Late = 0;
};

void Report(Counts& counts) {
    std::printf("ticks=%llu changes=%llu late=%llu\n", counts.Ticks, counts.Changes, counts.Late);
    std::fflush(stdout);
    counts = {};
}

int Usage() {
    std::fprintf(stderr, "usage: prismet_sampling_floor [--seconds N] [--interval-ms N]\n");
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    long seconds = 0;
    long intervalMs = 10;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--seconds" || arg == "--interval-ms") && i + 1 < argc) {
            const long value = std::strtol(argv[++i], nullptr, 10);
            (arg == "--seconds" ? seconds : intervalMs) = value;
        } else {
            return Usage();
        }
    }
    if (seconds < 0 || intervalMs <= 0)
        return Usage();

    int screenNumber = 0;
    xcb_connection_t* connection = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(connection) != 0) {
        std::fprintf(stderr, "prismet_sampling_floor: cannot connect to the X display\n");
        return 1;
    }
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
        xcb_screen_next(&screens);
    const xcb_window_t root = screens.data->root;

    struct sigaction stop {};
    stop.sa_handler = OnStop;
    sigaction(SIGTERM, &stop, nullptr);
    sigaction(SIGINT, &stop, nullptr);
    struct sigaction report {};
    report.sa_handler = OnReport;
    sigaction(SIGUSR1, &report, nullptr);
    struct sigaction toggle {};
    toggle.sa_handler = OnChangeLines;
    sigaction(SIGUSR2, &toggle, nullptr);
    // From here on the signals are safe to send.
    std::printf("ready\n");
    std::fflush(stdout);

    const long intervalNs = intervalMs * 1'000'000L;
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    timespec end = next;
    end.tv_sec += seconds;

    Counts counts;
    std::uint32_t previous = 0;
    bool havePrevious = false;
    bool printChanges = false;
    while (StopRequested == 0) {
        Advance(next, intervalNs);
        // An absolute deadline keeps the period exact however long a sample took; a signal
        // only interrupts the wait, it does not move the schedule.
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) != 0 &&
               StopRequested == 0) {
        }
        if (StopRequested != 0)
            break;
        if (ReportRequested != 0) {
            ReportRequested = 0;
            Report(counts);
        }
        if (ChangeLinesToggled != 0) {
            ChangeLinesToggled = 0;
            printChanges = !printChanges;
            if (!printChanges) {
                std::printf("changes-end\n");
                std::fflush(stdout);
            }
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        timespec lateBy = next;
        Advance(lateBy, intervalNs);
        if (!Before(now, lateBy)) {
            // A whole period lost (the machine was busy): restart the schedule from now rather
            // than catching up in a burst.
            ++counts.Late;
            next = now;
        }
        if (seconds > 0 && !Before(now, end))
            break;

        ++counts.Ticks;
        xcb_query_pointer_reply_t* pointer =
            xcb_query_pointer_reply(connection, xcb_query_pointer(connection, root), nullptr);
        if (pointer == nullptr) {
            if (xcb_connection_has_error(connection) != 0)
                break;
            continue;
        }
        const bool sameScreen = pointer->same_screen != 0;
        const std::int16_t x = pointer->root_x;
        const std::int16_t y = pointer->root_y;
        std::free(pointer);
        if (!sameScreen)
            continue;
        xcb_get_image_reply_t* image = xcb_get_image_reply(
            connection, xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, 1, 1, ~0u),
            nullptr);
        if (image == nullptr)
            continue;
        std::uint32_t pixel = 0;
        const int length = xcb_get_image_data_length(image);
        std::memcpy(&pixel, xcb_get_image_data(image),
                    static_cast<std::size_t>(std::clamp(length, 0, 4)));
        std::free(image);
        if (havePrevious && pixel != previous) {
            ++counts.Changes;
            if (printChanges) {
                timespec replied{};
                clock_gettime(CLOCK_MONOTONIC, &replied);
                std::printf("change %lld %06X\n",
                            static_cast<long long>(replied.tv_sec) * NsPerSecond + replied.tv_nsec,
                            pixel & 0xFFFFFFU);
                std::fflush(stdout);
            }
        }
        previous = pixel;
        havePrevious = true;
    }
    Report(counts);
    xcb_disconnect(connection);
    return 0;
}
