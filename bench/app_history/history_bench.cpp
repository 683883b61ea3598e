// A history of 10,000 dictations (about 40 timed words each): loading,
// saving and searching it, and what the History page costs to open and to
// answer one typed character.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <filesystem>

#include "app/history/history_store.h"
#include "app/presenters/history_page_presenter.h"
#include "app/views/history_page.h"
#include "base/fs/files.h"
#include "base/json/json.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
namespace fs = std::filesystem;

constexpr int kEntries = 10'000;

std::vector<HistoryEntry> makeHistory() {
    static const char* kWords[] = {"the",  "meeting", "moved",  "to",    "Thursday", "please", "send",  "notes",
                                   "café", "budget",  "review", "draft", "call",     "team",   "later", "today"};
    std::vector<HistoryEntry> history;
    for (int i = 0; i < kEntries; ++i) {
        HistoryEntry e;
        e.id = base::UUID::random();
        e.createdAt = base::Date(std::chrono::seconds(1'700'000'000 + i * 60));
        for (int w = 0; w < 40; ++w) {
            std::string word = kWords[(i * 7 + w * 3) % 16];
            if (!e.text.empty()) e.text += ' ';
            e.text += word;
            e.words.push_back({word, w * 0.3, w * 0.3 + 0.25, 0.9, "local.parakeet-tdt-v3"});
        }
        e.rawText = e.text;
        e.modelID = "local.parakeet-tdt-v3";
        e.languages = {vantoril::core::SpeechLanguage::english};
        e.applicationName = i % 3 ? "Mail" : "Editor";
        e.audioDuration = 12;
        e.processingTime = 0.4;
        e.recordingPath = "/home/user/.local/share/Vantoril/Recordings/" + e.id.uuidString() + ".wav";
        history.push_back(std::move(e));
    }
    return history;
}

// A folder holding history.json with the 10,000 entries.
struct SavedHistory {
    SavedHistory() {
        std::string text = base::json::encode(
            makeHistory(), {.sortedKeys = true, .dateEncoding = base::json::DateEncodingStrategy::iso8601});
        base::fs::writeAtomically(dir / "history.json", text);
        bytes = text.size();
    }
    test_support::TempDir dir;
    std::size_t bytes = 0;
};

SavedHistory& saved() {
    static SavedHistory history;
    return history;
}

void BM_LoadHistory(benchmark::State& state) {
    const fs::path folder = saved().dir.path();  // written before the clock starts
    for (auto _ : state) {
        HistoryStore store(folder);
        benchmark::DoNotOptimize(store.setMaximumEntryCount(std::nullopt));
    }
    state.counters["file_MiB"] = static_cast<double>(saved().bytes) / (1024 * 1024);
}
BENCHMARK(BM_LoadHistory)->Unit(benchmark::kMillisecond);

void BM_AddAndSave(benchmark::State& state) {
    test_support::TempDir dir;
    fs::copy_file(saved().dir / "history.json", dir / "history.json");
    HistoryStore store(dir.path());
    store.setMaximumEntryCount(std::nullopt);
    std::vector<HistoryEntry> extra = makeHistory();
    std::size_t next = 0;
    store.add(extra[next++], kEntries);  // the first save after loading encodes every entry once
    for (auto _ : state) benchmark::DoNotOptimize(store.add(extra[next++ % extra.size()], kEntries));
}
BENCHMARK(BM_AddAndSave)->Unit(benchmark::kMillisecond);

void BM_FirstSaveAfterLoading(benchmark::State& state) {
    std::vector<HistoryEntry> extra = makeHistory();
    for (auto _ : state) {
        state.PauseTiming();
        test_support::TempDir dir;
        fs::copy_file(saved().dir / "history.json", dir / "history.json");
        HistoryStore store(dir.path());
        store.setMaximumEntryCount(std::nullopt);
        state.ResumeTiming();
        benchmark::DoNotOptimize(store.add(extra.front(), kEntries));
    }
}
BENCHMARK(BM_FirstSaveAfterLoading)->Unit(benchmark::kMillisecond);

// The page's model and presenter over the saved history.
struct LoadedPage {
    LoadedPage() : store(saved().dir.path()), files(dir.path()), recordings(files), model(store, recordings) {
        model.setMaximumEntryCount(std::nullopt);
    }
    test_support::TempDir dir;
    HistoryStore store;
    vantoril::capture::RecordingFileStore files;
    RecordingFolder recordings;
    HistoryModel model;
    LocaleFormatting formatting{"en_US", DayCalendar::inZone("UTC"), "UTC"};
};

struct NoActions : HistoryActions {
    void deleteHistory(const base::UUID&) override {}
    void clearHistory() override {}
    void retryHistoryTranscription(const HistoryEntry&) override {}
    void fixWord(const HistoryEntry&) override {}
    bool isCaptureIdleOrFailed() const override { return true; }
    HistoryLimitPreferences historyLimitPreferences() const override { return {}; }
    std::optional<std::string> modelName(const vantoril::core::SpeechModelID&) const override { return {}; }
};

void BM_SearchFirstQuery(benchmark::State& state) {
    LoadedPage page;
    NoActions actions;
    for (auto _ : state) {
        HistoryPagePresenter presenter(page.model, actions, page.formatting);  // nothing folded yet
        presenter.setQuery("Budget");
        benchmark::DoNotOptimize(presenter.filtered());
    }
}
BENCHMARK(BM_SearchFirstQuery)->Unit(benchmark::kMillisecond);

void BM_SearchNextCharacter(benchmark::State& state) {
    LoadedPage page;
    NoActions actions;
    HistoryPagePresenter presenter(page.model, actions, page.formatting);
    presenter.setQuery("b");
    presenter.filtered();
    bool longer = false;
    for (auto _ : state) {
        presenter.setQuery(longer ? "bu" : "bud");
        longer = !longer;
        benchmark::DoNotOptimize(presenter.filtered());
    }
}
BENCHMARK(BM_SearchNextCharacter)->Unit(benchmark::kMillisecond);

QApplication& application() {
    static int argc = 1;
    static char name[] = "history-bench";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

void BM_OpenPage(benchmark::State& state) {
    application();
    LoadedPage page;
    NoActions actions;
    for (auto _ : state) {
        HistoryPage widget(page.model, actions, page.formatting);
        widget.resize(1000, 700);
        widget.show();
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_OpenPage)->Unit(benchmark::kMillisecond);

void BM_TypeInPage(benchmark::State& state) {
    application();
    LoadedPage page;
    NoActions actions;
    HistoryPage widget(page.model, actions, page.formatting);
    widget.resize(1000, 700);
    widget.show();
    QCoreApplication::processEvents();
    bool longer = false;
    for (auto _ : state) {
        widget.searchField()->setText(longer ? "mee" : "meet");
        longer = !longer;
        QCoreApplication::processEvents();
    }
}
BENCHMARK(BM_TypeInPage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
