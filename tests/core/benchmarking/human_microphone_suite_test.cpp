// The built-in human microphone suites: their exact prompts, how a prompt is
// written, and how the vocabulary suite scores.

#include "core/benchmarking/human_microphone_suite.h"

#include <gtest/gtest.h>

#include <set>

#include "base/json/json.h"
#include "core/benchmarking/benchmark_case_result.h"
#include "core/scoring/transcript_scorer.h"

namespace vantoril::core {
namespace {

using enum SpeechLanguage;

// Returns a reference into the suite passed in, so that suite must be held in a variable for as
// long as the prompt is used. An unknown id throws, which ends the calling test as a failure
// instead of handing back an empty prompt.
const HumanMicrophonePrompt& find(const HumanMicrophoneSuite& suite, std::string_view id) {
    for (const auto& p : suite.prompts)
        if (p.id == id) return p;
    throw std::runtime_error("no prompt " + std::string(id));
}

TEST(HumanMicrophoneSuiteTest, TheReleaseSuiteHoldsItsThirteenPromptsInOrder) {
    const auto suite = HumanMicrophoneSuites::releaseV1();
    EXPECT_EQ(suite.id, "vantoril-human-microphone-release-v1");
    EXPECT_EQ(suite.name, "Vantoril human microphone release v1");
    EXPECT_EQ(suite.normalization, "vantoril-nfkd-word-v1");
    EXPECT_FALSE(suite.evidenceClass);
    EXPECT_FALSE(suite.scoresVocabulary());
    // Comparing the whole list of ids catches a missing, extra, repeated or moved prompt in one
    // check.
    std::vector<std::string> ids;
    for (const auto& p : suite.prompts) ids.push_back(p.id);
    EXPECT_EQ(ids, (std::vector<std::string>{
                       "human-es-short", "human-en-short", "human-es-en-code-switch", "human-es-long", "human-en-long",
                       "human-es-delayed-onset", "human-es-en-boundary-drift", "human-es-fast-spontaneous",
                       "human-rapid-bug", "human-rapid-buggy", "human-rapid-si", "human-silence", "human-room-noise"}));

    const auto& seam = find(suite, "human-es-en-boundary-drift");
    EXPECT_EQ(seam.title, "Spanish with English term near the window seam");
    // The accented letters are written as single code points and compared byte for byte. A
    // reference stored with separate combining accents would look the same on screen and still
    // fail here.
    EXPECT_EQ(seam.reference,
              "Ma\u00f1ana vamos a revisar el informe del proyecto con todo el equipo y despu\u00e9s enviaremos un "
              "resumen claro con todas las decisiones. Necesitamos terminar la documentaci\u00f3n completa antes del "
              "release, para que los clientes nuevos puedan probar la versi\u00f3n final la pr\u00f3xima semana sin "
              "problemas.");
    EXPECT_EQ(seam.languages, (std::vector<SpeechLanguage>{spanish, english}));
    EXPECT_EQ(seam.kind, BenchmarkCaseKind::seam);
    EXPECT_EQ(seam.duration, 22.0);

    const auto& noise = find(suite, "human-room-noise");
    EXPECT_EQ(noise.instruction,
              "Do not speak. Produce ordinary keyboard or desk noise during the middle three seconds.");
    // A prompt that expects no speech has an empty reference, and its language is automatic since
    // there are no words to name one for.
    EXPECT_TRUE(noise.reference.empty());
    EXPECT_FALSE(noise.expectsSpeech);
    EXPECT_EQ(noise.languages, std::vector<SpeechLanguage>{automatic});
    EXPECT_EQ(find(suite, "human-rapid-si").reference, "S\u00ed");
}

TEST(HumanMicrophoneSuiteTest, OnlyTheRapidPromptsWriteASequenceGroupAndNoneAVocabulary) {
    const auto suite = HumanMicrophoneSuites::releaseV1();
    // The duration is written as 3 without a fraction, and the unset vocabulary has no key. The
    // encode options sort the keys, which is what makes an exact text comparison possible.
    EXPECT_EQ(base::json::encode(find(suite, "human-rapid-bug"), {.sortedKeys = true}),
              R"({"duration":3,"expectsSpeech":true,"id":"human-rapid-bug","instruction":"Say only the displayed )"
              R"(word once.","kind":"short","languages":["en"],"reference":"Bug","sequenceGroup":"rapid-short",)"
              R"("title":"Rapid short 1 of 3"})");
    for (const auto& p : suite.prompts) {
        const std::string json = base::json::encode(p);
        // Comparing two booleans checks both directions: the human-rapid- prompts must write the
        // key, and the others must not.
        EXPECT_EQ(json.find("sequenceGroup") != std::string::npos, p.id.starts_with("human-rapid-")) << p.id;
        EXPECT_EQ(json.find("vocabulary"), std::string::npos) << p.id;
        EXPECT_EQ(base::json::decode<HumanMicrophonePrompt>(json), p);
    }
    // This object has the keys written for the rapid prompt above except duration and
    // sequenceGroup. The group is optional, as the loop has just shown, so the read is meant to
    // fail on the missing duration.
    EXPECT_THROW(base::json::decode<HumanMicrophonePrompt>(
                     R"({"id":"x","title":"t","instruction":"i","reference":"","languages":[],"kind":"short",)"
                     R"("expectsSpeech":true})"),
                 base::json::DecodingError);
    EXPECT_EQ(base::json::decode<HumanMicrophoneSuite>(base::json::encode(suite)), suite);
}

