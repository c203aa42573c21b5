/*
 * Keeps a child's overrides in one map and resolves them against this process's environment only
 * when asked. Get answers for one name and Build for the whole list; both read the live
 * environment at that moment, so later changes to it show.
 */
#include "Environment.h"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace prismet::xtest {

Environment& Environment::Set(std::string name, std::string value) {
    changes_[std::move(name)] = std::move(value);
    return *this;
}

Environment& Environment::Unset(std::string name) {
    changes_[std::move(name)] = std::nullopt;
    return *this;
}

Environment& Environment::Merge(const Environment& other) {
    for (const auto& [name, value] : other.changes_) {
        changes_[name] = value;
    }
    return *this;
}

std::optional<std::string> Environment::Get(const std::string& name) const {
    if (const auto it = changes_.find(name); it != changes_.end()) {
        // An Unset entry returns its nullopt here and never falls through to the inherited value.
        return it->second;
    }
    if (const char* inherited = std::getenv(name.c_str())) {
        return std::string(inherited);
    }
    return std::nullopt;
}

std::vector<std::string> Environment::Build() const {
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto eq = text.find('=');
        // Without a '=' find gives npos, and substr then takes the whole entry as the name.
        const std::string name(text.substr(0, eq));
        // Changed names are skipped so that an inherited copy never stands beside the new value.
        if (!changes_.contains(name)) {
            result.emplace_back(text);
        }
    }
    for (const auto& [name, value] : changes_) {
        if (value) {
            result.push_back(name + "=" + *value);
        }
    }
    return result;
}

} // namespace prismet::xtest
