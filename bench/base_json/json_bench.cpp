// Reading and writing a history-sized document: 2000 entries of the shape
// the stores keep (UUID, date, texts, optional numbers, nested segments).
#include <benchmark/benchmark.h>

#include "base/json/json.h"

namespace {

// decode fills the fields by position, so its values must stay in the order the fields are
// declared, and its keys must match those that encode writes.
struct Segment {
    std::string text;
    std::optional<double> start;
    std::optional<double> end;
    static Segment decode(const base::json::ObjectReader& r) {
        return {r.required<std::string>("text"), r.optional<double>("start"), r.optional<double>("end")};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("text", text);
        w.encode("start", start);
        w.encode("end", end);
    }
};

struct Entry {
    base::UUID id;
    base::Date createdAt;
    std::string text;
    std::string rawText;
    std::string modelID;
    std::optional<double> duration;
    std::vector<Segment> segments;
    // Positional as in Segment: text, rawText and modelID are all strings, so swapping two of them
    // would still compile and fill the wrong fields. The segments are read through
    // Segment::decode.
    static Entry decode(const base::json::ObjectReader& r) {
        return {r.required<base::UUID>("id"),
                r.required<base::Date>("createdAt"),
                r.required<std::string>("text"),
                r.required<std::string>("rawText"),
                r.required<std::string>("modelID"),
                r.optional<double>("duration"),
                r.required<std::vector<Segment>>("segments")};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("id", id);
        w.encode("createdAt", createdAt);
        w.encode("text", text);
        w.encode("rawText", rawText);
        w.encode("modelID", modelID);
        w.encode("duration", duration);
        w.encode("segments", segments);
    }
};

std::vector<Entry> makeEntries() {
    std::vector<Entry> entries;
    for (int i = 0; i < 2000; ++i) {
        // Only the id is random; the other values follow from i, so the document has the same
        // shape in each run.
        Entry e{base::UUID::random(),
                base::Date{} + std::chrono::seconds(1700000000 + i),
                "Meeting notes about the quarterly plan, item " + std::to_string(i),
                "meeting notes about the quarterly plan item " + std::to_string(i),
                "local.parakeet-tdt-v3",
                12.5 + i,
                {}};
        // Each segment lasts 2 s and starts 2.5 s after the one before: s = 3 gives 7.5 to 9.5.
        // Four per entry make 8000 in the document.
        for (int s = 0; s < 4; ++s) e.segments.push_back({"segment " + std::to_string(s), s * 2.5, s * 2.5 + 2.0});
        entries.push_back(std::move(e));
    }
    return entries;
}

// Shared by both benchmarks, so decoding is timed on the same layout that encoding produces; the
// decoder has to be given the matching iso8601 strategy.
const base::json::EncodeOptions kStoreOptions{
    .prettyPrinted = true, .sortedKeys = true, .dateEncoding = base::json::DateEncodingStrategy::iso8601};

void BM_EncodeHistoryPrettySorted(benchmark::State& state) {
    auto entries = makeEntries();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto text = base::json::encode(entries, kStoreOptions);
        // Overwritten, not summed: the entries do not change between rounds, so one size times the
        // iteration count gives the total.
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EncodeHistoryPrettySorted)->Unit(benchmark::kMillisecond);

void BM_DecodeHistory(benchmark::State& state) {
    auto text = base::json::encode(makeEntries(), kStoreOptions);
    for (auto _ : state) {
        // The decoded vector is destroyed at the end of the round, so freeing its strings and
        // segments is timed too.
        auto entries =
            base::json::decode<std::vector<Entry>>(text, {.dateDecoding = base::json::DateDecodingStrategy::iso8601});
        benchmark::DoNotOptimize(entries);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeHistory)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
