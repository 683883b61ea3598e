// What opening the licence notices costs: reading and splitting the file,
// building the sheet and showing it until its first paint.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <filesystem>
#include <fstream>

#include "app/presenters/settings_pane_texts.h"
#include "app/views/settings_panes.h"
#include "support/common/temp_dir.h"
#include "support/qt/large_notices.h"

namespace {

using namespace vantoril::app;

void openNoticesSheet(benchmark::State& state, const std::filesystem::path& file) {
    // Checked first because file_size throws for a path that does not exist; the return skips only
    // this benchmark and the others still run.
    if (!std::filesystem::is_regular_file(file)) {
        state.SkipWithError("no notices file (build the vantoril_notices target)");
        return;
    }
    state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
    for (auto _ : state) {
        // The file is read again and the dialog built and destroyed in each round, so teardown is
        // part of the measured time.
        NoticesDialog dialog(noticeParagraphsFromFile(file));
        dialog.show();
        // repaint paints at once, where update would only queue a paint event for later.
        dialog.textView()->viewport()->repaint();
        QCoreApplication::processEvents();
        benchmark::DoNotOptimize(dialog.textView()->document()->blockCount());
    }
}

void BM_NoticesSheetOverLargeFixture(benchmark::State& state) {
    test_support::TempDir dir;
    const auto file = dir / "ThirdPartyNotices.txt";
    // The stream is a temporary, closed at the end of this statement, so the text is written out
    // before its size is taken.
    std::ofstream(file, std::ios::binary) << vantoril::testing::largeNoticesText();
    openNoticesSheet(state, file);
}
BENCHMARK(BM_NoticesSheetOverLargeFixture)->Unit(benchmark::kMillisecond);

void BM_NoticesSheetOverStagedFile(benchmark::State& state) { openNoticesSheet(state, VANTORIL_STAGED_NOTICES); }
BENCHMARK(BM_NoticesSheetOverStagedFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Widgets without a display: the offscreen platform unless one is chosen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Must exist before a benchmark builds a widget, and its constructor reads the platform
    // variable set above. It also removes Qt's own options from argv before the benchmark library
    // parses the rest.
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
