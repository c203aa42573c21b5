#pragma once

#include <functional>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

namespace prismet::bench {

// A thread of a measuring helper that keeps what went wrong on it for its owner. Declare it
// after everything its body uses, so it starts last and is stopped first.
class GuardedThread {
public:
    explicit GuardedThread(std::function<void(const std::stop_token&)> body)
        : Thread_([this, body = std::move(body)](std::stop_token stop) {
              try {
                  body(stop);
              } catch (const std::exception& error) {
                  const std::lock_guard lock(Mutex_);
                  Failure_ = error.what();
              }
          }) {}
    // Stops and joins it; a failure nobody asked for is dropped.
    ~GuardedThread() { Stop(); }
    GuardedThread(const GuardedThread&) = delete;
    GuardedThread& operator=(const GuardedThread&) = delete;

    // Asks it to stop and waits for it to end, then throws std::runtime_error with `what` and
    // the body's exception if it ended by one.
    void Join(const std::string& what) {
        Stop();
        const std::lock_guard lock(Mutex_);
        if (!Failure_.empty())
            throw std::runtime_error(what + ": " + Failure_);
    }

private:
    void Stop() {
        Thread_.request_stop();
        if (Thread_.joinable())
            Thread_.join();
    }

    std::mutex Mutex_;
    std::string Failure_;
    std::jthread Thread_;
};

} // namespace prismet::bench
