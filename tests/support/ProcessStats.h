#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace prismet::xtest {

// A snapshot of what a running process uses, read from /proc, for leak and busy-loop checks.
struct ProcessStats {
    // Resident memory (VmRSS), in bytes.
    std::uint64_t residentBytes = 0;
    // User plus system CPU time consumed so far, in seconds (clock-tick resolution).
    double cpuSeconds = 0.0;
    // Open file descriptors. Reading our own pid does not count the one used for reading.
    std::size_t openFds = 0;

    // Reads the snapshot for `pid`; throws std::runtime_error if the process is gone or
    // /proc cannot be read.
    [[nodiscard]] static ProcessStats Of(pid_t pid);
};

} // namespace prismet::xtest
