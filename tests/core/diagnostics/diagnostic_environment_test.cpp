/*
 * Checks how raw machine facts become the coarse values that diagnostics carry: chip family, short
 * version strings, rounded sizes and time per preparation stage. Fixed inputs go straight into the
 * conversion functions, so each expected number can be worked out by hand. Two cases end with a
 * live reading of the host, which can only be bounded loosely. The timer case swaps the clock for
 * a lambda over a local time point, so time moves only when the test advances it.
 */
#include <gtest/gtest.h>

#include "core/diagnostics/diagnostic_environment.h"
#include "core/diagnostics/diagnostic_json.h"

namespace {

using namespace vantoril::core;

TEST(DiagnosticEnvironment, ChipFamilyFromBrand) {
    struct Case {
        const char* brand;
        DiagnosticChipFamily family;
    };
    // The number has to match as a whole, so "Apple M10" is not taken for an M1. A chip without
    // its own enumerator, such as the A15, becomes unknown, not its nearest neighbour.
    const Case cases[] = {
        {"Apple M1", DiagnosticChipFamily::m1},
        {"Apple M3 Max", DiagnosticChipFamily::m3},
        {"Apple M10", DiagnosticChipFamily::unknown},
        {"Apple A17 Pro", DiagnosticChipFamily::a17},
        {"Apple A15", DiagnosticChipFamily::unknown},
        {"Apple processor", DiagnosticChipFamily::unknown},
        {"Intel(R) Core(TM) i9", DiagnosticChipFamily::intel},
        {"Virtual Apple CPU", DiagnosticChipFamily::virtualMachine},
        {"AMD Ryzen 9 7950X", DiagnosticChipFamily::unknown},
        {"", DiagnosticChipFamily::unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(DiagnosticEnvironment::chipFamily(c.brand), c.family) << c.brand;
}

TEST(DiagnosticEnvironment, VersionsAndMemoryArithmetic) {
    EXPECT_EQ(DiagnosticEnvironment::majorMinorVersion("6.1.0-18-amd64"), "6.1");
    EXPECT_EQ(DiagnosticEnvironment::majorMinorVersion("15.3.1"), "15.3");
    EXPECT_EQ(DiagnosticEnvironment::majorMinorVersion("weird"), "0");
    constexpr double GiB = 1024.0 * 1024.0 * 1024.0;
    EXPECT_EQ(DiagnosticEnvironment::gigabytesRounded(17'179'869'184.0), 16);
    EXPECT_EQ(DiagnosticEnvironment::gigabytesRounded(25.5 * GiB), 26);
    // 0.4 GiB would round to 0, yet the hardware record ends up holding 1.
    EXPECT_EQ(
        DiagnosticHardware(DiagnosticChipFamily::unknown, DiagnosticEnvironment::gigabytesRounded(0.4 * GiB), 4).ramGB,
        1);

    const auto live = DiagnosticEnvironment::current(DiagnosticAppInfo(1, "1", DiagnosticChannel::qa));
    EXPECT_GE(live.hardware.cores, 1);
    EXPECT_NE(live.os, "0");
}

TEST(DiagnosticSystemState, SampleArithmeticFromMeminfoAndDisk) {
    const auto memory = parseMemoryInfo(
        "MemTotal:       16000000 kB\nMemAvailable:    2048512 kB\nSwapTotal:       4194304 kB\n"
        "SwapFree:        4192768 kB\n");
    constexpr double GiB = 1024.0 * 1024.0 * 1024.0;
    auto state = DiagnosticSystemSampler::fromFacts(1.5 * GiB, memory, false);
    // Disk space rounds to the nearest GiB: 1.5 gives 2, while 0.49 further down gives 0.
    EXPECT_EQ(state.freeDiskGB, 2);
    EXPECT_EQ(state.freeMemoryMB, 2001);  // 2,048,512 kB / 1024, rounded
    EXPECT_EQ(state.swapUsedMB, 1);       // 1,536 kB used, rounded down
    EXPECT_EQ(state.thermal, DiagnosticThermalState::unknown);
    EXPECT_EQ(DiagnosticSystemSampler::fromFacts(0.49 * GiB, {}, false).freeDiskGB, 0);
    EXPECT_EQ(DiagnosticSystemSampler::fromFacts(std::nullopt, {}, false), DiagnosticSystemState{});

    const auto live = DiagnosticSystemSampler::current("/");
    EXPECT_GT(live.freeMemoryMB, 0);
}

TEST(ModelPrepareStageTimer, SumsRepeatedStagesAndLeavesUnusedOnesAbsent) {
    using namespace std::chrono;
    ModelPrepareStageTimer::Clock::time_point now{};
    ModelPrepareStageTimer timer([&] { return now; });
    EXPECT_TRUE(ModelPrepareStageTimer([&] { return now; }).finish().isEmpty());
    EXPECT_EQ(DiagnosticJSON::encode(ModelPrepareStages{}), "{}");

    timer.mark(ModelPreparationStage::install);
    now += milliseconds(100);
    timer.mark(ModelPreparationStage::load);
    now += milliseconds(250);
    timer.mark(ModelPreparationStage::install);
    now += microseconds(20'900);
    timer.mark(ModelPreparationStage::ready);
    now += seconds(5);
    // Install ran twice, for 100 ms and 20.9 ms, and the sum of 120.9 is cut to 120. The 5 s after
    // ready count towards none of the three reported times.
    const auto stages = timer.finish();
    EXPECT_EQ(stages.installMs, 120);
    EXPECT_EQ(stages.loadMs, 250);
    EXPECT_EQ(stages.warmupMs, std::nullopt);
}

}  // namespace
