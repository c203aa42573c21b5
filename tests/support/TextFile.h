#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace prismet::xtest {

// The whole content of `path` (including /proc files, whose size stat() does not tell), or
// nullopt if it cannot be opened or read.
[[nodiscard]] std::optional<std::string> ReadTextFile(const std::filesystem::path& path);

} // namespace prismet::xtest
