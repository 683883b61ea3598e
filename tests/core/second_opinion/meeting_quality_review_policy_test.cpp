// Span building, token matching and the per-span judgement of a meeting unit.

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace vantoril::core {
namespace {

namespace Policy = MeetingQualityPassPolicy;
using Action = MeetingQualityAction;
using Lang = SpeechLanguage;

const SpeechModelID& kPrimary = VantorilModels::parakeetTDTSpanishBatch;
const SpeechModelID& kSecondary = VantorilModels::nemotronLatin2240;

// Words count as the primary model's unless told otherwise, and their confidence is left unset.
TranscriptWord word(std::string text, double start, double end, const SpeechModelID& model = kPrimary) {
    return {.text = std::move(text), .startTime = start, .endTime = end, .sourceModelID = model};
}

// The words of `text`, 0.3 s each with 0.1 s between them, from `start`.
std::vector<TranscriptWord> said(const std::string& text, double start, const SpeechModelID& model = kPrimary) {
    std::vector<TranscriptWord> words;
    std::istringstream in(text);
    std::string token;
    // Word i starts at `start` + 0.4 × i. The 0.1 s pauses stay far below the 0.7 s that splits a
    // span, so a short text forms a single one. Two texts begun at the same time line up word for
    // word, and an empty text gives no words.
    double t = start;
    while (in >> token) {
        words.push_back(word(token, t, t + 0.3, model));
        t += 0.4;
    }
    return words;
}

// The decode range equals the owned range here, without the extra 2 s that planning adds.
MeetingQualityUnit unit(double start, double end) {
    return {.index = 0, .startTime = start, .endTime = end, .decodeStartTime = start, .decodeEndTime = end};
}

MeetingQualityCandidate candidate(std::vector<TranscriptWord> words, const SpeechModelID& model) {
    return {.modelID = model, .words = std::move(words), .detectedLanguages = {}};
}

TEST(MeetingQualitySpans, GapsAndLengthCloseSpans) {
    using Span = Policy::Span;
    struct Case {
        const char* name;
        std::vector<TranscriptWord> words;
        std::vector<Span> spans;
    };
    std::vector<TranscriptWord> run;  // adjacent 1 s words from 0 to 20 s
    for (int i = 0; i < 20; ++i) run.push_back(word("w", i, i + 1));
    // A pause of 0.7 s or more from the running end closes a span. That end is the latest seen,
    // not the last word's: after words ending at 5 and 1.2 it stays 5, and the next word at 11.5
    // opens a new span. In the row of 1 s words, the one starting at 12 s opens the second span. A
    // word that ends before it starts gets its start as its end, so no span has negative length.
    const Case cases[] = {
        {"none", {}, {}},
        {"gap of exactly 0.7 s splits", {word("a", 0, 0.5), word("b", 1.2, 1.5)}, {{0, 0.5}, {1.2, 1.5}}},
        {"gap of 0.69 s joins", {word("a", 0, 0.5), word("b", 1.19, 1.5)}, {{0, 1.5}}},
        {"sorted by start first", {word("b", 1.19, 1.5), word("a", 0, 0.5)}, {{0, 1.5}}},
        {"12 s from the span's start closes it", run, {{0, 12}, {12, 20}}},
        // The running end is kept when a span closes, so a long word's end carries over.
        {"running end carries on", {word("a", 0, 5), word("b", 1, 1.2), word("c", 11.5, 13)}, {{0, 5}, {11.5, 13}}},
        {"backwards word ends at its start", {word("a", 5, 4)}, {{5, 5}}},
        {"non-finite word is left out", {word("a", std::nan(""), 1), word("b", 2, 2.5)}, {{2, 2.5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(Policy::spans(c.words), c.spans) << c.name;
}

// Normalising lowers case, strips accents and drops punctuation even inside a word. A token of
// nothing but punctuation becomes empty and must not count as a word.
TEST(MeetingQualitySpans, NormalisedTokensMatchAcrossCaseAccentsAndPunctuation) {
    EXPECT_EQ(Policy::normalize("Don't"), "dont");
    EXPECT_EQ(Policy::normalize("Canción,"), "cancion");
    EXPECT_EQ(Policy::normalize("e-mail"), "email");
    EXPECT_EQ(Policy::normalize("¿?"), "");
    struct Case {
        const char* candidate;
        const char* reference;
        double ratio;
    };
    // The ratio is the longest common run of tokens in order, gaps allowed, divided by the
    // reference's token count. "a b" finds 2 of 4 tokens, giving 0.5, while the extra "x" in "a b
    // x c d" costs nothing. Reversing three words leaves one in order, hence 1/3. A reference
    // without tokens gives 0 rather than a division by zero.
    const Case cases[] = {
        {"hola que tal", "hola que tal", 1.0},
        {"HOLA, qué tal!", "hola que tal", 1.0},
        {"tal que hola", "hola que tal", 1.0 / 3},  // order matters
        {"a b x c d", "a b c d", 1.0},
        {"a b", "a b c d", 0.5},
        {"hola", "... ¿?", 0.0},  // a reference of punctuation has no tokens
        {"", "hola", 0.0},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(Policy::lcsRatio(said(c.candidate, 0), said(c.reference, 0)), c.ratio)
            << c.candidate << " / " << c.reference;
    }
}

TEST(MeetingQualityUnitReview, DeletionRecoveryNeedsClearlyMoreWordsThatRepeatThePrimary) {
    // Primary span of n words; the shifted reading repeats them and adds k - n.
    struct Case {
        int primaryWords;
        int shiftedWords;
        bool recovers;
    };
    // The least count is the larger of n + 4 and 1.25 n rounded up: 14 for 10 words, where n + 4
    // decides, and 25 for 20 words, where the factor does. There is an upper edge too, so a
    // reading that is far too long is not taken as a recovery: 22 passes for 10 words and 40 for
    // 20, but one more does not.
    const Case cases[] = {
        {10, 13, false}, {10, 14, true},  {10, 22, true},  {10, 23, false}, {20, 24, false}, {20, 25, true},
        {20, 40, true},  {20, 41, false}, {17, 21, false}, {17, 22, true},  // ceil(1.25 × 17) = 22 exceeds 17 + 4
    };
    for (const auto& c : cases) {
        // The shifted reading: k words over 3 s; the primary keeps n of them
        // spread evenly, first and last included, so every shifted word lies
        // in the primary's one span and repeats it in order.
        std::vector<TranscriptWord> shifted;
        // Each word fills 80 % of its step, so even when the primary skips some shifted words its
        // pauses stay under 0.7 s and it remains one span.
        const double step = 3.0 / c.shiftedWords;
        for (int i = 0; i < c.shiftedWords; ++i) {
            shifted.push_back(word("w" + std::to_string(i), i * step, i * step + step * 0.8));
        }
        std::vector<TranscriptWord> primary;
        // Picks n indices from 0 to k - 1. For n = 10 and k = 14 they are 0, 1, 3, 4, 6, 7, 9, 10,
        // 12 and 13. As k is never below n, no index repeats; n must be at least 2, or the
        // division is by zero.
        for (int i = 0; i < c.primaryWords; ++i) {
            primary.push_back(shifted[static_cast<std::size_t>(
                std::lround(static_cast<double>(i) * (c.shiftedWords - 1) / (c.primaryWords - 1)))]);
        }
        // No language reading is passed, so the shifted one alone can change the span. The 1.5 is
        // a processing time that must come back untouched.
        const auto review =
            Policy::review(unit(0, 60), primary, candidate(shifted, kPrimary), std::nullopt, {Lang::spanish}, 1.5);
        ASSERT_EQ(review.decisions.size(), 1u) << c.primaryWords << "/" << c.shiftedWords;
        const auto& d = review.decisions[0];
        EXPECT_EQ(d.action, c.recovers ? Action::deletionRecovery : Action::keptPrimary)
            << c.primaryWords << "/" << c.shiftedWords;
        EXPECT_EQ(d.originalWordCount, c.primaryWords);
        // A recovery takes over the whole shifted reading of the span, not just the words the
        // primary lacked.
        EXPECT_EQ(d.replacementWords.size(), c.recovers ? static_cast<std::size_t>(c.shiftedWords) : 0u);
        EXPECT_EQ(review.processingTime, 1.5);
    }
}

// An English-majority primary span whose shifted and language readings read
// Spanish: the primary model heard the wrong language.
struct LanguageCase {
    const char* name;
    std::string primary;
    std::string shifted;
    // Left empty, this stands for no language candidate at all; the loop turns it into
    // `std::nullopt`.
    std::string language;
    std::vector<Lang> requested;
    Action expected;
};

TEST(MeetingQualityUnitReview, LanguageRepairTable) {
    // Shares "gato perro la casa" with the Spanish readings (a match of 0.4).
    const std::string english = "the gato and the perro that was of la casa";
    const std::string spanish = "el gato y el perro que de la casa los";
    // Asking for English alone, or for nothing, blocks the repair, but a list of two languages
    // allows it even though Spanish is not in it. Both other readings must lean Spanish, and 7
    // candidate words for the primary's 10 are too few. In the Spanish-majority rows, three
    // English function words against one left in the candidate are enough for a repair, while two
    // against none are not.
    const LanguageCase cases[] = {
        {"English heard, Spanish requested", english, spanish, spanish, {Lang::spanish}, Action::languageRepair},
        {"automatic", english, spanish, spanish, {Lang::automatic}, Action::languageRepair},
        {"several languages", english, spanish, spanish, {Lang::english, Lang::french}, Action::languageRepair},
        {"only English requested", english, spanish, spanish, {Lang::english}, Action::keptPrimary},
        {"nothing requested", english, spanish, spanish, {}, Action::keptPrimary},
        {"shifted reads English", english, english, spanish, {Lang::spanish}, Action::keptPrimary},
        {"language candidate reads English", english, spanish, english, {Lang::spanish}, Action::keptPrimary},
        {"language candidate too short",
         english,
         spanish,
         "el gato y el perro que de",
         {Lang::spanish},
         Action::keptPrimary},
        {"no language candidate", english, spanish, "", {Lang::spanish}, Action::keptPrimary},
        {"primary without a majority (2 English, 1 Spanish)",
         "the cat and dog el perro gato mas casa",
         spanish,
         spanish,
         {Lang::spanish},
         Action::keptPrimary},
        // A Spanish-majority primary carrying English function words that the
        // language candidate does not.
        {"Spanish with English intrusions",
         "el gato y el perro de la casa the and of",
         spanish,
         "el gato y el perro de la casa the",
         {Lang::spanish},
         Action::languageRepair},
        {"Spanish with too few intrusions",
         "el gato y el perro de la casa the and gato",
         spanish,
         "el gato y el perro de la casa los",
         {Lang::spanish},
         Action::keptPrimary},
    };
    for (const auto& c : cases) {
        const auto primary = said(c.primary, 10);
        // The explicit optional is needed because `std::nullopt` and a bare candidate have no
        // common type for the conditional operator.
        const auto language = c.language.empty()
                                  ? std::nullopt
                                  : std::optional<MeetingQualityCandidate>(candidate(said(c.language, 10), kSecondary));
        const auto review =
            Policy::review(unit(0, 60), primary, candidate(said(c.shifted, 10), kPrimary), language, c.requested, 0);
        // The longest primary text has 11 words and lasts 4.3 s, well under the 12 s limit, so one
        // decision covers it all.
        ASSERT_EQ(review.decisions.size(), 1u) << c.name;
        EXPECT_EQ(review.decisions[0].action, c.expected) << c.name;
        if (c.expected == Action::languageRepair) {
            // The candidate's words are taken over whole, with their own times and model.
            // Dereferencing `language` is valid here because the rows that expect a repair all
            // supply a language text.
            EXPECT_EQ(review.decisions[0].replacementWords, language->words) << c.name;
            EXPECT_TRUE(review.unstable) << c.name;  // the whole unit changed
        }
    }
}

TEST(MeetingQualityUnitReview, UnitWordsAndCandidateWordsUseTheirOwnBoundaries) {
    // A primary word whose midpoint is the unit's end belongs to the next unit.
    const auto onBoundary = word("gato", 59.9, 60.1);
    // The midpoint is exactly 60.0. A unit includes its start and excludes its end, so a word on
    // the cut goes to one neighbour and is neither lost nor doubled.
    EXPECT_TRUE(Policy::unitWords(unit(0, 60), {onBoundary}).empty());
    EXPECT_EQ(Policy::unitWords(unit(60, 120), {onBoundary}).size(), 1u);

    // A candidate word whose midpoint is the span's end belongs to the span:
    // 10 primary words over [0, 3], 13 shifted words inside and one centred on 3.
    std::vector<TranscriptWord> primary;
    for (int i = 0; i < 9; ++i) primary.push_back(word("p" + std::to_string(i), i * 0.25, i * 0.25 + 0.2));
    // This longer last word carries the span's end to exactly 3.0, the point on which the "edge"
    // word is centred.
    primary.push_back(word("p9", 2.25, 3.0));
    std::vector<TranscriptWord> shifted;
    // Repeats all ten primary words in order, so the match with the primary is complete and the
    // word count alone decides.
    for (int i = 0; i < 10; ++i) shifted.push_back(word("p" + std::to_string(i), i * 0.2, i * 0.2 + 0.1));
    for (int i = 10; i < 13; ++i) shifted.push_back(word("x", i * 0.2, i * 0.2 + 0.1));
    shifted.push_back(word("edge", 2.5, 3.5));
    const auto review =
        Policy::review(unit(0, 60), primary, candidate(shifted, kPrimary), std::nullopt, {Lang::spanish}, 0);
    ASSERT_EQ(review.decisions.size(), 1u);
    EXPECT_EQ(review.decisions[0].endTime, 3.0);
    // Ten primary words need at least 14 shifted ones. The 13 inside would not be enough, so this
    // action already shows that the word centred on the span's end was counted.
    EXPECT_EQ(review.decisions[0].action, Action::deletionRecovery);
    EXPECT_EQ(review.decisions[0].replacementWords.size(), 14u);
}

// The share is the original words in changed spans over all the unit's primary words. Six of ten
// is exactly 60 % and still stable; seven of ten is not.
TEST(MeetingQualityUnitReview, UnstableOnlyWhenMoreThanSixtyPercentChanged) {
    // Ten primary words: 6 or 7 in a recovered span, the rest in a kept one.
    for (const int changed : {6, 7}) {
        std::vector<TranscriptWord> primary;
        std::vector<TranscriptWord> shifted;
        for (int i = 0; i < changed; ++i) {
            primary.push_back(word("p" + std::to_string(i), i * 0.4, i * 0.4 + 0.3));
        }
        // The shifted reading of the first span holds 12 words (n + 4 at least, 6 or 7 repeated).
        for (int i = 0; i < changed + 5; ++i) {
            // Spreads the shifted words over the first span, which ends at `changed` × 0.4 - 0.1.
            // For six changed words that is 11 words over 2.3 s, about 0.21 s apart, and one more
            // than the 10 a recovery needs.
            const double t = i * (changed * 0.4 - 0.1) / (changed + 5);
            shifted.push_back(word(i < changed ? "p" + std::to_string(i) : "x", t, t + 0.05));
        }
        // These words start after 22 s, far beyond the 0.7 s pause, so they form a second span. No
        // shifted word falls there, so it keeps the primary's words.
        for (int i = changed; i < 10; ++i)
            primary.push_back(word("q" + std::to_string(i), 20 + i * 0.4, 20.3 + i * 0.4));
        const auto review =
            Policy::review(unit(0, 60), primary, candidate(shifted, kPrimary), std::nullopt, {Lang::spanish}, 0);
        ASSERT_EQ(review.decisions.size(), 2u) << changed;
        EXPECT_EQ(review.decisions[0].action, Action::deletionRecovery) << changed;
        EXPECT_EQ(review.unstable, changed == 7) << changed;
    }
    // An empty shifted reading keeps every span, and a unit without words is stable.
    const auto kept =
        Policy::review(unit(0, 60), said("uno dos tres", 0), candidate({}, kPrimary), std::nullopt, {Lang::spanish}, 0);
    ASSERT_EQ(kept.decisions.size(), 1u);
    EXPECT_EQ(kept.decisions[0].action, Action::keptPrimary);
    // The words lie near 0 s and the unit starts at 100 s, so none belongs to it. With no primary
    // words there is no changed share to work out, and the unit must still come back stable.
    const auto empty =
        Policy::review(unit(100, 160), said("uno dos tres", 0), candidate({}, kPrimary), std::nullopt, {}, 0);
    EXPECT_TRUE(empty.decisions.empty());
    EXPECT_FALSE(empty.unstable);
}

// This decision comes before any language reading exists, so it rests on the primary words, the
// shifted words and the requested languages. It mirrors the repair rules: an English majority in
// the primary with a Spanish re-read, or a Spanish primary with enough English function words.
TEST(MeetingQualityUnitReview, LanguageCandidateIsAskedForOnlyWhenTheFunctionWordsSuggestIt) {
    struct Case {
        const char* name;
        std::string primary;
        std::string shifted;
        std::vector<Lang> languages;
        bool needed;
    };
    // "the cat and the dog that" has four English function words and no Spanish one, a clear
    // majority, while "the cat el perro" has one of each and asks for nothing. The last two rows
    // set the intrusion limit: "the and of" is enough, "the and" is not. Japanese fails on the
    // language alone, as its texts match the first row's.
    const Case cases[] = {
        {"English heard, Spanish re-read", "the cat and the dog that", "el gato y el perro que", {Lang::spanish}, true},
        {"no fallback model for Japanese",
         "the cat and the dog that",
         "el gato y el perro que",
         {Lang::japanese},
         false},
        {"shifted also English", "the cat and the dog that", "the cat and the dog that", {Lang::spanish}, false},
        {"primary without a majority", "the cat el perro", "el gato y el perro que", {Lang::spanish}, false},
        {"Spanish with three intrusions",
         "el gato y el perro de la the and of",
         "el gato y el perro que la",
         {Lang::spanish},
         true},
        {"Spanish with two intrusions",
         "el gato y el perro de la the and",
         "el gato y el perro que la",
         {Lang::spanish},
         false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Policy::needsLanguageCandidate(said(c.primary, 0), said(c.shifted, 0), c.languages), c.needed)
            << c.name;
    }
}

}  // namespace
}  // namespace vantoril::core
