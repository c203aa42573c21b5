#include "ProcessStats.h"

#include "TextFile.h"

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace prismet::xtest {
namespace {

std::string ReadFile(const std::filesystem::path& path) {
    auto text = ReadTextFile(path);
    if (!text) {
        throw std::runtime_error("cannot read " + path.string() + " (has the process exited?)");
    }
    return std::move(*text);
}

std::uint64_t ResidentBytes(const std::filesystem::path& dir) {
    std::istringstream lines(ReadFile(dir / "status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // "VmRSS:     12345 kB"
            std::istringstream fields(line.substr(6));
            std::uint64_t kib = 0;
            fields >> kib;
            return kib * 1024;
        }
    }
    // Zombies and kernel threads have no VmRSS line.
    throw std::runtime_error("no VmRSS in " + (dir / "status").string());
}

double CpuSeconds(const std::filesystem::path& dir) {
    const std::string stat = ReadFile(dir / "stat");
    // The command name in parentheses may itself hold spaces or ')'; fields resume after the
    // last ')'. From there: state is field 3, utime field 14, stime field 15.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) {
        throw std::runtime_error("malformed " + (dir / "stat").string());
    }
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int index = 3; index <= 13; ++index) {
        fields >> field;
    }
    if (!(fields >> utime >> stime)) {
        throw std::runtime_error("malformed " + (dir / "stat").string());
    }
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return static_cast<double>(utime + stime) / static_cast<double>(ticks);
}

std::size_t OpenFds(const std::filesystem::path& dir, bool self) {
    std::error_code error;
    std::size_t count = 0;
    for (std::filesystem::directory_iterator it(dir / "fd", error), end; !error && it != end;
         it.increment(error)) {
        ++count;
    }
    if (error) {
        throw std::runtime_error("cannot list " + (dir / "fd").string() + ": " + error.message());
    }
    // Listing our own table holds one descriptor open for the directory itself.
    return self && count > 0 ? count - 1 : count;
}

} // namespace

ProcessStats ProcessStats::Of(pid_t pid) {
    const std::filesystem::path dir = "/proc/" + std::to_string(pid);
    ProcessStats stats;
    stats.residentBytes = ResidentBytes(dir);
    stats.cpuSeconds = CpuSeconds(dir);
    stats.openFds = OpenFds(dir, pid == ::getpid());
    return stats;
}

} // namespace prismet::xtest
