/*
 * Runs one sampler over a canvas in a private X session and gathers what it costs and what it
 * shows. The constructor brings up session, canvas and sampler in that order; Watch then runs a
 * load and returns the changes made beside the sightings, which come from a PixelWatcher on
 * Prismet's swatch or from the loop's own output. The loop is steered by signals, SIGUSR1 for
 * counts and SIGUSR2 to toggle change lines, and answers both on one pipe, so each request must be
 * read to its end before the next.
 */
#include "SamplerBed.h"

#include "BenchMain.h"
#include "PixelWatcher.h"
#include "Screenshot.h"
#include "XInput.h"

#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace prismet::bench {
namespace {

using xtest::Point;
using xtest::Rect;

constexpr const char* PrismetClass = "prismet";
// A point well inside the live swatch's fill (Shape1 is 127x39 at (2, 3) of the client area),
// in layout pixels at scale 1, which is what the session gives it.
constexpr Point SwatchInClient{2 + 60, 3 + 20};
// How long the last change may take to show before the record is closed.
constexpr auto LastChangeGrace = std::chrono::milliseconds(100);

xtest::XSession::Options BedOptions() {
    xtest::XSession::Options options;
    options.WindowManager = true;
    return options;
}

} // namespace

// Canvas_ needs the display of a running session, so Session_ must stay declared before it.
SamplerBed::SamplerBed(Sampler sampler, const QString& program)
    : Sampler_(sampler), Session_(BenchSession(BedOptions())), Canvas_(Session_.Display()) {
    Progress(Name() + " on display " + Session_.Display());
    switch (Sampler_) {
    case Sampler::None:
        break;
    case Sampler::Loop:
        // Piped stdout: its counts and change lines come back through it.
        Process_.emplace(Session_.Launch({program}));
        // The loop prints this line once its signal handlers are in place. A SIGUSR1 or SIGUSR2
        // sent earlier would kill it, as that is their default action.
        if (Process_->ReadLine(std::chrono::seconds(10)) != "ready")
            throw std::runtime_error("the loop did not start (" + Process_->Describe() + ")");
        break;
    case Sampler::Prismet:
        StartPrismet(program);
        break;
    }
    // The canvas goes beneath the sampler's window, whose swatch must stay visible to be read from
    // the screen. The sync comes before the swatch check, which relies on this stacking.
    Canvas_.Lower();
    Session_.Connection().Sync();
    if (Sampler_ == Sampler::Prismet)
        CheckSwatchFollows();
}

std::string SamplerBed::Name() const {
    switch (Sampler_) {
    case Sampler::None:
        return "no sampler";
    case Sampler::Loop:
        return "loop";
    case Sampler::Prismet:
        return "Prismet";
    }
    return "?";
}

void SamplerBed::StartPrismet(const QString& program) {
    Started started = StartAndWaitForWindow(Session_, program, PrismetClass);
    StartMs_ = started.ExecToMappedMs;
    Process_.emplace(std::move(started.Process));
    const xtest::XTools::Geometry geometry = Session_.Tools().WindowGeometry(started.Window);
    // The frame is tested, not just the client area, because decorations would cover the canvas
    // too, and the pointer would then lie over Prismet's own window.
    if (geometry.Frame.Overlaps(Canvas::Band) || geometry.Frame.Overlaps(Canvas::FarCorner))
        throw std::runtime_error("Prismet's window lies over the canvas's band or far corner");
    // Screen position of the swatch: a client area at (100, 200) gives (162, 223).
    Swatch_ = {geometry.Client.X + SwatchInClient.X, geometry.Client.Y + SwatchInClient.Y};
}

