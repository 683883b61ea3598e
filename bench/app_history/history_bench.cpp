// A history of 10,000 dictations (about 40 timed words each): what reading,
// starting, deleting and saving cost the calling (GUI) thread and the
// history's own threads, searching it, and what the History page costs to
// open and to answer one typed character.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLineEdit>
#include <QListView>
#include <filesystem>

#include "app/history/history_store.h"
#include "app/presenters/history_page_presenter.h"
#include "app/views/history_page.h"
#include "base/concurrency/manual_executor.h"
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

void BM_ReadHistoryFile(benchmark::State& state) {
    const fs::path folder = saved().dir.path();  // written before the clock starts
    for (auto _ : state) benchmark::DoNotOptimize(HistoryStore(folder).read());
    state.counters["file_MiB"] = static_cast<double>(saved().bytes) / (1024 * 1024);
}
BENCHMARK(BM_ReadHistoryFile)->Unit(benchmark::kMillisecond);

// A copy of the saved history with its (empty) recordings folder.
struct CopiedHistory {
    CopiedHistory() { fs::copy_file(saved().dir / "history.json", dir / "history.json"); }
    test_support::TempDir dir;
    vantoril::capture::RecordingFileStore files{dir.path()};
    RecordingFolder recordings{files};
};

// A model over a copy of the saved history, read and published.
struct LoadedModel {
    LoadedModel() {
        auto loading = model.load();
        executor.runUntil([&] { return model.isLoaded(); }, std::chrono::minutes(1));
    }
    CopiedHistory copy;
    base::ManualExecutor executor;
    HistoryModel model{std::make_shared<HistoryStore>(copy.dir.path()), copy.recordings, executor};
};

// Making the model and reading the history as at start-up. `untilUsable`
// false: only what the calling (GUI) thread spends before the window can
// paint, while the read and the parse run on a thread of their own; true:
// until the model holds the stored entries (wall time). Most of each round
// is set-up outside the timing, so these run a fixed count of rounds.
void startModel(benchmark::State& state, bool untilUsable) {
    for (auto _ : state) {
        state.PauseTiming();
        auto history = std::make_unique<CopiedHistory>();
        base::ManualExecutor executor;
        std::optional<HistoryModel> model;
        state.ResumeTiming();
        model.emplace(std::make_shared<HistoryStore>(history->dir.path()), history->recordings, executor);
        auto loading = model->load();
        if (untilUsable) executor.runUntil([&] { return model->isLoaded(); }, std::chrono::minutes(1));
        state.PauseTiming();
        executor.runUntil([&] { return model->isLoaded(); }, std::chrono::minutes(1));
        benchmark::DoNotOptimize(model->entries().size());
        model.reset();
        history.reset();
        state.ResumeTiming();
    }
}
void BM_StartOnTheCallingThread(benchmark::State& state) { startModel(state, false); }
// Most of each round is set-up outside the timing: a fixed count of rounds.
BENCHMARK(BM_StartOnTheCallingThread)->Unit(benchmark::kMillisecond)->Iterations(5);
void BM_StartUntilTheModelIsUsable(benchmark::State& state) { startModel(state, true); }
BENCHMARK(BM_StartUntilTheModelIsUsable)->Unit(benchmark::kMillisecond)->Iterations(5);

// Deleting one entry of 10,000 as the History page does: the change and the
// handing over of the list to the writer, both on the calling thread. The
// write itself runs on the history's thread and is waited for outside the
// timing, as is putting the entry back.
void BM_DeleteOneEntryOnTheCallingThread(benchmark::State& state) {
    LoadedModel history;
    std::size_t next = 0;
    for (auto _ : state) {
        const HistoryEntry victim = history.model.entries()[next++ % 100 + 1];
        history.model.remove(victim.id);
        history.executor.runUntilIdle();
        state.PauseTiming();
        history.model.flush();
        history.model.add(victim, std::nullopt);
        history.executor.runUntilIdle();
        history.model.flush();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_DeleteOneEntryOnTheCallingThread)->Unit(benchmark::kMillisecond)->Iterations(20);

// A dictation's save: the new entry on top and the list handed to the writer.
void BM_AddOnTheCallingThread(benchmark::State& state) {
    LoadedModel history;
    std::vector<HistoryEntry> extra = makeHistory();
    std::size_t next = 0;
    for (auto _ : state) {
        history.model.add(extra[next++ % extra.size()], kEntries);
        history.executor.runUntilIdle();
        state.PauseTiming();
        history.model.flush();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_AddOnTheCallingThread)->Unit(benchmark::kMillisecond)->Iterations(20);

// The writer's share of the same save (encoding what is new, writing the file).
void BM_WriteAfterOneAddition(benchmark::State& state) {
    test_support::TempDir dir;
    HistoryStore store(dir.path());
    std::vector<HistoryEntry> list = makeHistory();
    store.write(list);  // the first write encodes every entry once
    std::vector<HistoryEntry> extra = makeHistory();
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        list.insert(list.begin(), extra[next++ % extra.size()]);
        list.pop_back();
        state.ResumeTiming();
        store.write(list);
    }
}
BENCHMARK(BM_WriteAfterOneAddition)->Unit(benchmark::kMillisecond);

// The page's model and presenter over the saved history.
struct LoadedPage {
    LoadedModel history;
    HistoryModel& model = history.model;
    LocaleFormatting formatting{"en_US", DayCalendar::inZone("UTC"), "UTC"};
};

struct NoActions : HistoryActions {
    void deleteHistory(const base::UUID&) override {}
    void clearHistory() override {}
    void undoClearHistory() override {}
    void forgetClearedHistory() override {}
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
