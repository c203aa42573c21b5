#pragma once

#include "CommandResult.h"
#include "Environment.h"

#include <chrono>
#include <string>
#include <vector>

namespace prismet::xtest {

// Runs a short tool (xdotool, xprop, ...) without a shell and collects its output. A tool still
// running at `timeout` is killed and reported as timed out. Anything the tool leaves running in
// its process group is killed when it exits. Throws only if the tool cannot be started.
CommandResult RunCommand(const std::vector<std::string>& argv, const Environment& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// As RunCommand, but throws std::runtime_error with the command, its exit and its stderr
// unless it exited 0 in time.
CommandResult RunChecked(const std::vector<std::string>& argv, const Environment& env = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

} // namespace prismet::xtest
