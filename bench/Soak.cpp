// Prismet left running for a long time on a private X server, with the pointer always moving over
// changing colours and Ctrl+Enter pressed every few seconds: do its memory, descriptors or X
// resources grow, does an error box ever appear, and does it still close cleanly at the end?
//
//   prismet_soak [--minutes N | --seconds N] [--warmup S] [--sample-every S]
//                [--capture-every S] [--no-rss-bound] [--prismet PATH]
//
// It starts Xvfb (1024x768x24, display chosen by the server through -displayfd) with openbox, so
// that Prismet gets the keyboard focus the way it does on a desktop, and covers the screen with a
// window of its own: a band of 16 one-pixel checkerboard stripes whose colours change every
// second. A thread of this program moves the pointer over the band by XTEST every 5 ms (so every
// read of Prismet, at most one per 10 ms, sees a new colour, and thousands of different colours
// an hour) and,
// every few seconds, holds the pointer still, checks that the live swatch shows the colour under
// it, sends Ctrl+Enter (XTEST keys: Control_L down, Return down and up, Control_L up) and checks
// that the captured swatch then shows that colour. If Prismet has lost the focus, it is given
// back through the window manager and counted.
//
// After a warm-up the main thread samples, every few seconds: Prismet's VmRSS, its open
// descriptors, the X resources its clients hold (X-Resource: windows, pixmaps, GCs, fonts,
// pictures, pixmap bytes; both of its connections, found by PID) and any other top-level window
// of Prismet's titled "Prismet" (an error box). It prints a table as it goes (a row a minute on
// runs of 10 minutes or more), closes Prismet by WM_DELETE_WINDOW at the end and prints a summary.
//
// Exit status 0 when: RSS grew by at most 1 MiB, descriptors and every X resource count stayed
// level, no error box appeared, at least 90% of the Ctrl+Enter rounds were confirmed on screen,
// and Prismet exited 0. A value is compared as the least of the first and of the last three
// samples, so an event being handled at the moment of one sample does not count as growth. Under
// AddressSanitizer (this program built with it, or Prismet loading its runtime) RSS is not
// bounded: the sanitizer's quarantine keeps freed memory by design. Needs Xvfb and openbox on
// PATH; nothing here touches $DISPLAY's desktop.
//
//   cmake --build BUILD --target prismet_soak && BUILD/bench/prismet_soak --minutes 10

#include "BenchMain.h"
#include "PointerMover.h"
#include "Screenshot.h"
#include "TextFile.h"
#include "XSession.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <xcb/xcb.h>

#if defined(__SANITIZE_ADDRESS__)
#define PRISMET_SOAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRISMET_SOAK_ASAN 1
#endif
#endif
#ifndef PRISMET_SOAK_ASAN
#define PRISMET_SOAK_ASAN 0
#endif

