// Transcription through the engine contract with the tiny Parakeet model set
// installed from the loopback hub: files in memory and disk-backed, a
// 10-minute file through the long-audio chunking, the private folder of
// decoded audio, no temporary file left on any path, and meeting review.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "ossavin/asr/tdt_fixture.h"
#include "platform/audio/audio_file_writer.h"
#include "support/common/temp_dir.h"
#include "support/hub_server/hub_server.h"

namespace vantoril::local {
namespace {

namespace fs = std::filesystem;
using core::SpeechEngineError;
using core::SpeechLanguage;
using core::VantorilModels;
using test_support::HubServer;

constexpr int kBlank = 8192;

// Writes a mono file, `seconds` long, of 2 s bursts of a 440 Hz tone each
// followed by 1 s of silence; written a block at a time.
void writeSpeechFile(const fs::path& file, double seconds, double rate = 16000) {
    platform::AudioFileWriter writer(file, platform::AudioContainer::wav, platform::AudioEncoding::pcm16, rate, 1);
    // The length is counted in samples and fractions are dropped: 2.5 s at 16000 Hz is 40000
    // samples, written as blocks of 16000, 16000 and 8000.
    const auto total = static_cast<std::int64_t>(seconds * rate);
    std::vector<float> block;
    for (std::int64_t offset = 0; offset < total; offset += 16000) {
        const std::int64_t count = std::min<std::int64_t>(16000, total - offset);
        block.assign(static_cast<std::size_t>(count), 0.0f);
        for (std::int64_t i = 0; i < count; ++i) {
            // Time is taken from the position in the whole file, not in the block, so the tone and
            // the 3 s pattern run on across block edges without a jump.
            const double t = static_cast<double>(offset + i) / rate;
            // The first two seconds of each three hold the tone: t = 3.5 leaves 0.5 and sounds, t
            // = 2.5 stays at 2.5 and keeps the zero already in the block.
            if (std::fmod(t, 3.0) < 2.0)
                block[static_cast<std::size_t>(i)] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
        }
        writer.writeInterleaved(block.data(), block.size());
    }
    // Closed before returning, because callers open, measure or cut the file straight away.
    writer.close();
}

// Opening the folder with an error code makes a missing folder give an empty list instead of an
// exception.
std::vector<fs::path> entries(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) found.push_back(entry.path());
    return found;
}

// A multilingual recogniser that fails after a number of process calls.
class FailingNemotron final : public NemotronStreamingManaging {
public:
    // The number of process calls that succeed before the first failure. Tests that need a working
    // recogniser set it far above the number of slices they feed.
    int callsBeforeFailure = 3;
    int resets = 0;
    std::vector<std::size_t> processed;
    void loadModels(const fs::path&) override {}
    void reset() override { ++resets; }
    void setLanguage(const std::optional<std::string>&) override {}
    void setCustomVocabulary(const std::vector<ossavin::CustomVocabularyTerm>&) override {}
    std::string process(const std::vector<float>& samples) override {
        // The old value is tested and then lowered. Starting from 3, the calls see 3, 2 and 1 and
        // pass, and the fourth sees 0 and throws, as do all later ones. The size is recorded after
        // this check, so `processed` lists only the accepted calls.
        if (callsBeforeFailure-- <= 0) throw std::runtime_error("decoder failed");
        processed.push_back(samples.size());
        return {};
    }
    std::string getPartialTranscript() const override { return {}; }
    // Always French, whatever language was set, so a test that asks for automatic can tell that
    // the answer came from the recogniser.
    std::optional<std::string> detectedLanguage() const override { return "fr"; }
    // The word starts at 0.5 s on the recogniser's own clock, which includes the preamble fed
    // first. The tests expect the engine to take that preamble off again.
    FinalTranscript finishWithTokenTimings() override { return {"bonjour", {{"\u2581bonjour", 1, 0.5, 0.7, 0.9f}}}; }
    void cleanup() noexcept override {}
};

// SetUp publishes the Parakeet set without installing it; a test's first use of the model does
// that. The engine's temporary root is kept apart from the served files, models and downloads, so
// whatever is found below it came from decoding audio.
class EngineTranscriptionTest : public ::testing::Test {
protected:
    HubServer hub;
    test_support::TempDir dir;
    fs::path tmp;  // the engine's temporary root: its private folder goes here
    ossavin::DownloadContext context;
    std::unique_ptr<OssavinSpeechEngine> engine;
    const core::SpeechModelID model = VantorilModels::parakeetTDTSpanishBatch;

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
        tmp = dir / "tmp";
        // Created up front because leftoverFiles walks this folder, and the walk throws if it does
        // not exist.
        fs::create_directories(tmp);
        OssavinSpeechEngineOptions engineOptions;
        engineOptions.temporaryRoot = tmp;
        engine = std::make_unique<OssavinSpeechEngine>(context, engineOptions);
    }

