// Streaming sessions of the local engine, opened through the engine contract
// (or, where a test orders the claims itself, over an ownership it holds)
// over recognisers written here (what they decode does not matter, only
// what the sessions feed them and make of their answers).

#include "local_engine/streaming/streaming_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "ended_session_failure.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "support/common/hold.h"
#include "support/common/lock_wait.h"
#include "support/common/poll.h"
#include "support/common/temp_dir.h"

namespace vantoril::local {
namespace {

using core::SpeechEngineError;
using core::SpeechLanguage;
using core::VantorilModels;

// A multilingual recogniser that records every call and answers from a script.
class ScriptedNemotron final : public NemotronStreamingManaging {
public:
    std::mutex mutex;
    std::vector<std::size_t> processed;  // sample counts of successful process calls
    std::vector<std::optional<std::string>> hints;
    std::vector<std::vector<ossavin::CustomVocabularyTerm>> vocabularies;
    int resets = 0;
    int failuresLeft = 0;              // the next process calls that throw
    std::deque<std::string> partials;  // one per process call; the last repeats
    std::string partial;
    FinalTranscript final{"hola mundo", {{"\u2581hola", 1, 0.50, 0.60, 0.9f}, {"\u2581mundo", 2, 0.20, 0.30, 0.9f}}};
    std::optional<std::string> detected = "es";

    void loadModels(const std::filesystem::path&) override {}
    void reset() override {
        std::lock_guard lock(mutex);
        ++resets;
        partial.clear();
    }
    void setLanguage(const std::optional<std::string>& hint) override { hints.push_back(hint); }
    void setCustomVocabulary(const std::vector<ossavin::CustomVocabularyTerm>& terms) override {
        vocabularies.push_back(terms);
    }
    std::string process(const std::vector<float>& samples) override {
        std::lock_guard lock(mutex);
        if (failuresLeft > 0) {
            --failuresLeft;
            throw std::runtime_error("decoder failed");
        }
        processed.push_back(samples.size());
        if (!partials.empty()) {
            partial = partials.front();
            if (partials.size() > 1) partials.pop_front();
        }
        return partial;
    }
    std::string getPartialTranscript() const override { return partial; }
    std::optional<std::string> detectedLanguage() const override { return detected; }
    FinalTranscript finishWithTokenTimings() override { return final; }
    void cleanup() noexcept override { ++*cleanups; }
    std::shared_ptr<std::atomic<int>> cleanups = std::make_shared<std::atomic<int>>(0);
};

// An English windowed recogniser of the streaming contract: its partial text
// is the number of samples it has decoded, reported also from inside its
// decoding as a real one does.
class CountingUnified final : public ossavin::StreamingAsrManager {
public:
    std::mutex mutex;
    std::size_t samples = 0;
    int resets = 0;
    std::string fixedPartial;  // when set, reported instead of the count
    PartialTranscriptCallback callback;

    std::string displayName() const override { return "counting"; }
    void loadModels() override {}
    void appendAudio(const platform::PcmBuffer& buffer) override {
        std::lock_guard lock(mutex);
        samples += buffer.frameLength();
    }
    void processBufferedAudio() override {
        PartialTranscriptCallback report;
        {
            std::lock_guard lock(mutex);
            report = callback;
        }
        if (report) report(getPartialTranscript());
    }
    std::string finish() override { return "final " + getPartialTranscript(); }
    void reset() override {
        std::lock_guard lock(mutex);
        ++resets;
        samples = 0;
    }
    void cleanup() noexcept override {}
    void setPartialTranscriptCallback(PartialTranscriptCallback c) override {
        std::lock_guard lock(mutex);
        callback = std::move(c);
    }
    std::string getPartialTranscript() const override {
        std::lock_guard lock(const_cast<std::mutex&>(mutex));
        return fixedPartial.empty() ? std::to_string(samples) : fixedPartial;
    }
};

using test_support::Hold;

// Which of the test's threads calls: set by the thread itself.
thread_local std::string caller = "test";

// The stream of a recogniser whose text names the stream it belongs to:
// "s<streams begun>:<samples fed since>". Every call is logged with the
// caller that made it, and the next feed or finish can be held before it
// takes effect.
class StreamRecorder {
public:
    struct Event {
        std::string caller;
        std::string call;
    };

