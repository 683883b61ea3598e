/*
 * Looks up environment variables through a stored function, which either asks getenv anew on each
 * call or searches a fixed map that it owns. An unset variable is nullopt and an empty one is an
 * empty string, and the helpers build on that difference.
 */
#include "base/fs/environment.h"

#include <cstdlib>

namespace base::fs {

Environment Environment::process() {
    return Environment([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (!value) return std::nullopt;
        // Copied at once, because a later change to the environment may invalidate getenv's
        // pointer.
        return std::string(value);
    });
}

Environment Environment::fromMap(std::map<std::string, std::string> values) {
    // The map moves into the lambda and so lives as long as the lookup does.
    return Environment([values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end()) return std::nullopt;
        return it->second;
    });
}

std::optional<std::string> Environment::nonEmptyValue(const std::string& name) const {
    auto found = value(name);
    if (!found || found->empty()) return std::nullopt;
    return found;
}

std::optional<std::string> Environment::firstSetValue(std::initializer_list<std::string_view> names) const {
    for (auto name : names) {
        if (auto found = value(std::string(name))) return found;
    }
    return std::nullopt;
}

std::optional<std::string> environmentValue(const std::string& name) { return Environment::process().value(name); }

std::optional<std::string> nonEmptyEnvironmentValue(const std::string& name) {
    return Environment::process().nonEmptyValue(name);
}

}  // namespace base::fs
