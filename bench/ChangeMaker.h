#pragma once

#include "Canvas.h"
#include "GuardedThread.h"
#include "Latency.h"
#include "Point.h"
#include "XInput.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace prismet::bench {

// Where a phase's repainted square lies.
enum class FrameSpot {
    // Around the pointer's resting place, so every frame changes the colour under it.
    UnderPointer,
    // In Canvas::FarCorner, nowhere near the pointer.
    Elsewhere,
};

// What a phase does to the screen while a sampler runs. Every gap between two of its changes is
// drawn at random between half and one and a half times the mean, so the changes never lock to
// a sampler's period.
struct Load {
    // Pointer moves per second from cell to cell, alternately by XTEST and by warp; 0: still.
    double MovesPerSecond = 0;
    // Repaints per second of a 64-px square, each with a new colour; 0: none.
    double FramesPerSecond = 0;
    FrameSpot Frames = FrameSpot::UnderPointer;

    // Whether its own changes reach the pixel under the pointer.
    bool ChangesUnderPointer() const {
        return MovesPerSecond > 0 || (FramesPerSecond > 0 && Frames == FrameSpot::UnderPointer);
    }
};

// Makes a Load's changes on a Canvas, on a thread of this program with an input connection of
// its own (so its CPU counts for no sampler), from construction until Stop(). With `probes`
// it also makes single changes under the pointer, 25 to 75 ms apart, in turn: a move by XTEST,
// a warp and a repaint of the pointer's cell. Every change that reaches the pixel under the
// pointer from `recordFrom` on is noted.
class ChangeMaker {
public:
    ChangeMaker(const std::string& display, Canvas& canvas, const Load& load, bool probes,
                std::chrono::steady_clock::time_point recordFrom);
    ChangeMaker(const ChangeMaker&) = delete;
    ChangeMaker& operator=(const ChangeMaker&) = delete;

    // How many changes have been noted so far.
    long long Noted() const { return Noted_.load(); }
    // Stops making changes and returns once the last one has been processed by the server.
    // Throws std::runtime_error with what went wrong on the thread, if anything did.
    void Stop();
    // The changes noted, in the order made; complete once stopped.
    std::vector<Change> Changes() const;

private:
    void Run(const std::stop_token& stop);
    void Note(ChangeKind kind, std::uint32_t rgb);
    xtest::Point NextCell();

    xtest::XInput Input_;
    Canvas& Canvas_;
    Load Load_;
    bool Probes_;
    std::chrono::steady_clock::time_point RecordFrom_;
    long long Cell_ = 0;
    std::atomic<long long> Noted_{0};
    mutable std::mutex Mutex_;
    std::vector<Change> Changes_;
    GuardedThread Thread_;
};

} // namespace prismet::bench