    // Requests name the Parakeet model by default; the streaming tests replace modelID afterwards.
    core::TranscriptionRequest request(const fs::path& file, std::vector<SpeechLanguage> languages = {}) const {
        return core::TranscriptionRequest(file, model, std::move(languages), core::TranscriptionMode::dictation);
    }
    // Every decoded-audio file the engine made, wherever it sits below tmp.
    std::size_t leftoverFiles() const {
        std::size_t n = 0;
        // Directories are skipped, so the engine's private folder may stay as long as it is empty.
        for (const auto& entry : fs::recursive_directory_iterator(tmp))
            if (!entry.is_directory()) ++n;
        return n;
    }
};

TEST_F(EngineTranscriptionTest, ShortFilesDecodeInMemoryAndLongOnesFromAPrivateFile) {
    const fs::path shortFile = dir / "short.wav";
    writeSpeechFile(shortFile, 2.5);
    const auto inMemory = engine->transcribe(request(shortFile));
    EXPECT_EQ(inMemory.text, "hola mundo");
    EXPECT_EQ(inMemory.rawText, "hola mundo");
    EXPECT_EQ(inMemory.modelID, model);
    ASSERT_EQ(inMemory.words.size(), 2u);
    EXPECT_EQ(inMemory.words[0].text, "hola");
    // For this batch model a decode time is reported only when the audio was decoded in memory, so
    // the tests use it to tell which path ran.
    EXPECT_TRUE(inMemory.metrics.audioDecodeTime);
    EXPECT_DOUBLE_EQ(inMemory.metrics.audioDuration, 2.5);
    EXPECT_TRUE(inMemory.metrics.modelConfidence);
    EXPECT_TRUE(inMemory.metrics.peakResidentMemoryBytes);

    // 44.1 kHz, 40 s: past the 30 s limit once converted.
    const fs::path longFile = dir / "long.wav";
    // At 44.1 kHz this is 1764000 samples, which become 640000 at 16 kHz, against a limit of
    // 480000 for 30 s. The different rate also makes the file go through conversion.
    writeSpeechFile(longFile, 40, 44100);
    const auto diskBacked = engine->transcribe(request(longFile));
    EXPECT_FALSE(diskBacked.metrics.audioDecodeTime);
    EXPECT_DOUBLE_EQ(diskBacked.metrics.audioDuration, 40);
    // Searches instead of comparing, because a file this long can yield the phrase more than once.
    EXPECT_NE(diskBacked.text.find("hola mundo"), std::string::npos);
    ASSERT_FALSE(diskBacked.words.empty());
    EXPECT_EQ(leftoverFiles(), 0u);
}

TEST_F(EngineTranscriptionTest, ATenMinuteFileIsChunkedFromDiskToTheEnd) {
    const fs::path file = dir / "meeting.wav";
    writeSpeechFile(file, 600);
    const auto result = engine->transcribe(request(file));
    EXPECT_DOUBLE_EQ(result.metrics.audioDuration, 600);
    EXPECT_FALSE(result.metrics.audioDecodeTime);
    ASSERT_GT(result.words.size(), 20u);
    // A word starting in the last 30 s shows that the chunking reached the end of the file. The
    // loop below then checks that words from successive chunks were joined in time order.
    EXPECT_GT(result.words.back().startTime, 570);
    for (std::size_t i = 1; i < result.words.size(); ++i)
        ASSERT_GE(result.words[i].startTime, result.words[i - 1].startTime) << i;
    EXPECT_EQ(leftoverFiles(), 0u);
}

