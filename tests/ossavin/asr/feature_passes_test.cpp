// The windowed recognisers' long-features step: passes of at most one
// encoder call, each read into a zero-padded bucket of rows.

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "mlrt/array/multi_array.h"
#include "ossavin/asr/encoder_decoder/waveform_features.h"

namespace ossavin {
namespace {

using FramePass = std::pair<std::int64_t, std::int64_t>;

// Each expected pair is a first frame and a frame count, not an end. 1100 frames split into 512,
// 512 and the remaining 76; exactly 512 stays one pass, and 0 frames make no call at all.
TEST(FeaturePasses, CoverEveryFrameOnceAndNoteWhenMoreThanOne) {
    struct Case {
        std::int64_t frameCount;
        std::int64_t maxFrames;
        std::vector<FramePass> passes;
    };
    for (const auto& c : {Case{0, 512, {}}, Case{300, 512, {{0, 300}}}, Case{512, 512, {{0, 512}}},
                          Case{1100, 512, {{0, 512}, {512, 512}, {1024, 76}}}}) {
        // A fresh sink for each case keeps a notice logged by one case from counting in another.
        auto sink = std::make_shared<base::CaptureLogSink>();
        base::ScopedLogSinks sinks{{sink}};
        std::vector<FramePass> seen;
        forEachFeaturePass(c.frameCount, c.maxFrames, "FeaturePassesTest",
                           [&](std::int64_t first, std::int64_t frames) { seen.emplace_back(first, frames); });
        EXPECT_EQ(seen, c.passes) << c.frameCount;
        // The notice must appear for 1100 frames and be absent for the other three. Its text fixes
        // 512, so a case with another limit needs it changed.
        EXPECT_EQ(sink->contains("audio longer than one pass (" + std::to_string(c.frameCount) +
                                 " frames); decoding in passes of 512"),
                  c.frameCount > c.maxFrames)
            << c.frameCount;
    }
}

TEST(FeaturePasses, RowsAreReadInLogicalOrderAndPaddedWithZeros) {
    // Features [1, 5 frames, 2] holding 1..10 in logical order, once laid
    // out row-major and once frame-minor (column-major strides).
    mlrt::MultiArray rowMajor({1, 5, 2}, mlrt::MultiArrayDataType::Float32);
    // With these strides frame f, feature d sits at f + 5d, so memory holds 1, 3, 5, 7, 9, 2, 4,
    // 6, 8, 10. Reading positions 4 to 7 directly would give 9, 2, 4, 6 instead of 5 to 8.
    mlrt::MultiArray strided({1, 5, 2}, mlrt::MultiArrayDataType::Float32, {10, 1, 5});
    ASSERT_FALSE(strided.isContiguous());
    for (std::int64_t i = 0; i < 10; ++i) {
        rowMajor.dataAs<float>()[i] = static_cast<float>(i + 1);
        strided.dataAs<float>()[strided.offsetOf(i)] = static_cast<float>(i + 1);
    }
    for (const auto* features : {&rowMajor, &strided}) {
        // Frames 2 and 3 into a bucket of 4 frames.
        const mlrt::MultiArray rows = paddedFeatureRows(*features, 2, 2, 4, 2);
        ASSERT_EQ(rows.shape(), (mlrt::Shape{1, 4, 2}));
        // The flat pointer read below is only valid on contiguous rows.
        ASSERT_TRUE(rows.isContiguous());
        const std::vector<float> values(rows.dataAs<float>(), rows.dataAs<float>() + rows.count());
        EXPECT_EQ(values, (std::vector<float>{5, 6, 7, 8, 0, 0, 0, 0})) << features->isContiguous();
    }
}

}  // namespace
}  // namespace ossavin
