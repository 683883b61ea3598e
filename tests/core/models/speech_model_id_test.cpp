/*
 * Checks when two model identifiers count as the same: comparison and hashing go by canonical
 * Unicode equivalence but stay sensitive to case, while rawValue keeps the characters it was
 * given.
 */
#include <gtest/gtest.h>

#include <functional>
#include <unordered_set>

#include "core/models/speech_model_id.h"

namespace vantoril::core {
namespace {

TEST(SpeechModelID, EqualityAndHashFollowTheText) {
    const SpeechModelID empty("");
    EXPECT_EQ(empty.rawValue, "");
    EXPECT_EQ(empty, SpeechModelID(std::string()));

    const SpeechModelID a("local.parakeet-unified-en-batch");
    const SpeechModelID b = "local.parakeet-unified-en-batch";
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<SpeechModelID>{}(a), std::hash<SpeechModelID>{}(b));
    EXPECT_NE(a, SpeechModelID("local.Parakeet-unified-en-batch"));
}

TEST(SpeechModelID, CanonicallyEquivalentTextsAreOneIdentifier) {
    // "é" precomposed versus "e" + combining acute accent.
    const SpeechModelID precomposed("local.caf\u00e9");
    const SpeechModelID decomposed("local.cafe\u0301");
    EXPECT_EQ(precomposed, decomposed);
    // Equal keys must hash alike, or the set below could search the wrong bucket and miss the
    // decomposed form.
    EXPECT_EQ(std::hash<SpeechModelID>{}(precomposed), std::hash<SpeechModelID>{}(decomposed));
    EXPECT_EQ(decomposed.rawValue, "local.cafe\u0301") << "the text is kept as given";

    std::unordered_set<SpeechModelID> ids{precomposed};
    EXPECT_TRUE(ids.count(decomposed));
    // Leaving the accent out gives a different text; equivalence does not strip marks.
    EXPECT_NE(precomposed, SpeechModelID("local.cafe"));
}

}  // namespace
}  // namespace vantoril::core
