/*
 * Adds up the voluntary context switches of a process's current threads from /proc, so a thread
 * that ends takes its count out of later totals.
 */
#include "Wakeups.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace prismet::xtest {

std::uint64_t Wakeups(pid_t pid) {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    std::uint64_t total = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream status(task.path() / "status");
        // The match must be at the line's start, since "nonvoluntary_ctxt_switches:" contains the
        // same text. A thread that has just ended yields no lines and adds nothing.
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                total += std::stoull(line.substr(line.find(':') + 1));
    }
    if (error)
        throw std::runtime_error("process " + std::to_string(pid) + " is gone");
    return total;
}

} // namespace prismet::xtest