TEST(HumanMicrophoneSuiteTest, TheVocabularySuiteBuildsItsTwentyNinePrompts) {
    const auto suite = HumanMicrophoneSuites::vocabularyV1();
    EXPECT_EQ(suite.id, "vantoril-human-microphone-vocabulary-v1");
    EXPECT_EQ(suite.evidenceClass, "human-microphone");
    EXPECT_TRUE(suite.scoresVocabulary());
    // The suite is laid out in blocks: 16 single-term prompts, then 4 mixed, 4 English controls
    // and 5 Spanish controls, 29 in all. The fixed indexes below depend on that layout, and the
    // assertion stops the test before they could run past the end.
    ASSERT_EQ(suite.prompts.size(), 29u);
    EXPECT_EQ(suite.prompts[0].id, "human-vocab-en-vantoril");
    EXPECT_EQ(suite.prompts[0].title, "English \u00b7 Vantoril");
    EXPECT_EQ(suite.prompts[15].id, "human-vocab-es-tahoe");
    EXPECT_EQ(suite.prompts[15].reference,
              "Despu\u00e9s del viaje a Tahoe mov\u00ed el icono de la bandeja del sistema en Linux.");
    EXPECT_EQ(suite.prompts[16].id, "human-vocab-mix-01");
    EXPECT_EQ(suite.prompts[16].title, "Mixed Spanish-English 1 of 4");
    EXPECT_EQ(suite.prompts[24].id, "human-vocab-control-es-01");
    EXPECT_EQ(suite.prompts[23].title, "English control 4 of 4");
    EXPECT_EQ(suite.prompts[28].title, "Spanish control 5 of 5");
    std::set<std::string> ids;
    for (const auto& p : suite.prompts) {
        // insert reports false in second when the id is already in the set, so a repeated id fails
        // with its name.
        EXPECT_TRUE(ids.insert(p.id).second) << p.id;
        // The length follows from the kind alone: 10 seconds for a code-switch prompt and 8 for
        // the rest.
        EXPECT_EQ(p.duration, p.kind == BenchmarkCaseKind::codeSwitch ? 10.0 : 8.0) << p.id;
        EXPECT_FALSE(p.sequenceGroup) << p.id;
    }

    const auto& mix = find(suite, "human-vocab-mix-03");
    ASSERT_TRUE(mix.vocabulary);
    // A mixed prompt carries a short list of just its two terms, whereas the control prompt
    // checked further down carries 48.
    ASSERT_EQ(mix.vocabulary->size(), 2u);
    EXPECT_EQ((*mix.vocabulary)[0].term, "Tahoe");
    EXPECT_EQ((*mix.vocabulary)[1].heardAs, (std::vector<std::string>{"ver\u00f3sk", "berosk", "verusk"}));

    const auto& control = find(suite, "human-vocab-control-en-02");
    // The list has a seam at index 40: Korbellite closes the first forty entries and Vantoril
    // opens the last eight. The first entry has no heard-as forms, so it can never add an alias.
    ASSERT_EQ(control.vocabulary->size(), 48u);
    EXPECT_EQ(control.vocabulary->front().term, "Voxtrella");
    EXPECT_TRUE(control.vocabulary->front().heardAs.empty());
    EXPECT_EQ((*control.vocabulary)[39].term, "Korbellite");
    EXPECT_EQ((*control.vocabulary)[40].term, "Vantoril");
}

