// Key release to pasted text for a 5 s utterance, with the vantoril
// executable on a private desktop (Xvfb, openbox, the accessibility bus, a
// private PulseAudio): the shortcut is held, the utterance is played into
// the microphone at real-time pace, the shortcut is released, and the time
// until the target's text field changes is taken from outside the
// application (a watcher on the accessibility bus reads the field when the
// target reports a change; reading it every few milliseconds instead took
// a tenth of a core from the very model being timed). Counters also give the application's own release-to-delivery
// figure from its metrics file and its stages (stopping the capture and
// its parts, the transcription and the model within it, clean-up, history,
// the insertion call), in milliseconds.
//
// Two model sets: the tiny one, whose encoder costs nothing (so the figure
// is the application's own overhead), and the same with the arithmetic of a
// FastConformer-sized encoder (24 blocks of width 1024) in its encoder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

#include "support/common/poll.h"
#include "support/common/temp_dir.h"
#include "support/desktop/dictation_desktop.h"
#include "support/vantoril_desktop/encoder_work.h"
#include "support/vantoril_desktop/vantoril_on_desktop.h"

namespace {

using vantoril::e2e::VantorilOnDesktop;

constexpr double kUtteranceSeconds = 5.0;

// A spoken utterance of exactly kUtteranceSeconds at 48 kHz.
std::vector<std::int16_t> utterance(const std::filesystem::path& folder) {
    auto samples = test_support::spokenSentence(
        "hola mundo, esto es un dictado de cinco segundos para medir cuanto tarda el texto", folder, "es");
    samples.resize(static_cast<std::size_t>(kUtteranceSeconds * 48000), 0);
    return samples;
}

// One dictation of the utterance into the target's first window.
struct TimedDictation {
    double releaseToText = 0;  // seconds, seen from outside
    std::optional<vantoril::e2e::DeliveredDictation> metrics;
};

std::optional<TimedDictation> dictate(test_support::DictationDesktop& desktop, VantorilOnDesktop& app,
                                      test_support::TargetApplication& target, const std::vector<std::int16_t>& speech,
                                      std::chrono::seconds bound, std::string& error) {
    auto watch = desktop.watchField(target.name(), target.title(1), bound);
    const auto before = app.lastDictation();
    desktop.press(VantorilOnDesktop::kShortcut);
    if (!test_support::pollUntil([&] { return app.microphoneInUse(); }, bound)) {
        desktop.release(VantorilOnDesktop::kShortcut);
        error = "the application did not record";
        return std::nullopt;
    }
    desktop.speak(speech);
    const auto released = std::chrono::steady_clock::now();
    desktop.release(VantorilOnDesktop::kShortcut);
    const auto changed = watch->waitForChange();
    if (!changed) {
        error = "the text did not arrive";
        return std::nullopt;
    }
    TimedDictation timed;
    timed.releaseToText = std::chrono::duration<double>(*changed - released).count();
    // The metrics file is replaced after the paste: wait for this one.
    test_support::pollUntil(
        [&] {
            timed.metrics = app.lastDictation();
            return timed.metrics && (!before || timed.metrics->releaseToDeliveryTime != before->releaseToDeliveryTime);
        },
        bound);
    // Back to idle before the next press.
    test_support::pollUntil([&] { return !app.capsuleShown() && !app.microphoneInUse(); }, bound);
    return timed;
}

void dictationLatency(benchmark::State& state, bool fastConformer) {
    if (const std::string missing = test_support::missingDesktopTools(); !missing.empty()) {
        state.SkipWithError(("missing: " + missing).c_str());
        return;
    }
    test_support::TempDir scratch;
    test_support::DictationDesktop desktop;
    const auto speech = utterance(scratch.path());
    VantorilOnDesktop app(desktop, scratch.path(),
                          fastConformer ? vantoril::e2e::EncoderWork([](mlrt::testing::WeightBlobWriter& weights) {
                              return vantoril::e2e::fastConformerEncoderWork(weights);
                          })
                                        : vantoril::e2e::EncoderWork());
    app.start({});
    auto target = desktop.openTarget("TargetApp");
    // A first dictation loads the model (a large one takes minutes on a
    // loaded machine); it is not timed.
    std::string error;
    if (!dictate(desktop, app, *target, speech, std::chrono::seconds(600), error)) {
        state.SkipWithError(("warm-up: " + error).c_str());
        return;
    }
    // The machine's other work decides how much of the cores the model
    // gets: the one-minute load average is reported before and after.
    double load[1] = {0};
    if (getloadavg(load, 1) == 1) state.counters["load_average_before"] = load[0];
    double delivery = 0;
    int dictations = 0;
    // Where the time goes, averaged over the timed dictations: the stages
    // of the application's own metrics file, in milliseconds.
    std::map<std::string, double> stages;
    for (auto _ : state) {
        const auto timed = dictate(desktop, app, *target, speech, std::chrono::seconds(120), error);
        if (!timed) {
            state.SkipWithError(error.c_str());
            break;
        }
        state.SetIterationTime(timed->releaseToText);
        if (timed->metrics) {
            delivery += timed->metrics->releaseToDeliveryTime;
            ++dictations;
            for (const char* stage :
                 {"captureStopTime", "captureStopDispatchTime", "captureDeviceStopTime", "captureStreamDrainTime",
                  "captureWriterFinishTime", "transcriptionWallTime", "modelProcessingTime", "deterministicCleanupTime",
                  "historyPersistenceTime", "insertionCallTime"})
                if (auto it = timed->metrics->numbers.find(stage); it != timed->metrics->numbers.end())
                    stages[stage] += it->second;
        }
    }
    if (getloadavg(load, 1) == 1) state.counters["load_average_after"] = load[0];
    if (dictations > 0) {
        state.counters["app_release_to_delivery_ms"] = 1000.0 * delivery / dictations;
        for (const auto& [stage, total] : stages) state.counters[stage + "_ms"] = 1000.0 * total / dictations;
    }
}

}  // namespace

BENCHMARK_CAPTURE(dictationLatency, tiny_models, false)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK_CAPTURE(dictationLatency, fastconformer_encoder, true)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK_MAIN();
