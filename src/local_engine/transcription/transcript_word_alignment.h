#pragma once
// Keeps a transcript's timed words in step with a corrected text: words the
// correction kept keep their times; words it replaced share the time span of
// the words they replaced.

#include <string>
#include <vector>

#include "core/models/transcript_segment.h"

namespace vantoril::local {

// One word per white-space separated word of `text`, in order. Words are
// matched to `words` along their longest common subsequence, compared case-,
// accent- and punctuation-insensitively; a run of new words between two
// matches spreads evenly over the span of the replaced words there (or sits
// at the end of the previous word when nothing was replaced).
std::vector<core::TranscriptWord> wordsFollowingText(const std::vector<core::TranscriptWord>& words,
                                                     const std::string& text);

}  // namespace vantoril::local
