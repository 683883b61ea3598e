/*
 * Checks how merge joins a transcript so far with the next piece, dropping words that end the one
 * and begin the other. A table of named cases covers matching, whitespace and overlap length.
 */
#include "cloud/openai/transcript_merger.h"

#include <gtest/gtest.h>

namespace vantoril::cloud {
namespace {

using transcript_merger::merge;

// The range is half-open: words(8, 11) gives "w8 w9 w10", and equal bounds give an empty string.
std::string words(std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += (out.empty() ? "w" : " w") + std::to_string(i);
    return out;
}

// Overlaps count from two words up to 32, and the earlier text keeps its spelling. words(0, 40)
// and words(8, 45) share w8 to w39, exactly 32.
TEST(TranscriptMergerTest, MergesOverlaps) {
    const struct {
        const char* name;
        std::string so_far, next, expected;
    } cases[] = {
        {"three-word overlap with full stop", "We met at the old mill today.", "old mill today. Then we left.",
         "We met at the old mill today. Then we left."},
        {"single word is kept twice", "one two three", "three four", "one two three three four"},
        {"case, accents and punctuation ignored", "Nous sommes au Café, Élise", "cafe elise et moi",
         "Nous sommes au Café, Élise et moi"},
        {"empty normalised words compare equal", "wait -- --", "-- -- go", "wait -- -- go"},
        {"whole next is overlap", "a b c d", "C D", "a b c d"},
        {"empty so far returns trimmed next exactly", "  \n", "  line one\n\nline  two ", "line one\n\nline  two"},
        {"empty next returns trimmed so far", " keep  this \n", " \t", "keep  this"},
        {"next whitespace collapses, so far keeps its own", "a  b\nc", "x\n\ny   z", "a  b\nc x y z"},
        {"one-word so far is never overlapped", "same", "same same", "same same same"},
        {"overlap over 32 words is not found whole", words(0, 40), words(0, 40), words(0, 40) + " " + words(0, 40)},
        {"32-word overlap is found", words(0, 40), words(8, 45), words(0, 45)},
    };
    for (const auto& c : cases) {
        // Lasts for one iteration, so a failure names its own row.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge(c.so_far, c.next), c.expected);
    }
}

}  // namespace
}  // namespace vantoril::cloud
