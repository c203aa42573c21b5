/*
 * Stores one line of text in a single file whose path is fixed at construction. Nothing is cached,
 * so Load reads what the last Save or Clear left on disk. Without a path, Load gives nothing, Save
 * returns false and Clear does nothing.
 */
#include "RestoreTokenStore.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace prismet {
namespace {

constexpr const char* FileName = "screencast-restore-token";

// A portal token is short; anything longer is not one of ours.
constexpr std::size_t MaxTokenLength = 4096;

// One write may take only part of the text, so the loop drops that part and goes on. A zero return
// counts as failure, since retrying it could loop forever.
bool WriteAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

std::optional<std::filesystem::path> RestoreTokenStore::DefaultPath() {
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/')
        state = xdg;
    else if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
        state = std::filesystem::path(home) / ".local" / "state";
    else
        return std::nullopt;
    return state / "prismet" / FileName;
}

RestoreTokenStore::RestoreTokenStore(std::optional<std::filesystem::path> path)
    : Path_(std::move(path)) {
}

std::optional<std::string> RestoreTokenStore::Load() const {
    if (!Path_)
        return std::nullopt;
    std::ifstream file(*Path_);
    std::string token;
    if (!file || !std::getline(file, token) || token.empty() || token.size() > MaxTokenLength)
        return std::nullopt;
    return token;
}

bool RestoreTokenStore::Save(std::string_view token) const {
    if (!Path_)
        return false;
    // Each missing level is made private; a folder that exists keeps its mode.
    std::filesystem::path made;
    for (const auto& part : Path_->parent_path()) {
        // Grows level by level: for /a/b/file it is /, then /a, then /a/b.
        made /= part;
        std::error_code error;
        if (std::filesystem::is_directory(made, error))
            continue;
        // EEXIST is accepted because another process may have made the folder since the check.
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }

    // Written beside the file and renamed over it: the rename is atomic on one file system.
    const std::filesystem::path temporary = Path_->string() + ".new";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // The mode given to open applies only to a file it creates, so fchmod covers a leftover one
    // too. fsync precedes the rename, so the final name is not given to unwritten data.
    bool written =
        ::fchmod(fd, 0600) == 0 && WriteAll(fd, token) && WriteAll(fd, "\n") && ::fsync(fd) == 0;
    // close stands first so that it runs even after a failed write.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), Path_->c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

void RestoreTokenStore::Clear() const {
    if (Path_)
        ::unlink(Path_->c_str());
}

} // namespace prismet
