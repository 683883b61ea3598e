// The meeting review over the real on-device engine with the tiny Parakeet
// model set: units planned from the recording's own energy, each unit's
// window decoded again by the engine, checkpoints written and resumed, and
// the missing multilingual model reported as not installed.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <vector>

#include "base/time/clock.h"
#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"
#include "core/second_opinion/meeting_quality_pass_service.h"
#include "core/second_opinion/meeting_quality_unit_reviewer.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "ossavin/asr/tdt_fixture.h"
#include "platform/audio/audio_file_writer.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::core {
namespace {

namespace fs = std::filesystem;
using test_support::HubServer;

constexpr int kBlank = 8192;
const base::UUID kID = *base::UUID::fromString("2C6A7E61-1D0B-4B1B-9E3C-5A8F0D2B7C44");

// 2 s bursts of a 440 Hz tone, each followed by 1 s of silence.
void writeSpeechFile(const fs::path& file, double seconds) {
    constexpr double rate = 16000;
    platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, rate, 1);
    std::vector<float> samples(static_cast<std::size_t>(seconds * rate), 0.0f);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / rate;
        if (std::fmod(t, 3.0) < 2.0) samples[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
    }
    writer.writeInterleaved(samples.data(), samples.size());
    writer.close();
}

DiagnosticSystemState healthy() {
    DiagnosticSystemState s;
    s.freeMemoryMB = 8192;
    s.thermal = DiagnosticThermalState::nominal;
    return s;
}

// The coordinator's side of the review over one engine: eligibility, the
// fallback model's installation, units from the engine's energy envelope,
// unit reviews decoded by the engine.
class EngineCoordinator final : public MeetingQualityCoordinating {
public:
    explicit EngineCoordinator(local::OssavinSpeechEngine& engine) : engine_(engine) {}

    // The multilingual recognisers do not exist on this machine yet; a test
    // that wants to get past preparation lends the answer.
    std::optional<bool> secondaryInstalled;
    // The unit whose review a dictation under way defers.
    std::optional<std::int64_t> deferUnit;
    int reviews = 0;
    int releases = 0;

    std::pair<std::optional<MeetingQualityPreparation>, MeetingQualitySkipReason> prepareMeetingQualityPass(
        const fs::path& audio, const TranscriptionResult& primary,
        const std::vector<SpeechLanguage>& languages) override {
        if (const auto reason = MeetingQualityPassPolicy::skipReason(primary, std::uint64_t{1} << 34, healthy)) {
            return {std::nullopt, *reason};
        }
        const auto secondary = MeetingQualityPassPolicy::fallbackModel(languages);
        if (!secondary) return {std::nullopt, MeetingQualitySkipReason::unsupportedPrimary};
        if (!secondaryInstalled.value_or(engine_.isInstalled(*secondary))) {
            return {std::nullopt, MeetingQualitySkipReason::secondaryNotInstalled};
        }
        return {MeetingQualityPreparation{engine_.prepareMeetingQualityAudio(audio), *secondary},
                MeetingQualitySkipReason::none};
    }

    MeetingQualityUnitReview reviewMeetingQualityUnit(const fs::path& audio, const MeetingQualityUnit& unit,
                                                      const std::vector<TranscriptWord>& primaryWords,
                                                      const std::vector<SpeechLanguage>& languages,
                                                      const SpeechModelID& secondary) override {
        if (unit.index == deferUnit) throw MeetingReviewDeferral();
        ++reviews;
        return MeetingQualityUnitReviewer::review(
            unit, primaryWords, languages, VantorilModels::parakeetTDTSpanishBatch, secondary,
            [&](const SpeechModelID& model) { return engine_.meetingQualityCandidate(audio, unit, model, languages); },
            [&] { engine_.prepareInstalled(secondary); }, base::continuousClock());
    }

    void releaseMeetingQualityPass(const fs::path& audio) noexcept override {
        ++releases;
        engine_.releaseMeetingQualityAudio(audio);
    }

private:
    local::OssavinSpeechEngine& engine_;
};

class LocalEngineMeetingReview : public ::testing::Test {
protected:
    HubServer hub;
    test_support::TempDir dir;
    ossavin::DownloadContext context;
    std::unique_ptr<local::OssavinSpeechEngine> engine;
    const SpeechModelID& model = VantorilModels::parakeetTDTSpanishBatch;
    fs::path recording = dir / "meeting.wav";

    void SetUp() override {
        const fs::path served = dir / "served";
        ossavin::testing::TdtFixtureOptions options;
        options.tokenIds = {10, 11, kBlank};
        options.blankId = kBlank;
        options.encoderHidden = 1024;
        ossavin::testing::ScriptedEncoder speech(options, 188);
        speech.set(2, kBlank, 10, 2).set(5, 10, 11, 1);
        ossavin::testing::writeModelSet(served, options, speech, {{10, "\u2581hola"}, {11, "\u2581mundo"}});
        hub.addLocalFolder(ossavin::remotePath(ossavin::Repo::parakeetV3), VantorilModels::parakeetV3CoreMLRevision, "",
                           served.string());
        context.baseURL = hub.baseUrl();
        context.modelsRoot = dir / "Models";
        context.temporaryDirectory = dir / "downloads";
        context.sleeper = [](double) {};
        fs::create_directories(dir / "tmp");
        local::OssavinSpeechEngineOptions engineOptions;
        engineOptions.temporaryRoot = dir / "tmp";
        engine = std::make_unique<local::OssavinSpeechEngine>(context, engineOptions);
        engine->prepare(model, {});
        writeSpeechFile(recording, 130);
    }

