// The vocabulary companion through the engine: installed from the loopback
// hub, loaded once per generation, marked unusable when it does not load,
// removed, and the rescoring pass cached for one vocabulary in any order.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "ctc_fixture.h"
#include "ossavin/asr/tdt_fixture.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::local {
namespace {

namespace fs = std::filesystem;
using core::ModelPreparationProgress;
using core::SpeechEngineError;
using core::VantorilModels;
using test_support::HubServer;

// With no merges, a word can only be spelt letter by letter: "holamundo" uses 2 3 4 5 6 7 8 9 3
// after the word mark. The letters cover "holamundo", "tundra" and "vantoril", the terms that the
// rescoring tests depend on. Adding an entry means raising kClasses too.
const char* const kLetters = R"({
  "model": {"type": "BPE",
            "vocab": {"<unk>": 0, "▁": 1, "h": 2, "o": 3, "l": 4, "a": 5, "m": 6, "u": 7, "n": 8, "d": 9,
                      "v": 10, "t": 11, "r": 12, "i": 13},
            "merges": []},
  "added_tokens": []
})";
constexpr int kClasses = 15;  // the 14 pieces and the blank

core::VocabularyBiasTerm term(const std::string& text) { return core::VocabularyBiasTerm(text, {}); }

// The engine gets a loader that counts its calls and fails on demand, which lets tests tell a
// cached companion from one loaded again. That loader captures the fixture, so the counters are
// declared before the engine and outlive it. They are atomic, so the loader may run on another
// thread.
class CompanionTest : public ::testing::Test {
protected:
    HubServer hub;
    test_support::TempDir dir;
    ossavin::DownloadContext context;
    std::atomic<int> loads{0};
    std::atomic<bool> failLoads{false};
    std::unique_ptr<OssavinSpeechEngine> engine;
    const core::SpeechModelID companion = VantorilModels::parakeetVocabularyCompanion;
    fs::path served;

    void SetUp() override {
        served = dir / "served";
        ossavin::testing::CompanionModelOptions models;
        models.classes = kClasses;
        ossavin::testing::writeCompanionModels(served, models);
        std::map<int, std::string> vocabulary;
        // Names ids 0 to 13 and stops before 14, the last class, which is the blank and has no
        // text.
        for (int id = 0; id < kClasses - 1; ++id) vocabulary[id] = "p" + std::to_string(id);
        ossavin::testing::writeTokenTable(served, vocabulary);
        ossavin::testing::writeText(served / "tokenizer.json", kLetters);
        const auto descriptor = *VantorilModels::companion(companion);
        // The README is published beside the model files but kept out of the served folder. A test
        // can then check that the install leaves it out, and the served folder's size still equals
        // the installed size.
        hub.addFile(descriptor.repository, descriptor.sourceRevision, "README.md", test_support::bytesFile("readme"));
        hub.addLocalFolder(descriptor.repository, descriptor.sourceRevision, "", served.string());
        context.baseURL = hub.baseUrl();
        context.modelsRoot = dir / "Models";
        context.temporaryDirectory = dir / "downloads";
        context.sleeper = [](double) {};
        OssavinSpeechEngineOptions options;
        options.temporaryRoot = dir.path();
        // The count goes up before the failure check, so a failed attempt is counted as a load
        // too. The flag is read on each call, so a test can change it after the engine exists.
        options.companionLoader = [this](const fs::path& folder) {
            ++loads;
            if (failLoads) throw std::runtime_error("the models do not load");
            return ossavin::CtcModels::loadDirect(folder, ossavin::CtcModelVariant::ctc110m);
        };
        engine = std::make_unique<OssavinSpeechEngine>(context, options);
    }

    // Counts only requests whose path contains "/resolve/", the form of a file download on the
    // hub. Listings and other queries do not count, so zero means that no file was fetched.
    std::size_t fileRequests() const {
        std::size_t n = 0;
        for (const auto& r : hub.requests())
            if (r.path.find("/resolve/") != std::string::npos) ++n;
        return n;
    }

    // Adds up regular files at any depth. It throws when the folder does not exist, so call it
    // only on one that does.
    static std::int64_t bytesBelow(const fs::path& folder) {
        std::int64_t total = 0;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            if (entry.is_regular_file()) total += static_cast<std::int64_t>(entry.file_size());
        return total;
    }

    // A rescoring run with real inputs for a vocabulary.
    VocabularyRescoring rescore(const std::vector<core::VocabularyBiasTerm>& vocabulary) {
        // The two timings match the two words of the text, and the audio is silent but not empty.
        // No input is blank, so a missing correction cannot be put down to the early exit for
        // empty inputs.
        const std::vector<ossavin::TokenTiming> timings = {{"\u2581hola", 1, 0.0, 0.4, 0.9f},
                                                           {"\u2581mundo", 2, 0.4, 0.8, 0.9f}};
        return engine->vocabularyRescoring("hola mundo", timings, std::vector<float>(32000, 0.0f), vocabulary);
    }
};

