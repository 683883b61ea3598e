/*
 * Turns the record into a JSON object and back, one key per field. Reading demands keywords, while
 * the four texts are optional.
 */
#include "core/models/app_context.h"

namespace vantoril::core {

AppContext AppContext::decode(const base::json::ObjectReader& reader) {
    return AppContext{
        .bundleIdentifier = reader.optional<std::string>("bundleIdentifier"),
        .applicationName = reader.optional<std::string>("applicationName"),
        .windowTitle = reader.optional<std::string>("windowTitle"),
        .selectedText = reader.optional<std::string>("selectedText"),
        .keywords = reader.required<std::vector<std::string>>("keywords"),
    };
}

// Each key must match the one decode reads, or an encoded record would not read back with the same
// fields.
void AppContext::encode(base::json::ObjectWriter& writer) const {
    writer.encode("bundleIdentifier", bundleIdentifier);
    writer.encode("applicationName", applicationName);
    writer.encode("windowTitle", windowTitle);
    writer.encode("selectedText", selectedText);
    writer.encode("keywords", keywords);
}

}  // namespace vantoril::core
