/*
 * Checks of the removal of hesitation sounds such as "um" and "uh" from dictated text, with the
 * repair of the spacing, punctuation and capitals they leave behind. The same cleaning is run on a
 * plain string and on a whole transcription, where it covers the full text and the text of each
 * segment and adds up the removals.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/cleanup/transcript_filler_cleaner.h"

namespace vantoril::core {
namespace {

TEST(TranscriptFillerCleaner, RemovesFillersAndRepairsTheText) {
    struct Row {
        std::string text;
        std::string cleaned;
        int removed;
    };
    // The filler takes its own comma along, and a capital moves to the next word at the start of
    // the text or after a sentence end, but not after a bare line break. "UM" in capitals stays as
    // a likely abbreviation, while "Um" and "uH" go. A filler alone inside matching quotes is kept
    // as quoted speech; with mismatched quotes it is removed. Hyphens and apostrophes make it part
    // of a longer word.
    const Row rows[] = {
        {"Um, so I think we should go.", "So I think we should go.", 1},
        {"I was, um, thinking about it", "I was thinking about it", 1},
        {"Hello. Uh, how are you?", "Hello. How are you?", 1},
        {"We need, uh... more time", "We need... more time", 1},
        {"He said \"um\" twice", "He said \"um\" twice", 0},
        {"He said \u201cum\u201d twice", "He said \u201cum\u201d twice", 0},
        {"The UM report", "The UM report", 0},
        {"The Um report", "The report", 1},
        {"so uH right", "so right", 1},
        {"umm-hmm uh-oh drum ummmm yum um's", "umm-hmm uh-oh drum ummmm yum um's", 0},
        {"um um hello", "Hello", 2},
        {"hello um", "hello", 1},
        {"um", "", 1},
        {"", "", 0},
        {"(um) hello", "() hello", 1},
        {"Okay. um 3 apples", "Okay. 3 apples", 1},
        {"first line\n \tum\t \nsecond", "first line\n\nsecond", 1},
        {"done.\r\num, next", "done.\r\nNext", 1},
        {"I think ummm, uhhh, erm, ehm, uhm we go", "I think we go", 5},
        {"Wait! \u201cumm \u00e9t\u00e9\u201d", "Wait! \u201c\u00c9t\u00e9\u201d", 1},
        {"said \u2018um\u201d x", "said \u2018\u201d x", 1},
        {"yes \u2026 uh \u2026 no", "yes \u2026\u2026 no", 1},
        {"caf\u00e9 um d\u00e9j\u00e0", "caf\u00e9 d\u00e9j\u00e0", 1},
    };
    for (const Row& row : rows) {
        const TranscriptFillerCleanup cleanup = TranscriptFillerCleaner::clean(row.text);
        EXPECT_EQ(cleanup.text, row.cleaned) << row.text;
        EXPECT_EQ(cleanup.removedFillers, row.removed) << row.text;
    }
}

TEST(TranscriptFillerCleaner, CleansTextAndSegmentsOfATranscription) {
    TranscriptSegment segment;
    segment.id = base::UUID::random();
    segment.text = "um yes";
    segment.startTime = 1.5;
    segment.speaker = "A";
    TranscriptWord word;
    word.text = "um";
    const TranscriptionResult result("um yes", std::string("um yes raw"), SpeechModelID{"local.test"}, {}, {segment},
                                     {word}, {});
    const TranscriptionFillerCleanup cleaned = TranscriptFillerCleaner::clean(result);
    // One removal comes from the text and one from the segment. The word entry "um" is neither
    // changed nor counted.
    EXPECT_EQ(cleaned.removedFillers, 2);
    EXPECT_EQ(cleaned.transcription.text, "Yes");
    ASSERT_EQ(cleaned.transcription.segments.size(), 1u);
    EXPECT_EQ(cleaned.transcription.segments[0].text, "Yes");
    // Starting from a full copy and changing just the two texts lets one comparison cover the
    // other fields, including the segment's random id.
    TranscriptionResult expected = result;
    expected.text = "Yes";
    expected.segments[0].text = "Yes";
    EXPECT_EQ(cleaned.transcription, expected) << "raw text, words and segment fields stay";
}

}  // namespace
}  // namespace vantoril::core
