/*
 * Checks which model the router recommends, in two independent ways. The first test walks every
 * combination of language, mode and the three flags and compares the router with a table written
 * out as a chain of conditions, while also gathering which models are ever chosen. The second
 * lists selected routes with literal answers, so a mistake made alike in the router and in the
 * table can still be caught.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/catalog/model_router.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::core {
namespace {

using L = SpeechLanguage;
using Mode = TranscriptionMode;

// The router's whole decision table, walked over every argument combination:
// for each combination the expected model is derived from the table's rows
// (first matching row), independently of the rule order in the router.
std::string expectedFromTable(L language, Mode mode, bool cloud, bool live, bool frequent) {
    // The order of the conditions below matters, because each one counts on the earlier ones
    // having returned.
    const bool latinFive = language == L::spanish || language == L::french || language == L::german ||
                           language == L::italian || language == L::portuguese;
    const bool latinFour = latinFive && language != L::spanish;
    // This goes by the numeric position of the enumerators, so inserting or reordering a language
    // shifts which ones count as the rest.
    const bool restOrAuto = language == L::automatic || static_cast<int>(language) >= 7;
    // Live wins over the mode: a live cloud meeting gets the live model, and only a meeting that
    // isn't live reaches the diarizing one.
    if (cloud && live) return "cloud.openai.gpt-live-transcribe";
    if (cloud && mode == Mode::meeting) return "cloud.openai.gpt-4o-transcribe-diarize";
    if (cloud) return "cloud.openai.gpt-transcribe";
    if (live && language == L::english)
        return frequent ? "local.parakeet-unified-en-320" : "local.parakeet-unified-en-1120";
    // Live English has already returned, so this covers English that isn't live, where the
    // frequent flag makes no difference.
    if (language == L::english) return "local.parakeet-unified-en-batch";
    if (live && latinFive)
        return frequent ? "local.nemotron-multilingual-latin-1120" : "local.nemotron-multilingual-latin-2240";
    if (live && restOrAuto) return "local.nemotron-multilingual-full-1120";
    // Live requests for these languages were answered above, so this row serves them when not
    // live, with the same pair of models. Spanish is left out because it goes to a different model
    // once live is off.
    if (latinFour)
        return frequent ? "local.nemotron-multilingual-latin-1120" : "local.nemotron-multilingual-latin-2240";
    // Live requests for either of these have returned by now. Spanish therefore uses one model
    // live and another otherwise.
    if (language == L::automatic || language == L::spanish) return "local.parakeet-tdt-v3-es-batch";
    return "local.nemotron-multilingual-full-1120";
}

TEST(ModelRouter, WholeDecisionTable) {
    std::set<std::string> recommended;
    // The mode matters only for cloud requests that aren't live. Walking all modes in the other
    // branches shows that the router ignores it there.
    for (L language : allCases<L>())
        for (Mode mode : allCases<Mode>())
            for (bool cloud : {false, true})
                for (bool live : {false, true})
                    for (bool frequent : {false, true}) {
                        const SpeechModelID id = ModelRouter::recommendedModel(language, mode, cloud, live, frequent);
                        // The trace adds the current arguments to any failure in this pass,
                        // without which a mismatch deep in five nested loops could not be placed.
                        SCOPED_TRACE(testing::Message() << toString(language) << " " << toString(mode) << " cloud="
                                                        << cloud << " live=" << live << " frequent=" << frequent);
                        EXPECT_EQ(id.rawValue, expectedFromTable(language, mode, cloud, live, frequent));
                        EXPECT_TRUE(VantorilModels::descriptor(id).has_value()) << "always a catalogue model";
                        recommended.insert(id.rawValue);
                    }
    // Four catalogue models are never recommended.
    for (const char* never : {"local.nemotron-multilingual-full-2240", "local.parakeet-unified-en-640",
                              "local.canary-1b-v2-int4-benchmark", "local.cohere-transcribe-03-2026-q8"})
        EXPECT_FALSE(recommended.count(never)) << never;
    // Three cloud models and seven local ones. Together with the four listed above, that accounts
    // for all 14 catalogue entries.
    EXPECT_EQ(recommended.size(), 10u);
}

TEST(ModelRouter, NamedRoutes) {
    struct Row {
        L language;
        Mode mode;
        bool cloud, live, frequent;
        const char* expected;
    };
    // The rows favour places where two rules meet. German, meeting, cloud and live must give the
    // live model, not the diarizing one. Automatic notes with frequent set show that the flag
    // changes nothing for that language, live or not.
    const Row rows[] = {
        {L::spanish, Mode::dictation, false, false, false, "local.parakeet-tdt-v3-es-batch"},
        {L::spanish, Mode::dictation, false, true, false, "local.nemotron-multilingual-latin-2240"},
        {L::french, Mode::dictation, false, false, false, "local.nemotron-multilingual-latin-2240"},
        {L::automatic, Mode::notes, false, false, true, "local.parakeet-tdt-v3-es-batch"},
        {L::automatic, Mode::notes, false, true, true, "local.nemotron-multilingual-full-1120"},
        {L::japanese, Mode::code, false, false, false, "local.nemotron-multilingual-full-1120"},
        {L::japanese, Mode::meeting, false, true, true, "local.nemotron-multilingual-full-1120"},
        {L::japanese, Mode::meeting, true, false, false, "cloud.openai.gpt-4o-transcribe-diarize"},
        {L::german, Mode::meeting, true, true, false, "cloud.openai.gpt-live-transcribe"},
        {L::arabic, Mode::dictation, true, false, true, "cloud.openai.gpt-transcribe"},
        {L::english, Mode::meeting, false, true, true, "local.parakeet-unified-en-320"},
        {L::english, Mode::meeting, false, false, true, "local.parakeet-unified-en-batch"},
        {L::portuguese, Mode::verbatim, false, false, true, "local.nemotron-multilingual-latin-1120"},
    };
    // On failure the three flags print as digits in the order cloud, live, frequent, so 010 means
    // live only.
    for (const Row& row : rows)
        EXPECT_EQ(ModelRouter::recommendedModel(row.language, row.mode, row.cloud, row.live, row.frequent).rawValue,
                  row.expected)
            << toString(row.language) << " " << toString(row.mode) << " " << row.cloud << row.live << row.frequent;
}

}  // namespace
}  // namespace vantoril::core
