// Unit-length normalisation and log-sum-exp, including their edges.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ossavin/diarizer/vdsp_operations.h"

namespace ossavin {
namespace {

TEST(VDSPOperationsTest, L2Normalize) {
    const struct {
        const char* name;
        std::vector<float> in;
        std::vector<float> out;
    } cases[] = {
        {"empty", {}, {}},
        {"zero", {0, 0}, {0, 0}},
        {"three four five", {3, 4}, {0.6f, 0.8f}},
        {"negative", {-2, 0}, {-1, 0}},
        // Below the 1e-12 floor the vector is scaled by 1e12, not brought to
        // unit length.
        {"tiny", {1e-13f, 0}, {1e-13f * (1.0f / 1e-12f), 0}},
    };
    for (const auto& c : cases) {
        const auto out = VDSPOperations::l2Normalize(c.in);
        ASSERT_EQ(out.size(), c.out.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.out[i]) << c.name << " " << i;
    }
    const auto withNaN = VDSPOperations::l2Normalize({1, std::numeric_limits<float>::quiet_NaN()});
    EXPECT_TRUE(std::isnan(withNaN[0]));
}

TEST(VDSPOperationsTest, LogSumExp) {
    EXPECT_EQ(VDSPOperations::logSumExp({}), -std::numeric_limits<float>::infinity());
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({0, 0}), std::log(2.0f));
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({5}), 5.0f);
    // Large values do not overflow: the maximum is taken out first.
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({1000, 1000}), 1000 + std::log(2.0f));
    EXPECT_FLOAT_EQ(VDSPOperations::logSumExp({-1000, 0}), 0.0f);
}

}  // namespace
}  // namespace ossavin
