// The meeting review's own work on a three-hour meeting (180 units, about
// three words a second): judging one unit's spans, composing the whole
// transcript, and rewriting the checkpoint after each unit as a pass does.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/catalog/vantoril_models.h"
#include "core/second_opinion/meeting_quality_checkpoint.h"
#include "core/second_opinion/meeting_quality_pass_policy.h"

namespace {

using namespace vantoril::core;
namespace Policy = MeetingQualityPassPolicy;

// In seconds: 10,800.
constexpr double kMeetingSeconds = 3 * 3600;

const char* const kWords[] = {"el",  "proyecto", "que", "the",     "cliente", "de",  "la",    "reunión",
                              "and", "fecha",    "y",   "entrega", "para",    "los", "datos", "pero"};

// Three words a second, with a pause every ten words so spans stay short.
std::vector<TranscriptWord> words(double from, double to, const SpeechModelID& model, int shift = 0) {
    // The shift sets the first word and also the phase of the pauses. All 16 words of the list
    // differ, so two runs over the same span with shifts 0 and 1 disagree at each position.
    std::vector<TranscriptWord> out;
    int n = shift;
    for (double t = from; t < to; t += 0.33) {
        out.push_back({.text = kWords[n % 16], .startTime = t, .endTime = t + 0.25, .sourceModelID = model});
        // The pause is added to the normal step, so the silence after a tenth word is 0.88 s
        // instead of 0.08 s. Ten words take 4.1 s in all, which makes about 26,300 words in three
        // hours.
        if (++n % 10 == 0) t += 0.8;
    }
    return out;
}

TranscriptionResult primary() {
    TranscriptionMetrics metrics;
    metrics.audioDuration = kMeetingSeconds;
    // The text is left empty; the review and composition benchmarks get their material from the
    // timed words.
    return TranscriptionResult("", std::nullopt, VantorilModels::parakeetTDTSpanishBatch, {}, {},
                               words(0, kMeetingSeconds, VantorilModels::parakeetTDTSpanishBatch), metrics);
}

std::vector<MeetingQualityUnitReview> reviews(const TranscriptionResult& p) {
    std::vector<MeetingQualityUnitReview> out;
    for (const auto& unit : Policy::plan(kMeetingSeconds, {}, 0.25)) {
        // The candidate restarts its word sequence at the unit's decode start, so both its words
        // and its timings differ from the primary's. This gives the review disagreements to judge.
        const MeetingQualityCandidate shifted{
            p.modelID, words(unit.decodeStartTime, unit.decodeEndTime, p.modelID, 1), {}};
        // No language candidate is passed here, unlike in BM_ReviewOneUnit, which supplies both.
        out.push_back(Policy::review(unit, p.words, shifted, std::nullopt, {SpeechLanguage::spanish}, 1));
    }
    return out;
}

void BM_ReviewOneUnit(benchmark::State& state) {
    const auto p = primary();
    // A unit from the middle of the meeting, copied out of the temporary plan. The index needs a
    // plan of more than 90 units, so shortening the meeting or lengthening the units can break it.
    const auto unit = Policy::plan(kMeetingSeconds, {}, 0.25)[90];
    const MeetingQualityCandidate shifted{p.modelID, words(unit.decodeStartTime, unit.decodeEndTime, p.modelID, 1), {}};
    // Shift 2 keeps this candidate apart from the shifted one as well as from the primary.
    const MeetingQualityCandidate language{
        VantorilModels::nemotronLatin2240,
        words(unit.decodeStartTime, unit.decodeEndTime, VantorilModels::nemotronLatin2240, 2),
        {}};
    for (auto _ : state) {
        benchmark::DoNotOptimize(Policy::review(unit, p.words, shifted, language, {SpeechLanguage::spanish}, 1));
    }
}
BENCHMARK(BM_ReviewOneUnit)->Unit(benchmark::kMillisecond);

void BM_ComposeThreeHours(benchmark::State& state) {
    const auto p = primary();
    // All reviews are made before the loop, so only composing is timed.
    const auto all = reviews(p);
    for (auto _ : state) benchmark::DoNotOptimize(Policy::compose(p, all));
    state.counters["words"] = static_cast<double>(p.words.size());
}
BENCHMARK(BM_ComposeThreeHours)->Unit(benchmark::kMillisecond);

// A whole pass's checkpoint writes: 180 saves, each with one review more.
void BM_CheckpointEveryUnit(benchmark::State& state) {
    const auto p = primary();
    const auto all = reviews(p);
    // The process id keeps two runs at the same time out of each other's folder.
    const auto root = std::filesystem::temp_directory_path() / ("meeting-bench-" + std::to_string(::getpid()));
    const MeetingQualityCheckpointStore store(root);
    const auto id = base::UUID::random();
    MeetingQualityCheckpoint checkpoint{.policyVersion = 2,
                                        .identity = {},
                                        .primaryModelID = p.modelID,
                                        .secondaryModelID = VantorilModels::nemotronLatin2240,
                                        .units = Policy::plan(kMeetingSeconds, {}, 0.25),
                                        .completedReviews = {}};
    for (auto _ : state) {
        // Starting from an empty list makes each iteration a whole pass of its own.
        checkpoint.completedReviews.clear();
        for (const auto& review : all) {
            checkpoint.completedReviews.push_back(review);
            // Each save is handed the full checkpoint, not just the new review. Over 180 units
            // that adds up to 1 + 2 + ... + 180 = 16,290 reviews, so the cost of a pass grows with
            // the square of its length.
            store.save(checkpoint, id);
        }
    }
    // The size must be read before the folder is removed on the next line.
    state.counters["finalBytes"] = static_cast<double>(std::filesystem::file_size(store.path(id)));
    std::filesystem::remove_all(root);
}
BENCHMARK(BM_CheckpointEveryUnit)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
