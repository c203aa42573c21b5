#pragma once

// What every benchmark program shares: its main(), the names it measures with, and the screen
// of its private X server.

#include "ChildProcess.h"
#include "Figures.h"
#include "Rect.h"
#include "TextFile.h"
#include "XSession.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <chrono>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <thread>

namespace prismet::bench {

using namespace xtest::Figures;
using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using xtest::ChildProcess;
using xtest::ProcessUsage;
using xtest::Rect;

inline constexpr int ScreenWidth = 1024;
inline constexpr int ScreenHeight = 768;

// A program started on a benchmark's X server, and the moment its window showed.
struct Started {
    ChildProcess Process;
    xtest::WindowId Window = 0;
    // From just before exec to the window becoming viewable.
    double ExecToMappedMs = 0;
    // CPU it had used by then: what the start costs whatever else the machine is doing.
    double CpuToMappedMs = 0;
};

// The private X server a benchmark measures on: ScreenWidth x ScreenHeight at 24 bits.
inline xtest::XSession BenchSession(xtest::XSession::Options options) {
    options.Width = ScreenWidth;
    options.Height = ScreenHeight;
    Progress(options.WindowManager ? "starting Xvfb and openbox" : "starting Xvfb");
    return xtest::XSession(options);
}

// Starts `program` on `session`, logging to WMCLASS.log in the session, and waits for its
// window of class `wmClass`.
inline Started StartAndWaitForWindow(const xtest::DesktopSession& session, const QString& program,
                                     const std::string& wmClass) {
    const xtest::XConnection& x = session.Connection();
    x.WatchTopLevelMaps();
    x.DrainEvents();
    const auto log = session.Dir() / (wmClass + ".log");
    ChildProcess process = session.Launch({program}, QString::fromStdString(log.string()));
    const auto mapped = x.WaitForMapped(wmClass, Clock::now() + std::chrono::seconds(30));
    if (!mapped)
        throw std::runtime_error(wmClass + "'s window was not mapped within 30 s:\n" +
                                 xtest::ReadTextFile(log).value_or(""));
    const double cpu = process.Usage().CpuSeconds * 1000.0;
    const double ms =
        std::chrono::duration<double, std::milli>(mapped->At - process.ExecutedAt()).count();
    return {std::move(process), mapped->Window, ms, cpu};
}

// Resident memory of a started program `seconds` after its exec, in MiB.
struct Resident {
    double Total = 0;
    double Anonymous = 0;
    double FileBacked = 0;
    double Shared = 0;
};

inline Resident ResidentAfter(const ChildProcess& process, double seconds) {
    std::this_thread::sleep_until(process.ExecutedAt() +
                                  std::chrono::duration_cast<Clock::duration>(Seconds(seconds)));
    const pid_t pid = process.Pid();
    return {ProcessUsage::ResidentMiB(pid), ProcessUsage::ResidentMiB(pid, "RssAnon"),
            ProcessUsage::ResidentMiB(pid, "RssFile"), ProcessUsage::ResidentMiB(pid, "RssShmem")};
}

// A Qt application of the kind the program needs around its Run(), after its options are
// declared and parsed; any exception becomes one line on stderr and exit status 1.

template <typename Application>
int BenchMain(int argc, char** argv, const char* description,
              void (*declare)(QCommandLineParser& parser),
              int (*run)(const QCommandLineParser& parser)) {
    Application app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    declare(parser);
    parser.process(app);
    try {
        return run(parser);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s: %s\n", qPrintable(QCoreApplication::applicationName()),
                     error.what());
        return 1;
    }
}

} // namespace prismet::bench
