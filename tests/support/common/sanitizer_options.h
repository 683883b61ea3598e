#pragma once
// The sanitizer options of this run (ASAN_OPTIONS, UBSAN_OPTIONS,
// TSAN_OPTIONS, LSAN_OPTIONS: suppressions, halting, log_path) as
// NAME=value, for processes a test starts with an environment of its own, so
// a sanitizer build's application runs as strictly as the test itself.
//
// With `reportFolder`, every variable is given, its log_path set to a file
// there (the sanitizer adds the process id): for processes whose standard
// error is not the test's and would go with their compositor. The folder
// must be writable by the process's user.

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

inline constexpr const char* kSanitizerOptionVariables[] = {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS",
                                                            "LSAN_OPTIONS"};

inline std::vector<std::string> sanitizerOptions(
    const std::optional<std::filesystem::path>& reportFolder = std::nullopt) {
    std::vector<std::string> options;
    for (const char* name : kSanitizerOptionVariables) {
        const char* value = std::getenv(name);
        if (!value && !reportFolder) continue;
        std::string option = std::string(name) + "=" + (value ? value : "");
        // A later flag overrides an earlier one; ':' separates flags in every
        // sanitizer's syntax.
        if (reportFolder)
            option += std::string(value && *value ? ":" : "") + "log_path=" + (*reportFolder / "sanitizer").string();
        options.push_back(std::move(option));
    }
    return options;
}

}  // namespace test_support
