#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace prismet::xtest {

// The whole content of `path` (including /proc files, whose size stat() does not tell), or
// nullopt if it cannot be opened or read.
[[nodiscard]] std::optional<std::string> ReadTextFile(const std::filesystem::path& path);

// The last `limit` characters of a log, for a failure message; says so when there is none.
[[nodiscard]] std::string LogTail(const std::filesystem::path& path, std::size_t limit = 4000);

} // namespace prismet::xtest