TEST_F(CompanionTest, InstallsLoadsOnceAndReportsReady) {
    EXPECT_FALSE(engine->isCompanionInstalled(companion));
    EXPECT_FALSE(engine->isCompanionUsable(companion));
    // A known companion that is not installed has size 0, whereas an identifier that is no
    // companion has no size at all, as the removal test checks.
    EXPECT_EQ(engine->companionSizeBytes(companion), 0);

    std::vector<ModelPreparationProgress> reports;
    engine->installCompanion(companion, [&](const ModelPreparationProgress& p) { reports.push_back(p); });
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back(), ModelPreparationProgress(companion, 1.0, "Ready", std::nullopt));
    // Companion reports carry no stage at any point, not just in the final one.
    for (const auto& report : reports) EXPECT_FALSE(report.stage);
    EXPECT_TRUE(engine->isCompanionInstalled(companion));
    EXPECT_TRUE(engine->isCompanionUsable(companion));
    EXPECT_EQ(engine->companionSizeBytes(companion), bytesBelow(served));
    EXPECT_FALSE(fs::exists(engine->companionFolder() / "README.md"));
    EXPECT_EQ(loads, 1);
    const auto generation = engine->companionGeneration();

    // Installed already: no download, no new load, still ready.
    hub.clearRequests();
    reports.clear();
    engine->installCompanion(companion, [&](const ModelPreparationProgress& p) { reports.push_back(p); });
    engine->prepareCompanion(companion);
    // The repeated install sends exactly one report, the final one, with no progress before it.
    // The prepareCompanion call has no callback and so adds nothing to the list.
    EXPECT_EQ(reports, (std::vector<ModelPreparationProgress>{{companion, 1.0, "Ready", std::nullopt}}));
    EXPECT_EQ(fileRequests(), 0u);
    EXPECT_EQ(loads, 1);
    EXPECT_EQ(engine->companionGeneration(), generation);

    // A new engine starts from the receipt alone.
    OssavinSpeechEngine second(context);
    // The second engine shares only the download context with the first, so it has to find the
    // install under the same models root on disk.
    EXPECT_TRUE(second.isCompanionInstalled(companion));
}

TEST_F(CompanionTest, ACompanionThatDoesNotLoadIsNotReportedReady) {
    failLoads = true;
    std::vector<ModelPreparationProgress> reports;
    try {
        engine->installCompanion(companion, [&](const ModelPreparationProgress& p) { reports.push_back(p); });
        ADD_FAILURE() << "an unloadable companion was reported installed";
    } catch (const SpeechEngineError& error) {
        EXPECT_EQ(error.kind(), SpeechEngineError::Kind::unavailable);
    }
    // Progress may be reported before the load fails, but "Ready" has to wait for a load that
    // succeeds.
    for (const auto& report : reports) EXPECT_NE(report.message, "Ready");
    // Installed and usable are separate states: the files stay on disk after a failed load, and
    // only usability is lost.
    EXPECT_TRUE(engine->isCompanionInstalled(companion));
    EXPECT_FALSE(engine->isCompanionUsable(companion));
    // One attempt per generation: warming and rescoring do not retry.
    engine->prepareCompanion(companion);
    // With an unusable companion, rescoring returns no corrected text instead of throwing, so a
    // transcription can go on without it.
    EXPECT_FALSE(rescore({term("holamundo")}).correctedText);
    EXPECT_EQ(loads, 1);
    // Installing again starts a new generation and loads afresh.
    failLoads = false;
    engine->installCompanion(companion, {});
    EXPECT_TRUE(engine->isCompanionUsable(companion));
    // The total is the failed load plus the one after the second install; the warming and
    // rescoring between them added none.
    EXPECT_EQ(loads, 2);
}

TEST_F(CompanionTest, RemovalAndOtherIdentifiers) {
    engine->installCompanion(companion, {});
    const auto generation = engine->companionGeneration();
    engine->removeCompanion(companion);
    EXPECT_FALSE(engine->isCompanionInstalled(companion));
    EXPECT_FALSE(fs::exists(engine->companionFolder()));
    // Removal moves the generation on by exactly one, so work tied to the old number can be
    // recognised as stale.
    EXPECT_EQ(engine->companionGeneration(), generation + 1);
    EXPECT_NO_THROW(engine->removeCompanion(companion));

    // A speech model's identifier is not a companion. Queries answer false or nothing and removal
    // does nothing, but installing must throw, since a silent return would look like success.
    const core::SpeechModelID other = VantorilModels::parakeetTDTSpanishBatch;
    EXPECT_FALSE(engine->isCompanionInstalled(other));
    EXPECT_FALSE(engine->companionSizeBytes(other));
    EXPECT_NO_THROW(engine->removeCompanion(other));
    try {
        engine->installCompanion(other, {});
        ADD_FAILURE() << "installed a speech model as a companion";
    } catch (const SpeechEngineError& error) {
        EXPECT_EQ(error.kind(), SpeechEngineError::Kind::unsupportedModel);
    }
}

