// The PLDA projection over a scripted PldaRho model: batches in order, the
// warm-up before them, and inputs refused before anything runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "ossavin/diarizer/offline/offline_diarizer_config.h"
#include "ossavin/diarizer/offline/plda_transform.h"
#include "support/diarizer_models/scripted_diarizer_models.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

// Row r of `count` rows starts with r + 1.
std::vector<std::vector<float>> numberedRows(std::size_t count) {
    std::vector<std::vector<float>> rows(count, std::vector<float>(256, 0.0f));
    for (std::size_t r = 0; r < count; ++r) rows[r][0] = static_cast<float>(r + 1);
    return rows;
}

// The scripted model gives 3 × the first 128 values. A model that takes
// exactly two rows refuses the one-row warm-up; the projection goes on.
TEST(PLDATransform, WarmsUpThenProjectsEveryBatchInOrder) {
    mlrt::testing::TempDir dir;
    const struct {
        const char* name;
        std::optional<int> fixedBatch;
        std::size_t rows;
        bool warmUpFails;
    } cases[] = {
        {"33 rows in two batches", std::nullopt, 33, false},
        {"a model of fixed batch", 2, 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<base::CaptureLogSink>();
        base::ScopedLogSinks sinks{{sink}};
        const PLDATransform plda(mlrt::Model::load(testing::writeScriptedPldaModel(
                                     dir.path() / (std::string(c.name) + ".mlmodelc"), c.fixedBatch)),
                                 std::vector<double>(128, 1.0));
        const auto rho = plda.transform(numberedRows(c.rows));
        ASSERT_EQ(rho.size(), c.rows);
        for (std::size_t r = 0; r < c.rows; ++r) {
            ASSERT_EQ(rho[r].size(), 128u);
            EXPECT_EQ(rho[r][0], 3.0 * static_cast<double>(r + 1));
        }
        EXPECT_EQ(sink->contains("PLDA warmup skipped due to error: "), c.warmUpFails);
    }
}

TEST(PLDATransform, RunsNothingForAnEmptyOrMisshapenInput) {
    mlrt::testing::TempDir dir;
    auto sink = std::make_shared<base::CaptureLogSink>();
    base::ScopedLogSinks sinks{{sink}};
    // This model would fail the warm-up: an input that reaches it would show.
    const PLDATransform plda(mlrt::Model::load(testing::writeScriptedPldaModel(dir.path() / "p.mlmodelc", 2)),
                             std::vector<double>(128, 1.0));
    EXPECT_TRUE(plda.transform(std::vector<std::vector<float>>{}).empty());
    auto rows = numberedRows(3);
    rows[1].pop_back();
    try {
        plda.transform(rows);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::invalidConfiguration);
        EXPECT_THAT(e.what(), ::testing::HasSubstr("Expected 256-dim embeddings, got 255"));
    }
    EXPECT_FALSE(sink->contains("PLDA warmup"));
}

}  // namespace
}  // namespace ossavin
