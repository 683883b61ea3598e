// Dictation clean-up as the capture path runs it (vocabulary aliases, then
// filler removal), the rewrite validator and the correction detector on
// dictation-sized text, and the vocabulary CSV import.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/cleanup/correction_detector.h"
#include "core/cleanup/transcript_cleanup_validator.h"
#include "core/cleanup/transcript_filler_cleaner.h"
#include "core/presentation/transcript_presentation.h"
#include "core/vocabulary/vocabulary_csv.h"
#include "core/vocabulary/vocabulary_rules.h"

namespace {

using namespace vantoril::core;

// Speech-like text: every seventh word a filler, some vocabulary phrases,
// sentence ends and commas.
std::string transcript(int words) {
    // Three multi-word spoken forms stand here on purpose: "git hub", "post gress" and "term 17
    // phrase". Each matches an alias that vocabulary() builds, so alias application has real
    // replacements to make as well as lookups that fail. The fillers come bare, with a comma and
    // capitalised ("um", "uh,", "Erm").
    static const char* pieces[] = {"so",   "we",     "um",  "pushed", "the",  "fix",   "to",     "git",
                                   "hub",  "before", "the", "uh,",    "post", "gress", "review", "and",
                                   "then", "term",   "17",  "phrase", "went", "home.", "Erm",    "okay"};
    std::string text;
    for (int i = 0; i < words; ++i) {
        if (i) text += ' ';
        // The list wraps after 24 words, so 200 words hold eight full rounds and end on "git", a
        // phrase start with no "hub" after it.
        text += pieces[i % 24];
    }
    return text;
}

std::vector<VocabularyEntry> vocabulary(int aliases) {
    std::vector<VocabularyEntry> entries;
    entries.push_back(VocabularyEntry(base::UUID::random(), "GitHub", {"git hub"}, VocabularyScope::everywhere(),
                                      VocabularySource::manual, {}, 0));
    entries.push_back(VocabularyEntry(base::UUID::random(), "Postgres", {"post gress"}, VocabularyScope::everywhere(),
                                      VocabularySource::manual, {}, 0));
    // The loop counts entries, not i, so the two fixed entries are part of the requested size: 500
    // gives T0 to T497. The "term 17 phrase" entry that transcript() can hit exists only from a
    // size of 20 upwards.
    for (int i = 0; static_cast<int>(entries.size()) < aliases; ++i)
        entries.push_back(VocabularyEntry(base::UUID::random(), "T" + std::to_string(i),
                                          {"term " + std::to_string(i) + " phrase"}, VocabularyScope::everywhere(),
                                          VocabularySource::manual, {}, 0));
    return entries;
}

void BM_DictationCleanup(benchmark::State& state) {
    const std::string text = transcript(static_cast<int>(state.range(0)));
    // The alias list is built once outside the timed loop, so the figures leave out the cost of
    // turning entries into aliases.
    const std::vector<TranscriptAlias> aliases =
        VocabularyRules::aliases(vocabulary(static_cast<int>(state.range(1))), std::nullopt);
    for (auto _ : state) {
        // The cleaner works on the text with aliases already applied. Swapping the two calls would
        // measure a different input for both steps.
        const std::string aliased = TranscriptPresentation::applyAliases(text, aliases);
        benchmark::DoNotOptimize(TranscriptFillerCleaner::clean(aliased));
    }
    // One item is one word of the input, so the reported items per second are words per second.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
// The first argument is the number of words, the second the size of the vocabulary.
BENCHMARK(BM_DictationCleanup)->Args({200, 500})->Args({5000, 500})->Unit(benchmark::kMicrosecond);

void BM_FillerRemoval(benchmark::State& state) {
    const std::string text = transcript(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptFillerCleaner::clean(text));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FillerRemoval)->Arg(200)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_AliasApplication(benchmark::State& state) {
    const std::string text = transcript(static_cast<int>(state.range(0)));
    const std::vector<TranscriptAlias> aliases = VocabularyRules::aliases(vocabulary(500), std::nullopt);
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptPresentation::applyAliases(text, aliases));
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AliasApplication)->Arg(200)->Arg(5000)->Unit(benchmark::kMicrosecond);

void BM_ValidateRewrite(benchmark::State& state) {
    const std::string source = transcript(200);
    // The candidate is the cleaner's own output for the same source, so the two texts differ only
    // by what filler removal changed.
    const std::string candidate = TranscriptFillerCleaner::clean(source).text;
    for (auto _ : state) benchmark::DoNotOptimize(TranscriptCleanupValidator::validate(source, candidate));
}
BENCHMARK(BM_ValidateRewrite)->Unit(benchmark::kMicrosecond);

void BM_DetectCorrections(benchmark::State& state) {
    const std::string inserted = transcript(200);
    std::string observed = inserted;
    // The length 10 covers "post gress" exactly, and only its first occurrence is replaced. The
    // phrase must be present: find() would otherwise return npos and replace() would throw. Words
    // 12 and 13 of the 200 supply it.
    observed.replace(observed.find("post gress"), 10, "Postgres");
    for (auto _ : state) benchmark::DoNotOptimize(CorrectionDetector::detect(inserted, observed));
}
BENCHMARK(BM_DetectCorrections)->Unit(benchmark::kMicrosecond);

// 10,000 rows: 500 terms with 20 spellings each, some quoted.
std::string csv(int rows) {
    // The text opens with a UTF-8 byte order mark and a header row, and rows end in CRLF, so the
    // parser meets all three.
    std::string text = "\xEF\xBB\xBFword,replacement\r\n";
    for (int i = 0; i < rows; ++i) {
        // Terms cycle fastest. Row 1234 becomes term 234, form 2, so the spellings of one term lie
        // 500 rows apart and merging cannot rely on neighbouring rows.
        const int term = i % 500;
        const int form = i / 500;
        // Forms 0, 5, 10 and 15 quote the spoken column too, which is 2,000 of 10,000 rows. The
        // replacement is quoted in both branches because it contains a comma.
        if (form % 5 == 0)
            text += "\"spoken " + std::to_string(term) + " form " + std::to_string(form) + "\",\"Term " +
                    std::to_string(term) + ", Inc.\"\r\n";
        else
            text += "spoken " + std::to_string(term) + " form " + std::to_string(form) + ",\"Term " +
                    std::to_string(term) + ", Inc.\"\r\n";
    }
    return text;
}

void BM_CsvImport(benchmark::State& state) {
    const std::string text = csv(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        const std::vector<VocabularyEntry> imported = VocabularyCSV::parse(text);
        // Parsing and merging are timed together, with the other list empty.
        benchmark::DoNotOptimize(VocabularyRules::merging(imported, {}));
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CsvImport)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