TEST_F(CompanionTest, EmptyInputsStartNoCompanionWork) {
    engine->installCompanion(companion, {});
    engine->removeCompanion(companion);
    engine->installCompanion(companion, {});
    // The baseline is read after the installs, so the final comparison sees only loads caused by
    // the four calls below. Each of them blanks a different input: vocabulary, text, timings, then
    // samples. A preparation time of 0 shows that the call returned before preparing anything.
    const int before = loads;
    const std::vector<ossavin::TokenTiming> timings = {{"\u2581a", 1, 0, 1, 1}};
    const std::vector<float> samples(16000, 0.0f);
    EXPECT_EQ(engine->vocabularyRescoring("a", timings, samples, {}).preparationSeconds, 0);
    EXPECT_EQ(engine->vocabularyRescoring("", timings, samples, {term("x")}).preparationSeconds, 0);
    EXPECT_EQ(engine->vocabularyRescoring("a", {}, samples, {term("x")}).preparationSeconds, 0);
    EXPECT_EQ(engine->vocabularyRescoring("a", timings, {}, {term("x")}).preparationSeconds, 0);
    EXPECT_EQ(loads, before);
}

TEST_F(CompanionTest, TheRescoringPassIsReusedForTheSameTermsInAnyOrder) {
    engine->installCompanion(companion, {});
    // This list repeats "holamundo" and starts with "tundra"; the later one has each term once, in
    // the other order. Both must lead to the same cached pass, so neither order nor repetition may
    // count in the comparison.
    const auto first = rescore({term("tundra"), term("holamundo"), term("holamundo")});
    // A fresh pass would read the tokenizer file again; with it spoilt (its
    // size kept, so the install stays valid), only the cached pass can serve.
    const fs::path tokenizer = engine->companionFolder() / "tokenizer.json";
    const auto size = fs::file_size(tokenizer);
    // A run of '#' is not valid JSON, so any new read of this file fails to parse.
    ossavin::testing::writeText(tokenizer, std::string(size, '#'));
    const auto second = rescore({term("holamundo"), term("tundra")});
    EXPECT_TRUE(engine->isCompanionUsable(companion));
    EXPECT_EQ(second.correctedText, first.correctedText);
    // Another vocabulary needs a new pass, which now cannot be built.
    rescore({term("vantoril")});
    // The failed pass makes the companion unusable, yet the load count stays at 1: building a pass
    // for new terms does not load the models again.
    EXPECT_FALSE(engine->isCompanionUsable(companion));
    EXPECT_EQ(loads, 1);
}

TEST_F(CompanionTest, ACorrectedParakeetTranscriptCarriesMatchingWords) {
    // The tiny Parakeet set decodes any tone as "hola mundo".
    const fs::path parakeet = dir / "parakeet";
    ossavin::testing::TdtFixtureOptions options;
    options.tokenIds = {10, 11, 8192};
    options.blankId = 8192;
    options.encoderHidden = 1024;
    ossavin::testing::ScriptedEncoder speech(options, 188);
    // Scripts token 10 and then token 11, which the table written below turns into "hola" and
    // "mundo".
    speech.set(2, 8192, 10, 2).set(5, 10, 11, 1);
    ossavin::testing::writeModelSet(parakeet, options, speech, {{10, "\u2581hola"}, {11, "\u2581mundo"}});
    hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetV3), VantorilModels::parakeetV3CoreMLRevision, "",
                       parakeet.string());
    engine->installCompanion(companion, {});

    std::vector<float> samples(32000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * static_cast<float>(std::sin(0.17 * i));
    // The last argument carries the vocabulary. The single term "holamundo" is the two recognised
    // words run together, so applying it changes the words as well as the text.
    const core::StreamingSessionConfiguration configuration(VantorilModels::parakeetTDTSpanishBatch, {},
                                                            core::TranscriptionMode::dictation, std::nullopt,
                                                            std::nullopt, {term("holamundo")});
    const auto result = engine->transcribe(samples, configuration);
    EXPECT_EQ(result.rawText, "hola mundo");
    // The raw text keeps what was recognised and only the text is corrected. The assertion stops
    // the test if nothing changed, as the word check below would then prove nothing.
    ASSERT_NE(result.text, result.rawText);
    // Joining the words with single spaces must give the corrected text exactly. This fails if the
    // correction reaches the text but the word list still holds "hola" and "mundo".
    std::string fromWords;
    for (const auto& word : result.words) fromWords += (fromWords.empty() ? "" : " ") + word.text;
    EXPECT_EQ(fromWords, result.text);
    ASSERT_FALSE(result.words.empty());
    EXPECT_GE(result.words.back().endTime, result.words.front().startTime);

    // Without a vocabulary the transcript stays as recognised.
    const auto plain =
        engine->transcribe(samples, core::StreamingSessionConfiguration(VantorilModels::parakeetTDTSpanishBatch, {},
                                                                        core::TranscriptionMode::dictation));
    EXPECT_EQ(plain.text, "hola mundo");
    // The same audio gives two separate words without a vocabulary, which shows that the change
    // above came from the term and not from the model.
    EXPECT_EQ(plain.words.size(), 2u);
}

}  // namespace
}  // namespace vantoril::local
