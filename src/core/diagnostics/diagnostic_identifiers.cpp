/*
 * Turns exceptions, version text and machine figures into the bounded values that diagnostics
 * records hold. An exception passes through composeFromException, which builds a string from its
 * type or domain and code without calling what(), and then through the DiagnosticErrorKind
 * constructor, which filters and cuts that string. The build and hardware constructors limit their
 * numbers, while the matching decode functions assign the fields directly.
 */
#include "core/diagnostics/diagnostic_identifiers.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <typeinfo>

#include "base/error/error.h"

namespace vantoril::core {

namespace {

// Compares plain ASCII ranges, so the answer does not depend on the locale and the bytes of a
// multi-byte UTF-8 character are rejected.
bool isIdentifierCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '#' || c == '-';
}

// Falls back to the mangled name when demangling fails, so a type still gives some text.
std::string demangled(const std::type_info& type) {
    int status = 0;
    // The buffer comes from malloc, so it must be released with std::free and not with delete.
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

std::string composeWithCode(const std::string& domain, long long code) { return domain + "#" + std::to_string(code); }

// A case label wins over the code: domain "Audio" with label "noInput" gives "Audio.noInput",
// without a label and with code 3 "Audio#3".
std::string composeFromException(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const base::Error*>(&error)) {
        if (!ours->caseLabel().empty()) return ours->domain() + "." + ours->caseLabel();
        return composeWithCode(ours->domain(), ours->code());
    }
    // typeid on a reference yields the dynamic type, so a class derived from std::system_error
    // appears under its own name.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return composeWithCode(demangled(typeid(error)), system->code().value());
    // The sanitiser later drops the colons: std::out_of_range ends as "stdout_of_range#0".
    return composeWithCode(demangled(typeid(error)), 0);
}

}  // namespace

std::string DiagnosticSanitizer::identifier(std::string_view text, std::size_t maximumLength) {
    // Parenthesised runs go first: "(" then anything but ")" then ")",
    // matched left to right without rescanning.
    std::string withoutGroups;
    withoutGroups.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '(') {
            // With no closing bracket the "(" is copied here and dropped by the filter below, and
            // its text survives: "a(b)c(d" becomes "acd".
            auto close = text.find(')', i + 1);
            if (close != std::string_view::npos) {
                i = close + 1;
                continue;
            }
        }
        withoutGroups.push_back(text[i]);
        ++i;
    }
    std::string kept;
    for (char c : withoutGroups) {
        if (kept.size() >= maximumLength) break;
        if (isIdentifierCharacter(c)) kept.push_back(c);
    }
    return kept.empty() ? std::string("unknown") : kept;
}

std::string DiagnosticSanitizer::versionString(std::string_view text) {
    std::string kept;
    for (char c : text) {
        // The limit counts kept characters. Digits of a suffix are joined on: "2.1-beta3" becomes
        // "2.13".
        if (kept.size() >= 16) break;
        if ((c >= '0' && c <= '9') || c == '.') kept.push_back(c);
    }
    return kept.empty() ? std::string("0") : kept;
}

DiagnosticAppInfo::DiagnosticAppInfo(std::int64_t build, std::string_view version, DiagnosticChannel channel)
    : build(std::max<std::int64_t>(0, build)), version(DiagnosticSanitizer::versionString(version)), channel(channel) {}

void DiagnosticAppInfo::encode(base::json::ObjectWriter& w) const {
    w.encode("build", build);
    w.encode("version", version);
    w.encode("channel", channel);
}

DiagnosticAppInfo DiagnosticAppInfo::decode(const base::json::ObjectReader& r) {
    DiagnosticAppInfo info;
    info.build = r.required<std::int64_t>("build");
    info.version = r.required<std::string>("version");
    info.channel = r.required<DiagnosticChannel>("channel");
    return info;
}

DiagnosticHardware::DiagnosticHardware(DiagnosticChipFamily chip, std::int64_t ramGB, std::int64_t cores)
    : chip(chip), ramGB(std::clamp<std::int64_t>(ramGB, 1, 2048)), cores(std::clamp<std::int64_t>(cores, 1, 256)) {}

void DiagnosticHardware::encode(base::json::ObjectWriter& w) const {
    w.encode("chip", chip);
    w.encode("ramGB", ramGB);
    w.encode("cores", cores);
}

DiagnosticHardware DiagnosticHardware::decode(const base::json::ObjectReader& r) {
    DiagnosticHardware hardware;
    hardware.chip = r.required<DiagnosticChipFamily>("chip");
    hardware.ramGB = r.required<std::int64_t>("ramGB");
    hardware.cores = r.required<std::int64_t>("cores");
    return hardware;
}

DiagnosticErrorKind::DiagnosticErrorKind(std::string_view raw)
    : rawValue(DiagnosticSanitizer::identifier(raw, kDiagnosticErrorKindMaximumLength)) {}

DiagnosticErrorKind DiagnosticErrorKind::of(const std::exception& error) {
    return DiagnosticErrorKind(composeFromException(error));
}

DiagnosticErrorKind DiagnosticErrorKind::of(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined behaviour, so it is answered first.
    if (!error) return DiagnosticErrorKind("unknown");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return of(e);
    } catch (...) {
        // Reached for thrown values outside std::exception, such as an int.
        return DiagnosticErrorKind("unknown");
    }
}

}  // namespace vantoril::core
