/*
 * Sets up a server-side recording of chosen core requests and turns its stream of replies into a
 * list of requests. The constructor finds the process's clients, creates and enables the context,
 * then starts a thread that polls the connection. That thread and the public calls all go through
 * Collect, which parses what has arrived into Requests_; Mutex_ guards both the list and the
 * parsing. The destructor ends the thread while the connection it uses still exists.
 */
#include "RecordObserver.h"

#include "XcbReply.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <xcb/record.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace prismet::xtest {
namespace {

// The category of recorded requests: they come from a client.
constexpr std::uint8_t RecordFromClient = 1;

} // namespace

std::uint32_t RecordObserver::Request::Word(std::size_t offset) const {
    // The copy avoids any need for alignment and keeps this machine's byte order. In a 12-byte
    // request, offset 8 gives the last word and offset 9 gives 0.
    std::uint32_t word = 0;
    if (offset + 4 <= Bytes.size())
        std::memcpy(&word, Bytes.data() + offset, 4);
    return word;
}

RecordObserver::RecordObserver(const std::string& display, pid_t pid,
                               const std::vector<std::uint8_t>& opcodes)
    : Connection_(display) {
    xcb_connection_t* c = Connection_.Raw();
    if (!Connection_.HasExtension("X-Resource"))
        throw std::runtime_error("the X server has no X-Resource extension");
    const std::vector<std::uint32_t> clients = Connection_.ClientsOf(pid);
    if (clients.empty())
        throw std::runtime_error("process " + std::to_string(pid) + " has no X client");
    if (!XcbReply<xcb_record_query_version_reply_t>(
            xcb_record_query_version_reply(c, xcb_record_query_version(c, 1, 13), nullptr)))
        throw std::runtime_error("the X server has no RECORD extension");

    // One range per opcode, with equal ends, so that opcodes 2 and 73 do not also bring in those
    // between them.
    std::vector<xcb_record_range_t> ranges;
    for (const std::uint8_t opcode : opcodes) {
        xcb_record_range_t range{};
        range.core_requests = {opcode, opcode};
        ranges.push_back(range);
    }
    const xcb_record_context_t context = xcb_generate_id(c);
    // The checked form waits for the server's verdict, so a refused context is noticed here and
    // not as a recording that stays empty.
    const XcbReply<xcb_generic_error_t> refused(xcb_request_check(
        c, xcb_record_create_context_checked(c, context, XCB_RECORD_H_TYPE_FROM_CLIENT_TIME,
                                             static_cast<std::uint32_t>(clients.size()),
                                             static_cast<std::uint32_t>(ranges.size()),
                                             clients.data(), ranges.data())));
    if (refused)
        throw std::runtime_error("RECORD refused the context");
    // This one request is answered by a series of replies, so only its sequence number is kept for
    // Collect to poll with. Nothing here waits for a reply, hence the explicit flush.
    Recording_ = xcb_record_enable_context(c, context).sequence;
    xcb_flush(c);
    // Started last, because the thread uses Recording_ from its first round.
    Reader_ = std::thread([this] {
        pollfd readable{xcb_get_file_descriptor(Connection_.Raw()), POLLIN, 0};
        while (!Stop_) {
            ::poll(&readable, 1, 10);
            // The lock is taken after the poll, so callers are not held up while the thread waits
            // for data. The 10 ms limit on that poll also bounds how long the destructor waits for
            // Stop_ to be seen.
            const std::lock_guard lock(Mutex_);
            Collect();
        }
    });
}

RecordObserver::~RecordObserver() {
    Stop_ = true;
    Reader_.join();
}

// The caller must hold Mutex_. Passes repeat until one brings no reply, as each may read further
// data from the socket.
void RecordObserver::Collect() {
    xcb_connection_t* c = Connection_.Raw();
    for (bool more = true; more;) {
        // Polling for an event reads what the socket holds; the replies are then queued.
        std::free(xcb_poll_for_event(c));
        more = false;
        void* answer = nullptr;
        xcb_generic_error_t* error = nullptr;
        while (xcb_poll_for_reply(c, Recording_, &answer, &error) != 0) {
            std::free(error);
            const XcbReply<xcb_record_enable_context_reply_t> reply(
                static_cast<xcb_record_enable_context_reply_t*>(answer));
            // A null answer means that the request failed or has no more replies, so there is
            // nothing to parse.
            if (!reply)
                break;
            more = true;
            if (reply->category != RecordFromClient)
                continue;
            // Each request comes after the server time it was taken at.
            const auto* data = xcb_record_enable_context_data(reply.get());
            const auto length =
                static_cast<std::size_t>(xcb_record_enable_context_data_length(reply.get()));
            // An entry is a 4-byte time followed by the request, whose opcode is its byte 0 and
            // whose length, in 4-byte units, is at bytes 2 and 3. With 4 units at position 0 the
            // request fills bytes 4 to 19 and the next entry starts at 20.
            for (std::size_t at = 0; at + 8 <= length;) {
                std::uint32_t time = 0;
                std::uint16_t units = 0;
                std::memcpy(&time, data + at, 4);
                std::memcpy(&units, data + at + 6, 2);
                std::size_t size = std::size_t{units} * 4;
                // A length of 0 announces BIG-REQUESTS' 32-bit length after the header.
                if (size == 0 && at + 12 <= length) {
                    std::uint32_t big = 0;
                    std::memcpy(&big, data + at + 8, 4);
                    size = std::size_t{big} * 4;
                }
                // A zero size would not advance the loop, and an entry reaching past the data
                // cannot be copied whole.
                if (size == 0 || at + 4 + size > length)
                    break;
                Requests_.push_back(
                    {reply->xid_base, data[at + 4], time,
                     std::vector<std::uint8_t>(data + at + 4, data + at + 4 + size)});
                at += 4 + size;
            }
        }
    }
}

std::vector<RecordObserver::Request> RecordObserver::Requests() {
    const std::lock_guard lock(Mutex_);
    Collect();
    // Returns a copy, which the caller can go through while the thread keeps adding to the list.
    return Requests_;
}

std::size_t RecordObserver::Count(std::uint8_t opcode) {
    const std::lock_guard lock(Mutex_);
    Collect();
    return static_cast<std::size_t>(
        std::count_if(Requests_.begin(), Requests_.end(),
                      [opcode](const Request& request) { return request.Opcode == opcode; }));
}

void RecordObserver::Clear() {
    const std::lock_guard lock(Mutex_);
    // Collecting first takes in requests that have already been delivered, which would otherwise
    // turn up after the clear.
    Collect();
    Requests_.clear();
}

} // namespace prismet::xtest