void SamplerBed::CheckSwatchFollows() {
    // The figures mean something only if the swatch shows what lies under the pointer.
    xtest::XInput input(Session_.Display());
    const Point at = Canvas::CellCentre(0);
    input.Move(at);
    input.Sync();
    const std::uint32_t want = Canvas_.ColorAt(at);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    std::uint32_t shown = 0;
    // Polls every 10 ms, as the swatch needs time to follow the pointer. The deadline is looked at
    // only after a mismatch, so a match on the last read still passes.
    while ((shown = xtest::Screenshot::Grab(Session_.Connection(), {Swatch_.X, Swatch_.Y, 1, 1})
                        .Pixel(0, 0)) != want) {
        if (Clock::now() > deadline) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "the live swatch shows #%06X, not #%06X under the pointer; its log:\n",
                          shown, want);
            throw std::runtime_error(
                text + xtest::ReadTextFile(Session_.Dir() / "prismet.log").value_or("(none)"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

xtest::ProcessUsage SamplerBed::SamplerUsage() const {
    return Process_ ? Process_->Usage() : xtest::ProcessUsage{};
}

SamplerBed::LoopCounts SamplerBed::CountsOfLoop() {
    if (Sampler_ != Sampler::Loop)
        throw std::logic_error("only the loop counts its samples");
    ::kill(Process_->Pid(), SIGUSR1);
    // Lines of another form are skipped until the counts arrive. The five seconds apply to each
    // line, not to the whole wait. The change count is parsed only because the late count comes
    // after it.
    while (const std::optional<std::string> line = Process_->ReadLine(std::chrono::seconds(5))) {
        LoopCounts counts;
        long long changes = 0;
        if (std::sscanf(line->c_str(), "ticks=%lld changes=%lld late=%lld", &counts.Samples,
                        &changes, &counts.Late) == 3)
            return counts;
    }
    throw std::runtime_error("the loop did not report its counts");
}

void SamplerBed::CheckRunning() {
    if (Process_ && !Process_->Running())
        throw std::runtime_error(Name() + " exited (" + Process_->Describe() + ")");
}

std::unique_ptr<ChangeMaker> SamplerBed::Start(const Load& load) {
    CheckRunning();
    Canvas_.Reset();
    // A recording start at the end of time means that no change is ever noted.
    return std::make_unique<ChangeMaker>(Session_.Display(), Canvas_, load, false,
                                         Clock::time_point::max());
}

SamplerBed::Watched SamplerBed::Watch(const Load& load, long long changes,
                                      std::chrono::duration<double> warmup) {
    if (Sampler_ == Sampler::None)
        throw std::logic_error("there is no sampler to watch");
    CheckRunning();
    Canvas_.Reset();
    std::optional<PixelWatcher> watcher;
    // Watching begins before the maker starts, so the swatch's earlier colour is already on
    // record. Sightings from before the first noted change do no harm, as CatchUpMs matches them
    // to nothing.
    if (Sampler_ == Sampler::Prismet)
        watcher.emplace(Session_.Display(), Swatch_);
    else
        ::kill(Process_->Pid(), SIGUSR2);
    const auto start = Clock::now();
    const auto recordFrom = start + std::chrono::duration_cast<Clock::duration>(warmup);
    ChangeMaker maker(Session_.Display(), Canvas_, load, !load.ChangesUnderPointer(), recordFrom);
    // Far more than the slowest load needs: only a stalled maker gets here.
    const auto deadline =
        recordFrom + changes * std::chrono::milliseconds(200) + std::chrono::seconds(30);
    // Only changes noted after the warm-up count here. For 500 of them the deadline lies 130 s
    // after the warm-up: 100 s at 200 ms each, plus 30 s.
    while (maker.Noted() < changes) {
        if (Clock::now() > deadline)
            throw std::runtime_error("only " + std::to_string(maker.Noted()) + " of " +
                                     std::to_string(changes) + " changes were made in time");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    maker.Stop();
    std::this_thread::sleep_for(LastChangeGrace);

    Watched watched;
    watched.Changes = maker.Changes();
    if (watcher) {
        // The span runs from before the warm-up to after the grace period, since the watcher reads
        // through all of it.
        const double seconds = Seconds(Clock::now() - start).count();
        watched.Sightings = watcher->Stop();
        watched.ReadsPerSecond = static_cast<double>(watcher->Reads()) / seconds;
    } else {
        ::kill(Process_->Pid(), SIGUSR2);
        watched.Sightings = LoopSightings();
    }
    // A sampler that died during the run would otherwise pass for one that missed many changes.
    CheckRunning();
    return watched;
}

std::vector<Sighting> SamplerBed::LoopSightings() {
    std::vector<Sighting> seen;
    // Reads until the end marker, which the loop prints when change lines are switched off. The
    // line "change 5000000000 200001" becomes a sighting of 0x200001 at 5 s on the clock; lines of
    // another form are skipped.
    while (const std::optional<std::string> line = Process_->ReadLine(std::chrono::seconds(5))) {
        if (*line == "changes-end")
            return seen;
        long long ns = 0;
        unsigned rgb = 0;
        if (std::sscanf(line->c_str(), "change %lld %x", &ns, &rgb) == 2)
            // The loop's CLOCK_MONOTONIC is this program's steady clock.
            seen.push_back({Clock::time_point(std::chrono::nanoseconds(ns)), rgb});
    }
    throw std::runtime_error("the loop did not end its change lines");
}

} // namespace prismet::bench
