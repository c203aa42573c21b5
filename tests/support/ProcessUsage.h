#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace prismet::xtest {

// What a running process has used so far, read from /proc and its CPU clock: for benchmarks
// that measure a client from outside.
struct ProcessUsage {
    // The process CPU clock: user and system time of every thread, dead ones included, in s.
    double CpuSeconds = 0;
    // utime and stime from /proc/PID/stat, in clock ticks turned into s.
    double UserSeconds = 0;
    double SystemSeconds = 0;
    // Voluntary context switches of the live threads: how often it slept and woke.
    long long Wakeups = 0;
    // Involuntary context switches of the live threads: how often the scheduler took the CPU
    // from it while it ran.
    long long Preemptions = 0;

    // Zero readings for a process that is gone.
    static ProcessUsage Of(pid_t pid);

    // A "Name:   value" field of /proc/PID/status (kB fields in kB); 0 when missing.
    static long long StatusField(pid_t pid, const std::string& name);
    // VmRSS (or RssAnon, RssFile, ...) in MiB.
    static double ResidentMiB(pid_t pid, const std::string& field = "VmRSS");
    // Entries of /proc/PID/fd; -1 when they cannot be read.
    static int OpenFds(pid_t pid);
    // The live processes below `ancestor` (its children, theirs, ...) whose command name, as
    // /proc/PID/comm gives it, is one of `names`: a session's parts among other sessions' alike.
    static std::vector<pid_t> DescendantsNamed(pid_t ancestor,
                                               const std::vector<std::string>& names);
};

} // namespace prismet::xtest