    TranscriptionResult primary() {
        return engine->transcribe(
            TranscriptionRequest(recording, model, {SpeechLanguage::spanish}, TranscriptionMode::meeting));
    }
};

TEST_F(LocalEngineMeetingReview, UnitsDecodedAgainByTheEngineKeepItsTranscript) {
    const auto result = primary();
    ASSERT_GE(result.words.size(), 4u);
    const auto units = engine->prepareMeetingQualityAudio(recording);
    ASSERT_EQ(units.size(), 2u);
    // The cut fell in a second of silence between 45 and 75 s.
    EXPECT_GE(std::fmod(units[0].endTime, 3.0), 2.0);
    int preparations = 0;
    std::vector<MeetingQualityUnitReview> reviews;
    for (const auto& unit : units) {
        std::vector<SpeechModelID> decoded;
        reviews.push_back(MeetingQualityUnitReviewer::review(
            unit, result.words, {SpeechLanguage::spanish}, model, VantorilModels::nemotronLatin2240,
            [&](const SpeechModelID& id) {
                decoded.push_back(id);
                auto candidate = engine->meetingQualityCandidate(recording, unit, id, {SpeechLanguage::spanish});
                // The window's words come back on the recording's time line.
                EXPECT_FALSE(candidate.words.empty());
                for (const auto& w : candidate.words) {
                    EXPECT_GE(w.startTime, unit.decodeStartTime - 0.1);
                    EXPECT_LE(w.endTime, unit.decodeEndTime + 0.1);
                }
                return candidate;
            },
            [&] { ++preparations; }, base::continuousClock()));
        // "hola mundo" carries no function words, so no language reading is wanted.
        EXPECT_EQ(decoded, std::vector<SpeechModelID>{model});
    }
    EXPECT_EQ(preparations, 0);
    // The scripted model speaks at the start of each window it decodes, so
    // the re-reading places its words apart from the primary's: nothing is
    // similar enough to replace, and every span keeps the primary words.
    EXPECT_FALSE(reviews[0].decisions.empty());
    for (const auto& review : reviews) {
        EXPECT_FALSE(review.unstable);
        EXPECT_GT(review.processingTime, 0);
        for (const auto& d : review.decisions) EXPECT_EQ(d.action, MeetingQualityAction::keptPrimary);
    }
    const auto [composed, report] = MeetingQualityPassPolicy::compose(result, reviews);
    EXPECT_EQ(composed, result);
    EXPECT_EQ(report.state, MeetingQualityReviewState::keptPrimary);
    EXPECT_EQ(report.skipReason, MeetingQualitySkipReason::none);
    engine->releaseMeetingQualityAudio(recording);
}

TEST_F(LocalEngineMeetingReview, TheMissingMultilingualModelEndsThePassBeforeItStarts) {
    EngineCoordinator coordinator(*engine);
    MeetingQualityCheckpointStore store(dir / "MeetingQuality");
    MeetingQualityPassService service(coordinator, store, healthy);
    const auto result = primary();
    const auto outcome = service.review(kID, recording, result, {SpeechLanguage::spanish});
    EXPECT_EQ(outcome.result, result);
    EXPECT_EQ(outcome.report.state, MeetingQualityReviewState::keptPrimary);
    EXPECT_EQ(outcome.report.skipReason, MeetingQualitySkipReason::secondaryNotInstalled);
    EXPECT_EQ(coordinator.releases, 0);
    EXPECT_FALSE(fs::exists(store.root()));
}

TEST_F(LocalEngineMeetingReview, ADeferredPassResumesFromItsCheckpointAfterARestart) {
    const auto result = primary();
    EngineCoordinator coordinator(*engine);
    coordinator.secondaryInstalled = true;
    coordinator.deferUnit = 1;  // a dictation starts while the second unit is due
    const fs::path root = dir / "MeetingQuality";
    {
        MeetingQualityCheckpointStore store(root);
        MeetingQualityPassService service(coordinator, store, healthy);
        const auto outcome = service.start(kID, recording, result, {SpeechLanguage::spanish}).wait();
        EXPECT_TRUE(outcome.deferred);
        EXPECT_EQ(outcome.report.state, MeetingQualityReviewState::pending);
        EXPECT_EQ(outcome.report.unitCount, 2);
        EXPECT_EQ(outcome.report.reviewedUnitCount, 1);
        EXPECT_EQ(outcome.result, result);
        EXPECT_EQ(store.read(kID).completedReviews.size(), 1u);
    }
    EXPECT_EQ(coordinator.reviews, 1);
    EXPECT_EQ(coordinator.releases, 1);

    // A new store and service, as after a restart: the engine plans the
    // recording again to the same units, so only the open unit is decoded.
    coordinator.deferUnit.reset();
    MeetingQualityCheckpointStore store(root);
    MeetingQualityPassService service(coordinator, store, healthy);
    const auto outcome = service.start(kID, recording, result, {SpeechLanguage::spanish}).wait();
    EXPECT_EQ(coordinator.reviews, 2);
    EXPECT_FALSE(outcome.deferred);
    EXPECT_EQ(outcome.report.state, MeetingQualityReviewState::keptPrimary);
    EXPECT_EQ(outcome.report.skipReason, MeetingQualitySkipReason::none);
    EXPECT_EQ(outcome.report.unitCount, 2);
    EXPECT_EQ(outcome.result, result);
    EXPECT_FALSE(fs::exists(store.path(kID)));
    EXPECT_EQ(coordinator.releases, 2);
}

}  // namespace
}  // namespace vantoril::core
