#pragma once
// Joins the texts of overlapping audio windows: the longest run of words
// (2 to 32) that ends the running transcript and starts the next text, in a
// form that ignores case, accents and punctuation, is kept only once.

#include <string>
#include <string_view>

namespace vantoril::local {

struct LocalTranscriptMerger {
    LocalTranscriptMerger() = delete;

    static constexpr std::size_t kLongestOverlapWords = 32;
    static constexpr std::size_t kShortestOverlapWords = 2;

    static std::string merge(std::string_view transcript, std::string_view next);
    // Lower-cased, accents removed, letters, marks and digits only.
    static std::string normalize(std::string_view word);
};

}  // namespace vantoril::local
