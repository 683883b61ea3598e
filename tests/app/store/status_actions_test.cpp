// The sidebar status, the support id reset and the diagnostics export.

#include <gtest/gtest.h>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "store_harness.h"

namespace {

using namespace store_test;
using app::RecordingPhase;
namespace ev = core::diagnostic_events;

class StatusActionsTest : public ::testing::Test {
protected:
    StoreHarness h;
    app::AppStore& store = h.build();

    bool exportTo(const std::filesystem::path& path) {
        auto write = store.writeDiagnosticsReport(path);
        write.start(h.executor);
        EXPECT_TRUE(h.runUntil([&] { return write.isDone(); }));
        return write.result();
    }
};

TEST_F(StatusActionsTest, TheLabelNamesThePhaseAndALoadingModelOnlyWhileIdle) {
    struct Case {
        RecordingPhase phase;
        bool preparing;
        std::string label;
    } cases[] = {
        {RecordingPhase::idle(), false, "Ready"},
        {RecordingPhase::idle(), true, "Loading model"},
        {RecordingPhase::preparing(), true, "Preparing model"},
        {RecordingPhase::recording(startDate()), false, "Listening"},
        {RecordingPhase::finalizing(), true, "Finishing"},
        {RecordingPhase::failed("Microphone unavailable"), false, "Needs attention"},
        {RecordingPhase::transcribingFile(), false, "Transcribing file"},
    };
    for (const auto& c : cases) {
        store.setRecordingPhase(c.phase);
        store.setEngineReadiness(c.preparing ? app::EngineReadiness::preparing("local.a", startDate())
                                             : app::EngineReadiness::cold());
        EXPECT_EQ(store.statusLabel(), c.label);
    }
}

TEST_F(StatusActionsTest, EachResetGivesANewSupportID) {
    const std::string first = h.preferences.supportID();
    store.resetSupportID();
    const std::string second = h.preferences.supportID();
    store.resetSupportID();
    EXPECT_NE(first, second);
    EXPECT_NE(second, h.preferences.supportID());
    EXPECT_EQ(store.notice(), "Support ID reset; asking the diagnostics server to delete events sent under the old ID");
}

TEST_F(StatusActionsTest, TheReportIsWrittenWholeOrNotAtAll) {
    store.setRecordingPhase(RecordingPhase::failed("Broken"));
    const auto good = h.scratch.path() / "report.json";
    ASSERT_TRUE(exportTo(good));
    EXPECT_EQ(store.notice(), "Diagnostics exported");
    EXPECT_NO_THROW(base::json::parse(base::fs::readTextFile(good)));
    EXPECT_NE(base::fs::readTextFile(good).find(h.preferences.supportID()), std::string::npos);
    EXPECT_TRUE(h.events<ev::ErrorEvent>().empty());

    const auto missing = h.scratch.path() / "no-such-folder" / "report.json";
    EXPECT_FALSE(exportTo(missing));
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(store.notice(), "Diagnostics export failed");
    auto errors = h.events<ev::ErrorEvent>();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain, core::DiagnosticErrorDomain::diagnostics);
}

}  // namespace
