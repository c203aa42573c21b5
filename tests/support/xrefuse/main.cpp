// prismet_xrefuse: a second display for the X server in DISPLAY, through which one kind of
// request reaches the server broken, so that the real server answers it with an error while
// everything else passes unchanged. It shows how a client copes with a server that has an
// extension but refuses a request of it.
//
//   prismet_xrefuse damage|rawmotion
//       damage: DAMAGE's DamageCreate goes out with drawable None (the server: BadDrawable).
//       rawmotion: XInput's XISelectEvents that selects raw motion goes out with window None (the
//       server: BadWindow).
//   It takes a free display number, prints "ready N", and serves clients of ":N" until killed.
//   For every broken request it prints "broke SEQUENCE", and "refused SEQUENCE ERROR" once the
//   server has answered it with error code ERROR.
//
// File descriptors passed over the socket are not carried: clients must do without MIT-SHM's
// descriptor passing (QT_XCB_NO_MITSHM=1 for Qt).

#include "XcbReply.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

namespace {

using prismet::XcbReply;

[[noreturn]] void Die(const std::string& message) {
    std::fprintf(stderr, "prismet_xrefuse: %s\n", message.c_str());
    std::exit(2);
}

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string SocketPath(int display) {
    return "/tmp/.X11-unix/X" + std::to_string(display);
}
std::string LockPath(int display) {
    return "/tmp/.X" + std::to_string(display) + "-lock";
}

// The display number of DISPLAY (":N" or ":N.S").
int ServerDisplay() {
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || display[0] != ':')
        Die("DISPLAY must name a local display, \":N\"");
    return std::atoi(display + 1);
}

// The major opcode of the extension `name` on the server in DISPLAY.
std::uint8_t MajorOpcode(const std::string& name) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c) != 0)
        Die("cannot connect to DISPLAY");
    const XcbReply<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(
        c, xcb_query_extension(c, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr));
    xcb_disconnect(c);
    if (!reply || reply->present == 0)
        Die("the server has no " + name);
    return reply->major_opcode;
}

// Whether the lock file of `display` names a process that is gone.
bool StaleLock(int display) {
    char text[16] = {};
    const int fd = ::open(LockPath(display).c_str(), O_RDONLY);
    if (fd < 0)
        return false;
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    const int pid = got > 0 ? std::atoi(text) : 0;
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

int Listen(int& number) {
    // The lock file claims the number against X servers and other proxies alike, as X servers
    // themselves do, and one left by a process that died is taken over as they do.
    for (number = 200; number < 1000; ++number) {
        int lock = ::open(LockPath(number).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
        if (lock < 0 && StaleLock(number) && ::unlink(LockPath(number).c_str()) == 0)
            lock = ::open(LockPath(number).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0444);
        if (lock < 0)
            continue;
        char pid[16];
        std::snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(::getpid()));
        [[maybe_unused]] const ssize_t written = ::write(lock, pid, std::strlen(pid));
        ::close(lock);
        const std::string path = SocketPath(number);
        ::unlink(path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::listen(fd, 16) == 0)
            return fd;
        ::close(fd);
        ::unlink(LockPath(number).c_str());
    }
    Die("no free display number");
}

int ConnectToServer(int display) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", SocketPath(display).c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
    return true;
}

// What to break.
struct Target {
    std::uint8_t Major;
    std::uint8_t Minor;
    // Whether the request, whole, is one to break; then breaks it.
    bool (*Break)(std::vector<std::uint8_t>& request, bool bigEndian);
};

std::uint32_t Word(const std::vector<std::uint8_t>& data, std::size_t at, bool bigEndian) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t byte = data[at + static_cast<std::size_t>(bigEndian ? i : 3 - i)];
        value = value << 8 | byte;
    }
    return value;
}

std::uint16_t Half(const std::uint8_t* data, bool bigEndian) {
    return static_cast<std::uint16_t>(bigEndian ? data[0] << 8 | data[1] : data[1] << 8 | data[0]);
}

