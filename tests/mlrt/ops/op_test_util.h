/*
 * Feeds NamedArray inputs by name to a new ProgramRunner and returns its outputs, which expectNear
 * then compares by shape and by element.
 */
#pragma once
// Shared helpers for op tests: run a one-function program on named inputs
// and compare outputs with values worked out by hand.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mlrt/array/model_error.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {

struct NamedArray {
    std::string name;
    std::vector<std::int64_t> shape;
    std::vector<double> values;
    // Integer and bool program inputs need an explicit type; the tests pass Int32 for both.
    MultiArrayDataType type = MultiArrayDataType::Float32;
};

inline std::shared_ptr<DictionaryFeatureProvider> runProgram(const std::string& mil,
                                                             const std::vector<NamedArray>& inputs,
                                                             const WeightBlobWriter* weights = nullptr) {
    // The runner is local, so callers read the returned outputs after it is gone.
    ProgramRunner runner(mil, weights);
    DictionaryFeatureProvider in;
    for (auto& i : inputs) in.set(i.name, makeArray(i.shape, i.values, i.type));
    return runner.run(in);
}

inline void expectNear(const MultiArray& a, const std::vector<std::int64_t>& shape, const std::vector<double>& expected,
                       double tolerance = 1e-5) {
    // A failed ASSERT leaves this function only, and the calling test continues.
    ASSERT_EQ(a.shape(), shape);
    auto got = values(a);
    ASSERT_EQ(got.size(), expected.size());
    // Tolerance is absolute plus relative; 0 demands equality.
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], expected[i], tolerance + tolerance * std::abs(expected[i])) << "element " << i;
}

}  // namespace mlrt::testing
