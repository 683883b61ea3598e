// The rescoring passes beyond the basic term-centric path: the word-centric
// pass (linear scan and BK-tree), the spotter rescue with its word lookup,
// the evidence of every evaluated candidate, and the debug traces.

#include <gtest/gtest.h>

#include <map>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/custom_vocabulary/folded_text.h"
#include "ossavin/custom_vocabulary/vocabulary_boosting_session.h"
#include "rescorer_fixture.h"

namespace ossavin {
namespace {

using RescoringPassesTest = testing::RescorerFixture;
constexpr double frameSeconds = testing::RescorerFixture::frameSeconds;
constexpr float cbw = 3.0f;
// The margin is in seconds, as the debug trace prints it ("Margin: 0.5s"). At 0.08 s a frame it
// spans a little over six frames, much less than the 20-frame words that record() makes.
constexpr double margin = 0.5;
constexpr float minSimilarity = 0.52f;

TEST_F(RescoringPassesTest, WordCentricPassFindsRunTogetherTermsAndLeavesStopwords) {
    const std::string transcript = "Use a hash map,  for the cache.";
    // "hashmap" is encoded as eight tokens ("▁" and seven letters) on frames 41, 43 and so on to
    // 55, all within "hash" (frames 40-59); the frames of "map," stay blank. "thea" starts at
    // frame 101, inside "the", so the audio backs "Thea" too. What keeps "the" in the text is
    // therefore the stopword rule, not a lack of evidence.
    const auto r = record({"Use", "a", "hash", "map,", "for", "the", "cache."}, {{2, "hashmap"}, {5, "thea"}});
    const std::vector<CustomVocabularyTerm> terms{term("Hashmap"), term("Thea")};
    for (const bool withTree : {false, true}) {
        SCOPED_TRACE(withTree ? "BK-tree" : "linear scan");
        auto wordCentric = rescorer(terms);
        // The flag is set in both rounds and a tree is handed over in the second alone. The flag
        // thus selects the word-centric pass and the tree only changes how terms are searched, so
        // both rounds must meet the same expectations.
        wordCentric.useBKTree = true;
        if (withTree) wordCentric.bkTree = std::make_shared<BKTree>(terms);

        const auto output =
            wordCentric.ctcTokenRescore(transcript, r.tokens, r.logProbs, frameSeconds, cbw, margin, minSimilarity);
        // The comma and the two spaces after it survive. The replacement has to be made inside the
        // original transcript, since joining the words again with single spaces would lose the
        // second space.
        EXPECT_EQ(output.text, "Use a Hashmap,  for the cache.");

        const auto evidence = wordCentric.ctcTokenEvaluateCandidates(transcript, r.tokens, r.logProbs, frameSeconds,
                                                                     cbw, margin, minSimilarity);
        // This has to stop the test, because the checks in the loop below would pass without
        // testing anything on an empty list.
        ASSERT_FALSE(evidence.candidates.empty());
        for (const auto& c : evidence.candidates) {
            EXPECT_EQ(c.origin, CandidateOrigin::wordCentric);
            EXPECT_NE(c.basePhrase, "the");  // a lone stopword never reaches the comparison
        }
    }
}

TEST_F(RescoringPassesTest, WordCentricPassSkipsWordsThatSpellAnotherTerm) {
    // "cash" is a term itself, so it is never proposed as "Cache".
    const auto r = record({"pay", "cash", "now"}, {{1, "cache"}});
    // The recording holds "cache" over "cash", so the audio favours the replacement. With both
    // terms in the vocabulary, the unchanged text can only come from the rule about words that
    // spell another term.
    auto wordCentric = rescorer({term("Cache"), term("Cash")});
    wordCentric.useBKTree = true;
    const auto output =
        wordCentric.ctcTokenRescore("pay cash now", r.tokens, r.logProbs, frameSeconds, cbw, margin, minSimilarity);
    EXPECT_FALSE(output.wasModified);
    // The control round: the same recording and transcript, with "Cash" gone from the vocabulary,
    // now give "Cache". The assignment replaces the whole rescorer, its flag included, so
    // useBKTree has to be set again.
    wordCentric = rescorer({term("Cache")});
    wordCentric.useBKTree = true;
    EXPECT_EQ(
        wordCentric.ctcTokenRescore("pay cash now", r.tokens, r.logProbs, frameSeconds, cbw, margin, minSimilarity)
            .text,
        "pay Cache now");
}

// "cosmo" is spelled nothing like the words the recogniser wrote, so only
// the keyword spotter can bring it back.
TEST_F(RescoringPassesTest, SpotterRescue) {
    RescorerConfig open;  // floors 0.0, rescue on
    RescorerConfig off = open;
    off.spotterRescueEnabled = false;
    // "Cosmo" and ten fillers make eleven terms. Words, audio and config are those of the first
    // case, so the different result comes from the vocabulary alone.
    std::vector<CustomVocabularyTerm> elevenTerms{term("Cosmo")};
    for (const char* filler :
         {"alpha", "bravo", "delta", "echo", "foxtrot", "golf", "hotel", "india", "juliet", "kilo"})
        elevenTerms.push_back(term(filler));
    // Frame 21 is the second frame of word 1 when words are 20 frames long. The six tokens of
    // "▁cosmo" then lie on frames 21 to 31, well inside that word's frames 20-39.
    const std::map<int, std::string> atWordOne{{21, "cosmo"}};
    const struct {
        const char* name;
        std::vector<std::string> words;
        int wordFrames;
        std::map<int, std::string> spoken;
        std::vector<CustomVocabularyTerm> terms;
        // The preset used for "similarity under the floor" has rescue floors of 0.3 for the
        // single-word setting and 0.5 for the multi-word one, as RescorerPresetsTest checks below.
        // It is built from an empty environment, so variables set on the machine cannot change the
        // case.
        RescorerConfig config;
        std::string expected;
    } cases[] = {
        {"floors at zero", {"we", "fig", "here"}, 20, atWordOne, {term("Cosmo")}, open, "we Cosmo here"},
        {"similarity under the floor",
         {"we", "fig", "here"},
         20,
         atWordOne,
         {term("Cosmo")},
         VocabularyBoostingSession::itnDefaultConfig(base::fs::Environment::fromMap({})),
         "we fig here"},
        {"only stopwords", {"we", "to", "here"}, 20, atWordOne, {term("Cosmo")}, open, "we to here"},
        {"rescue off", {"we", "fig", "here"}, 20, atWordOne, {term("Cosmo")}, off, "we fig here"},
        {"eleven terms", {"we", "fig", "here"}, 20, atWordOne, elevenTerms, open, "we fig here"},
        // The detection covers three short words: they become one term.
        {"three words", {"xy", "zu", "vq", "wr"}, 5, {{1, "cosmo"}}, {term("Cosmo")}, open, "Cosmo wr"},
        // Seven words under the detection: more than four, dropped.
        {"too many words",
         {"xy", "zu", "vq", "wr", "xk", "jv", "zz", "qq"},
         2,
         {{1, "cosmo"}},
         {term("Cosmo")},
         open,
         "xy zu vq wr xk jv zz qq"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The word length decides how many words a detection covers. The tokens of "cosmo" planted
        // from frame 1 reach frame 11: with 5-frame words that is words 0 to 2 (frames 0-14),
        // which leaves "wr" alone, while with 2-frame words the same tokens are spread over more
        // than four words.
        const auto r = recordFrames(c.words, c.wordFrames, c.spoken);
        std::string transcript;
        for (const auto& w : c.words) transcript += (transcript.empty() ? "" : " ") + w;
        const auto output =
            rescorer(c.terms, c.config)
                .ctcTokenRescore(transcript, r.tokens, r.logProbs, frameSeconds, cbw, margin, minSimilarity);
        EXPECT_EQ(output.text, c.expected);
    }
}

TEST_F(RescoringPassesTest, SpotterRescueTriesEachSpanOncePerTerm) {
    // Two separate detections of the term inside one long word.
    const auto r = recordFrames({"we", "fig", "here"}, 40, {{41, "cosmo"}, {61, "cosmo"}});
    // With 40-frame words "fig" covers frames 40-79. The first "cosmo" lies on frames 41 to 51 and
    // the second on 61 to 71, so both detections lead to the same word and the same term.
    const auto evidence =
        rescorer({term("Cosmo")})
            .ctcTokenEvaluateCandidates("we fig here", r.tokens, r.logProbs, frameSeconds, cbw, margin, minSimilarity);
    // A second attempt at the same span and term would add a second record here. The size is
    // asserted before the element is read.
    ASSERT_EQ(evidence.candidates.size(), 1u);
    EXPECT_EQ(evidence.candidates[0].origin, CandidateOrigin::spotterRescue);
    EXPECT_EQ(evidence.candidates[0].basePhrase, "fig");
    EXPECT_EQ(evidence.candidates[0].legacyOutcome, LegacyApplicationOutcome::applied);
}

// Which spans the term-centric pass compares with which term, read from
// the evidence (every compared candidate is recorded, whatever the audio).
TEST_F(RescoringPassesTest, TermCentricSpans) {
    const struct {
        const char* name;
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::string> words;
        std::string phrase;
        // True when a candidate with exactly this phrase must be in the evidence. False says only
        // that this span is missing; shorter or other spans of the same words may still be
        // recorded.
        bool compared;
    } cases[] = {
        {"run of two", {term("Hashmap")}, {"a", "hash", "map"}, "hash map", true},
        // The next word alone is already a close spelling of the term.
        {"next word already the term", {term("Tarragon")}, {"tar", "tarragon"}, "tar tarragon", false},
        {"three letters never run together", {term("Cat")}, {"c", "at"}, "c at", false},
        {"seven letters: runs of two only", {term("Hashmap")}, {"ha", "sh", "map"}, "ha sh map", false},
        {"eight letters: runs of three", {term("Sunflower")}, {"sun", "flow", "er"}, "sun flow er", true},
        {"multi-word form", {term("New York")}, {"in", "newe", "york"}, "newe york", true},
        // Only forms of five words or more: skipped, one-word alias included.
        {"five-word form",
         {term("one two three four five", std::vector<std::string>{"onetwo"})},
         {"onetwa", "x"},
         "onetwa",
         false},
        {"one-word alias", {term("Kubernetes", std::vector<std::string>{"kube"})}, {"the", "kubes"}, "kubes", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = record(c.words, {});
        std::string transcript;
        for (const auto& w : c.words) transcript += (transcript.empty() ? "" : " ") + w;
        // The rescue is switched off so that a span found by the spotter cannot be mistaken for
        // one that the term-centric pass chose.
        const auto evidence =
            rescorer(c.terms, RescorerConfig{.spotterRescueEnabled = false})
                .ctcTokenEvaluateCandidates(transcript, r.tokens, r.logProbs, frameSeconds, cbw, margin, minSimilarity);
        const bool found = std::any_of(evidence.candidates.begin(), evidence.candidates.end(),
                                       [&](const CandidateEvidence& e) { return e.basePhrase == c.phrase; });
        EXPECT_EQ(found, c.compared);
    }
}

// Terms shorter than the vocabulary's minimum (three letters) are never
// proposed: not from a close spelling, not from what the spotter heard.
TEST_F(RescoringPassesTest, TermsBelowTheMinimumLengthAreNeverCompared) {
    const struct {
        const char* name;
        const char* term;
        std::vector<std::string> words;
        std::map<int, std::string> spoken;
        // On for the spotter rows alone. The spelling rows plant no speech, and the spotter rows
        // use "fig", which looks like neither term, so each pair of rows tests one route to a
        // candidate.
        bool rescue;
        bool compared;
    } cases[] = {
        {"two letters, spelled close", "Qt", {"we", "qu"}, {}, false, false},
        {"three letters, spelled close", "Cab", {"we", "cap"}, {}, false, true},
        {"two letters, heard by the spotter", "Qt", {"we", "fig"}, {{1, "qt"}}, true, false},
        {"three letters, heard by the spotter", "Cab", {"we", "fig"}, {{1, "cab"}}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = record(c.words, c.spoken);
        const std::string transcript = c.words[0] + " " + c.words[1];
        // The similarity floor is 0.3 instead of the usual 0.52. One changed letter is half of a
        // two-letter word, so at the higher floor "qu" could be turned away for its spelling and
        // the length rule would go untested.
        const auto evidence =
            rescorer({term(c.term)}, RescorerConfig{.spotterRescueEnabled = c.rescue})
                .ctcTokenEvaluateCandidates(transcript, r.tokens, r.logProbs, frameSeconds, cbw, margin, 0.3f);
        // Any candidate counts here, whatever its phrase, since the vocabulary holds a single
        // term.
        EXPECT_EQ(!evidence.candidates.empty(), c.compared);
    }
}

TEST(FoldedTextsTest, SimilarityMatchesTheTextSimilarity) {
    // The pairs cover what folding and length handling can get wrong: empty texts, where a ratio
    // would divide by zero, letter case, spaces, "ß" against "SS", and accented letters against
    // plain ones.
    const std::pair<const char*, const char*> pairs[] = {
        {"", ""},
        {"a", ""},
        {"abc", "ABC"},
        {"abc", "abd"},
        {"hashmap", "hash map"},
        {"caf\u00e9", "cafe\u0301"},  // composed and decomposed e-acute are one character
        {"stra\u00dfe", "STRASSE"},
        {"kitten", "sitting"},
        {"\u00c5ngstr\u00f6m", "angstrom"},
    };
    // One object folds all the pairs, so whatever it keeps from earlier texts must not affect the
    // later results.
    FoldedTexts folding;
    for (const auto& [a, b] : pairs)
        EXPECT_FLOAT_EQ(folding.similarity(folding.fold(a), folding.fold(b)), VocabularyText::stringSimilarity(a, b))
            << a << " / " << b;
}

TEST_F(RescoringPassesTest, WordLookupForADetection) {
    // Words at 0-1 s, 2-3 s, 3-4 s and 6-6.2 s (midpoint 6.1 s).
    const std::vector<RescorerWordTiming> words{{"a", 0, 1, {}}, {"b", 2, 3, {}}, {"c", 3, 4, {}}, {"d", 6, 6.2, {}}};
    // The expected indices fix the edge rules. Touching counts as overlap: 1.0-2.0 takes the word
    // ending at 1 and the one starting at 2. An empty interval at 3.0 touches two words and still
    // finds none, so it must be turned away before the overlap test. Without overlap the nearest
    // midpoint decides: 5.7-5.9 has its middle at 5.8, 0.3 s from 6.1 and within the 0.5 s limit,
    // while 5.5 is 0.6 s away.
    const struct {
        const char* name;
        double start, end;
        std::vector<int> expected;
    } cases[] = {
        {"inside one word", 2.2, 2.8, {1}},
        {"across two words", 2.5, 3.5, {1, 2}},
        {"touching ends", 1.0, 2.0, {0, 1}},
        {"between words, nearest midpoint 0.3 s away", 5.7, 5.9, {3}},
        {"between words, nearest midpoint 0.6 s away", 5.4, 5.6, {}},
        {"empty interval", 3.0, 3.0, {}},
    };
    // The lookup works on the timings passed to it, so a rescorer without terms will do.
    const auto lookup = rescorer({});
    for (const auto& c : cases) EXPECT_EQ(lookup.wordIndices(words, c.start, c.end, 0.5), c.expected) << c.name;
    EXPECT_TRUE(lookup.wordIndices({}, 0, 1, 0.5).empty());
}

TEST_F(RescoringPassesTest, EvidenceRecordsEveryComparedCandidateAndItsOutcome) {
    const std::string transcript = "Use a hash map,  for the cache.";
    const auto r = record({"Use", "a", "hash", "map,", "for", "the", "cache."}, {{2, "hashmap"}});
    // Both terms win their comparison over "hash map,"; the exact spelling
    // takes the words, the other is superseded.
    const auto evidence =
        rescorer({term("Hashmaps"), term("Hashmap")}, RescorerConfig{.spotterRescueEnabled = false})
            .ctcTokenEvaluateCandidates(transcript, r.tokens, r.logProbs, frameSeconds, cbw, margin, minSimilarity);
    EXPECT_EQ(evidence.baseText, transcript);
    EXPECT_EQ(evidence.baseWords, (std::vector<std::string>{"Use", "a", "hash", "map,", "for", "the", "cache."}));
    // Keyed by term, which is enough because the loop keeps only the candidates for "hash map,",
    // the span both terms compete for.
    std::map<std::string, CandidateEvidence> byTerm;
    for (std::size_t i = 0; i < evidence.candidates.size(); ++i) {
        // A candidate's ID is its position in the list, so the ID can serve as an index into it.
        EXPECT_EQ(evidence.candidates[i].candidateID, static_cast<int>(i));
        if (evidence.candidates[i].basePhrase == "hash map,")
            byTerm[evidence.candidates[i].canonicalTerm] = evidence.candidates[i];
    }
    // Asserted because operator[] below would quietly insert an empty record for a missing term.
    ASSERT_EQ(byTerm.size(), 2u);
    const auto& won = byTerm["Hashmap"];
    // The origin is single-word although the span covers two words; the reason checked below calls
    // the same comparison multi-word.
    EXPECT_EQ(won.origin, CandidateOrigin::termCentricSingleWord);
    // Ranges are half-open: {2, 4} means words 2 and 3. The token range is equal because the
    // recording has one token per word.
    EXPECT_EQ(won.wordRange, (WordIndexRange{2, 4}));
    EXPECT_EQ(won.tokenRange, (TokenIndexRange{2, 4}));
    // "hash map" in the transcript's bytes, without the comma.
    EXPECT_EQ(won.baseTextUTF8Range, (Utf8Range{6, 14}));
    // Word 2 starts at frame 40, and 40 × 0.08 s is 3.2 s.
    EXPECT_EQ(won.startTime, 3.2);
    EXPECT_TRUE(won.comparisonPassed);
    EXPECT_EQ(won.legacyOutcome, LegacyApplicationOutcome::applied);
    EXPECT_TRUE(won.rawVocabularyCTCScore && won.rawOriginalCTCScore && won.effectiveBoost);
    EXPECT_TRUE(won.reason.starts_with("CTC-vs-CTC (multi-word): 'Hashmap'=")) << won.reason;
    // Passing the comparison and being applied are separate facts. This term beat the original
    // words and still lost the span to the other term, so comparisonPassed alone does not tell
    // whether the text changed.
    EXPECT_TRUE(byTerm["Hashmaps"].comparisonPassed);
    EXPECT_EQ(byTerm["Hashmaps"].legacyOutcome, LegacyApplicationOutcome::supersededByOverlap);
}

TEST_F(RescoringPassesTest, EvidenceWithoutScoresSaysSoWithoutNumbers) {
    const auto r = record({"a", "hash", "map"}, {{1, "hashmap"}});
    CustomVocabularyContext vocabulary;
    vocabulary.terms = {term("Hashmap")};
    // The term already carries token ids from the fixture's tokenizer; it is the rescorer that has
    // none. The candidate is still recorded, and its outcome is missing evidence rather than a
    // rejection by comparison.
    const VocabularyRescorer noTokenizer(spotter, vocabulary, nullptr, RescorerConfig{.spotterRescueEnabled = false});
    const auto evidence = noTokenizer.ctcTokenEvaluateCandidates("a hash map", r.tokens, r.logProbs, frameSeconds, cbw,
                                                                 margin, minSimilarity);
    ASSERT_EQ(evidence.candidates.size(), 1u);
    EXPECT_EQ(evidence.candidates[0].legacyOutcome, LegacyApplicationOutcome::unavailableEvidence);
    EXPECT_EQ(evidence.candidates[0].reason, "No tokenizer available");
    EXPECT_FALSE(evidence.candidates[0].comparisonPassed);

    // A comparison whose original words cannot fit the window has no finite
    // original score: the reason carries no numbers.
    CTCMatchResult result;
    // The result is filled in by hand with the original words' score left unset. The vocabulary
    // side is consistent: -1.0 plus the boost of 3.0 gives the 2.00 in the reason, yet the
    // recorder must replace that whole text because "-inf" stands on the other side.
    result.comparisonWasPerformed = true;
    result.shouldReplace = true;
    result.rawVocabularyCTCScore = -1.0f;
    result.effectiveBoost = 3.0f;
    result.reason = "CTC-vs-CTC: 'Hashmap'=2.00 > 'hash'=-inf";
    CandidateEvidenceCollector collector;
    CTCMatchCandidate candidate;
    candidate.spanIndices = {0, 2};  // not one run of words
    EXPECT_EQ(CandidateEvidenceRecorder::recordCandidateEvidence(candidate, result, nullptr), std::nullopt);
    EXPECT_EQ(CandidateEvidenceRecorder::recordCandidateEvidence(candidate, result, &collector), 0);
    EXPECT_EQ(collector.candidates[0].reason,
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    // A start and an end cannot describe indices 0 and 2 without also covering 1, so the word
    // range is left empty and there is no byte range.
    EXPECT_EQ(collector.candidates[0].wordRange, (WordIndexRange{0, 0}));
    EXPECT_EQ(collector.candidates[0].baseTextUTF8Range, std::nullopt);
}

// In the first case "a " takes two bytes and "hash map" eight, which gives {2, 10} without the
// comma. Where the words cannot be matched to one stretch of the text, the range stays absent
// instead of pointing at the wrong bytes.
TEST(CandidateEvidenceTest, TranscriptBytesOfTheCoveredWords) {
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> words;
        std::vector<int> span;
        std::optional<Utf8Range> expected;
    } cases[] = {
        {"comma dropped", "a hash map, b", {"a", "hash", "map,", "b"}, {1, 2}, Utf8Range{2, 10}},
        // The bytes between the words hold more than the words.
        {"text between the words", "a hash - map b", {"a", "hash", "map", "b"}, {1, 2}, std::nullopt},
        {"words not in the text", "something else", {"a", "hash"}, {1}, std::nullopt},
        {"words not one run", "a hash map b", {"a", "hash", "map", "b"}, {1, 3}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto collector = CandidateEvidenceCollector::over(c.text, c.words);
        CTCMatchCandidate candidate;
        candidate.spanIndices = c.span;
        // The phrase is the covered words joined by single spaces, punctuation included: "hash
        // map," in the first case, though the expected range ends before the comma.
        for (const int i : c.span)
            candidate.originalPhrase += (candidate.originalPhrase.empty() ? "" : " ") + c.words[i];
        // A default result is enough, because the byte range does not depend on how the comparison
        // went.
        CandidateEvidenceRecorder::recordCandidateEvidence(candidate, CTCMatchResult{}, &collector);
        EXPECT_EQ(collector.candidates.at(0).baseTextUTF8Range, c.expected) << c.name;
    }
}

TEST(CandidateOriginTest, RawValues) {
    // Names convert back only on a full match: "spotter" is a prefix of a valid name and gives
    // nothing.
    EXPECT_EQ(candidateOriginFromString("spotterRescue"), CandidateOrigin::spotterRescue);
    EXPECT_EQ(candidateOriginFromString("spotter"), std::nullopt);
    EXPECT_EQ(toString(CandidateOrigin::termCentricMultiWord), "termCentricMultiWord");
    EXPECT_EQ(legacyApplicationOutcomeFromString("supersededByOverlap"), LegacyApplicationOutcome::supersededByOverlap);
    EXPECT_EQ(toString(LegacyApplicationOutcome::rejectedByComparison), "rejectedByComparison");
}

TEST_F(RescoringPassesTest, DebugModeTracesThePass) {
    const std::string transcript = "Use a hash map,  for the cache.";
    const auto r = record({"Use", "a", "hash", "map,", "for", "the", "cache."}, {{2, "hashmap"}, {5, "thea"}});
    auto sink = std::make_shared<base::CaptureLogSink>();
    const base::ScopedLogSinks sinks({sink});
    // Filters by category and level, so messages that other components log during the pass do not
    // count as traces.
    const auto traced = [&] {
        std::vector<std::string> lines;
        for (const auto& record : sink->records())
            if (record.category == "VocabularyRescorer" && record.level == base::LogLevel::debug)
                lines.push_back(record.message);
        return lines;
    };

    auto quiet = rescorer({term("Hashmap"), term("Thea")});
    quiet.ctcTokenRescore(transcript, r.tokens, r.logProbs, frameSeconds, cbw, margin, minSimilarity);
    EXPECT_TRUE(traced().empty());

    // A copy of the quiet rescorer, so debugMode is the one difference between the two runs. The
    // sink keeps collecting across both, and as the first run left no traces, the lines read below
    // all come from this one.
    auto loud = quiet;
    loud.debugMode = true;
    loud.ctcTokenRescore(transcript, r.tokens, r.logProbs, frameSeconds, cbw, margin, minSimilarity);
    const auto lines = traced();
    // Compares whole lines, so the leading spaces that show the nesting of the trace are checked
    // as well.
    const auto has = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    EXPECT_TRUE(has("=== VocabularyRescorer (Constrained CTC - Term-Centric) ==="));
    // Seven words of 20 frames each make 140 frames.
    EXPECT_TRUE(has("Words: 7, Frames: 140"));
    EXPECT_TRUE(has("Frame duration: 0.0800s"));
    EXPECT_TRUE(has("CBW: 3.0, Margin: 0.5s, MinSimilarity: 0.52"));
    // The similarity is 1.00 although the phrase has a space, a comma and a small "h" that the
    // term lacks, so none of these differences lowers it.
    EXPECT_TRUE(has("  [MULTI] 'hash map,' vs 'Hashmap' (sim=1.00, span=2)"));
    EXPECT_TRUE(has("    TDT span: [3.20-4.80s]"));
    EXPECT_TRUE(has("    -> REPLACE (vocab > original)"));
    // "thea" was planted under "the", so this line shows the stopword rule stopping a term that
    // the audio supports.
    EXPECT_TRUE(has("    [STOPWORD] 'the' is a stopword, skipping replacement with 'Thea'"));
    EXPECT_TRUE(has("Final: Use a Hashmap,  for the cache."));
    EXPECT_TRUE(has("Replacements: 1"));
    EXPECT_EQ(lines.back(), std::string(43, '='));
}

TEST(RescorerPresetsTest, FollowTheEnvironmentGiven) {
    // Both environments are built from maps, so the expected values do not depend on variables set
    // where the tests run.
    const auto empty = base::fs::Environment::fromMap({});
    const auto set = base::fs::Environment::fromMap({{"OSSA_CBW_TAPER_PIVOT", "3"},
                                                     {"OSSA_CBW_TAPER_EXP", "1.5"},
                                                     {"OSSA_SPOTTER_MIN_SIM", "0.9"},
                                                     {"OSSA_SPOTTER_MIN_SIM_MULTI", "0.8"},
                                                     {"OSSA_SPOTTER_RESCUE", "off"}});
    const struct {
        const char* name;
        RescorerConfig config;
        RescorerConfig expected;
    } cases[] = {
        {"standard, unset", RescorerConfig::fromEnvironment(empty), {true, 3, 1, 2.0f, 0.0f, 0.0f, true}},
        {"standard, set", RescorerConfig::fromEnvironment(set), {true, 3, 3, 1.5f, 0.9f, 0.8f, false}},
        // The recognisers' preset keeps its own rescue floors.
        {"recognisers, unset",
         VocabularyBoostingSession::itnDefaultConfig(empty),
         {true, 3, 1, 2.0f, 0.3f, 0.5f, true}},
        {"recognisers, set", VocabularyBoostingSession::itnDefaultConfig(set), {true, 3, 3, 1.5f, 0.3f, 0.5f, false}},
    };
    // Whole configs are compared, so a changed default in a field that no variable controls fails
    // here too.
    for (const auto& c : cases) EXPECT_EQ(c.config, c.expected) << c.name;
    // The process presets are fixed at first use.
    EXPECT_EQ(&RescorerConfig::standard(), &RescorerConfig::standard());
    // This overload takes no environment. Its floor can still be checked exactly, because the
    // cases above show that the spotter variables do not move this preset's floors.
    EXPECT_EQ(VocabularyBoostingSession::itnDefaultConfig().spotterRescueMinSimilarity, 0.3f);
}

}  // namespace
}  // namespace ossavin
