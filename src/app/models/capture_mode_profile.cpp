/*
 * Builds the built-in profiles from the list of transcription modes, and stores and compares
 * profiles of either kind. Nothing but the id prefix marks a profile as built-in, so builtIns()
 * and isBuiltInID() must use the same constant.
 */
#include "app/models/capture_mode_profile.h"

#include "base/text/normalization.h"

namespace vantoril::app {

// A plain byte comparison: "builtin.x" matches, "Builtin.x" does not, and the bare prefix does.
bool CaptureModeProfile::isBuiltInID(std::string_view id) noexcept { return id.starts_with(builtInPrefix); }

bool CaptureModeProfile::isBuiltIn() const noexcept { return isBuiltInID(id); }

std::vector<CaptureModeProfile> CaptureModeProfile::builtIns(capture::AudioCaptureSource meetingAudioSource) {
    std::vector<CaptureModeProfile> profiles;
    // The profiles follow the order of allCases, and a mode added there gets a profile here
    // without further changes.
    for (core::TranscriptionMode mode : core::allCases<core::TranscriptionMode>()) {
        CaptureModeProfile profile;
        // The id is built from the mode's toString text and not its title, so changing a title
        // leaves ids that were saved elsewhere valid. The prompt stays empty.
        profile.id = std::string(builtInPrefix) + std::string(core::toString(mode));
        profile.name = std::string(core::title(mode));
        profile.baseMode = mode;
        profile.captureSource =
            mode == core::TranscriptionMode::meeting ? meetingAudioSource : capture::AudioCaptureSource::microphone;
        profiles.push_back(std::move(profile));
    }
    return profiles;
}

CaptureModeProfile CaptureModeProfile::decode(const base::json::ObjectReader& reader) {
    CaptureModeProfile profile;
    // The id is taken as it stands, so a stored profile whose id has the prefix counts as
    // built-in.
    profile.id = reader.required<std::string>("id");
    profile.name = reader.required<std::string>("name");
    profile.baseMode = reader.required<core::TranscriptionMode>("baseMode");
    profile.captureSource = reader.required<capture::AudioCaptureSource>("captureSource");
    profile.prompt = reader.required<std::string>("prompt");
    return profile;
}

void CaptureModeProfile::encode(base::json::ObjectWriter& writer) const {
    writer.encode("id", id);
    writer.encode("name", name);
    writer.encode("baseMode", baseMode);
    writer.encode("captureSource", captureSource);
    writer.encode("prompt", prompt);
}

bool operator==(const CaptureModeProfile& a, const CaptureModeProfile& b) {
    return base::text::canonicallyEqual(a.id, b.id) && base::text::canonicallyEqual(a.name, b.name) &&
           a.baseMode == b.baseMode && a.captureSource == b.captureSource &&
           base::text::canonicallyEqual(a.prompt, b.prompt);
}

}  // namespace vantoril::app
