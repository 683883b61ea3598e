/*
 * Checks how host facts are read and rendered, how memory figures are parsed, and how performance
 * metrics are printed and stored as JSON. Host facts are read below a given root folder, so a
 * temporary tree stands in for /proc and /sys and gives exact expected strings. The real host is
 * checked by shape alone, as its values differ between machines.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "base/json/json.h"
#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/shared/asr_performance_metrics.h"
#include "ossavin/shared/system_info.h"
#include "test_support.h"

namespace ossavin {
namespace {

// The temporary stream closes at the end of the statement, so the text is on disk before the next
// read.
void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(SystemInfo, ChipFallsBackFromBrandToModelToUnknown) {
    testing::TempDir root;
    writeFile(root / "proc/sys/kernel/osrelease", "6.1.0-test\n");
    // There is no "model name" line here, so brand stays empty; with no product_name file either,
    // the summary falls through to UnknownChip.
    writeFile(root / "proc/cpuinfo", "processor\t: 0\nvendor_id\t: Test\n");
    auto facts = SystemInfo::readHostFacts(root.path());
    EXPECT_EQ(facts.osVersion, "6.1.0-test");
    EXPECT_FALSE(facts.brand);
    // These facts are fixed by hand because the fake tree does not supply them; 16 << 30 bytes
    // prints as 16 GB.
    facts.physicalMemory = 16ull << 30;
    facts.activeProcessors = 6;
    facts.processors = 8;
    facts.arch = "x86_64";
    EXPECT_EQ(SystemInfo::summary(facts),
              "Linux 6.1.0-test, arch=x86_64, chip=UnknownChip, cores=6/8, mem=16 GB, rosetta=false");

    writeFile(root / "sys/devices/virtual/dmi/id/product_name", "Test Machine 3\n");
    EXPECT_EQ(SystemInfo::readHostFacts(root.path()).model, "Test Machine 3");
    // The product name file is still present, so this also shows that the brand wins over the
    // model.
    writeFile(root / "proc/cpuinfo", "processor\t: 0\nmodel name\t: Example CPU @ 3.00GHz\n");
    const auto withBrand = SystemInfo::readHostFacts(root.path());
    EXPECT_EQ(withBrand.brand, "Example CPU @ 3.00GHz");
    EXPECT_NE(SystemInfo::summary(withBrand).find(", chip=Example CPU @ 3.00GHz, "), std::string::npos);

    // The real host.
    const std::string summary = SystemInfo::summary();
    EXPECT_TRUE(std::regex_match(
        summary, std::regex("Linux [^,]+, arch=[^,]+, chip=.+, cores=\\d+/\\d+, mem=[0-9.]+ [KMGT]B, rosetta=false")))
        << summary;
}

TEST(SystemInfo, MemoryByteCountAndStatusParsing) {
    // Units step by 1024: 1536 << 20 bytes is 1.5 GB and 2048 bytes is 2 KB. Zero has its own
    // wording.
    const std::pair<std::uint64_t, const char*> counts[] = {
        {16ull << 30, "16 GB"}, {1536ull << 20, "1.5 GB"}, {512ull << 20, "512 MB"}, {2048, "2 KB"}, {0, "Zero KB"},
    };
    for (const auto& [bytes, text] : counts) EXPECT_EQ(SystemInfo::memoryByteCount(bytes), text);

    const std::string status = "Name:\ttest\nVmHWM:\t  204800 kB\nVmRSS:\t  102400 kB\n";
    EXPECT_EQ(SystemInfo::statusKilobytes(status, "VmHWM"), 204800u);
    EXPECT_EQ(SystemInfo::statusKilobytes(status, "VmRSS"), 102400u);
    EXPECT_FALSE(SystemInfo::statusKilobytes(status, "VmSwap"));
    // A key whose value is not a number gives no result, just like a missing key.
    EXPECT_FALSE(SystemInfo::statusKilobytes("VmRSS: lots\n", "VmRSS"));

    const auto current = SystemInfo::currentResidentMemoryBytes();
    const auto peak = SystemInfo::peakResidentMemoryBytes();
    ASSERT_TRUE(current && peak);
    EXPECT_GT(*current, 0u);
    EXPECT_GE(*peak, *current / 2);
}

// The single line is shared by all callers, not kept per category: four threads race for it and
// the later call from "Other" adds nothing. An earlier logOnce() in the same process would use the
// line up and leave this sink empty.
TEST(SystemInfo, LogOnceLogsOneLineAcrossThreads) {
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks({sink});
    testing::CaptureFd err(STDERR_FILENO);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([] { SystemInfo::logOnce(AppLogger("SystemInfo")); });
    for (auto& t : threads) t.join();
    SystemInfo::logOnce(AppLogger("Other"));
    const auto records = sink->records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, base::LogLevel::info);
    EXPECT_EQ(records[0].category, "SystemInfo");
    EXPECT_EQ(records[0].message.rfind("Host environment: Linux ", 0), 0u) << records[0].message;
    // Info lines never reach standard error.
    EXPECT_EQ(err.text(), "");
}

TEST(ASRPerformanceMetrics, SummaryAndJson) {
    // Values are chosen to show the rounding: 0.0123 prints as 0.012s, 75.04 as 75.0x and 512.25
    // as 512.2 MB.
    ASRPerformanceMetrics metrics{0.0123, 0.5, 0.25, 0.8, 75.04f, 512.25f, std::nullopt};
    EXPECT_EQ(metrics.summary(),
              "Performance Metrics:\n- Preprocessor: 0.012s\n- Encoder: 0.500s\n- Decoder: 0.250s\n- Total: 0.800s\n"
              "- RTFx: 75.0x real-time\n- Peak Memory: 512.2 MB\n- GPU Utilization: N/A");
    const std::string json = base::json::encode(metrics);
    // An unset GPU figure is left out of the JSON, and decoding must accept its absence for the
    // round trip to hold.
    EXPECT_EQ(json.find("gpuUtilization"), std::string::npos);
    EXPECT_EQ(base::json::decode<ASRPerformanceMetrics>(json), metrics);

    metrics.gpuUtilization = 12.34f;
    EXPECT_TRUE(metrics.summary().ends_with("- GPU Utilization: 12.3%"));
    EXPECT_EQ(base::json::decode<ASRPerformanceMetrics>(base::json::encode(metrics)), metrics);

    // Peak memory is absent here as well as GPU utilization; of the two, only the GPU figure is
    // optional.
    EXPECT_THROW(base::json::decode<ASRPerformanceMetrics>(
                     R"({"preprocessorTime":1,"encoderTime":1,"decoderTime":1,"totalProcessingTime":1,"rtfx":1})"),
                 base::Error);
}

}  // namespace
}  // namespace ossavin
