/*
 * Builds, stores and compares alias pairs; decoding starts from the default constructor and so
 * bypasses the trimming that the other one does.
 */
#include "core/vocabulary/transcript_alias.h"

#include "core/vocabulary/vocabulary_text.h"

namespace vantoril::core {

TranscriptAlias::TranscriptAlias(std::string_view spoken, std::string_view written)
    : spoken(vocabulary_text::trimmed(spoken)), written(vocabulary_text::trimmed(written)) {}

TranscriptAlias TranscriptAlias::decode(const base::json::ObjectReader& reader) {
    TranscriptAlias alias;
    alias.spoken = reader.required<std::string>("spoken");
    alias.written = reader.required<std::string>("written");
    return alias;
}

void TranscriptAlias::encode(base::json::ObjectWriter& writer) const {
    writer.encode("spoken", spoken);
    writer.encode("written", written);
}

// Both sides have to match, so two aliases with the same spoken phrase but different written terms
// are unequal.
bool operator==(const TranscriptAlias& a, const TranscriptAlias& b) {
    return vocabulary_text::sameText(a.spoken, b.spoken) && vocabulary_text::sameText(a.written, b.written);
}

}  // namespace vantoril::core