    void reset() {
        std::lock_guard lock(mutex_);
        ++streams_;
        samples_ = 0;
        log("reset");
    }
    void feed(std::size_t samples) {
        holdIfArmed();
        std::lock_guard lock(mutex_);
        samples_ += samples;
        log("feed");
    }
    std::string text() {
        std::lock_guard lock(mutex_);
        log("read");
        return "s" + std::to_string(streams_) + ":" + std::to_string(samples_);
    }
    void finishing() {
        holdIfArmed();
        std::lock_guard lock(mutex_);
        log("finish");
    }
    std::shared_ptr<Hold> holdNext() {
        std::lock_guard lock(mutex_);
        armed_ = std::make_shared<Hold>();
        return armed_;
    }
    std::vector<Event> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    void holdIfArmed() {
        std::shared_ptr<Hold> hold;
        {
            std::lock_guard lock(mutex_);
            hold = std::exchange(armed_, nullptr);
        }
        if (hold) hold->block();
    }
    void log(std::string call) { events_.push_back({caller, std::move(call)}); }

    std::mutex mutex_;
    int streams_ = 0;
    std::size_t samples_ = 0;
    std::shared_ptr<Hold> armed_;
    std::vector<Event> events_;
};

class RecordingNemotron final : public NemotronStreamingManaging {
public:
    explicit RecordingNemotron(std::shared_ptr<StreamRecorder> recorder) : recorder_(std::move(recorder)) {}
    void loadModels(const std::filesystem::path&) override {}
    void reset() override { recorder_->reset(); }
    void setLanguage(const std::optional<std::string>&) override {}
    void setCustomVocabulary(const std::vector<ossavin::CustomVocabularyTerm>&) override {}
    std::string process(const std::vector<float>& samples) override {
        recorder_->feed(samples.size());
        return recorder_->text();
    }
    std::string getPartialTranscript() const override { return recorder_->text(); }
    std::optional<std::string> detectedLanguage() const override { return "es"; }
    FinalTranscript finishWithTokenTimings() override {
        recorder_->finishing();
        return {recorder_->text(), {}};
    }
    void cleanup() noexcept override {}

private:
    std::shared_ptr<StreamRecorder> recorder_;
};

// Reports its text from inside its decoding as well, as the real one does.
class RecordingUnified final : public ossavin::StreamingAsrManager {
public:
    explicit RecordingUnified(std::shared_ptr<StreamRecorder> recorder) : recorder_(std::move(recorder)) {}
    std::string displayName() const override { return "recording"; }
    void loadModels() override {}
    void appendAudio(const platform::PcmBuffer& buffer) override { recorder_->feed(buffer.frameLength()); }
    void processBufferedAudio() override {
        PartialTranscriptCallback report;
        {
            std::lock_guard lock(mutex_);
            report = callback_;
        }
        if (report) report(recorder_->text());
    }
    std::string finish() override {
        recorder_->finishing();
        return recorder_->text();
    }
    void reset() override { recorder_->reset(); }
    void cleanup() noexcept override {}
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override {
        std::lock_guard lock(mutex_);
        callback_ = std::move(callback);
    }
    std::string getPartialTranscript() const override { return recorder_->text(); }

private:
    std::shared_ptr<StreamRecorder> recorder_;
    std::mutex mutex_;
    PartialTranscriptCallback callback_;
};

// The texts a partial handler received.
class Reports {
public:
    core::PartialTextHandler handler() {
        return [this](const std::string& text) {
            std::lock_guard lock(mutex_);
            texts_.push_back(text);
        };
    }
    std::vector<std::string> texts() {
        std::lock_guard lock(mutex_);
        return texts_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> texts_;
};

class StreamingSessionsTest : public ::testing::Test {
protected:
    test_support::TempDir dir;
    const core::SpeechModelID nemotronModel = VantorilModels::nemotronLatin1120;
    const core::SpeechModelID unifiedModel = VantorilModels::parakeetUnifiedEnglish320;
    std::shared_ptr<ScriptedNemotron> nemotron = std::make_shared<ScriptedNemotron>();
    std::shared_ptr<CountingUnified> unified = std::make_shared<CountingUnified>();
    std::unique_ptr<OssavinSpeechEngine> engine;

