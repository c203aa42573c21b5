#pragma once

#include <cstdint>
#include <sys/types.h>

namespace prismet::xtest {

// How often the threads of process `pid` have so far gone to sleep and been woken again: the sum
// of their voluntary context switches. A process that waits for events and gets none adds none.
// Throws std::runtime_error if the process is gone.
[[nodiscard]] std::uint64_t Wakeups(pid_t pid);

} // namespace prismet::xtest
