// The process resource snapshot, read in a fresh child process that holds a
// known amount of memory and spends a known amount of CPU time.

#include "platform/process/resource_snapshot.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct ChildRecords {
    VantorilResourceRecord before{};
    VantorilResourceRecord after{};
};

ChildRecords runChild(int mebibytes, int spinMilliseconds) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string size = std::to_string(mebibytes);
    std::string spin = std::to_string(spinMilliseconds);
    std::string program = VANTORIL_RESOURCE_CHILD_PATH;
    char* argv[] = {program.data(), size.data(), spin.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) throw std::runtime_error("spawn");
    std::string text;
    std::array<char, 512> buffer{};
    for (ssize_t n; (n = read(out[0], buffer.data(), buffer.size())) > 0;) text.append(buffer.data(), n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    ChildRecords records;
    std::istringstream lines(text);
    for (auto* r : {&records.before, &records.after}) {
        unsigned long long v[7] = {};
        for (auto& x : v) lines >> x;
        *r = {v[0], v[1], v[2], v[3], v[4], v[5], v[6]};
    }
    return records;
}

constexpr std::uint64_t kMiB = 1u << 20;

TEST(ResourceSnapshotTest, ANullRecordIsRefused) { EXPECT_EQ(vantoril_resource_snapshot(nullptr), -1); }

TEST(ResourceSnapshotTest, SeesTheMemoryAndCpuTimeOfAChildThatUsesAKnownAmount) {
    const auto big = runChild(160, 300);
    // The child starts small; holding 160 MiB of touched pages shows in
    // both the current and the peak resident size.
    EXPECT_LT(big.before.lifetimePeakPhysicalFootprintBytes, 64 * kMiB);
    EXPECT_GE(big.after.physicalFootprintBytes, big.before.physicalFootprintBytes + 158 * kMiB);
    EXPECT_GE(big.after.lifetimePeakPhysicalFootprintBytes, big.after.physicalFootprintBytes);
    EXPECT_LT(big.after.lifetimePeakPhysicalFootprintBytes, 240 * kMiB);
    // 300 ms of the child's own thread time spent in a user-mode loop shows
    // in its CPU time (reported in nanoseconds); page touching adds system
    // time. Both counters only move forward. Their sum is the kernel's exact
    // run time, but its split into user and system is estimated from timer
    // ticks, which a loaded machine skews (168 ms of user time seen at a
    // load of 60): the loop's share is checked loosely.
    const auto user = big.after.totalUserCPUNanoseconds - big.before.totalUserCPUNanoseconds;
    const auto system = big.after.totalSystemCPUNanoseconds - big.before.totalSystemCPUNanoseconds;
    EXPECT_GE(big.after.totalUserCPUNanoseconds, big.before.totalUserCPUNanoseconds);
    EXPECT_GE(big.after.totalSystemCPUNanoseconds, big.before.totalSystemCPUNanoseconds);
    EXPECT_GE(user + system, 300'000'000u);
    EXPECT_GE(user, 75'000'000u);
    EXPECT_LT(user + system, 60'000'000'000u);
    // Linux keeps no per-process energy or neural-engine memory.
    EXPECT_EQ(big.after.totalEnergyNanojoules, 0u);
    EXPECT_EQ(big.after.lifetimePeakNeuralFootprintBytes, 0u);

    const auto small = runChild(0, 0);
    EXPECT_LT(small.after.lifetimePeakPhysicalFootprintBytes, 64 * kMiB);
    EXPECT_GT(small.after.lifetimePeakPhysicalFootprintBytes, 0u);
}

}  // namespace
