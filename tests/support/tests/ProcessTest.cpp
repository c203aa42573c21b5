/*
 * Checks, with real programs such as sh, sleep and head, how child processes are started, ended
 * and cleaned up, how single commands run with their output captured, and how CPU time, memory and
 * open descriptors are read for a process. Where a test depends on a child's setup, the child
 * echoes a line once it is ready and the test reads that line first. Processes that cannot be
 * reaped here, and counts that take time to settle, are polled. Upper time bounds lie well below
 * the children's 30 s sleeps, so a call that merely waits for the natural end fails.
 */
#include "Process.h"

#include "ProcessStats.h"
#include "RunCommand.h"
#include "TextFile.h"

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace prismet::xtest {
namespace {

using namespace std::chrono_literals;

// Signal 0 is only a check and delivers nothing. EPERM still means the process exists, so only
// ESRCH counts as gone; a zombie counts as alive here.
bool Alive(pid_t pid) {
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

// True once `pid`, which need not be our child (so we cannot reap it), is no longer running:
// gone from /proc or a zombie.
bool EndsWithin(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const std::string stat =
            ReadTextFile("/proc/" + std::to_string(pid) + "/stat").value_or("");
        // The name in parentheses may itself hold spaces or parentheses, so the state letter is
        // found from the last ')': in "42 (sh) Z 1" that is index 6, and index 8 holds 'Z'.
        if (stat.empty() || stat[stat.rfind(')') + 2] == 'Z') {
            return true;
        }
        // Checked after the look at the state, so even a zero timeout gets one look.
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
}

// The descriptor count of `pid` once it reaches `expected`, or after 2 s whatever it is then.
// Right after exec the dynamic loader briefly holds files of its own; a leaked descriptor
// stays for good.
std::size_t SettledFdCount(pid_t pid, std::size_t expected) {
    const auto start = std::chrono::steady_clock::now();
    std::size_t count = ProcessStats::Of(pid).openFds;
    while (count != expected && std::chrono::steady_clock::now() - start < 2s) {
        std::this_thread::sleep_for(1ms);
        count = ProcessStats::Of(pid).openFds;
    }
    return count;
}

struct EndCase {
    const char* script;
    ExitStatus expected;
};

// GoogleTest finds this by its name and argument types, and so shows a failing case by its script
// instead of its raw bytes.
void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.script;
}

class ProcessEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ProcessEnd, WaitTellsExitCodeFromDeathBySignal) {
    Process child({"sh", "-c", GetParam().script});
    const auto status = child.Wait(5s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, GetParam().expected) << status->Describe();
    EXPECT_FALSE(child.Running());
}

// In the kill cases $$ is the shell's own pid, so the signal ends the direct child, whose status
// Wait reports.
INSTANTIATE_TEST_SUITE_P(
    Endings, ProcessEnd,
    ::testing::Values(EndCase{"exit 0", {.code = 0}}, EndCase{"exit 3", {.code = 3}},
                      // 128 + 9 as an exit code must not be mistaken for SIGKILL.
                      EndCase{"exit 137", {.code = 137}},
                      EndCase{"kill -TERM $$", {.signalled = true, .signal = SIGTERM}},
                      EndCase{"kill -KILL $$", {.signalled = true, .signal = SIGKILL}}));

TEST(Process, WaitTimesOutOnARunningChildAndLeavesItRunning) {
    Process child({"sleep", "30"});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(child.Wait(100ms).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(child.Running());
}

TEST(Process, TerminateEscalatesToSigkillWhenSigtermIsIgnored) {
    Process child({"sh", "-c", "trap '' TERM; echo armed; while :; do sleep 1; done"},
                  Process::Options{.pipeStdout = true});
    // The line comes only after the trap is set. Without waiting for it, SIGTERM could arrive
    // first and end the shell, and no escalation would be seen.
    ASSERT_EQ(child.ReadStdoutLine(5s), "armed");
    const auto status = child.Terminate(200ms);
    EXPECT_TRUE(status.KilledBy(SIGKILL)) << status.Describe();
}

TEST(Process, TerminateEndsAWillingChildWithSigterm) {
    Process child({"sleep", "30"});
    EXPECT_TRUE(child.Terminate(5s).KilledBy(SIGTERM));
}

TEST(Process, DestructorKillsTheWholeProcessGroup) {
    // Declared outside the block so that the pid outlives child, whose destructor runs at the
    // closing brace.
    pid_t grandchild = 0;
    {
        // $! is the pid of the background sleep; the final wait keeps the shell alive, so both
        // processes are running when the destructor starts.
        Process child({"sh", "-c", "sleep 30 & echo $!; wait"},
                      Process::Options{.pipeStdout = true});
        const auto line = child.ReadStdoutLine(5s);
        ASSERT_TRUE(line.has_value());
        grandchild = std::stoi(*line);
        ASSERT_TRUE(Alive(grandchild));
        EXPECT_EQ(::getpgid(grandchild), child.Pid()) << "the child must lead its own group";
    }
    EXPECT_TRUE(EndsWithin(grandchild, 5s)) << "grandchild " << grandchild << " survived";
}

TEST(Process, WaitAfterExitKillsHelpersLeftInTheGroup) {
    // Without a wait, this shell exits by itself right after the echo and leaves its sleep behind,
    // unlike in the destructor test.
    Process child({"sh", "-c", "sleep 30 & echo $!"}, Process::Options{.pipeStdout = true});
    const auto line = child.ReadStdoutLine(5s);
    ASSERT_TRUE(line.has_value());
    ASSERT_TRUE(child.Wait(5s).has_value());
    const pid_t helper = std::stoi(*line);
    EXPECT_TRUE(EndsWithin(helper, 5s)) << "helper " << helper << " outlived its exited parent";
}

TEST(Process, ChildInheritsNoDescriptorsButTheStandardThree) {
    // A descriptor deliberately left inheritable: it must still not reach the child.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    Process child({"sleep", "30"});
    // A leaked descriptor would hold the count above three until the polling gives up, and the
    // comparison would then show the number.
    EXPECT_EQ(SettledFdCount(child.Pid(), 3U), 3U);
    ::close(leaky);
}

TEST(Process, PassedDescriptorsArriveAsThreeOnwards) {
    std::array<int, 2> ends{};
    // With O_CLOEXEC on both ends, the write end can reach the child only through passFds,
    // whatever its number is here.
    ASSERT_EQ(::pipe2(ends.data(), O_CLOEXEC), 0);
    Process child({"sh", "-c", "echo through-fd-3 >&3"}, Process::Options{.passFds = {ends[1]}});
    ::close(ends[1]);
    std::string got(64, '\0');
    // Our own write end is closed by now, so if the child exits without writing, this returns 0
    // instead of blocking forever.
    const auto n = ::read(ends[0], got.data(), got.size());
    ::close(ends[0]);
    ASSERT_GT(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, "through-fd-3\n");
    EXPECT_TRUE(child.Wait(5s)->ExitedWith(0));
}

TEST(Process, LogFileCollectsStdoutAndStderr) {
    const auto log = std::filesystem::path(::testing::TempDir()) / "process-log.txt";
    // A log left by an earlier run could otherwise satisfy the searches below.
    std::filesystem::remove(log);
    Process child({"sh", "-c", "echo to-out; echo to-err >&2"}, Process::Options{.logFile = log});
    ASSERT_TRUE(child.Wait(5s)->ExitedWith(0));
    const std::string text = ReadTextFile(log).value_or("");
    EXPECT_NE(text.find("to-out\n"), std::string::npos) << text;
    EXPECT_NE(text.find("to-err\n"), std::string::npos) << text;
}

TEST(Process, MissingProgramThrowsNamingIt) {
    try {
        Process child({"prismet-no-such-tool"});
        FAIL() << "started a program that does not exist";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("prismet-no-such-tool"), std::string::npos);
    }
}

TEST(RunCommand, PassesArgumentsVerbatimWithoutAShell) {
    // printf reuses its format for each argument, so the bars show where each one ends. A shell
    // would have expanded $HOME and possibly *, and stripped the quotes from 'q'.
    const auto result = RunChecked({"printf", "%s|", "a b", "$HOME", "*", "'q'"});
    EXPECT_EQ(result.stdOut, "a b|$HOME|*|'q'|");
}

TEST(RunCommand, KeepsStdoutAndStderrApartAndReportsTheExitCode) {
    const auto result = RunCommand({"sh", "-c", "echo out; echo err >&2; exit 4"});
    EXPECT_EQ(result.stdOut, "out\n");
    EXPECT_EQ(result.stdErr, "err\n");
    EXPECT_EQ(result.exitCode, 4);
    EXPECT_FALSE(result.Ok());
    EXPECT_THROW(RunChecked({"sh", "-c", "exit 4"}), std::runtime_error);
}

TEST(RunCommand, AppliesEnvironmentChanges) {
    ::setenv("PRISMET_TEST_INHERITED", "parent", 1);
    ::setenv("PRISMET_TEST_REMOVED", "parent", 1);
    const auto result = RunChecked({"env"}, Environment()
                                                .Set("PRISMET_TEST_ADDED", "child")
                                                .Set("PRISMET_TEST_INHERITED", "child")
                                                .Unset("PRISMET_TEST_REMOVED"));
    EXPECT_NE(result.stdOut.find("PRISMET_TEST_ADDED=child\n"), std::string::npos);
    EXPECT_NE(result.stdOut.find("PRISMET_TEST_INHERITED=child\n"), std::string::npos);
    // A second, stale entry beside the new one would be printed by env as well, so the old value
    // is looked for too.
    EXPECT_EQ(result.stdOut.find("PRISMET_TEST_INHERITED=parent"), std::string::npos);
    EXPECT_EQ(result.stdOut.find("PRISMET_TEST_REMOVED"), std::string::npos);
}

TEST(RunCommand, KillsACommandThatOverrunsItsTimeout) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = RunCommand({"sleep", "30"}, {}, 200ms);
    EXPECT_TRUE(result.timedOut);
    EXPECT_FALSE(result.Ok());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunCommand, ReturnsWhenTheToolExitsEvenIfAForkedHelperHoldsItsPipes) {
    const auto start = std::chrono::steady_clock::now();
    // The background sleep inherits the output pipes, so end of file would come only after 30 s. A
    // reader waiting for it would run into the 10 s timeout.
    const auto result = RunCommand({"sh", "-c", "sleep 30 & echo started"}, {}, 10s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.stdOut, "started\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(RunCommand, CollectsOutputLargerThanAPipeBuffer) {
    // A Linux pipe holds 64 KiB by default, so head blocks until its output is drained; waiting
    // for its exit before reading would never finish.
    const auto result = RunChecked({"head", "-c", "1000000", "/dev/zero"});
    EXPECT_EQ(result.stdOut.size(), 1000000U);
}

// User plus system time of this process as getrusage reports it, a second source to hold
// ProcessStats against; 1 s and 250000 us give 1.25.
double RusageSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

TEST(ProcessStats, CpuTimeCountsUserAndSystemTimeInSeconds) {
    const double before = ProcessStats::Of(::getpid()).cpuSeconds;
    const double rusageBefore = RusageSeconds();
    // Half the work in the kernel, so a reader that forgot stime falls short.
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const char byte = 0;
    // Bounded by CPU time used, not by the clock on the wall, so a busy machine still does 0.4 s
    // of work.
    while (RusageSeconds() - rusageBefore < 0.4) {
        for (int i = 0; i < 10000; ++i) {
            [[maybe_unused]] const auto written = ::write(devNull, &byte, 1);
        }
        // volatile keeps the compiler from dropping the loop, which supplies the user time.
        volatile double sink = 0;
        for (int i = 0; i < 100000; ++i) {
            sink = sink + i;
        }
    }
    ::close(devNull);
    const double spent = RusageSeconds() - rusageBefore;
    const double seen = ProcessStats::Of(::getpid()).cpuSeconds - before;
    // /proc counts in clock ticks; allow a few of them either way.
    EXPECT_NEAR(seen, spent, 0.05);
}

TEST(ProcessStats, ResidentMemoryGrowsWithTouchedPages) {
    const auto before = ProcessStats::Of(::getpid()).residentBytes;
    // The vector zeroes its 64 MiB, which already touches the pages; the loop then writes once
    // every 4096 bytes.
    std::vector<char> block(64U << 20);
    for (std::size_t i = 0; i < block.size(); i += 4096) {
        block[i] = 1;
    }
    const auto after = ProcessStats::Of(::getpid()).residentBytes;
    // The bounds leave room around 64 MiB for other changes in the process. A figure in 4 KiB
    // pages would grow by only 16384 and fail.
    EXPECT_GE(after, before + (60U << 20));
    EXPECT_LT(after, before + (80U << 20));
    EXPECT_EQ(block[4096], 1);
}

TEST(ProcessStats, CountsOpenDescriptorsOfAnotherProcessAndOfItself) {
    // The test runner has descriptors of its own, so only differences from this count are
    // compared.
    const auto base = ProcessStats::Of(::getpid()).openFds;
    std::vector<int> fds;
    for (int i = 0; i < 5; ++i) {
        fds.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    }
    EXPECT_EQ(ProcessStats::Of(::getpid()).openFds, base + 5);
    for (const int fd : fds) {
        ::close(fd);
    }
    EXPECT_EQ(ProcessStats::Of(::getpid()).openFds, base);

    // The last exec replaces the shell with sleep under the same pid, and 7 and 8 stay open across
    // it: three standard descriptors plus two make five.
    Process child({"sh", "-c", "exec 7</dev/null 8</dev/null; echo ok; exec sleep 30"},
                  Process::Options{.pipeStdout = true});
    ASSERT_EQ(child.ReadStdoutLine(5s), "ok");
    EXPECT_EQ(SettledFdCount(child.Pid(), 5U), 5U);
}

TEST(ProcessStats, ThrowsForAProcessThatIsGone) {
    Process child({"true"});
    const pid_t pid = child.Pid();
    // Wait must have reaped the child before the reading below, since a zombie would still have
    // its /proc entry.
    ASSERT_TRUE(child.Wait(5s).has_value());
    EXPECT_THROW((void)ProcessStats::Of(pid), std::runtime_error);
}

} // namespace
} // namespace prismet::xtest