namespace prismet::bench {
namespace {

namespace fs = std::filesystem;
using xtest::Point;
using xtest::WindowId;

constexpr const char* WindowClass = "prismet";
constexpr const char* WindowTitle = "Prismet";
// The window's client size at layout scale 1, and the centres of its two swatches in it.
constexpr int ClientWidth = 180;
constexpr int ClientHeight = 163;
constexpr int LiveSwatchX = 2 + 127 / 2;
constexpr int LiveSwatchY = 3 + 39 / 2;
constexpr int CapturedSwatchX = 144 + 33 / 2;
constexpr int CapturedSwatchY = 82 + 47 / 2;

constexpr double RssBoundMiB = 1.0;
constexpr double ConfirmedShare = 0.9;
constexpr std::uint32_t KeysymControlL = 0xffe3;
constexpr std::uint32_t KeysymReturn = 0xff0d;

struct Options {
    double RunSeconds = 3600;
    std::optional<double> WarmupSeconds;
    std::optional<double> SampleSeconds;
    double CaptureSeconds = 3;
    bool RssBound = true;
    QString Prismet;
};

double DefaultWarmup(double run) {
    return run >= 300 ? 30 : std::max(0.1 * run, std::min(10.0, run / 4));
}

// ---- the changing pattern and the hand on the mouse and keyboard --------------------------------

// A stable, well-mixed colour for each second, stripe and checkerboard parity.
std::uint32_t ColorOf(long long epoch, int stripe, int parity) {
    auto z = static_cast<std::uint64_t>(epoch) * 64u + static_cast<std::uint64_t>(stripe) * 2u +
             static_cast<std::uint64_t>(parity) + 0x9e3779b97f4a7c15ull;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    return static_cast<std::uint32_t>(z & 0xffffffu);
}

// Prismet's window and, in root coordinates, the centres of its live and captured swatches.
struct Target {
    WindowId Window = 0;
    Point Live;
    Point Captured;
};

struct DriverStats {
    long long Steps = 0;
    long long Recolors = 0;
    long long Rounds = 0;
    long long LiveMatched = 0;
    long long CapturedMatched = 0;
    long long FocusRestored = 0;
    std::string LastMiss;
    std::string Failure;
};

// The pattern window, and the hand on the mouse and keyboard: a pointer mover whose every step
// recolours the band once a second and, every few seconds, holds the pointer still for a
// Ctrl+Enter round. A connection of its own, so nothing it does waits on the sampling thread.
class Driver {
public:
    static constexpr int Stripes = 16;
    static constexpr int StripeWidth = 32;

    explicit Driver(const std::string& display)
        : Display_(display), X_(display), Band_{16, 16, Stripes * StripeWidth, 64} {
        xcb_connection_t* c = X_.Raw();
        const xcb_screen_t* screen = X_.Screen();
        Window_ = xcb_generate_id(c);
        const std::uint32_t values[2] = {0x404040u, 1};
        xcb_create_window(c, screen->root_depth, Window_, X_.Root(), 0, 0, screen->width_in_pixels,
                          screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                          values);
        xcb_map_window(c, Window_);
        Gc_ = xcb_generate_id(c);
        xcb_create_gc(c, Gc_, Window_, 0, nullptr);
        TileGc_ = xcb_generate_id(c);
        xcb_create_gc(c, TileGc_, Window_, 0, nullptr);
        for (std::uint32_t& tile : Tiles_) {
            tile = xcb_generate_id(c);
            xcb_create_pixmap(c, screen->root_depth, tile, Window_, 2, 2);
        }
        Recolor(0);
        X_.Sync();
    }
    ~Driver() {
        Stop();
        xcb_connection_t* c = X_.Raw();
        for (const std::uint32_t tile : Tiles_)
            xcb_free_pixmap(c, tile);
        xcb_free_gc(c, TileGc_);
        xcb_free_gc(c, Gc_);
        xcb_destroy_window(c, Window_);
        xcb_flush(c);
    }
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    const Rect& Band() const { return Band_; }

