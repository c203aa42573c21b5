/*
 * Reads what a process has used from its CPU clock and from /proc, opening the files anew on each
 * call so that nothing is kept between calls. FieldOf serves both whole processes and single
 * threads, and Of adds the clock and the stat line to it. The parts of one reading are taken one
 * after another, so they belong to slightly different moments.
 */
#include "ProcessUsage.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <time.h>
#include <unistd.h>

namespace prismet::xtest {
namespace {

namespace fs = std::filesystem;

fs::path ProcOf(pid_t pid) {
    return fs::path("/proc") / std::to_string(pid);
}

// The match starts at the line's beginning and includes the colon, so voluntary_ctxt_switches does
// not find the nonvoluntary_ctxt_switches line. Conversion skips the blanks and stops at the unit:
// "VmRSS:  2048 kB" gives 2048.
long long FieldOf(const fs::path& status, const std::string& name) {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(name + ":", 0) == 0)
            return std::atoll(line.c_str() + name.size() + 1);
    return 0;
}

} // namespace

ProcessUsage ProcessUsage::Of(pid_t pid) {
    ProcessUsage usage;
    clockid_t clock{};
    timespec cpu{};
    if (::clock_getcpuclockid(pid, &clock) == 0 && ::clock_gettime(clock, &cpu) == 0)
        usage.CpuSeconds =
            static_cast<double>(cpu.tv_sec) + static_cast<double>(cpu.tv_nsec) * 1e-9;

    std::ifstream stat(ProcOf(pid) / "stat");
    std::string all;
    std::getline(stat, all);
    // The command may hold spaces and parentheses: the fields start after the last ')'.
    if (const std::size_t paren = all.rfind(')'); paren != std::string::npos) {
        std::istringstream fields(all.substr(paren + 1));
        std::string field;
        // Fields 3 (state) onwards; utime and stime are 14 and 15.
        for (int index = 3; index <= 15 && fields >> field; ++index) {
            // Fields 3 to 13 are read only to step over them. At 100 ticks per second a utime of
            // 250 becomes 2.5 s.
            const auto hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
            if (index == 14)
                usage.UserSeconds = static_cast<double>(std::atoll(field.c_str())) / hz;
            if (index == 15)
                usage.SystemSeconds = static_cast<double>(std::atoll(field.c_str())) / hz;
        }
    }
    // A status file counts the context switches of one thread, hence the sum over the task
    // directory. A thread that ends takes its counts with it, so a later total can be lower.
    std::error_code error;
    for (const auto& task : fs::directory_iterator(ProcOf(pid) / "task", error)) {
        usage.Wakeups += FieldOf(task.path() / "status", "voluntary_ctxt_switches");
        usage.Preemptions += FieldOf(task.path() / "status", "nonvoluntary_ctxt_switches");
    }
    return usage;
}

long long ProcessUsage::StatusField(pid_t pid, const std::string& name) {
    return FieldOf(ProcOf(pid) / "status", name);
}

double ProcessUsage::ResidentMiB(pid_t pid, const std::string& field) {
    return static_cast<double>(StatusField(pid, field)) / 1024.0;
}

int ProcessUsage::OpenFds(pid_t pid) {
    std::error_code error;
    fs::directory_iterator entries(ProcOf(pid) / "fd", error);
    if (error)
        return -1;
    int count = 0;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            return -1;
        ++count;
    }
    return count;
}

std::vector<pid_t> ProcessUsage::DescendantsNamed(pid_t ancestor,
                                                  const std::vector<std::string>& names) {
    // Both maps are filled before any walk, since /proc may list a child ahead of its parent.
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, std::string> commands;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() ||
            !std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(c) != 0; }))
            continue;
        const pid_t pid = std::atoi(name.c_str());
        std::ifstream stat(entry.path() / "stat");
        std::string all;
        std::getline(stat, all);
        // Pairing the first '(' with the last ')' keeps odd names whole: "42 (a) b) S 7" gives
        // command "a) b" and parent 7.
        const std::size_t paren = all.rfind(')');
        const std::size_t open = all.find('(');
        if (paren == std::string::npos || open == std::string::npos)
            continue;
        std::istringstream fields(all.substr(paren + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent) {
            parents[pid] = parent;
            commands[pid] = all.substr(open + 1, paren - open - 1);
        }
    }
    // The walk starts at the parent, so the ancestor itself is not reported. With 30 below 20
    // below 10, ancestor 10 is reached from 30 in two steps.
    std::vector<pid_t> found;
    for (const auto& [pid, command] : commands) {
        if (std::find(names.begin(), names.end(), command) == names.end())
            continue;
        // Up the parents; one that went meanwhile ends the walk.
        for (pid_t up = parents[pid]; up > 1; up = parents.count(up) ? parents[up] : 0)
            if (up == ancestor) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

} // namespace prismet::xtest