TEST(HumanMicrophoneSuiteTest, ControlSentencesHoldNoTermAndOnlyTajoFiresUnderTheAliasView) {
    const auto suite = HumanMicrophoneSuites::vocabularyV1();
    // Only prompts that do fire get an entry, so the map can be compared directly with the
    // expected one, without rows of zeros.
    std::map<std::string, std::int64_t> aliasFalseFires;
    for (const auto& p : suite.prompts) {
        if (!p.id.starts_with("human-vocab-control-")) continue;
        // The reference is scored against itself, as if the transcript were perfect. No expected
        // term and no false fire then means that the sentence contains none of the 48 terms.
        const auto plain = TranscriptScorer::vocabularyScore(p.reference, p.reference, *p.vocabulary);
        EXPECT_EQ(plain.terms().size(), 48u);
        EXPECT_EQ(plain.expectedTermCount(), 0) << p.id;
        EXPECT_EQ(plain.falseFireCount(), 0) << p.id;

        // A perfect transcript rewritten by the heard-as aliases.
        std::vector<TranscriptAlias> aliases;
        // Each heard-as form becomes one alias that rewrites it to its term. Terms without such
        // forms add nothing.
        for (const auto& term : *p.vocabulary)
            for (const auto& form : term.heardAs) aliases.emplace_back(form, term.term);
        // No term is expected in a control sentence, so when an alias turns one of its ordinary
        // words into a term, the rewritten transcript scores a false fire. This can happen even
        // though the plain score above was clean.
        const BenchmarkAliasedResult view(p.reference, p.reference, aliases, *p.vocabulary);
        if (view.vocabularyScore->falseFireCount() > 0) aliasFalseFires[p.id] = view.vocabularyScore->falseFireCount();
    }
    // Equality works both ways: a new alias that fires on a control sentence fails here, and so
    // does an expected false fire that no longer happens. When the vocabulary or a control
    // sentence changes, the expected map has to change with it.
    EXPECT_EQ(aliasFalseFires, HumanMicrophoneSuites::expectedAliasFalseFires(suite));
    EXPECT_TRUE(HumanMicrophoneSuites::expectedAliasFalseFires(HumanMicrophoneSuites::releaseV1()).empty());

    // Matched by id alone.
    HumanMicrophoneSuite renamed{"vantoril-human-microphone-vocabulary-v1", "x", "y", std::nullopt, {}};
    // This suite has a different name and no prompts at all, yet still gets the one expected
    // entry.
    EXPECT_EQ(HumanMicrophoneSuites::expectedAliasFalseFires(renamed).size(), 1u);
}

// What a person is asked to read speaks of this system's desktop: the
// application's item sits in the system tray of a Linux computer, and Tahoe
// is a place one travels to.
TEST(HumanMicrophoneSuiteTest, TheDesktopPromptsSpeakOfThisSystemsTray) {
    const auto suite = HumanMicrophoneSuites::vocabularyV1();
    // Only the fragment that names the desktop or the journey is pinned, so the rest of each
    // sentence can be reworded without touching this table.
    const struct {
        std::string_view id;
        std::string_view phrase;
    } cases[] = {
        {"human-vocab-en-tahoe", "the system tray item on my Linux laptop"},
        {"human-vocab-es-tahoe", "el icono de la bandeja del sistema en Linux"},
        {"human-vocab-mix-03", "We drove back from Tahoe"},
    };
    for (const auto& c : cases) {
        const auto& prompt = find(suite, c.id);
        EXPECT_NE(prompt.reference.find(c.phrase), std::string::npos) << c.id << ": " << prompt.reference;
    }
}

}  // namespace
}  // namespace vantoril::core