    void Start(const Target& target, Clock::time_point warmupEnd, double captureSeconds) {
        Target_ = target;
        WarmupEnd_ = warmupEnd;
        CaptureSeconds_ = captureSeconds;
        // Below Prismet's frame: openbox stacks the frames it makes among its own windows only.
        X_.Lower(Window_);
        Started_ = Clock::now();
        NextRound_ = Started_ + std::chrono::milliseconds(500);
        Mover_.emplace(Display_, Band_, std::chrono::microseconds(5000), [this](Point at) {
            try {
                Step(at);
            } catch (const std::exception& error) {
                const std::lock_guard lock(Mutex_);
                if (Stats_.Failure.empty())
                    Stats_.Failure = error.what();
            }
        });
    }
    void Stop() { Mover_.reset(); }
    DriverStats Stats() const {
        const std::lock_guard lock(Mutex_);
        return Stats_;
    }

private:
    // Each stripe a checkerboard of two colours that are new every second; the tile origin is
    // the root's, so the colour at (x, y) is the stripe's colour for the parity of x + y.
    void Recolor(long long epoch) {
        xcb_connection_t* c = X_.Raw();
        for (int stripe = 0; stripe < Stripes; ++stripe) {
            const std::uint32_t even = ColorOf(epoch, stripe, 0);
            std::uint32_t odd = ColorOf(epoch, stripe, 1);
            if (odd == even)
                odd ^= 1u;
            const std::uint32_t tile = Tiles_[static_cast<std::size_t>(stripe)];
            xcb_change_gc(c, Gc_, XCB_GC_FOREGROUND, &odd);
            const xcb_rectangle_t all{0, 0, 2, 2};
            xcb_poly_fill_rectangle(c, tile, Gc_, 1, &all);
            xcb_change_gc(c, Gc_, XCB_GC_FOREGROUND, &even);
            const xcb_point_t points[2] = {{0, 0}, {1, 1}};
            xcb_poly_point(c, XCB_COORD_MODE_ORIGIN, tile, Gc_, 2, points);
            const std::uint32_t tiled[4] = {XCB_FILL_STYLE_TILED, tile, 0, 0};
            xcb_change_gc(c, TileGc_,
                          XCB_GC_FILL_STYLE | XCB_GC_TILE | XCB_GC_TILE_STIPPLE_ORIGIN_X |
                              XCB_GC_TILE_STIPPLE_ORIGIN_Y,
                          tiled);
            const xcb_rectangle_t band{static_cast<std::int16_t>(Band_.X + stripe * StripeWidth),
                                       static_cast<std::int16_t>(Band_.Y),
                                       static_cast<std::uint16_t>(StripeWidth),
                                       static_cast<std::uint16_t>(Band_.Height)};
            xcb_poly_fill_rectangle(c, Window_, TileGc_, 1, &band);
        }
        xcb_flush(c);
    }

    void Step(Point at) {
        const auto now = Clock::now();
        const long long second =
            std::chrono::duration_cast<std::chrono::seconds>(now - Started_).count();
        const bool recolored = second != Epoch_;
        if (recolored) {
            Epoch_ = second;
            Recolor(Epoch_);
        }
        {
            const std::lock_guard lock(Mutex_);
            ++Stats_.Steps;
            Stats_.Recolors += recolored ? 1 : 0;
        }
        if (now >= NextRound_) {
            Round(at);
            // Every second while warming up, so Prismet's caches have seen captures too.
            const double every = Clock::now() < WarmupEnd_ ? 1.0 : CaptureSeconds_;
            NextRound_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(Seconds(every));
        }
    }

    std::uint32_t PixelAt(Point at) const {
        return xtest::Screenshot::Grab(X_, {at.X, at.Y, 1, 1}).Pixel(0, 0);
    }

