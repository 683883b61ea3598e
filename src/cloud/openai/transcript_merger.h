#pragma once
// Joins the transcripts of overlapping upload pieces. Each cut repeats a short
// stretch of audio, so a piece's text usually starts with words that already
// end the text so far; the longest such run (2 to 32 words, compared without
// case, accents and punctuation) is dropped before joining with one blank.

#include <string>
#include <string_view>

namespace vantoril::cloud::transcript_merger {

inline constexpr std::size_t kMaximumOverlapWords = 32;

std::string merge(std::string_view textSoFar, std::string_view next);

// A word's comparison form: folded case and accents under the POSIX locale,
// then only letters, marks and digits. May be empty.
std::string normalize(std::string_view word);

}  // namespace vantoril::cloud::transcript_merger
