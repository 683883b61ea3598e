/*
 * Exercises the prompt text per mode and the two steps that make a transcript presentable: spoken
 * phrases are replaced by their written aliases, then whitespace is cleaned according to the mode.
 * The string forms are tested with tables of rows. The result forms then run on one sample and may
 * rewrite only the main text and the segment texts. Presenting a result has to equal applying the
 * aliases first and formatting second.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/presentation/transcript_presentation.h"

namespace vantoril::core {
namespace {

using P = TranscriptPresentation;
using Mode = TranscriptionMode;

TEST(TranscriptPresentation, PromptsPerMode) {
    // Compared word for word, so a change of wording in the prompts has to be made here too.
    EXPECT_EQ(P::prompt(Mode::dictation),
              "Transcribe faithfully with clean sentence boundaries and standard punctuation. Do not summarize or "
              "rewrite.");
    EXPECT_EQ(P::prompt(Mode::meeting),
              "Produce a faithful meeting transcript. Preserve names, decisions, numbers, and technical terms.");
    EXPECT_EQ(P::prompt(Mode::notes),
              "Transcribe faithfully as concise notes with clear punctuation. Do not invent headings or details.");
    EXPECT_EQ(P::prompt(Mode::code),
              "Preserve code identifiers, product names, acronyms, commands, paths, and spoken symbols exactly.");
    EXPECT_EQ(P::prompt(Mode::verbatim),
              "Transcribe verbatim, retaining fillers, repetitions, false starts, and spoken structure.");
}

TEST(TranscriptPresentation, FormatPerMode) {
    const std::string messy = "  hello \n\n world  ";
    struct Row {
        std::string text;
        Mode mode;
        std::string expected;
    };
    // Dictation and notes turn a run of whitespace, line breaks and Unicode spaces included, into
    // one plain space. Meeting, code and verbatim only trim the ends, so breaks and double spaces
    // inside survive.
    const Row rows[] = {
        {messy, Mode::dictation, "hello world"},     {messy, Mode::notes, "hello world"},
        {messy, Mode::meeting, "hello \n\n world"},  {messy, Mode::code, "hello \n\n world"},
        {messy, Mode::verbatim, "hello \n\n world"}, {"a\tb\u00a0c\u2003d\u2028e", Mode::dictation, "a b c d e"},
        {"\u3000x\u3000", Mode::verbatim, "x"},      {"keep  inner", Mode::code, "keep  inner"},
    };
    for (const Row& row : rows) EXPECT_EQ(P::format(row.text, row.mode), row.expected) << toString(row.mode);
    for (Mode mode : allCases<Mode>()) {
        // Blank input has to give an empty string whatever the mode, not one leftover space.
        EXPECT_EQ(P::format(" \n\t\u00a0 ", mode), "") << toString(mode);
        EXPECT_EQ(P::format("", mode), "") << toString(mode);
    }
}

TEST(TranscriptPresentation, AliasMatching) {
    const TranscriptAlias gitHub{"git hub", "GitHub"};
    const TranscriptAlias hub{"hub", "HUB"};
    const TranscriptAlias newYork{"new york", "A"};
    const TranscriptAlias newYorkCity{"new york city", "B"};
    struct Row {
        const char* name;
        std::string text;
        std::vector<TranscriptAlias> aliases;
        std::string expected;
        // One entry per replaced occurrence, so an alias used twice is listed twice.
        std::vector<TranscriptAlias> matched;
    };
    // Matching goes left to right over whole words, ignoring case, accents and character width,
    // and consumes what it replaces. In "a b c" the alias "a b" takes the first two words, which
    // leaves "b c" without its b although it is listed first. At one starting word the longest
    // fitting alias wins, then the earlier one in the list. The whitespace between the words of a
    // phrase may differ, but a comma there breaks the match.
    const Row rows[] = {
        {"case-insensitive phrase", "I pushed to Git Hub.", {gitHub}, "I pushed to GitHub.", {gitHub}},
        {"punctuation between words blocks", "git, hub", {gitHub}, "git, hub", {}},
        {"whole words only", "github", {hub}, "github", {}},
        {"longer alias wins although later", "new york city", {newYork, newYorkCity}, "B", {newYorkCity}},
        {"shorter alias where the longer does not fit", "new york state", {newYork, newYorkCity}, "A state", {newYork}},
        {"first of case or accent variants wins",
         "Cafe time",
         {{"café", "X"}, {"CAFE", "Y"}},
         "X time",
         {{"café", "X"}}},
        {"empty written form does not block", "cafe", {{"cafe", ""}, {"Cafe", "Z"}}, "Z", {{"Cafe", "Z"}}},
        {"punctuation in spoken form never matches", "e.g. e g", {{"e.g.", "for example"}}, "e.g. e g", {}},
        {"every occurrence is reported",
         "cats and cats",
         {{"cats", "dogs"}},
         "dogs and dogs",
         {{"cats", "dogs"}, {"cats", "dogs"}}},
        {"touching punctuation and inner spacing kept",
         "(Git \n Hub), git  hub!",
         {gitHub},
         "(GitHub), GitHub!",
         {gitHub, gitHub}},
        {"accents and width in the text", "Ｇｉｔ hüb", {gitHub}, "GitHub", {gitHub}},
        {"no aliases", "text", {}, "text", {}},
        {"no tokens", " ... ", {gitHub}, " ... ", {}},
        {"empty text", "", {gitHub}, "", {}},
        {"greedy left to right without overlap", "a b c", {{"b c", "X"}, {"a b", "Y"}}, "Y c", {{"a b", "Y"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto out = P::applyAliasesReportingMatches(row.text, row.aliases);
        EXPECT_EQ(out.text, row.expected);
        EXPECT_EQ(out.matched, row.matched);
        // The form without a report must yield the same text.
        EXPECT_EQ(P::applyAliases(row.text, row.aliases), row.expected);
    }
}

// The raw text contains the alias phrase too, so a rewrite that reached it would show up. The
// second segment has no end time but names its own source model, which lets the tests see absent
// and present optional fields survive.
TranscriptionResult sampleResult() {
    TranscriptionMetrics metrics;
    metrics.audioDuration = 3;
    metrics.processingTime = 1;
    TranscriptSegment first{base::UUID::random(), " git hub  rocks ", 0.0, 1.5, "A", std::nullopt};
    TranscriptSegment second{base::UUID::random(), "then\n\ngit hub", 1.5,
                             std::nullopt,         std::nullopt,      SpeechModelID("local.other")};
    std::vector<TranscriptWord> words = {{"git", 0.0, 0.3, 0.9, "local.m"}, {"hub", 0.3, 0.6, std::nullopt, "local.m"}};
    return TranscriptionResult(" git hub  rocks then\n\ngit hub ", std::string("raw git hub"), "local.m",
                               {SpeechLanguage::english}, {first, second}, words, metrics);
}

TEST(TranscriptPresentation, ResultFormsChangeOnlyTexts) {
    const TranscriptionResult input = sampleResult();
    const std::vector<TranscriptAlias> aliases{{"git hub", "GitHub"}};

    const auto reported = P::applyAliasesReportingMatches(input, aliases);
    EXPECT_EQ(reported.result.text, " GitHub  rocks then\n\nGitHub ");
    // The two segments hold one match each; counting them as well would give 4.
    EXPECT_EQ(reported.matched.size(), 2u) << "only the text's matches are reported";
    // Stops on a wrong count before the segments are indexed below.
    ASSERT_EQ(reported.result.segments.size(), 2u);
    EXPECT_EQ(reported.result.segments[0].text, " GitHub  rocks ");
    EXPECT_EQ(reported.result.segments[1].text, "then\n\nGitHub");

    const TranscriptionResult presented = P::present(input, Mode::dictation, aliases);
    EXPECT_EQ(presented.text, "GitHub rocks then GitHub");
    EXPECT_EQ(presented.segments[0].text, "GitHub rocks");
    EXPECT_EQ(presented.segments[1].text, "then GitHub");
    EXPECT_EQ(presented, P::format(P::applyAliases(input, aliases), Mode::dictation));

    for (const TranscriptionResult* out : {&reported.result, &presented}) {
        EXPECT_EQ(out->rawText, input.rawText);
        EXPECT_EQ(out->modelID, input.modelID);
        EXPECT_EQ(out->detectedLanguages, input.detectedLanguages);
        EXPECT_EQ(out->words, input.words) << "word texts are never rewritten";
        EXPECT_EQ(out->metrics, input.metrics);
        for (std::size_t i = 0; i < input.segments.size(); ++i) {
            // Copying the input segment and taking over only the output text makes the comparison
            // fail if another field has changed.
            TranscriptSegment expected = input.segments[i];
            expected.text = out->segments[i].text;
            EXPECT_EQ(out->segments[i], expected) << "segment " << i << " keeps id, times, speaker, source";
        }
    }

    const TranscriptionResult formatted = P::format(input, Mode::meeting);
    // Meeting mode trims the outer spaces but leaves the double space and the blank line.
    EXPECT_EQ(formatted.text, "git hub  rocks then\n\ngit hub");
    EXPECT_EQ(formatted.segments[1].text, "then\n\ngit hub");
}

}  // namespace
}  // namespace vantoril::core