    // Polls the pixel at `at` until it is `color`, up to `timeout`.
    bool ShowsWithin(Point at, std::uint32_t color, Seconds timeout) const {
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            if (PixelAt(at) == color)
                return true;
            if (Clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    // Holds the pointer still on a colour other than the last one captured, checks the live
    // swatch, presses Ctrl+Enter and checks the captured swatch.
    void Round(Point at) {
        xtest::XInput& input = Mover_->Input();
        std::uint32_t color = PixelAt(at);
        if (color == LastCaptured_) {
            at.X = at.X + 1 < Band_.Right() ? at.X + 1 : at.X - 1;
            color = PixelAt(at);
        }
        input.Move(at);
        input.Sync();
        // Several of Prismet's 10 ms samples with the pointer still.
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        const bool live = ShowsWithin(Target_.Live, color, Seconds(3));

        bool restored = false;
        if (!X_.IsInside(X_.FocusedWindow(), Target_.Window)) {
            X_.Activate(Target_.Window);
            restored = true;
            const auto deadline = Clock::now() + Seconds(2);
            while (!X_.IsInside(X_.FocusedWindow(), Target_.Window) && Clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::uint8_t control = input.Keycode(KeysymControlL);
        const std::uint8_t enter = input.Keycode(KeysymReturn);
        input.Key(control, true);
        input.Key(enter, true);
        input.Key(enter, false);
        input.Key(control, false);
        input.Sync();
        const bool captured = ShowsWithin(Target_.Captured, color, Seconds(3));
        LastCaptured_ = PixelAt(Target_.Captured);

        const std::lock_guard lock(Mutex_);
        ++Stats_.Rounds;
        Stats_.LiveMatched += live ? 1 : 0;
        Stats_.CapturedMatched += captured ? 1 : 0;
        Stats_.FocusRestored += restored ? 1 : 0;
        if (!live || !captured) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "round %lld: pointer colour #%06X, live swatch %s, captured swatch %s",
                          Stats_.Rounds, color, live ? "matched" : "did not match",
                          captured ? "matched" : "did not match");
            Stats_.LastMiss = text;
        }
    }

    std::string Display_;
    xtest::XConnection X_;
    Rect Band_;
    std::uint32_t Window_ = 0;
    std::uint32_t Gc_ = 0;
    std::uint32_t TileGc_ = 0;
    std::uint32_t Tiles_[Stripes] = {};
    Target Target_;
    Clock::time_point Started_;
    Clock::time_point WarmupEnd_;
    Clock::time_point NextRound_;
    long long Epoch_ = 0;
    double CaptureSeconds_ = 3;
    std::optional<std::uint32_t> LastCaptured_;
    mutable std::mutex Mutex_;
    DriverStats Stats_;
    std::optional<xtest::PointerMover> Mover_;
};

// ---- samples -----------------------------------------------------------------------------------

struct Sample {
    double At = 0;
    double RssMiB = 0;
    int Fds = 0;
    xtest::XConnection::Resources Resources;
    int ErrorBoxes = 0;
    int OtherWindows = 0;
    ProcessUsage Cpu;
    ProcessUsage Server;
    DriverStats Driver;
    std::string Load;
};

// The resource types of the table; the rest is summed as "other".
constexpr const char* TableTypes[] = {"WINDOW", "PIXMAP", "GC", "FONT", "PICTURE"};

long long OtherResources(const xtest::XConnection::Resources& resources) {
    long long other = resources.Total();
    for (const char* type : TableTypes)
        other -= resources.Count(type);
    return other;
}

std::string MinutesSeconds(double seconds) {
    const auto total = static_cast<long long>(std::lround(seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
    return text;
}

void PrintHeader() {
    std::printf("%7s %8s %4s %8s %8s %5s %6s %9s %6s %11s %7s %8s %13s %6s %5s\n", "time",
                "RSS MiB", "fds", "windows", "pixmaps", "GCs", "fonts", "pictures", "other",
                "pixmap KiB", "CPU %", "wakes/s", "captured/sent", "boxes", "load");
}

void PrintRow(const Sample& s, const Sample& previous) {
    const double wall = s.At - previous.At;
    const double cpu = s.Cpu.CpuSeconds - previous.Cpu.CpuSeconds;
    const double wakes = static_cast<double>(s.Cpu.Wakeups - previous.Cpu.Wakeups);
    const std::string captures =
        std::to_string(s.Driver.CapturedMatched) + "/" + std::to_string(s.Driver.Rounds);
    std::printf("%7s %8.2f %4d %8lld %8lld %5lld %6lld %9lld %6lld %11.1f %7s %8s %13s %6d %5s\n",
                MinutesSeconds(s.At).c_str(), s.RssMiB, s.Fds, s.Resources.Count("WINDOW"),
                s.Resources.Count("PIXMAP"), s.Resources.Count("GC"), s.Resources.Count("FONT"),
                s.Resources.Count("PICTURE"), OtherResources(s.Resources),
                static_cast<double>(s.Resources.PixmapBytes) / 1024.0,
                wall > 0 ? Fixed(Percent(cpu, wall), 2).c_str() : "-",
                wall > 0 ? Fixed(wakes / wall, 0).c_str() : "-", captures.c_str(), s.ErrorBoxes,
                s.Load.c_str());
    std::fflush(stdout);
}

// Whether the process has the AddressSanitizer runtime mapped.
bool LoadsAsan(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find("libasan") != std::string::npos ||
            line.find("clang_rt.asan") != std::string::npos)
            return true;
    return false;
}

// ---- the run -----------------------------------------------------------------------------------

void Declare(QCommandLineParser& parser) {
    parser.addOptions({
        {"minutes", "how long to run (60)", "N"},
        {"seconds", "how long to run, in seconds", "N"},
        {"warmup", "seconds before the first sample", "S"},
        {"sample-every", "seconds between samples", "S"},
        {"capture-every", "seconds between Ctrl+Enter rounds (3)", "S", "3"},
        {"no-rss-bound", "do not bound the resident memory"},
        {"prismet", "another build of Prismet", "PATH", PRISMET_SOAK_PRISMET},
    });
}

Options ParseOptions(const QCommandLineParser& parser) {
    Options options;
    const auto number = [&](const char* name) {
        bool ok = false;
        const double value = parser.value(name).toDouble(&ok);
        if (!ok)
            throw std::invalid_argument(std::string("--") + name + " takes a number");
        return value;
    };
    if (parser.isSet("minutes"))
        options.RunSeconds = number("minutes") * 60;
    if (parser.isSet("seconds"))
        options.RunSeconds = number("seconds");
    if (parser.isSet("warmup"))
        options.WarmupSeconds = number("warmup");
    if (parser.isSet("sample-every"))
        options.SampleSeconds = number("sample-every");
    options.CaptureSeconds = number("capture-every");
    options.RssBound = !parser.isSet("no-rss-bound");
    options.Prismet = parser.value("prismet");
    if (options.RunSeconds <= 0 || options.CaptureSeconds <= 0 ||
        (options.WarmupSeconds &&
         (*options.WarmupSeconds < 0 || *options.WarmupSeconds >= options.RunSeconds)) ||
        (options.SampleSeconds && *options.SampleSeconds <= 0))
        throw std::invalid_argument("the run, its warm-up and its periods must be positive");
    return options;
}

struct Steady {
    double RssMiB = 0;
    int Fds = 0;
    std::map<std::string, long long> Counts;
    unsigned long long PixmapBytes = 0;
};

// The least of each value over samples [first, last): a value that is up for the moment an
// event is handled is not taken for a level.
Steady SteadyOver(const std::vector<Sample>& samples, std::size_t first, std::size_t last) {
    Steady steady;
    steady.RssMiB = samples[first].RssMiB;
    steady.Fds = samples[first].Fds;
    steady.PixmapBytes = samples[first].Resources.PixmapBytes;
    std::map<std::string, long long> counts;
    for (std::size_t i = first; i < last; ++i)
        for (const auto& [type, count] : samples[i].Resources.Counts)
            counts.emplace(type, count);
    for (auto& [type, count] : counts)
        for (std::size_t i = first; i < last; ++i)
            count = std::min(count, samples[i].Resources.Count(type));
    steady.Counts = counts;
    for (std::size_t i = first; i < last; ++i) {
        steady.RssMiB = std::min(steady.RssMiB, samples[i].RssMiB);
        steady.Fds = std::min(steady.Fds, samples[i].Fds);
        steady.PixmapBytes = std::min(steady.PixmapBytes, samples[i].Resources.PixmapBytes);
    }
    return steady;
}

int Run(const QCommandLineParser& parser) {
    const Options options = ParseOptions(parser);
    const double warmup = options.WarmupSeconds.value_or(DefaultWarmup(options.RunSeconds));
    const bool longRun = options.RunSeconds >= 600;
    const double sampleEvery = options.SampleSeconds.value_or(longRun ? 5.0 : 2.0);
    const double rowEvery = longRun ? 60.0 : 10.0;

    const std::string loadBefore = LoadAverage();
    xtest::XSession session = BenchSession(xtest::XSession::WithWindowManager());
    const xtest::XConnection& x = session.Connection();

    Driver driver(session.Display());
    {
        xtest::XInput input(session.Display());
        input.Move({driver.Band().X + 8, driver.Band().Y + 8});
        input.Sync();
    }

    Progress("starting Prismet");
    Started started = StartAndWaitForWindow(session, options.Prismet, WindowClass);
    ChildProcess& prismet = started.Process;
    const fs::path prismetLog = session.Dir() / (std::string(WindowClass) + ".log");
    const auto launched = prismet.ExecutedAt();
    const WindowId window = started.Window;
    // Focus comes with the map under openbox; wait for it so the first Ctrl+Enter counts.
    for (const auto deadline = Clock::now() + Seconds(5);
         !x.IsInside(x.FocusedWindow(), window) && Clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));

    const Rect where = x.Geometry(window);
    const double scaleX = static_cast<double>(where.Width) / ClientWidth;
    const double scaleY = static_cast<double>(where.Height) / ClientHeight;
    const auto at = [&](int x0, int y0) {
        return Point{where.X + static_cast<int>(std::lround(x0 * scaleX)),
                     where.Y + static_cast<int>(std::lround(y0 * scaleY))};
    };
    const Target target{window, at(LiveSwatchX, LiveSwatchY), at(CapturedSwatchX, CapturedSwatchY)};
    const Rect& band = driver.Band();
    if (where.Y < band.Bottom() + 8)
        throw std::runtime_error("Prismet's window overlaps the band the pointer moves over");

    const bool asan = PRISMET_SOAK_ASAN != 0 || LoadsAsan(prismet.Pid());
    const bool rssBounded = options.RssBound && !asan;
    const auto warmupEnd = launched + std::chrono::duration_cast<Clock::duration>(Seconds(warmup));
    const auto runEnd =
        launched + std::chrono::duration_cast<Clock::duration>(Seconds(options.RunSeconds));
    driver.Start(target, warmupEnd, options.CaptureSeconds);

    std::printf("Prismet soak: %s on Xvfb %dx%dx24 with openbox, %u CPUs; warm-up %s s, a sample "
                "every %s s\n",
                (Fixed(options.RunSeconds, 0) + " s").c_str(), ScreenWidth, ScreenHeight,
                std::thread::hardware_concurrency(), Fixed(warmup, 0).c_str(),
                Fixed(sampleEvery, 0).c_str());
    std::printf("pointer: XTEST every 5 ms over %d one-pixel checkerboard stripes, new colours "
                "every second; Ctrl+Enter every %s s (every 1 s while warming up)\n",
                Driver::Stripes, Fixed(options.CaptureSeconds, 0).c_str());
    std::printf("Prismet: %s, window 0x%x at %d,%d %dx%d; load average (1 min) at start: %s%s\n\n",
                fs::path(options.Prismet.toStdString()).filename().c_str(), window, where.X,
                where.Y, where.Width, where.Height, loadBefore.c_str(),
                asan ? "; AddressSanitizer build" : "");
    PrintHeader();
    std::fflush(stdout);

    const auto takeSample = [&]() {
        Sample s;
        s.At = Seconds(Clock::now() - launched).count();
        s.Cpu = prismet.Usage();
        s.Server = session.Server().Usage();
        s.RssMiB = ProcessUsage::ResidentMiB(prismet.Pid());
        s.Fds = ProcessUsage::OpenFds(prismet.Pid());
        std::vector<WindowId> windows{window};
        for (const WindowId child : x.Children(window))
            windows.push_back(child);
        if (const auto resources = x.ResourcesOf(prismet.Pid(), windows))
            s.Resources = *resources;
        else
            throw std::runtime_error("the X server has no X-Resource extension");
        for (const WindowId other : x.ClientWindows(WindowClass)) {
            if (other == window)
                continue;
            if (x.Title(other) == WindowTitle)
                ++s.ErrorBoxes;
            else
                ++s.OtherWindows;
        }
        s.Driver = driver.Stats();
        s.Load = LoadAverage();
        return s;
    };

    std::vector<Sample> samples;
    std::string failure;
    std::this_thread::sleep_until(warmupEnd);
    Progress("warm-up done; sampling until " + MinutesSeconds(options.RunSeconds));
    std::size_t lastRow = 0;
    for (auto next = warmupEnd;;
         next += std::chrono::duration_cast<Clock::duration>(Seconds(sampleEvery))) {
        if (next > runEnd)
            next = runEnd;
        std::this_thread::sleep_until(next);
        if (!prismet.Running()) {
            failure = "Prismet exited during the run (" + prismet.Describe() + ")";
            break;
        }
        samples.push_back(takeSample());
        if (!samples.back().Driver.Failure.empty()) {
            failure = "the pointer and keyboard driver failed: " + samples.back().Driver.Failure;
            break;
        }
        const bool last = next >= runEnd;
        if (samples.size() == 1 || last ||
            samples.back().At - samples[lastRow].At >= rowEvery - sampleEvery / 2) {
            PrintRow(samples.back(), samples[samples.size() == 1 ? 0 : lastRow]);
            lastRow = samples.size() - 1;
        }
        if (last)
            break;
    }
    driver.Stop();

    // Closed as its window manager's close button would.
    bool closed = !prismet.Running();
    double closeSeconds = 0;
    if (!closed) {
        const auto closing = Clock::now();
        x.RequestClose(window);
        closed = prismet.Wait(std::chrono::seconds(asan ? 60 : 15));
        closeSeconds = Seconds(Clock::now() - closing).count();
    }

    if (samples.empty()) {
        std::printf("\nno samples taken\n");
        std::fprintf(stderr, "prismet_soak: %s\nPrismet's output:\n%s\n",
                     failure.empty() ? "no samples" : failure.c_str(),
                     xtest::ReadTextFile(prismetLog).value_or("").c_str());
        return 1;
    }

    // ---- summary ----
    const Sample& first = samples.front();
    const Sample& final = samples.back();
    const std::size_t window3 =
        std::max<std::size_t>(1, std::min<std::size_t>(3, samples.size() / 3));
    const Steady start = SteadyOver(samples, 0, window3);
    const Steady end = SteadyOver(samples, samples.size() - window3, samples.size());
    const double measured = final.At - first.At;
    const double cpu = final.Cpu.CpuSeconds - first.Cpu.CpuSeconds;
    const double serverCpu = final.Server.CpuSeconds - first.Server.CpuSeconds;
    const double wakes = static_cast<double>(final.Cpu.Wakeups - first.Cpu.Wakeups);
    int errorBoxes = 0;
    int otherWindows = 0;
    for (const Sample& s : samples) {
        errorBoxes = std::max(errorBoxes, s.ErrorBoxes);
        otherWindows = std::max(otherWindows, s.OtherWindows);
    }
    const DriverStats& hand = final.Driver;

    std::printf("\nSummary over %s after a %s s warm-up (steady value: the least of the first and "
                "of the last %zu samples); load average (1 min) at the end: %s\n",
                (Fixed(measured, 0) + " s").c_str(), Fixed(warmup, 0).c_str(), window3,
                LoadAverage().c_str());
    const double growth = end.RssMiB - start.RssMiB;
    std::printf("  RSS:          %.2f MiB after warm-up, %.2f MiB at the end; steady %.2f -> %.2f, "
                "growth %+.2f MiB%s\n",
                first.RssMiB, final.RssMiB, start.RssMiB, end.RssMiB, growth,
                rssBounded ? ""
                           : " (not bounded: AddressSanitizer's quarantine or --no-rss-bound)");
    std::printf("  open fds:     %d at start, %d at end (steady %d -> %d)\n", first.Fds, final.Fds,
                start.Fds, end.Fds);
    std::printf("  X resources:  %d clients; steady start -> end:", final.Resources.Clients);
    std::vector<std::string> grown;
    std::map<std::string, long long> types = start.Counts;
    types.insert(end.Counts.begin(), end.Counts.end());
    for (const auto& [type, ignored] : types) {
        const long long a = start.Counts.contains(type) ? start.Counts.at(type) : 0;
        const long long b = end.Counts.contains(type) ? end.Counts.at(type) : 0;
        std::printf(" %s %lld -> %lld;", type.c_str(), a, b);
        if (b > a)
            grown.push_back(type + " " + std::to_string(a) + " -> " + std::to_string(b));
    }
    std::printf(" pixmap bytes %llu -> %llu\n", start.PixmapBytes, end.PixmapBytes);
    if (end.PixmapBytes > start.PixmapBytes)
        grown.push_back("pixmap bytes " + std::to_string(start.PixmapBytes) + " -> " +
                        std::to_string(end.PixmapBytes));
    std::printf("  windows:      error boxes seen: %d; other Prismet windows seen: %d\n",
                errorBoxes, otherWindows);
    std::printf(
        "  CPU:          %.2f s over %.0f s = %.2f%% of one core; %.0f wakes/s; Xvfb %.2f%%\n", cpu,
        measured, Percent(cpu, measured), measured > 0 ? wakes / measured : 0,
        Percent(serverCpu, measured));
    // Prismet reads when the screen under the pointer changes, at most once per 10 ms; the
    // pointer here moves every 5 ms, so the bound is what it reads.
    std::printf("  reads:        at most %.0f over the whole %.0f s, one per 10 ms (%.1f us of CPU "
                "per read at that rate over the sampled span)\n",
                options.RunSeconds * 100, options.RunSeconds,
                measured > 0 ? cpu / (measured * 100) * 1e6 : 0);
    std::printf("  pointer:      %lld moves, %lld recolourings; Ctrl+Enter rounds: %lld, live "
                "swatch matched %lld, captured swatch matched %lld, focus given back %lld\n",
                hand.Steps, hand.Recolors, hand.Rounds, hand.LiveMatched, hand.CapturedMatched,
                hand.FocusRestored);
    if (!hand.LastMiss.empty())
        std::printf("                last miss: %s\n", hand.LastMiss.c_str());
    std::printf("  close:        %s after WM_DELETE_WINDOW%s\n", prismet.Describe().c_str(),
                closed ? (" in " + Fixed(closeSeconds, 2) + " s").c_str() : " (killed)");

    std::vector<std::string> failed;
    if (!failure.empty())
        failed.push_back(failure);
    if (rssBounded && growth > RssBoundMiB)
        failed.push_back("RSS grew by " + Fixed(growth, 2) + " MiB (bound " +
                         Fixed(RssBoundMiB, 0) + " MiB)");
    if (end.Fds > start.Fds)
        failed.push_back("open fds grew from " + std::to_string(start.Fds) + " to " +
                         std::to_string(end.Fds));
    for (const std::string& type : grown)
        failed.push_back("X resources grew: " + type);
    if (errorBoxes > 0)
        failed.push_back("an error box appeared");
    const auto confirmed = std::min(hand.LiveMatched, hand.CapturedMatched);
    if (hand.Rounds == 0 ||
        static_cast<double>(confirmed) < ConfirmedShare * static_cast<double>(hand.Rounds))
        failed.push_back("Ctrl+Enter rounds confirmed on screen: " + std::to_string(confirmed) +
                         " of " + std::to_string(hand.Rounds));
    if (!closed || !prismet.ExitedWith(0))
        failed.push_back("Prismet did not exit 0 when closed (" + prismet.Describe() + ")");

    if (failed.empty()) {
        std::printf("\nPASS: RSS %s, fds and X resources level, no error box, captures confirmed, "
                    "exit 0\n",
                    rssBounded ? ("grew " + Fixed(growth, 2) + " MiB <= 1 MiB").c_str()
                               : "not bounded");
        std::fflush(stdout);
        return 0;
    }
    std::printf("\nFAIL:\n");
    for (const std::string& reason : failed)
        std::printf("  %s\n", reason.c_str());
    std::fflush(stdout);
    std::fprintf(stderr, "prismet_soak: %zu bound(s) failed; Prismet's output:\n%s\n",
                 failed.size(), xtest::ReadTextFile(prismetLog).value_or("").c_str());
    return 1;
}

} // namespace
} // namespace prismet::bench

int main(int argc, char* argv[]) {
    return prismet::bench::BenchMain<QCoreApplication>(
        argc, argv, "Prismet for a long time: memory, descriptors and X resources over time.",
        prismet::bench::Declare, prismet::bench::Run);
}
