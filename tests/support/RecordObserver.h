#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

struct xcb_connection_t;

namespace prismet::xtest {

// Watches from outside what one process asks an X server for: records, with the RECORD
// extension, the core requests of the given opcodes that the process's clients send, each with
// the server time (ms) at which the server took it. The clients are those the process has open
// when the observer starts (found with X-Resource by the process id).
class RecordObserver {
public:
    // One recorded request, in the order the server processed them.
    struct Request {
        // The resource-id base of the client that sent it: one per connection.
        std::uint32_t client = 0;
        std::uint8_t opcode = 0;
        std::uint32_t serverTime = 0;
        // The whole request as sent, header included.
        std::vector<std::uint8_t> bytes;
        // The 32-bit word at byte `offset` of the request.
        [[nodiscard]] std::uint32_t Word(std::size_t offset) const;
    };

    // Core request opcodes that tests look for.
    static constexpr std::uint8_t ChangeWindowAttributes = 2;
    static constexpr std::uint8_t QueryPointer = 38;
    static constexpr std::uint8_t GetImage = 73;

    // Starts recording `opcodes` of `pid`'s clients on `display`. Throws std::runtime_error when
    // the server lacks RECORD or X-Resource, or the process has no client.
    RecordObserver(const std::string& display, pid_t pid, std::vector<std::uint8_t> opcodes);
    ~RecordObserver();
    RecordObserver(const RecordObserver&) = delete;
    RecordObserver& operator=(const RecordObserver&) = delete;

    // Everything recorded since the start or the last Clear(), up to what the server has
    // delivered by now.
    [[nodiscard]] std::vector<Request> Requests();
    // How many of those have `opcode`.
    [[nodiscard]] std::size_t Count(std::uint8_t opcode);
    // Forgets what was recorded so far.
    void Clear();

private:
    // Takes what the server has sent. The server gives up on a recording it cannot deliver, so
    // a thread of the observer's keeps taking it.
    void Collect();

    xcb_connection_t* connection_ = nullptr;
    unsigned int recording_ = 0;
    std::mutex mutex_;
    std::vector<Request> requests_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

} // namespace prismet::xtest
