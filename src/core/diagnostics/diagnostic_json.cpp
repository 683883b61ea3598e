/*
 * Builds the option sets shared by the diagnostics JSON writers and readers; the date strategy has
 * to stay the same in both, so that written dates can be read back.
 */
#include "core/diagnostics/diagnostic_json.h"

namespace vantoril::core::DiagnosticJSON {

base::json::EncodeOptions encoderOptions(bool pretty) {
    return base::json::EncodeOptions{.prettyPrinted = pretty,
                                     .sortedKeys = true,
                                     .withoutEscapingSlashes = true,
                                     .dateEncoding = base::json::DateEncodingStrategy::iso8601};
}

base::json::DecodeOptions decoderOptions() {
    return base::json::DecodeOptions{.dateDecoding = base::json::DateDecodingStrategy::iso8601};
}

}  // namespace vantoril::core::DiagnosticJSON
