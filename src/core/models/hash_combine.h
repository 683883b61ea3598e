#pragma once
// Member-wise hashing for the value records: fold each field's std::hash into
// a running seed, in declaration order.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <vector>

namespace vantoril::core {

class Hasher {
public:
    template <typename T>
    Hasher& add(const T& value) {
        mix(std::hash<T>{}(value));
        return *this;
    }

    template <typename T>
    Hasher& add(const std::optional<T>& value) {
        mix(value.has_value() ? 1 : 0);
        if (value) add(*value);
        return *this;
    }

    template <typename T>
    Hasher& add(const std::vector<T>& values) {
        mix(values.size());
        for (const auto& v : values) add(v);
        return *this;
    }

    // Sets are ordered containers here, so equal sets hash alike.
    template <typename T>
    Hasher& add(const std::set<T>& values) {
        mix(values.size());
        for (const auto& v : values) add(v);
        return *this;
    }

    std::size_t value() const noexcept { return seed_; }

private:
    void mix(std::size_t h) noexcept { seed_ ^= h + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }

    std::size_t seed_ = 0;
};

}  // namespace vantoril::core
