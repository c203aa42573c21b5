/*
 * Runs a timed loop on its own thread that moves the pointer and repaints squares of a Canvas,
 * logging when each noted change was made and the colour it led to. Run keeps one due time each
 * for moves, frames and probes, sleeps until the earliest, makes that change and schedules the
 * next of its kind. Note appends to a list guarded by a mutex, which Changes copies for other
 * threads. Input_ and the canvas are used by the loop without a lock.
 */
#include "ChangeMaker.h"

#include <algorithm>
#include <random>
#include <stdexcept>

namespace prismet::bench {
namespace {

using Clock = std::chrono::steady_clock;
using xtest::Point;
using xtest::Rect;

constexpr int FrameSize = 64;
// The repaint of a single change: inside the pointer's cell, so the next cell keeps its colour.
constexpr int ProbeFillSize = 12;

// The band's middle cell: where the pointer rests when it does not move.
long long HomeCell() {
    // 372 + 31 = 403, which is row 6, column 31, centred at (520, 120). Half a row is added
    // because 372 alone would be the first cell of row 6.
    return Canvas::Cells() / 2 + Canvas::Band.Width / Canvas::CellSize / 2;
}

} // namespace

// Thread_ is declared last, so every other member is initialised before Run can touch it.
ChangeMaker::ChangeMaker(const std::string& display, Canvas& canvas, const Load& load, bool probes,
                         Clock::time_point recordFrom)
    : Input_(display), Canvas_(canvas), Load_(load), Probes_(probes), RecordFrom_(recordFrom),
      Cell_(HomeCell()), Thread_([this](const std::stop_token& stop) { Run(stop); }) {
}

void ChangeMaker::Stop() {
    Thread_.Join("making changes on screen");
    // Only after the join, when the loop no longer uses Input_.
    Input_.Sync();
}

std::vector<Change> ChangeMaker::Changes() const {
    const std::lock_guard lock(Mutex_);
    return Changes_;
}

void ChangeMaker::Note(ChangeKind kind, std::uint32_t rgb) {
    // Read before taking the lock, so waiting for a reader in Changes does not make the change
    // look later than it was.
    const Clock::time_point at = Clock::now();
    if (at < RecordFrom_)
        return;
    const std::lock_guard lock(Mutex_);
    Changes_.push_back({at, rgb, kind});
    Noted_.store(static_cast<long long>(Changes_.size()));
}

Point ChangeMaker::NextCell() {
    // Cell_ just keeps growing; CellCentre wraps it, so 744 leads back to the first cell.
    return Canvas::CellCentre(++Cell_);
}

void ChangeMaker::Run(const std::stop_token& stop) {
    std::mt19937 random(std::random_device{}());
    std::uniform_real_distribution<double> spread(0.5, 1.5);
    // `perSecond` must be above zero. At 50 per second the gaps run from 10 to 30 ms.
    const auto gap = [&](double perSecond) {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(spread(random) / perSecond));
    };
    std::uniform_int_distribution<int> probeGapUs(25'000, 75'000);
    const auto probeGap = [&] {
        return std::chrono::microseconds(probeGapUs(random));
    };
    const auto move = [&](ChangeKind kind, Point to) {
        if (kind == ChangeKind::Warp)
            Input_.Warp(to);
        else
            Input_.Move(to);
        Note(kind, Canvas_.ColorAt(to));
    };

    Point at = Canvas::CellCentre(Cell_);
    Input_.Move(at);
    Input_.Sync();
    const Rect square = Load_.Frames == FrameSpot::UnderPointer
                            ? Rect{at.X - FrameSize / 2, at.Y - FrameSize / 2, FrameSize, FrameSize}
                            : Canvas::FarCorner;

    // Marks a kind of change that is switched off; the minimum below equals it only when all three
    // are off.
    constexpr Clock::time_point never = Clock::time_point::max();
    const Clock::time_point start = Clock::now();
    Clock::time_point nextMove =
        Load_.MovesPerSecond > 0 ? start + gap(Load_.MovesPerSecond) : never;
    Clock::time_point nextFrame =
        Load_.FramesPerSecond > 0 ? start + gap(Load_.FramesPerSecond) : never;
    Clock::time_point nextProbe = Probes_ ? start + probeGap() : never;
    // Each gap counts from when the change was made: after a stall (a busy machine) no burst
    // follows to catch up.
    long long moves = 0;
    long long probes = 0;
    for (long long actions = 1; !stop.stop_requested(); ++actions) {
        // On a tie the move goes first, then the frame, then the probe. The ones passed over stay
        // due and follow on the next passes without sleeping.
        const Clock::time_point due = std::min({nextMove, nextFrame, nextProbe});
        if (due == never) {
            // At rest: nothing to make until stopped.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        std::this_thread::sleep_until(due);
        // A stop may have been requested during the sleep; checking again avoids one more change
        // after it.
        if (stop.stop_requested())
            break;
        if (due == nextMove) {
            // `at` follows the pointer, so that a later repaint probe lands on the cell the
            // pointer is in.
            move(moves++ % 2 == 0 ? ChangeKind::XtestMove : ChangeKind::Warp, at = NextCell());
            nextMove = Clock::now() + gap(Load_.MovesPerSecond);
        } else if (due == nextFrame) {
            const std::uint32_t rgb = Canvas_.Fill(square);
            if (Load_.Frames == FrameSpot::UnderPointer)
                Note(ChangeKind::Repaint, rgb);
            nextFrame = Clock::now() + gap(Load_.FramesPerSecond);
        } else {
            switch (probes++ % 3) {
            case 0:
                move(ChangeKind::XtestMove, at = NextCell());
                break;
            case 1:
                move(ChangeKind::Warp, at = NextCell());
                break;
            default:
                // Fill runs before Note reads the clock, so the time noted is just after the
                // repaint was sent. The square reaches 6 pixels from the centre of a 16-pixel
                // cell, leaving a 2-pixel margin.
                Note(ChangeKind::Repaint,
                     Canvas_.Fill({at.X - ProbeFillSize / 2, at.Y - ProbeFillSize / 2,
                                   ProbeFillSize, ProbeFillSize}));
                break;
            }
            nextProbe = Clock::now() + probeGap();
        }
        // Now and then a round trip, so the server's queue stays short and errors surface.
        if (actions % 64 == 0)
            Input_.Sync();
    }
}

} // namespace prismet::bench
