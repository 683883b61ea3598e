#pragma once
// Builds the one bounded prompt sent with audio and cleans context keywords.
// Uploads, checkpoint digests and realtime sessions all use these, so equal
// inputs give equal text on the wire and in fingerprints. Lengths count
// user-perceived characters (extended grapheme clusters).

#include <optional>
#include <string>
#include <vector>

namespace vantoril::cloud::input_sanitizer {

inline constexpr std::size_t kPromptLimit = 4000;
inline constexpr std::size_t kContextTailLimit = 1200;

// The prompt to send, or no value when there is nothing to send. The limit is
// paid by the end of the body (selection, then base), never by the context.
std::optional<std::string> prompt(const std::optional<std::string>& base,
                                  const std::optional<std::string>& selectedText,
                                  const std::optional<std::string>& previousTranscript);

// Trimmed keywords in input order, duplicates kept; drops empty ones and any
// holding "<", ">", CR or LF (they could break out of the provider's markup).
std::vector<std::string> keywords(const std::vector<std::string>& input);

}  // namespace vantoril::cloud::input_sanitizer
