#pragma once
// The application that had the keyboard focus when recording began. Lives in
// memory only: selected text is never written to history or diagnostics.

#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace vantoril::core {

struct AppContext {
    std::optional<std::string> bundleIdentifier;
    std::optional<std::string> applicationName;
    std::optional<std::string> windowTitle;
    // At most the first 4,000 characters; the producer caps it, not this record.
    std::optional<std::string> selectedText;
    std::vector<std::string> keywords;

    // JSON object whose keys are the field names.
    static AppContext decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const AppContext&, const AppContext&) = default;
};

}  // namespace vantoril::core
