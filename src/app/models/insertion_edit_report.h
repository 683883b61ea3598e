#pragma once
// What the edit observer reports after watching the field a dictation was
// pasted into: the corrections the user made, in the order found, and the
// application where they were seen.
#include <optional>
#include <string>
#include <vector>

#include "core/cleanup/correction_detector.h"

namespace vantoril::app {

struct InsertionEditReport {
    std::vector<core::VocabularyCorrection> corrections;
    std::string bundleIdentifier;
    std::optional<std::string> applicationName;

    friend bool operator==(const InsertionEditReport&, const InsertionEditReport&) = default;
};

}  // namespace vantoril::app
