// Turning a pair of process snapshots into a run's resource metrics.

#include "cli/runners/resource_sampler.h"

#include <gtest/gtest.h>
#include <time.h>

#include "base/json/json.h"

namespace vantoril::cli {
namespace {

ResourceSnapshot snapshot(std::uint64_t user, std::uint64_t system, std::optional<std::uint64_t> energy,
                          std::uint64_t footprint, std::uint64_t peak) {
    ResourceSnapshot s;
    s.totalUserCPUNanoseconds = user;
    s.totalSystemCPUNanoseconds = system;
    s.totalEnergyNanojoules = energy;
    s.physicalFootprintBytes = footprint;
    s.lifetimePeakPhysicalFootprintBytes = peak;
    return s;
}

TEST(ResourceSamplerTest, DifferencesOfTheCountersAndTheLargerFootprint) {
    const auto start = snapshot(500'000'000, 100, 7, 1, 1);
    const struct {
        const char* name;
        ResourceSnapshot end;
        std::optional<ResourceSnapshot> start;
        std::optional<double> user;
        std::optional<double> system;
        std::optional<std::uint64_t> energy;
        std::uint64_t peak;
    } cases[] = {
        {"a run", snapshot(2'000'000'000, 100, 10, 300'000'000, 250'000'000), start, 1.5, 0.0, 3, 300'000'000},
        {"peak above footprint", snapshot(500'000'000, 100, 7, 2, 9), start, 0.0, 0.0, 0, 9},
        {"no start snapshot", snapshot(9, 9, 9, 5, 4), std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5},
        {"no energy measured", snapshot(500'000'000, 100, std::nullopt, 1, 1), start, 0.0, 0.0, std::nullopt, 1},
        // Counters wrap modulo 2^64 rather than fail.
        {"wrapped", snapshot(0, 100, 6, 1, 1), start, 18446744073.209551616, 0.0,
         std::numeric_limits<std::uint64_t>::max(), 1},
    };
    for (const auto& c : cases) {
        const auto m = c.end.metrics(c.start, "fair", "critical");
        if (c.user) {
            ASSERT_TRUE(m.userCPUSeconds) << c.name;
            EXPECT_NEAR(*m.userCPUSeconds, *c.user, 1e-3) << c.name;
        } else {
            EXPECT_FALSE(m.userCPUSeconds) << c.name;
        }
        EXPECT_EQ(m.systemCPUSeconds, c.system) << c.name;
        EXPECT_EQ(m.energyNanojoules, c.energy) << c.name;
        EXPECT_EQ(m.peakResidentMemoryBytes, c.peak) << c.name;
        EXPECT_EQ(m.thermalStateBefore, "fair");
        EXPECT_EQ(m.thermalStateAfter, "critical");
    }
}

TEST(ResourceSamplerTest, ThermalWordsAndARunWithoutAnEndSnapshot) {
    EXPECT_EQ(thermalStateWord(0), "nominal");
    EXPECT_EQ(thermalStateWord(1), "fair");
    EXPECT_EQ(thermalStateWord(2), "serious");
    EXPECT_EQ(thermalStateWord(3), "critical");
    EXPECT_EQ(thermalStateWord(4), "unknown");
    EXPECT_EQ(thermalStateWord(-1), "unknown");

    const auto m = resourcesWithoutEndSnapshot("nominal");
    EXPECT_EQ(base::json::encode(m, {.sortedKeys = true}),
              R"({"thermalStateAfter":"unknown","thermalStateBefore":"nominal"})");
}

// The process's CPU time as the kernel counts it, read independently of the
// sampler.
double processCPUSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

TEST(ResourceSamplerTest, CapturedSnapshotsMeasureTheCPUWorkDoneBetweenThem) {
    const auto before = ResourceSnapshot::capture();
    ASSERT_TRUE(before);
    const double start = processCPUSeconds();
    // A quarter of a second of arithmetic on this thread, by the kernel's
    // own count.
    volatile double sink = 0;
    while (processCPUSeconds() - start < 0.25)
        for (int i = 0; i < 100'000; ++i) sink = sink + i * 0.5;
    const double worked = processCPUSeconds() - start;
    const auto after = ResourceSnapshot::capture();
    ASSERT_TRUE(after);
    const auto m = after->metrics(before, "unknown");
    ASSERT_TRUE(m.userCPUSeconds && m.systemCPUSeconds);
    // Both counters together match the kernel's process clock within the
    // counters' tick. How it splits between user and system time depends on
    // the machine's load (reading the process clock is itself system time).
    EXPECT_GT(*m.userCPUSeconds, 0);
    EXPECT_NEAR(*m.userCPUSeconds + *m.systemCPUSeconds, worked, 0.05);
    EXPECT_FALSE(m.energyNanojoules);  // not measured on Linux
    EXPECT_GT(*m.peakResidentMemoryBytes, 1u << 20);
    EXPECT_EQ(m.thermalStateAfter, "unknown");
}

}  // namespace
}  // namespace vantoril::cli
