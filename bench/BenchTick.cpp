// Cost of one sampling tick of the real window: TFormMain::Timer1Timer called in a loop with the
// window's own timer stopped, the pointer at rest or moved between calls over a 1-px checkerboard
// so that every call sees a new colour. The events the tick leaves behind (the swatch repaint)
// are processed right after it and timed apart.
//
//   prismet_bench_tick [--mode rest|moving] [--calls N] [--warmup N]
//
// Prints one line: mode, calls, tick_us (per Timer1Timer), events_us (per event pass after it),
// changes (calls that saw a new colour) and paints (live swatch repaints).
//
// Instructions per call: run it under callgrind with collection limited to the measured calls;
// warm-up calls bypass these functions, so they are not counted.
//
//   valgrind --tool=callgrind --collect-atstart=no
//       --toggle-collect='prismet::bench::MeasuredTick*' prismet_bench_tick --mode moving
//   valgrind --tool=callgrind --collect-atstart=no
//       --toggle-collect='prismet::bench::MeasuredEvents*' prismet_bench_tick --mode moving
//
// (each command on one line), and divide the "totals:" line of the callgrind output by the
// calls. prismet_bench_sampling does all of this and prints the figures.

#include "BenchMain.h"
#include "ScreenSource.h"
#include "Swatch.h"
#include "UnMain.h"
#include "UnMainDescription.h"
#include "XInput.h"
#include "XPattern.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QProcessEnvironment>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace prismet::bench {

// Out of line and named, so callgrind can collect exactly the measured calls.
[[gnu::noinline]] void MeasuredTick(TFormMain& form) {
    form.Timer1Timer(nullptr);
}
[[gnu::noinline]] void MeasuredEvents() {
    QCoreApplication::processEvents();
}

namespace {

class PaintCounter : public QObject {
public:
    using QObject::QObject;
    long long Paints = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            ++Paints;
        return QObject::eventFilter(watched, event);
    }
};

void Declare(QCommandLineParser& parser) {
    parser.addOptions({{"mode", "rest or moving (rest)", "mode", "rest"},
                       {"calls", "timed calls (2000)", "N", "2000"},
                       {"warmup", "calls before the timed ones (200)", "N", "200"}});
}

int Run(const QCommandLineParser& parser) {
    const std::string mode = parser.value("mode").toStdString();
    const long calls = parser.value("calls").toLong();
    const long warmup = parser.value("warmup").toLong();
    if ((mode != "rest" && mode != "moving") || calls <= 0 || warmup < 0)
        throw std::invalid_argument("--mode is rest or moving, --calls and --warmup counts");
    const bool moving = mode == "moving";

    // The pointer is driven on a connection of our own, outside the measured calls; the
    // checkerboard is black where x + y is even.
    const std::string display = qEnvironmentVariable("DISPLAY").toStdString();
    xtest::XInput input(display);
    const Rect checker{8, 8, 64, 64};
    const xtest::XPattern pattern(QProcessEnvironment::systemEnvironment(),
                                  xtest::XPattern::Checker(0x000000, 0xFFFFFF),
                                  {.Geometry = checker});
    const int ax = checker.X + 16;
    const int ay = checker.Y + 16;
    input.Move({ax, ay});
    input.Sync();

    TFormMain form(FormMainDescription(), ScreenSource::ForThisDesktop());
    form.Timer1->stop();
    form.PlaceOnPrimaryMonitor();
    form.show();
    QElapsedTimer shown;
    shown.start();
    while (shown.elapsed() < 3000 &&
           (form.windowHandle() == nullptr || !form.windowHandle()->isExposed()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    // Let the first paint and its flush settle before anything is timed.
    while (shown.elapsed() < 3300)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const QRect frame = form.frameGeometry();
    if (checker.Overlaps({frame.x(), frame.y(), frame.width(), frame.height()}))
        std::fprintf(stderr, "prismet_bench_tick: the window covers the checkerboard\n");

    PaintCounter counter;
    form.Shape1->installEventFilter(&counter);

    long step = 0;
    const auto movePointer = [&] {
        if (!moving)
            return;
        input.Move({ax + static_cast<int>(step++ & 1), ay});
        input.Sync();
    };
    for (long i = 0; i < warmup; ++i) {
        movePointer();
        form.Timer1Timer(nullptr);
        QCoreApplication::processEvents();
    }

    Clock::duration tickTime{};
    Clock::duration eventsTime{};
    long long changes = 0;
    counter.Paints = 0;
    for (long i = 0; i < calls; ++i) {
        movePointer();
        const auto before = form.Capture().LiveColor();
        const auto t0 = Clock::now();
        MeasuredTick(form);
        const auto t1 = Clock::now();
        MeasuredEvents();
        const auto t2 = Clock::now();
        tickTime += t1 - t0;
        eventsTime += t2 - t1;
        if (form.Capture().LiveColor() != before)
            ++changes;
    }
    const auto perCallUs = [calls](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(calls);
    };
    std::printf("mode=%s calls=%ld tick_us=%.2f events_us=%.2f changes=%lld paints=%lld\n",
                mode.c_str(), calls, perCallUs(tickTime), perCallUs(eventsTime), changes,
                counter.Paints);
    std::fflush(stdout);
    return 0;
}

} // namespace
} // namespace prismet::bench

int main(int argc, char* argv[]) {
    return prismet::bench::BenchMain<QApplication>(argc, argv,
                                                   "Cost of one sampling tick of the real window.",
                                                   prismet::bench::Declare, prismet::bench::Run);
}
