#include "RecordObserver.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <poll.h>
#include <stdexcept>
#include <xcb/record.h>
#include <xcb/res.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

namespace prismet::xtest {
namespace {

template <typename T> using Owned = std::unique_ptr<T, decltype(&std::free)>;
template <typename T> Owned<T> Own(T* p) {
    return Owned<T>(p, &std::free);
}

constexpr std::uint8_t RecordFromClient = 1;

// The resource-id bases of `pid`'s clients.
std::vector<std::uint32_t> ClientsOf(xcb_connection_t* c, pid_t pid) {
    const xcb_res_client_id_spec_t everyone{0, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
    const auto reply =
        Own(xcb_res_query_client_ids_reply(c, xcb_res_query_client_ids(c, 1, &everyone), nullptr));
    if (!reply)
        throw std::runtime_error("the X server has no X-Resource extension");
    std::vector<std::uint32_t> clients;
    for (auto id = xcb_res_query_client_ids_ids_iterator(reply.get()); id.rem != 0;
         xcb_res_client_id_value_next(&id)) {
        if (id.data->length == 4 &&
            *xcb_res_client_id_value_value(id.data) == static_cast<std::uint32_t>(pid))
            clients.push_back(id.data->spec.client);
    }
    return clients;
}

} // namespace

std::uint32_t RecordObserver::Request::Word(std::size_t offset) const {
    std::uint32_t word = 0;
    if (offset + 4 <= bytes.size())
        std::memcpy(&word, bytes.data() + offset, 4);
    return word;
}

RecordObserver::RecordObserver(const std::string& display, pid_t pid,
                               std::vector<std::uint8_t> opcodes) {
    connection_ = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(connection_) != 0)
        throw std::runtime_error("cannot connect to " + display);
    const std::vector<std::uint32_t> clients = ClientsOf(connection_, pid);
    if (clients.empty())
        throw std::runtime_error("process " + std::to_string(pid) + " has no X client");
    if (!Own(xcb_record_query_version_reply(connection_,
                                            xcb_record_query_version(connection_, 1, 13), nullptr)))
        throw std::runtime_error("the X server has no RECORD extension");

    std::vector<xcb_record_range_t> ranges;
    for (const std::uint8_t opcode : opcodes) {
        xcb_record_range_t range{};
        range.core_requests = {opcode, opcode};
        ranges.push_back(range);
    }
    const xcb_record_context_t context = xcb_generate_id(connection_);
    const auto refused = Own(xcb_request_check(
        connection_,
        xcb_record_create_context_checked(connection_, context, XCB_RECORD_H_TYPE_FROM_CLIENT_TIME,
                                          static_cast<std::uint32_t>(clients.size()),
                                          static_cast<std::uint32_t>(ranges.size()), clients.data(),
                                          ranges.data())));
    if (refused)
        throw std::runtime_error("RECORD refused the context");
    recording_ = xcb_record_enable_context(connection_, context).sequence;
    xcb_flush(connection_);
    reader_ = std::thread([this] {
        pollfd readable{xcb_get_file_descriptor(connection_), POLLIN, 0};
        while (!stop_) {
            ::poll(&readable, 1, 10);
            const std::lock_guard lock(mutex_);
            Collect();
        }
    });
}

RecordObserver::~RecordObserver() {
    stop_ = true;
    reader_.join();
    xcb_disconnect(connection_);
}

void RecordObserver::Collect() {
    for (bool more = true; more;) {
        // Polling for an event reads what the socket holds; the replies are then queued.
        std::free(xcb_poll_for_event(connection_));
        more = false;
        void* answer = nullptr;
        xcb_generic_error_t* error = nullptr;
        while (xcb_poll_for_reply(connection_, recording_, &answer, &error) != 0) {
            std::free(error);
            const auto reply = Own(static_cast<xcb_record_enable_context_reply_t*>(answer));
            if (!reply)
                break;
            more = true;
            if (reply->category != RecordFromClient)
                continue;
            // Each request comes after the server time it was taken at.
            const auto* data = xcb_record_enable_context_data(reply.get());
            const auto length =
                static_cast<std::size_t>(xcb_record_enable_context_data_length(reply.get()));
            for (std::size_t at = 0; at + 8 <= length;) {
                std::uint32_t time = 0;
                std::uint16_t units = 0;
                std::memcpy(&time, data + at, 4);
                std::memcpy(&units, data + at + 6, 2);
                std::size_t size = std::size_t{units} * 4;
                if (size == 0 && at + 12 <= length) {
                    std::uint32_t big = 0;
                    std::memcpy(&big, data + at + 8, 4);
                    size = std::size_t{big} * 4;
                }
                if (size == 0 || at + 4 + size > length)
                    break;
                requests_.push_back(
                    {reply->xid_base, data[at + 4], time,
                     std::vector<std::uint8_t>(data + at + 4, data + at + 4 + size)});
                at += 4 + size;
            }
        }
    }
}

std::vector<RecordObserver::Request> RecordObserver::Requests() {
    const std::lock_guard lock(mutex_);
    Collect();
    return requests_;
}

std::size_t RecordObserver::Count(std::uint8_t opcode) {
    const std::lock_guard lock(mutex_);
    Collect();
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(),
                      [opcode](const Request& request) { return request.opcode == opcode; }));
}

void RecordObserver::Clear() {
    const std::lock_guard lock(mutex_);
    Collect();
    requests_.clear();
}

} // namespace prismet::xtest