// DamageCreate: damage at 4, drawable at 8.
bool BreakDamageCreate(std::vector<std::uint8_t>& request, bool) {
    if (request.size() < 16)
        return false;
    std::memset(&request[8], 0, 4);
    return true;
}

// XISelectEvents: window at 4, mask count at 8, then per mask a device, a length in words and
// the words; raw motion is event 17.
bool BreakRawMotionSelection(std::vector<std::uint8_t>& request, bool bigEndian) {
    if (request.size() < 12)
        return false;
    const int masks = Half(&request[8], bigEndian);
    std::size_t at = 12;
    bool rawMotion = false;
    for (int i = 0; i < masks && at + 4 <= request.size(); ++i) {
        const std::size_t words = Half(&request[at + 2], bigEndian);
        if (words > 0 && at + 8 <= request.size())
            rawMotion = rawMotion || (Word(request, at + 4, bigEndian) & (1u << 17)) != 0;
        at += 4 + 4 * words;
    }
    if (!rawMotion)
        return false;
    std::memset(&request[4], 0, 4);
    return true;
}

// One client's connection and its twin to the server, with what each side has sent so far that
// is not a whole unit yet.
class Link {
public:
    Link(int client, int server, const Target& target)
        : Client_(client), Server_(server), Target_(target) {}
    ~Link() {
        ::close(Client_);
        ::close(Server_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int Client() const { return Client_; }
    int Server() const { return Server_; }

    // Takes what the client sent; false once either side is gone.
    bool FromClient() {
        if (!Read(Client_, Up_))
            return false;
        std::size_t at = 0;
        for (;;) {
            const std::size_t size = UpUnit(at);
            if (size == 0 || Up_.size() - at < size)
                break;
            std::vector<std::uint8_t> unit(Up_.begin() + static_cast<long>(at),
                                           Up_.begin() + static_cast<long>(at + size));
            if (SetupSent_) {
                ++Sequence_;
                if (unit[0] == Target_.Major && unit[1] == Target_.Minor &&
                    Target_.Break(unit, BigEndian_)) {
                    Broken_.insert(static_cast<std::uint16_t>(Sequence_));
                    Say("broke " + std::to_string(Sequence_ & 0xFFFF));
                }
            }
            SetupSent_ = true;
            if (!SendAll(Server_, unit.data(), unit.size()))
                return false;
            at += size;
        }
        Up_.erase(Up_.begin(), Up_.begin() + static_cast<long>(at));
        return true;
    }

    // Passes on what the server sent, noting the errors that answer a broken request.
    bool FromServer() {
        // Everything goes on at once, whole units or not: the client parses for itself.
        const std::size_t before = Down_.size();
        if (!Read(Server_, Down_) ||
            !SendAll(Client_, Down_.data() + before, Down_.size() - before))
            return false;
        std::size_t at = 0;
        for (;;) {
            const std::size_t size = DownUnit(at);
            if (size == 0 || Down_.size() - at < size)
                break;
            if (SetupAnswered_ && Down_[at] == 0) {
                const std::uint16_t sequence = Half(&Down_[at + 2], BigEndian_);
                if (Broken_.erase(sequence) != 0)
                    Say("refused " + std::to_string(sequence) + " " +
                        std::to_string(Down_[at + 1]));
            }
            SetupAnswered_ = true;
            at += size;
        }
        Down_.erase(Down_.begin(), Down_.begin() + static_cast<long>(at));
        return true;
    }

private:
    static bool Read(int fd, std::vector<std::uint8_t>& into) {
        std::uint8_t buffer[65536];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return got < 0 && errno == EINTR;
        into.insert(into.end(), buffer, buffer + got);
        return true;
    }

    // The size of the client's unit at `at`, or 0 while too little is there to tell.
    std::size_t UpUnit(std::size_t at) {
        const std::size_t have = Up_.size() - at;
        if (!SetupSent_) {
            if (have < 12)
                return 0;
            BigEndian_ = Up_[at] == 'B';
            const auto pad = [](std::size_t n) {
                return (n + 3) & ~std::size_t{3};
            };
            return 12 + pad(Half(&Up_[at + 6], BigEndian_)) + pad(Half(&Up_[at + 8], BigEndian_));
        }
        if (have < 4)
            return 0;
        const std::size_t words = Half(&Up_[at + 2], BigEndian_);
        if (words != 0)
            return 4 * words;
        // BIG-REQUESTS: the length follows in a word of its own.
        if (have < 8)
            return 0;
        return 4 * std::size_t{Word(Up_, at + 4, BigEndian_)};
    }

    // The size of the server's unit at `at` (setup answer, reply, event or error), or 0.
    std::size_t DownUnit(std::size_t at) {
        const std::size_t have = Down_.size() - at;
        if (!SetupAnswered_) {
            if (have < 8)
                return 0;
            return 8 + 4 * std::size_t{Half(&Down_[at + 6], BigEndian_)};
        }
        if (have < 32)
            return 0;
        // Replies and generic events carry a length of extra words.
        const std::uint8_t type = Down_[at] & 0x7F;
        if (type == 1 || type == 35)
            return 32 + 4 * std::size_t{Word(Down_, at + 4, BigEndian_)};
        return 32;
    }

    int Client_;
    int Server_;
    const Target& Target_;
    std::vector<std::uint8_t> Up_;
    std::vector<std::uint8_t> Down_;
    bool BigEndian_ = false;
    bool SetupSent_ = false;
    bool SetupAnswered_ = false;
    unsigned long Sequence_ = 0;
    std::set<std::uint16_t> Broken_;
};

int Number = -1;

void CleanUp(int) {
    if (Number >= 0) {
        ::unlink(SocketPath(Number).c_str());
        ::unlink(LockPath(Number).c_str());
    }
    std::_Exit(0);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 1 || (args[0] != "damage" && args[0] != "rawmotion"))
        Die("usage: prismet_xrefuse damage|rawmotion");
    constexpr std::uint8_t DamageCreate = 1;
    constexpr std::uint8_t XISelectEvents = 46;
    const Target target =
        args[0] == "damage"
            ? Target{MajorOpcode("DAMAGE"), DamageCreate, BreakDamageCreate}
            : Target{MajorOpcode("XInputExtension"), XISelectEvents, BreakRawMotionSelection};
    const int server = ServerDisplay();

    std::signal(SIGTERM, CleanUp);
    std::signal(SIGINT, CleanUp);
    const int listener = Listen(Number);
    Say("ready " + std::to_string(Number));

    std::vector<std::unique_ptr<Link>> links;
    for (;;) {
        std::vector<pollfd> fds{{listener, POLLIN, 0}};
        for (const auto& link : links) {
            fds.push_back({link->Client(), POLLIN, 0});
            fds.push_back({link->Server(), POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            Die("poll failed");
        }
        // Links accepted now have no entry in `fds` yet.
        const std::size_t polled = links.size();
        if ((fds[0].revents & POLLIN) != 0) {
            const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            const int upstream = client >= 0 ? ConnectToServer(server) : -1;
            if (upstream >= 0)
                links.push_back(std::make_unique<Link>(client, upstream, target));
            else if (client >= 0)
                ::close(client);
        }
        std::vector<bool> alive(links.size(), true);
        for (std::size_t i = 0; i < polled; ++i) {
            const short up = fds[1 + 2 * i].revents;
            const short down = fds[2 + 2 * i].revents;
            if ((up & (POLLIN | POLLHUP | POLLERR)) != 0)
                alive[i] = links[i]->FromClient();
            if (alive[i] && (down & (POLLIN | POLLHUP | POLLERR)) != 0)
                alive[i] = links[i]->FromServer();
        }
        for (std::size_t i = links.size(); i-- > 0;)
            if (!alive[i])
                links.erase(links.begin() + static_cast<long>(i));
    }
}
