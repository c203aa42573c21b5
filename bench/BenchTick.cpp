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

#include "BenchXcb.h"
#include "Swatch.h"
#include "UnMain.h"
#include "UnMainDescription.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QWindow>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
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

bool Overlaps(const Rect& a, const Rect& b) {
    return a.X < b.X + b.Width && b.X < a.X + a.Width && a.Y < b.Y + b.Height &&
           b.Y < a.Y + a.Height;
}

int Usage() {
    std::fprintf(stderr, "usage: prismet_bench_tick [--mode rest|moving] [--calls N] "
                         "[--warmup N]\n");
    return 2;
}

int Run(int argc, char* argv[]) {
    QApplication app(argc, argv);
    std::string mode = "rest";
    long calls = 2000;
    long warmup = 200;
    const QStringList args = QCoreApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const QString arg = args[i];
        if (i + 1 >= args.size())
            return Usage();
        const QString value = args[++i];
        if (arg == QLatin1String("--mode"))
            mode = value.toStdString();
        else if (arg == QLatin1String("--calls"))
            calls = value.toLong();
        else if (arg == QLatin1String("--warmup"))
            warmup = value.toLong();
        else
            return Usage();
    }
    if ((mode != "rest" && mode != "moving") || calls <= 0 || warmup < 0)
        return Usage();
    const bool moving = mode == "moving";

    // The pointer is driven on a connection of our own, outside the measured calls.
    const BenchConnection x;
    const CheckerWindow checker(x, {8, 8, 64, 64});
    // Opposite squares of the checkerboard: black, then white.
    const int ax = checker.Where().X + 16;
    const int ay = checker.Where().Y + 16;
    x.FakeMotion(ax, ay);
    x.Sync();

    TFormMain form(FormMainDescription());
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
    if (Overlaps(checker.Where(), {frame.x(), frame.y(), frame.width(), frame.height()}))
        std::fprintf(stderr, "prismet_bench_tick: the window covers the checkerboard\n");

    PaintCounter counter;
    form.Shape1->installEventFilter(&counter);

    long step = 0;
    const auto movePointer = [&] {
        if (!moving)
            return;
        x.FakeMotion(ax + static_cast<int>(step++ & 1), ay);
        x.Sync();
    };
    for (long i = 0; i < warmup; ++i) {
        movePointer();
        form.Timer1Timer(nullptr);
        QCoreApplication::processEvents();
    }

    using Clock = std::chrono::steady_clock;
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
    try {
        return prismet::bench::Run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "prismet_bench_tick: %s\n", error.what());
        return 1;
    }
}
