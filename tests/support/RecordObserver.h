#pragma once

#include "XConnection.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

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
        std::uint32_t Client = 0;
        std::uint8_t Opcode = 0;
        std::uint32_t ServerTime = 0;
        // The whole request as sent, header included.
        std::vector<std::uint8_t> Bytes{};
        // The 32-bit word at byte `offset` of the request; 0 past its end.
        std::uint32_t Word(std::size_t offset) const;
    };

    // Core request opcodes that tests look for.
    static constexpr std::uint8_t ChangeWindowAttributes = 2;
    static constexpr std::uint8_t QueryPointer = 38;
    static constexpr std::uint8_t GetImage = 73;

    // Starts recording `opcodes` of `pid`'s clients on `display`. Throws std::runtime_error when
    // the server lacks RECORD or X-Resource, or the process has no client.
    RecordObserver(const std::string& display, pid_t pid, const std::vector<std::uint8_t>& opcodes);
    ~RecordObserver();
    RecordObserver(const RecordObserver&) = delete;
    RecordObserver& operator=(const RecordObserver&) = delete;

    // Everything recorded since the start or the last Clear(), up to what the server has
    // delivered by now.
    std::vector<Request> Requests();
    // How many of those have `opcode`.
    std::size_t Count(std::uint8_t opcode);
    // Forgets what was recorded so far.
    void Clear();

private:
    // Takes what the server has sent. The server gives up on a recording that is not read
    // promptly, so a thread of the observer's keeps taking it.
    void Collect();

    // Of its own: an enabled recording keeps its connection busy.
    XConnection Connection_;
    unsigned int Recording_ = 0;
    std::mutex Mutex_;
    std::vector<Request> Requests_;
    std::atomic<bool> Stop_{false};
    std::thread Reader_;
};

} // namespace prismet::xtest
