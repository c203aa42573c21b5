#include "TextFile.h"

#include "UniqueFd.h"

#include <array>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace prismet::xtest {

std::optional<std::string> ReadTextFile(const std::filesystem::path& path) {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        return std::nullopt;
    }
    std::string text;
    std::array<char, 8192> chunk{};
    for (;;) {
        const ssize_t got = ::read(fd.Get(), chunk.data(), chunk.size());
        if (got > 0) {
            text.append(chunk.data(), static_cast<std::size_t>(got));
        } else if (got == 0) {
            return text;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
}

} // namespace prismet::xtest
