#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace prismet::xtest {

// Changes applied on top of this process's environment when a child starts.
// Children inherit everything else, so tests only state what matters to them.
class Environment {
public:
    Environment() = default;

    // Sets NAME=value in the child, replacing any inherited value.
    Environment& Set(std::string name, std::string value);

    // Removes NAME from the child even if this process has it.
    Environment& Unset(std::string name);

    // Applies every change of `other` after ours; its entries win.
    Environment& Merge(const Environment& other);

    // What NAME will be in the child: the change made here, or else the inherited value.
    [[nodiscard]] std::optional<std::string> Get(const std::string& name) const;

    // The complete "NAME=value" list for a child, built from this process's environment.
    [[nodiscard]] std::vector<std::string> Build() const;

private:
    // nullopt means "unset in the child".
    std::map<std::string, std::optional<std::string>> changes_;
};

} // namespace prismet::xtest
