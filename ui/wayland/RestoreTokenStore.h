#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace prismet {

// The one file Prismet keeps: the desktop portal's restore token for the screen cast, so the
// user is asked for permission once and not at every start. A token is good for one start only,
// so each start saves the one the portal hands back.
class RestoreTokenStore {
public:
    // The token file under $XDG_STATE_HOME/prismet/ ($HOME/.local/state/prismet/ when that is
    // unset or not absolute); nothing when neither gives an absolute folder.
    static std::optional<std::filesystem::path> DefaultPath();

    // A store in the file `path`, or one that keeps nothing when `path` is empty.
    explicit RestoreTokenStore(std::optional<std::filesystem::path> path);

    // The saved token; nothing when there is none or it cannot be read.
    std::optional<std::string> Load() const;

    // Replaces the saved token with `token` in one step, so a crash leaves the old token or the
    // new one, never a part. The file is readable by its owner only (0600), its folder made
    // 0700 when missing. False when it could not be written.
    bool Save(std::string_view token) const;

    // Forgets the saved token.
    void Clear() const;

private:
    std::optional<std::filesystem::path> Path_;
};

} // namespace prismet