TEST_F(EngineTranscriptionTest, FailuresLeaveNoDecodedAudioBehind) {
    // A file whose data ends long before its header says: conversion fails
    // midway, after the sample file was made.
    const fs::path cut = dir / "cut.wav";
    writeSpeechFile(cut, 40);
    // The header still announces 40 s while only about half the data is left, so reading starts
    // normally and runs out midway.
    fs::resize_file(cut, fs::file_size(cut) / 2);
    EXPECT_ANY_THROW(engine->transcribe(request(cut)));
    EXPECT_EQ(leftoverFiles(), 0u);

    // A streaming model whose recogniser fails in the middle of a long file.
    auto failing = std::make_shared<FailingNemotron>();
    // Handing the engine a manager puts the fake in place of a real recogniser, so no Nemotron set
    // has to be on the hub.
    engine->adoptNemotronManager(failing, VantorilModels::nemotronFull2240);
    const fs::path longFile = dir / "long.wav";
    writeSpeechFile(longFile, 35);
    auto streamed = request(longFile);
    streamed.modelID = VantorilModels::nemotronFull2240;
    EXPECT_THROW(engine->transcribe(streamed), std::runtime_error);
    // The three accepted calls are the preamble and two slices; the fourth throws while most of
    // the file is still unread.
    EXPECT_EQ(failing->processed.size(), 3u);
    EXPECT_EQ(failing->resets, 2);  // opened, then cancelled
    EXPECT_EQ(leftoverFiles(), 0u);

    // An unsupported language fails before anything is decoded.
    try {
        engine->transcribe(request(longFile, {SpeechLanguage::japanese}));
        ADD_FAILURE() << "Japanese was accepted";
    } catch (const SpeechEngineError& error) {
        EXPECT_STREQ(error.what(), "Parakeet v3 does not support Japanese");
    }
    EXPECT_EQ(leftoverFiles(), 0u);
}

TEST_F(EngineTranscriptionTest, LongStreamingFilesAreFedFromDiskAndKeepTheirResult) {
    auto nemotron = std::make_shared<FailingNemotron>();
    nemotron->callsBeforeFailure = 1000000;
    engine->adoptNemotronManager(nemotron, VantorilModels::nemotronFull2240);
    const fs::path file = dir / "long.wav";
    // One second past the 30 s limit is enough to have the audio fed from disk.
    writeSpeechFile(file, 31);
    auto streamed = request(file, {SpeechLanguage::french});
    streamed.modelID = VantorilModels::nemotronFull2240;
    const auto result = engine->transcribe(streamed);
    EXPECT_EQ(result.text, "bonjour");
    EXPECT_EQ(result.detectedLanguages, std::vector<SpeechLanguage>{SpeechLanguage::french});
    EXPECT_DOUBLE_EQ(result.metrics.audioDuration, 31);
    // Unlike the long Parakeet file, a long file fed to a streaming model does report a decode
    // time.
    EXPECT_TRUE(result.metrics.audioDecodeTime);
    ASSERT_EQ(result.words.size(), 1u);
    // The preamble of 5120 samples lasts 0.32 s at 16 kHz, so the recogniser's 0.5 s becomes 0.18
    // s in the file.
    EXPECT_NEAR(result.words[0].startTime, 0.18, 1e-9);
    // The preamble, then 310 slices of 0.1 s.
    ASSERT_EQ(nemotron->processed.size(), 311u);
    EXPECT_EQ(nemotron->processed.front(), 5120u);
    // 31 s are 496000 samples, exactly 310 slices of 1600, so the last slice is a full one.
    EXPECT_EQ(nemotron->processed.back(), 1600u);
    EXPECT_EQ(leftoverFiles(), 0u);
}