    void SetUp() override {
        ossavin::DownloadContext context;
        context.modelsRoot = dir / "Models";
        context.offline = true;
        OssavinSpeechEngineOptions options;
        options.temporaryRoot = dir.path();
        engine = std::make_unique<OssavinSpeechEngine>(context, options);
        engine->adoptNemotronManager(nemotron, nemotronModel);
        engine->adoptUnifiedStreamingManager(unified, unifiedModel);
    }

    core::StreamingSessionConfiguration configuration(const core::SpeechModelID& model,
                                                      std::vector<SpeechLanguage> languages = {}) const {
        return core::StreamingSessionConfiguration(model, std::move(languages), core::TranscriptionMode::dictation);
    }
};

TEST_F(StreamingSessionsTest, NemotronFeedsThePreambleOnceAndShiftsWordTimesBack) {
    std::vector<std::string> reported;
    auto session = engine->makeStreamingSession(configuration(nemotronModel, {SpeechLanguage::german}),
                                                [&](const std::string& text) { reported.push_back(text); });
    EXPECT_EQ(nemotron->resets, 1);
    EXPECT_EQ(nemotron->hints, (std::vector<std::optional<std::string>>{"de-DE"}));
    nemotron->partials = {"", "ho", "ho", "hola", ""};
    session->append({});  // nothing fed, nothing reported
    EXPECT_TRUE(nemotron->processed.empty());
    for (int i = 0; i < 4; ++i) session->append(std::vector<float>(1600, 0.1f));
    // 5120 zeros, then the 1600, then only the appended samples.
    EXPECT_EQ(nemotron->processed, (std::vector<std::size_t>{5120, 1600, 1600, 1600, 1600}));
    // Changes only; a change to empty is reported too.
    EXPECT_EQ(reported, (std::vector<std::string>{"ho", "hola", ""}));

    const auto result = session->finish();
    EXPECT_EQ(result.text, "hola mundo");
    EXPECT_DOUBLE_EQ(result.metrics.audioDuration, 6400.0 / 16000);
    ASSERT_EQ(result.words.size(), 2u);
    EXPECT_NEAR(result.words[0].startTime, 0.18, 1e-9);
    EXPECT_EQ(result.words[1].startTime, 0);  // timed inside the preamble
    EXPECT_EQ(result.detectedLanguages, std::vector<SpeechLanguage>{SpeechLanguage::spanish});
    EXPECT_TRUE(result.metrics.firstPartialLatency);
    EXPECT_TRUE(result.metrics.finalizationLatency);
}

TEST_F(StreamingSessionsTest, AFailedPreambleIsFedAgain) {
    auto session = engine->makeStreamingSession(configuration(nemotronModel), {});
    nemotron->failuresLeft = 1;
    EXPECT_THROW(session->append(std::vector<float>(1600, 0.1f)), std::runtime_error);
    session->append(std::vector<float>(1600, 0.1f));
    // Without the preamble the recogniser's times would start 0.32 s late
    // and every word would come out 0.32 s early.
    EXPECT_EQ(nemotron->processed, (std::vector<std::size_t>{5120, 1600}));
    EXPECT_EQ(nemotron->hints, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(StreamingSessionsTest, AutomaticAmongLanguagesMeansNoHintAndVocabularyIsPassedOn) {
    const core::VocabularyBiasTerm empty("", {});
    const core::VocabularyBiasTerm term("Vantoril", {});
    auto config = configuration(nemotronModel, {SpeechLanguage::automatic, SpeechLanguage::german});
    config.vocabulary = {empty, term};
    auto session = engine->makeStreamingSession(config, {});
    EXPECT_EQ(nemotron->hints, (std::vector<std::optional<std::string>>{std::nullopt}));
    ASSERT_EQ(nemotron->vocabularies.size(), 1u);
    ASSERT_EQ(nemotron->vocabularies[0].size(), 1u);
    EXPECT_EQ(nemotron->vocabularies[0][0].text, "Vantoril");
    const auto result = session->finish();
    EXPECT_EQ(result.metrics.audioDuration, 0);
    EXPECT_FALSE(result.metrics.firstPartialLatency);
}

TEST_F(StreamingSessionsTest, UnifiedReportsEveryNonEmptyPartialAndFinishesInEnglish) {
    unified->fixedPartial = "same";
    std::mutex reportedMutex;
    std::vector<std::string> reported;
    auto session = engine->makeStreamingSession(configuration(unifiedModel), [&](const std::string& text) {
        std::lock_guard lock(reportedMutex);
        reported.push_back(text);
    });
    for (int i = 0; i < 3; ++i) session->append(std::vector<float>(2560, 0.1f));
    // Once from the recogniser's decoding and once from the session, each time.
    EXPECT_EQ(reported, std::vector<std::string>(6, "same"));
    unified->fixedPartial.clear();
    const auto result = session->finish();
    EXPECT_EQ(result.text, "final 7680");
    EXPECT_EQ(result.detectedLanguages, std::vector<SpeechLanguage>{SpeechLanguage::english});
    EXPECT_DOUBLE_EQ(result.metrics.audioDuration, 7680.0 / 16000);
}

TEST_F(StreamingSessionsTest, BatchTranscriptionFeedsSlicesAndReplacesLoadTimes) {
    const auto result = engine->transcribe(std::vector<float>(4000, 0.1f), configuration(nemotronModel));
    EXPECT_EQ(nemotron->processed, (std::vector<std::size_t>{5120, 1600, 1600, 800}));
    EXPECT_EQ(result.metrics.audioDecodeTime, 0.0);
    EXPECT_DOUBLE_EQ(result.metrics.audioDuration, 0.25);

    const auto empty = engine->transcribe(std::vector<float>{}, configuration(nemotronModel));
    EXPECT_EQ(empty.metrics.audioDuration, 0);
    EXPECT_EQ(empty.text, "hola mundo");
}

TEST_F(StreamingSessionsTest, ABatchTranscriptionNeverCorruptsALiveSessionOfTheSameModel) {
    for (const auto& model : {nemotronModel, unifiedModel}) {
        SCOPED_TRACE(model.rawValue);
        auto live = engine->makeStreamingSession(configuration(model), {});
        live->append(std::vector<float>(1600, 0.1f));
        try {
            engine->transcribe(std::vector<float>(3200, 0.1f), configuration(model));
            FAIL() << "the batch shared the live recogniser";
        } catch (const SpeechEngineError& error) {
            EXPECT_EQ(error.kind(), SpeechEngineError::Kind::unavailable);
        }
        live->append(std::vector<float>(1600, 0.1f));
        const auto result = live->finish();
        EXPECT_DOUBLE_EQ(result.metrics.audioDuration, 0.2);
        // Once the live session is over, batches run again.
        EXPECT_NO_THROW(engine->transcribe(std::vector<float>(3200, 0.1f), configuration(model)));
    }
    EXPECT_EQ(unified->samples, 3200u);
}

TEST_F(StreamingSessionsTest, ANewLiveSessionReplacesTheEarlierOne) {
    auto first = engine->makeStreamingSession(configuration(nemotronModel), {});
    first->append(std::vector<float>(1600, 0.1f));
    auto second = engine->makeStreamingSession(configuration(nemotronModel), {});
    EXPECT_EQ(nemotron->resets, 2);
    // The replaced session no longer feeds the shared recogniser.
    EXPECT_THROW(first->append(std::vector<float>(1600, 0.1f)), SpeechEngineError);
    first->cancel();
    EXPECT_EQ(nemotron->resets, 2);
    second->append(std::vector<float>(1600, 0.1f));
    EXPECT_EQ(nemotron->processed, (std::vector<std::size_t>{5120, 1600, 5120, 1600}));
}

// How long a broken engine is given to begin the next stream while a call of
// the old session is held; a sound one keeps it waiting, so on a sound engine
// this is only the time the test waits before letting the held call go.
constexpr std::chrono::milliseconds kNextStreamGrace{500};

TEST_F(StreamingSessionsTest, ACallInFlightNeverActsOnTheNextSessionsStream) {
    // A call of one session is held inside the recogniser, past its ticket
    // check, while that session is cancelled or replaced and the next one
    // opens and appends. The held call must end on its own stream before the
    // next stream begins; its session's handler must hear nothing once the
    // session is over; and the next stream must hold the next session's
    // audio alone.
    enum class Held { append, finish };
    struct Case {
        const char* name;
        bool unifiedRecogniser;
        Held held;
        bool cancelled;
    };
    const Case cases[] = {
        {"multilingual: an append, cancelled", false, Held::append, true},
        {"multilingual: an append, replaced", false, Held::append, false},
        {"multilingual: a finish, cancelled", false, Held::finish, true},
        {"unified: an append, cancelled", true, Held::append, true},
        {"unified: an append, replaced", true, Held::append, false},
        {"unified: a finish, cancelled", true, Held::finish, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto recorder = std::make_shared<StreamRecorder>();
        const core::SpeechModelID model = c.unifiedRecogniser ? unifiedModel : nemotronModel;
        if (c.unifiedRecogniser)
            engine->adoptUnifiedStreamingManager(std::make_shared<RecordingUnified>(recorder), model);
        else
            engine->adoptNemotronManager(std::make_shared<RecordingNemotron>(recorder), model);
        const std::size_t preamble = c.unifiedRecogniser ? 0 : kOnsetPreambleSamples;

        Reports oldReports;
        auto old = engine->makeStreamingSession(configuration(model), oldReports.handler());
        old->append(std::vector<float>(100, 0.1f));
        const auto heardBefore = oldReports.texts();
        ASSERT_FALSE(heardBefore.empty());

        const auto hold = recorder->holdNext();
        std::exception_ptr oldError;
        std::thread oldCall([&] {
            caller = "old";
            try {
                if (c.held == Held::append)
                    old->append(std::vector<float>(200, 0.1f));
                else
                    old->finish();
            } catch (...) {
                oldError = std::current_exception();
            }
        });
        const bool reached = hold->waitUntilReached();
        if (c.cancelled) {
            // The cancel cuts the held call short at once, without waiting for it.
            auto cancelling = std::async(std::launch::async, [&] { old->cancel(); });
            EXPECT_EQ(cancelling.wait_for(test_support::kMachineBound), std::future_status::ready);
        }
        Reports nextReports;
        std::shared_ptr<core::StreamingTranscriptionSession> next;
        std::atomic<bool> nextAppended{false};
        std::thread nextCall([&] {
            caller = "next";
            next = engine->makeStreamingSession(configuration(model), nextReports.handler());
            next->append(std::vector<float>(300, 0.1f));
            nextAppended = true;
        });
        test_support::pollUntil([&] { return nextAppended.load(); }, kNextStreamGrace);
        hold->release();
        oldCall.join();
        nextCall.join();
        ASSERT_TRUE(reached);

        // Every call of the old session came before the next stream began.
        const auto events = recorder->events();
        std::ptrdiff_t lastOfOld = -1;
        std::ptrdiff_t firstOfNext = -1;
        for (std::size_t i = 0; i < events.size(); ++i) {
            const auto at = static_cast<std::ptrdiff_t>(i);
            if (events[i].caller == "old") lastOfOld = at;
            if (events[i].caller == "next" && firstOfNext < 0) firstOfNext = at;
        }
        ASSERT_GE(firstOfNext, 0);
        EXPECT_LT(lastOfOld, firstOfNext) << "a call of the old session acted on the next stream";

        EXPECT_EQ(oldReports.texts(), heardBefore) << "the old session's handler heard a stream after its own";
        if (c.held == Held::finish)
            EXPECT_TRUE(failedAsAnEndedSession(oldError)) << "a finish cut short";
        else
            EXPECT_FALSE(oldError);
        EXPECT_THROW(old->append(std::vector<float>(100, 0.1f)), SpeechEngineError);

        const std::string nextText = recorder->text();
        EXPECT_EQ(nextText.substr(nextText.find(':')), ":" + std::to_string(preamble + 300));
        const auto nextHeard = nextReports.texts();
        ASSERT_FALSE(nextHeard.empty());
        for (const auto& text : nextHeard) EXPECT_EQ(text, nextText);
        next->cancel();
    }
}

TEST_F(StreamingSessionsTest, AnOpenWaitingBehindACallInFlightNeverBeginsAStreamOnceReplaced) {
    // A call of the old session is held inside the recogniser while a new
    // session is opened: it has claimed the recogniser and its open waits for
    // the turn. Before that comes, a third session claims the recogniser and
    // its open waits too. Once the held call is let go, the replaced
    // session's open must fail as a session that has ended and never reach
    // the recogniser: whichever of the two waiting opens gets the turn first,
    // its reset and settings would begin a stream of no session, and after
    // the third session's open they would wipe that session's stream. The
    // sessions are opened over an ownership the test holds, each claim (the
    // ticket) made on the test's thread as the engine makes it just before
    // the open, so the test orders the claims.
    for (const bool unifiedRecogniser : {false, true}) {
        SCOPED_TRACE(unifiedRecogniser ? "unified" : "multilingual");
        const core::SpeechModelID model = unifiedRecogniser ? unifiedModel : nemotronModel;
        auto recorder = std::make_shared<StreamRecorder>();
        auto nemotronStandIn = std::make_shared<RecordingNemotron>(recorder);
        auto unifiedStandIn = std::make_shared<RecordingUnified>(recorder);
        auto ownership = std::make_shared<StreamOwnership>(model);
        const std::size_t preamble = unifiedRecogniser ? 0 : kOnsetPreambleSamples;
        const auto open =
            [&](std::unique_ptr<StreamTicket> ticket,
                core::PartialTextHandler onPartial) -> std::shared_ptr<core::StreamingTranscriptionSession> {
            if (unifiedRecogniser)
                return OssaUnifiedSession::open(unifiedStandIn, std::move(ticket), model, std::move(onPartial));
            return OssaNemotronSession::open(nemotronStandIn, std::move(ticket), configuration(model),
                                             std::move(onPartial));
        };
        const auto claim = [&] { return std::make_unique<StreamTicket>(ownership, StreamOwnership::Use::live); };
        // Asleep on a lock of the ownership: the turn, the one lock held then.
        const auto waitsForTheTurn = [&](const std::atomic<pid_t>& thread) {
            return test_support::pollUntil(
                [&] { return test_support::waitsOnLockWithin(thread, ownership.get(), sizeof(StreamOwnership)); },
                test_support::kMachineBound);
        };

        auto old = open(claim(), {});
        old->append(std::vector<float>(100, 0.1f));
        const auto hold = recorder->holdNext();
        std::exception_ptr oldError;
        std::thread oldCall([&] {
            caller = "old";
            try {
                old->append(std::vector<float>(200, 0.1f));
            } catch (...) {
                oldError = std::current_exception();
            }
        });
        const bool reached = hold->waitUntilReached();

        auto replacedTicket = claim();
        std::atomic<pid_t> replacedThread{0};
        std::exception_ptr replacedError;
        std::thread replacedOpen([&] {
            caller = "replaced";
            replacedThread = test_support::threadID();
            try {
                open(std::move(replacedTicket), [](const std::string&) {});
            } catch (...) {
                replacedError = std::current_exception();
            }
        });
        const bool replacedWaited = waitsForTheTurn(replacedThread);

        auto nextTicket = claim();
        Reports nextReports;
        std::shared_ptr<core::StreamingTranscriptionSession> next;
        std::atomic<pid_t> nextThread{0};
        std::thread nextCall([&] {
            caller = "next";
            nextThread = test_support::threadID();
            next = open(std::move(nextTicket), nextReports.handler());
            next->append(std::vector<float>(300, 0.1f));
        });
        const bool nextWaited = waitsForTheTurn(nextThread);
        hold->release();
        oldCall.join();
        replacedOpen.join();
        nextCall.join();
        ASSERT_TRUE(reached);
        ASSERT_TRUE(replacedWaited) << "the replaced session's open never waited for the turn";
        ASSERT_TRUE(nextWaited) << "the next session's open never waited for the turn";
        // The held call got past its check before its session was replaced.
        EXPECT_FALSE(oldError);

        for (const auto& event : recorder->events())
            EXPECT_NE(event.caller, "replaced") << "the replaced session's open reached the recogniser: " << event.call;
        EXPECT_TRUE(failedAsAnEndedSession(replacedError)) << "the replaced session's open";
        // Two streams began, the old one's and the next one's, and the next
        // one holds the next session's audio alone.
        const std::string nextText = recorder->text();
        EXPECT_EQ(nextText, "s2:" + std::to_string(preamble + 300));
        const auto nextHeard = nextReports.texts();
        ASSERT_FALSE(nextHeard.empty());
        for (const auto& text : nextHeard) EXPECT_EQ(text, nextText);
        next->cancel();
    }
}

TEST_F(StreamingSessionsTest, BatchFamiliesAndUnknownModelsDoNotStream) {
    struct Case {
        core::SpeechModelID model;
        SpeechEngineError::Kind kind;
        std::string message;
    };
    const std::vector<Case> cases = {
        {VantorilModels::parakeetTDTSpanishBatch, SpeechEngineError::Kind::unsupportedStreaming,
         "Model does not support streaming: local.parakeet-tdt-v3-es-batch"},
        {core::SpeechModelID{"local.nothing"}, SpeechEngineError::Kind::unsupportedModel,
         "Unsupported model: local.nothing"},
    };
    for (const auto& c : cases) {
        try {
            engine->makeStreamingSession(configuration(c.model), {});
            FAIL() << c.model.rawValue;
        } catch (const SpeechEngineError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

TEST_F(StreamingSessionsTest, UnloadingNeverFreesARecogniserASessionHolds) {
    EXPECT_TRUE(engine->isPrepared(nemotronModel));
    auto live = engine->makeStreamingSession(configuration(nemotronModel), {});
    engine->unload(nemotronModel);
    EXPECT_FALSE(engine->isPrepared(nemotronModel));
    EXPECT_EQ(*nemotron->cleanups, 0);
    // The open session keeps a working recogniser to the end.
    live->append(std::vector<float>(1600, 0.1f));
    EXPECT_EQ(live->finish().text, "hola mundo");

    // With nobody holding it, unloading releases its models.
    auto other = std::make_shared<ScriptedNemotron>();
    engine->adoptNemotronManager(other, VantorilModels::nemotronFull1120);
    const auto cleanups = other->cleanups;
    other.reset();
    engine->unload(VantorilModels::nemotronFull1120);
    EXPECT_EQ(*cleanups, 1);
    // An unloaded model without files cannot be opened again.
    EXPECT_ANY_THROW(engine->makeStreamingSession(configuration(VantorilModels::nemotronFull1120), {}));
}

TEST(PCMBufferFactoryTest, MakesA16kMonoFloatBufferOfTheSamples) {
    const auto buffer = PCMBufferFactory::make({0.25f, -0.5f, 1.0f});
    EXPECT_EQ(buffer.format(), platform::AudioFormat::monoFloat(16000));
    EXPECT_EQ(buffer.frameLength(), 3u);
    EXPECT_EQ(buffer.floatChannelData(0)[1], -0.5f);
}

}  // namespace
}  // namespace vantoril::local
