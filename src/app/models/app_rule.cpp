/*
 * Converts a rule to and from JSON and compares two rules. decode() and encode() share the same
 * key names and agree on which members may be missing, so an encoded rule reads back equal.
 * Equality is written out by hand because text is compared by canonical equivalence, which means a
 * new member has to be added to all three functions.
 */
#include "app/models/app_rule.h"

#include "base/text/normalization.h"

namespace vantoril::app {

AppRule AppRule::decode(const base::json::ObjectReader& reader) {
    AppRule rule;
    rule.id = reader.required<base::UUID>("id");
    rule.bundleIdentifier = reader.required<std::string>("bundleIdentifier");
    rule.applicationName = reader.required<std::string>("applicationName");
    rule.mode = reader.required<core::TranscriptionMode>("mode");
    rule.modeProfileID = reader.optional<std::string>("modeProfileID");
    rule.language = reader.required<core::SpeechLanguage>("language");
    rule.timing = reader.optional<core::TranscriptionTiming>("timing");
    rule.modelID = reader.optional<core::SpeechModelID>("modelID");
    rule.prompt = reader.required<std::string>("prompt");
    rule.keywords = reader.required<std::vector<std::string>>("keywords");
    // A missing list becomes an empty one, and encode() then writes it as an empty array, so the
    // JSON may gain this key on a round trip while the rule stays equal.
    rule.aliases =
        reader.optional<std::vector<core::TranscriptAlias>>("aliases").value_or(std::vector<core::TranscriptAlias>{});
    rule.includeSelectedText = reader.required<bool>("includeSelectedText");
    rule.automaticallyInsert = reader.required<bool>("automaticallyInsert");
    return rule;
}

void AppRule::encode(base::json::ObjectWriter& writer) const {
    writer.encode("id", id);
    writer.encode("bundleIdentifier", bundleIdentifier);
    writer.encode("applicationName", applicationName);
    writer.encode("mode", mode);
    // Left out when unset, which decode() reads back as unset; an empty string is still a value
    // and is written.
    if (modeProfileID) writer.encode("modeProfileID", *modeProfileID);
    writer.encode("language", language);
    if (timing) writer.encode("timing", *timing);
    if (modelID) writer.encode("modelID", *modelID);
    writer.encode("prompt", prompt);
    writer.encode("keywords", keywords);
    writer.encode("aliases", aliases);
    writer.encode("includeSelectedText", includeSelectedText);
    writer.encode("automaticallyInsert", automaticallyInsert);
}

namespace {
bool sameText(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    // The presence check comes first, so *b is read only when both are set. Two unset values are
    // equal, and an unset one differs from an empty string.
    return a.has_value() == b.has_value() && (!a || base::text::canonicallyEqual(*a, *b));
}
bool sameTexts(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    // Equal sizes make b[i] valid in the loop. Order counts: {"a", "b"} differs from {"b", "a"}.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!base::text::canonicallyEqual(a[i], b[i])) return false;
    return true;
}
}  // namespace

// A name with a precomposed "é" equals one with "e" plus a combining accent, though their bytes
// differ. Code that hashes or sorts rules by raw bytes would disagree with this. Aliases use their
// own operator.
bool operator==(const AppRule& a, const AppRule& b) {
    return a.id == b.id && base::text::canonicallyEqual(a.bundleIdentifier, b.bundleIdentifier) &&
           base::text::canonicallyEqual(a.applicationName, b.applicationName) && a.mode == b.mode &&
           sameText(a.modeProfileID, b.modeProfileID) && a.language == b.language && a.timing == b.timing &&
           a.modelID == b.modelID && base::text::canonicallyEqual(a.prompt, b.prompt) &&
           sameTexts(a.keywords, b.keywords) && a.aliases == b.aliases &&
           a.includeSelectedText == b.includeSelectedText && a.automaticallyInsert == b.automaticallyInsert;
}

}  // namespace vantoril::app
