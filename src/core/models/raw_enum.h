#pragma once
// Enumerations stored as their raw strings. Each enumeration specialises
// RawEnum<E> with its raw values in declaration order (index = underlying
// value); toString, fromString, allCases and the JSON coding then work alike
// for every one.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "base/json/coding.h"

namespace vantoril::core {

template <typename E>
struct RawEnum;

template <typename E>
concept RawValueEnum = requires {
    RawEnum<E>::typeName;
    RawEnum<E>::rawValues;
};

// The raw value (the stored form and the id) of a case.
template <RawValueEnum E>
constexpr std::string_view toString(E value) {
    return RawEnum<E>::rawValues[static_cast<std::size_t>(value)];
}

// The case whose raw value equals the text exactly (case-sensitive, no
// trimming), or nothing.
template <RawValueEnum E>
constexpr std::optional<E> fromString(std::string_view raw) {
    const auto& values = RawEnum<E>::rawValues;
    for (std::size_t i = 0; i < values.size(); ++i)
        if (values[i] == raw) return static_cast<E>(i);
    return std::nullopt;
}

// Every case in declaration order.
template <RawValueEnum E>
constexpr auto allCases() {
    constexpr std::size_t count = RawEnum<E>::rawValues.size();
    std::array<E, count> cases{};
    for (std::size_t i = 0; i < count; ++i) cases[i] = static_cast<E>(i);
    return cases;
}

}  // namespace vantoril::core

// Every raw-value enumeration reads and writes JSON as its raw string; a
// string that is no raw value fails with a data-corrupted error.
template <class E>
requires vantoril::core::RawValueEnum<E>
struct base::json::Coding<E> {
    static constexpr std::string_view typeName = vantoril::core::RawEnum<E>::typeName;
    static std::optional<E> fromString(std::string_view raw) { return vantoril::core::fromString<E>(raw); }
    static std::string_view toString(E value) { return vantoril::core::toString(value); }
};
