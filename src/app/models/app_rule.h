#pragma once
// A per-application rule: the settings that replace the preferences while
// dictating into one application, keyed by its bundle identifier.
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "base/value/uuid.h"
#include "core/models/speech_language.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_mode.h"
#include "core/vocabulary/transcript_alias.h"

namespace vantoril::app {

struct AppRule {
    base::UUID id;
    std::string bundleIdentifier;
    std::string applicationName;
    core::TranscriptionMode mode = core::TranscriptionMode::dictation;
    std::optional<std::string> modeProfileID;
    core::SpeechLanguage language{};
    std::optional<core::TranscriptionTiming> timing;
    std::optional<core::SpeechModelID> modelID;
    std::string prompt;
    std::vector<std::string> keywords;
    std::vector<core::TranscriptAlias> aliases;
    bool includeSelectedText = false;
    bool automaticallyInsert = false;

    // Optional members may be absent or null; "aliases" absent reads as empty.
    static AppRule decode(const base::json::ObjectReader& reader);
    // Absent optionals are omitted; "aliases" is always written.
    void encode(base::json::ObjectWriter& writer) const;

    friend bool operator==(const AppRule& a, const AppRule& b);
};

}  // namespace vantoril::app
