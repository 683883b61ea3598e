#pragma once
// The small records every diagnostics value is built from: the application
// build, the machine, the release channel and chip family, a safe identifier
// for the kind of a failure, and the two sanitisers that keep free text out.

#include <array>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "base/json/coding.h"
#include "core/models/raw_enum.h"

namespace vantoril::core {

enum class DiagnosticChannel { production, beta, development, qa };

template <>
struct RawEnum<DiagnosticChannel> {
    static constexpr std::string_view typeName = "DiagnosticChannel";
    static constexpr std::array<std::string_view, 4> rawValues = {"production", "beta", "development", "qa"};
};

enum class DiagnosticChipFamily { m1, m2, m3, m4, m5, m6, a16, a17, a18, a19, a20, virtualMachine, intel, unknown };

template <>
struct RawEnum<DiagnosticChipFamily> {
    static constexpr std::string_view typeName = "DiagnosticChipFamily";
    static constexpr std::array<std::string_view, 14> rawValues = {
        "m1", "m2", "m3", "m4", "m5", "m6", "a16", "a17", "a18", "a19", "a20", "virtual", "intel", "unknown"};
};

namespace DiagnosticSanitizer {

// Drops every "(...)" run, keeps only letters A-Z a-z, digits and . _ # -,
// cuts to maximumLength characters; an empty result is "unknown".
std::string identifier(std::string_view text, std::size_t maximumLength);

// Keeps only digits and points, cuts to 16 characters; empty becomes "0".
std::string versionString(std::string_view text);

}  // namespace DiagnosticSanitizer

// Build number (at least 0), sanitised version and release channel.
struct DiagnosticAppInfo {
    std::int64_t build = 0;
    std::string version = "0";
    DiagnosticChannel channel = DiagnosticChannel::development;

    DiagnosticAppInfo() = default;
    DiagnosticAppInfo(std::int64_t build, std::string_view version, DiagnosticChannel channel);

    void encode(base::json::ObjectWriter& w) const;
    // Stores what it reads, without clamping or sanitising again.
    static DiagnosticAppInfo decode(const base::json::ObjectReader& r);
    friend bool operator==(const DiagnosticAppInfo&, const DiagnosticAppInfo&) = default;
};

// Chip family, memory in whole GiB (1...2048) and processor count (1...256).
struct DiagnosticHardware {
    DiagnosticChipFamily chip = DiagnosticChipFamily::unknown;
    std::int64_t ramGB = 1;
    std::int64_t cores = 1;

    DiagnosticHardware() = default;
    DiagnosticHardware(DiagnosticChipFamily chip, std::int64_t ramGB, std::int64_t cores);

    void encode(base::json::ObjectWriter& w) const;
    static DiagnosticHardware decode(const base::json::ObjectReader& r);
    friend bool operator==(const DiagnosticHardware&, const DiagnosticHardware&) = default;
};

// A sanitised identifier of a failure, written as a bare JSON string. It
// never carries an error's message: base::Error gives its domain and case
// label (or domain#code), any other exception its type name and code.
struct DiagnosticErrorKind {
    std::string rawValue;

    explicit DiagnosticErrorKind(std::string_view raw);
    static DiagnosticErrorKind of(const std::exception_ptr& error);
    static DiagnosticErrorKind of(const std::exception& error);

    friend bool operator==(const DiagnosticErrorKind&, const DiagnosticErrorKind&) = default;
};

inline constexpr std::size_t kDiagnosticErrorKindMaximumLength = 96;

}  // namespace vantoril::core

// Re-sanitised on reading, so a stored kind can never widen the rule.
template <>
struct base::json::Coding<vantoril::core::DiagnosticErrorKind> {
    static constexpr std::string_view typeName = "String";
    static vantoril::core::DiagnosticErrorKind decode(const ValueReader& reader) {
        return vantoril::core::DiagnosticErrorKind(reader.decode<std::string>());
    }
    static Node encode(const vantoril::core::DiagnosticErrorKind& kind, const EncodeOptions&) {
        return Node::makeString(kind.rawValue);
    }
};
