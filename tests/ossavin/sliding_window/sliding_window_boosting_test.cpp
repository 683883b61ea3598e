// Vocabulary boosting configured on the sliding-window recogniser: every
// window goes through the boosting session with its own audio, updates carry
// the boosted text and the detected and applied terms, and a session that cannot be built leaves the previous one.

#include <gtest/gtest.h>

#include "../custom_vocabulary/ctc_fixture.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/custom_vocabulary/ctc_tokenizer.h"
#include "ossavin/sliding_window/sliding_window_asr_manager.h"
#include "sliding_window_fixture.h"

namespace ossavin {
namespace {

CustomVocabularyContext vocabularyOf(const std::vector<std::string>& texts) {
    CustomVocabularyContext vocabulary;
    for (const auto& t : texts)
        vocabulary.terms.emplace_back(t, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    return vocabulary;
}

TEST(SlidingWindowBoosting, ATermSpokenInTheWindowReplacesItsWords) {
    testing::TinyParakeet tiny;
    mlrt::testing::TempDir dir;
    const auto folder = dir.path() / "parakeet-ctc-110m-coreml";
    testing::writeCompanionModels(folder, {.classes = 11});
    std::map<int, std::string> table;
    for (int id = 0; id < 10; ++id) table[id] = "t" + std::to_string(id);
    testing::writeTokenTable(folder, table);
    testing::writeText(folder / "tokenizer.json", R"({
  "model": {"type": "BPE",
            "vocab": {"<unk>": 0, "▁": 1, "h": 2, "a": 3, "s": 4, "m": 5, "p": 6, "t": 7, "e": 8, "u": 9},
            "merges": []},
  "added_tokens": []
})");
    const CtcModels companion = CtcModels::loadDirect(folder, CtcModelVariant::ctc110m);

    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    auto m = SlidingWindowAsrManager::create();
    m->loadModels(*tiny.models);
    m->configureVocabularyBoosting(vocabularyOf({"Hashmap"}), companion);
    EXPECT_TRUE(sink->contains("Vocabulary boosting configured with 1 terms (isLargeVocab: false)"));

    // A companion folder without its tokenizer cannot make a session; the
    // configured one stays.
    std::filesystem::remove(folder / "tokenizer.json");
    EXPECT_THROW(m->configureVocabularyBoosting(vocabularyOf({"Other"}), companion), CtcTokenizerError);

    m->startStreaming(AudioSource::microphone);
    auto updates = m->transcriptionUpdates();
    // Loud audio whose first samples per frame script the companion model:
    // blank everywhere except the pieces of "▁hashmap" over the recogniser's
    // "hello world".
    auto audio = testing::tone(80000);
    std::vector<float> blank(11, 0.0f);
    blank[10] = 8.0f;
    for (int f = 0; f < 62; ++f) testing::scriptFrame(audio, 0, f, blank);
    int frame = 1;
    for (int id : {1, 2, 3, 4, 2, 5, 3, 6}) {
        std::vector<float> logits(11, 0.0f);
        logits[static_cast<std::size_t>(id)] = 8.0f;
        testing::scriptFrame(audio, 0, frame, logits);
        frame += 2;
    }
    for (auto& b : testing::buffers(audio)) m->streamAudio(std::move(b));
    EXPECT_EQ(m->finish(), "Hashmap.") << "the boosted window text, not the token history (\"hello world.\")";
    auto u = updates.next();
    ASSERT_TRUE(u);
    EXPECT_EQ(u->text, "Hashmap.");
    EXPECT_EQ(u->tokens(), (std::vector<std::string>{" hello", " world", "."})) << "timings stay the decoder's";
    EXPECT_EQ(u->ctcDetectedTerms, std::vector<std::string>{"Hashmap"});
    EXPECT_EQ(u->ctcAppliedTerms, std::vector<std::string>{"Hashmap"});
}

}  // namespace
}  // namespace ossavin