TEST_F(EngineTranscriptionTest, MeetingReviewDecodesUnitsFromOnePrivateFile) {
    const fs::path file = dir / "meeting.wav";
    writeSpeechFile(file, 100);
    engine->prepare(model, {});
    // Review follows a fixed order: prepare the recording, ask for candidates by unit, then
    // release it. The 100 s recording is split into two units that together run from 0 to 100.
    const auto units = engine->prepareMeetingQualityAudio(file);
    ASSERT_EQ(units.size(), 2u);
    EXPECT_EQ(units[0].startTime, 0);
    EXPECT_EQ(units[1].endTime, 100);
    // The same recording spelt another way is the same resource.
    EXPECT_EQ(engine->prepareMeetingQualityAudio(dir / "." / "meeting.wav"), units);

    // One sample file, readable by us alone, in a folder only we can enter.
    const fs::path folder = engine->privateAudioFolder();
    EXPECT_EQ(folder.parent_path(), tmp);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    // The mask keeps the set-id and sticky bits along with the permissions, so the check also
    // fails if one of those is set.
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    const auto files = entries(folder);
    ASSERT_EQ(files.size(), 1u);
    ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    const auto candidate = engine->meetingQualityCandidate(file, units[1], model, {SpeechLanguage::spanish});
    ASSERT_FALSE(candidate.words.empty());
    // Candidate times are relative to the recording, not to the unit, so words from the second
    // unit cannot start before its decoding does. The upper bound allows half a second past the
    // end at 100 s.
    EXPECT_GE(candidate.words.front().startTime, units[1].decodeStartTime);
    EXPECT_LE(candidate.words.back().endTime, 100.5);

    // A multilingual reviewer hears the preamble first and its times come back.
    auto nemotron = std::make_shared<FailingNemotron>();
    nemotron->callsBeforeFailure = 1000000;
    engine->adoptNemotronManager(nemotron, VantorilModels::nemotronLatin2240);
    const auto multilingual =
        engine->meetingQualityCandidate(file, units[1], VantorilModels::nemotronLatin2240, {SpeechLanguage::automatic});
    ASSERT_EQ(multilingual.words.size(), 1u);
    // Two shifts apply here: the 0.32 s preamble comes off the recogniser's 0.5 s, and the start
    // of the unit's decoding is added.
    EXPECT_NEAR(multilingual.words[0].startTime, units[1].decodeStartTime + 0.18, 1e-9);
    EXPECT_EQ(multilingual.detectedLanguages, std::vector<SpeechLanguage>{SpeechLanguage::french});
    EXPECT_EQ(nemotron->processed.front(), 5120u);

    try {
        engine->meetingQualityCandidate(file, units[0], VantorilModels::parakeetUnifiedEnglish320, {});
        ADD_FAILURE() << "a unified model reviewed a unit";
    } catch (const SpeechEngineError& error) {
        EXPECT_EQ(error.kind(), SpeechEngineError::Kind::unsupportedModel);
    }
    // Releasing deletes the sample file. Asking for a candidate afterwards is an error, even with
    // a unit obtained while the recording was prepared.
    engine->releaseMeetingQualityAudio(file);
    EXPECT_TRUE(entries(folder).empty());
    try {
        engine->meetingQualityCandidate(file, units[0], model, {});
        ADD_FAILURE() << "a released recording was reviewed";
    } catch (const SpeechEngineError& error) {
        EXPECT_STREQ(error.what(), "Invalid audio: Meeting review audio is not prepared");
    }
}

TEST_F(EngineTranscriptionTest, DestroyingTheEngineRemovesItsPrivateFolder) {
    const fs::path file = dir / "meeting.wav";
    writeSpeechFile(file, 40);
    // The recording is deliberately not released, so the private folder still holds a sample file
    // when the engine goes away.
    engine->prepareMeetingQualityAudio(file);
    // The path is copied before the reset, since there is no engine left to ask afterwards.
    const fs::path folder = engine->privateAudioFolder();
    engine.reset();
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace vantoril::local
