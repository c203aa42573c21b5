#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace prismet::xtest {

// The pause between two polls of a condition: short enough not to slow tests down, long enough
// not to keep a core busy while an X client starts up.
inline constexpr std::chrono::milliseconds kPollInterval{10};

// Polls `probe` until it returns a value (an engaged optional), and returns that value.
// Throws std::runtime_error naming `what` if `timeout` passes first. The probe runs at least
// once, and once more at the deadline, so a zero timeout still checks.
template <typename Probe>
auto WaitForValue(Probe&& probe, std::chrono::milliseconds timeout, const std::string& what) {
    using Result = std::invoke_result_t<Probe&>;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const bool last = std::chrono::steady_clock::now() >= deadline;
        Result value = probe();
        if (value) {
            return std::move(*value);
        }
        if (last) {
            throw std::runtime_error("timed out after " + std::to_string(timeout.count()) +
                                     " ms waiting for " + what);
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Polls `condition` until it is true; throws std::runtime_error naming `what` on timeout.
template <typename Condition>
void WaitFor(Condition&& condition, std::chrono::milliseconds timeout, const std::string& what) {
    WaitForValue(
        [&]() -> std::optional<bool> { return condition() ? std::optional(true) : std::nullopt; },
        timeout, what);
}

} // namespace prismet::xtest
