// The long-audio path through real models decodes its chunks at the same
// time on the worker pool. The recogniser logs one line per window between
// the encoder and the decoder when it ignores a language hint (version-2
// models); a log sink that holds the first such line until a second window
// has reached the same point shows that two windows were inside the models
// at once. With one worker, or with windows serialised anywhere in between,
// the second never arrives while the first is held.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/log/log_sink.h"
#include "ossavin/asr/parakeet/chunk_processor.h"
#include "support/mlrt/model_folder.h"
#include "tdt_fixture.h"

namespace ossavin {
namespace {

class RendezvousSink final : public base::LogSink {
public:
    void write(const base::LogRecord& record) override {
        if (record.message.find("Ignoring `language` hint") == std::string::npos) return;
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        if (arrived_ == 1) met_ = changed_.wait_for(lock, std::chrono::seconds(30), [&] { return arrived_ >= 2; });
    }
    bool met() const {
        std::lock_guard lock(mutex_);
        return met_;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    bool met_ = false;
};

TEST(ParallelChunkDecoding, TwoWindowsRunThroughTheModelsAtOnce) {
    mlrt::testing::TempDir dir;
    testing::TdtFixtureOptions o;
    o.tokenIds = {10, 11, 1024};
    o.blankId = 1024;
    o.encoderHidden = 1024;
    testing::ScriptedEncoder speech(o, 188);
    speech.setAll(2, 10, 2);
    testing::ModelSetFiles files;
    files.joint = "JointDecision.mlmodelc";
    testing::writeModelSet(dir.path() / "v2", o, speech, {{10, "\u2581a"}, {11, "\u2581b"}}, files);
    ASRConfig config;
    config.parallelChunkConcurrency = 2;
    config.seamGapRepair = false;
    config.tdtConfig.blankId = 1024;
    auto m = AsrManager::create(config, AsrModels::loadLocal(dir.path() / "v2", AsrModelVersion::v2));
    installChunkProcessor(*m);

    auto sink = std::make_shared<RendezvousSink>();
    base::ScopedLogSinks sinks({sink});
    std::vector<float> samples(700000);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i / 40) % 2 ? 0.1f : -0.1f;
    auto state = TdtDecoderState::make(2);
    const ASRResult r = m->transcribe(samples, state, Language::english);
    EXPECT_TRUE(sink->met()) << "the second window started only after the first had finished";
    EXPECT_FALSE(r.text.empty());
}

}  // namespace
}  // namespace ossavin
