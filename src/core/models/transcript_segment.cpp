/*
 * Maps transcript segments and words to and from JSON objects, with the same keys in both
 * directions so that a written record can be read back. A segment may lack times, speaker and
 * model, while a word must carry its text, both times and its model, since it has no other source
 * for them.
 */
#include "core/models/transcript_segment.h"

namespace vantoril::core {

TranscriptSegment TranscriptSegment::decode(const base::json::ObjectReader& reader) {
    // Designated initializers must follow the declaration order of the fields, so reordering the
    // struct means reordering these lines. The reads run in that order too, id first.
    return TranscriptSegment{
        .id = reader.required<base::UUID>("id"),
        .text = reader.required<std::string>("text"),
        .startTime = reader.optional<double>("startTime"),
        .endTime = reader.optional<double>("endTime"),
        .speaker = reader.optional<std::string>("speaker"),
        .sourceModelID = reader.optional<SpeechModelID>("sourceModelID"),
    };
}

void TranscriptSegment::encode(base::json::ObjectWriter& writer) const {
    writer.encode("id", id);
    writer.encode("text", text);
    writer.encode("startTime", startTime);
    writer.encode("endTime", endTime);
    writer.encode("speaker", speaker);
    writer.encode("sourceModelID", sourceModelID);
}

TranscriptWord TranscriptWord::decode(const base::json::ObjectReader& reader) {
    return TranscriptWord{
        .text = reader.required<std::string>("text"),
        .startTime = reader.required<double>("startTime"),
        .endTime = reader.required<double>("endTime"),
        .confidence = reader.optional<double>("confidence"),
        .sourceModelID = reader.required<SpeechModelID>("sourceModelID"),
    };
}

void TranscriptWord::encode(base::json::ObjectWriter& writer) const {
    writer.encode("text", text);
    writer.encode("startTime", startTime);
    writer.encode("endTime", endTime);
    writer.encode("confidence", confidence);
    writer.encode("sourceModelID", sourceModelID);
}

}  // namespace vantoril::core
