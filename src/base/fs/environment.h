#pragma once
// Reading environment variables, through a lookup that tests can replace.

#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace base::fs {

class Environment {
public:
    using Lookup = std::function<std::optional<std::string>(const std::string& name)>;

    explicit Environment(Lookup lookup) : lookup_(std::move(lookup)) {}

    // The process environment (getenv).
    static Environment process();
    // A fixed set of variables; every other name is unset.
    static Environment fromMap(std::map<std::string, std::string> values);

    // The value when the variable is set, even to the empty string.
    std::optional<std::string> value(const std::string& name) const { return lookup_(name); }

    // The value when the variable is set and not empty.
    std::optional<std::string> nonEmptyValue(const std::string& name) const;

    // The value of the first of `names` that is set (an empty value counts
    // as set and wins).
    std::optional<std::string> firstSetValue(std::initializer_list<std::string_view> names) const;

private:
    Lookup lookup_;
};

// Shorthands for the process environment.
std::optional<std::string> environmentValue(const std::string& name);
std::optional<std::string> nonEmptyEnvironmentValue(const std::string& name);

}  // namespace base::fs
