// The forms decision model fetched from a loopback model hub into the
// default cache of the user's data folder, and a fetched model of the wrong
// interface refused without a second download.

#include <gtest/gtest.h>

#include "forms_fixture.h"
#include "ossavin/download/hub_fixture.h"
#include "ossavin/download/repo.h"
#include "ossavin/forms/cua_s1_forms_manager.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;

class CuaS1FormsHubTest : public testing::HubTest {
protected:
    void serve(const testing::ModelOptions& options = {}) {
        const fs::path model = source.path() / "cua_s1_forms_fp16_options32.mlmodelc";
        testing::writeFormsModel(model, options);
        serveFolder(Repo::cuaS1Forms, source.path());
    }
    mlrt::testing::TempDir source;
};

TEST_F(CuaS1FormsHubTest, DownloadsIntoTheUsersCacheAndScores) {
    serve();
    const auto manager = CuaS1FormsManager::load(std::nullopt, mlrt::ComputeUnits::cpuOnly, {}, context);
    EXPECT_TRUE(fs::exists(context.modelsRoot / "cua-s1-forms" / "cua_s1_forms_fp16_options32.mlmodelc" / "model.mil"));
    EXPECT_EQ(manager->score("which is longer", {"abc", "a"}).selectedIndex, 0);
}

TEST_F(CuaS1FormsHubTest, AFetchedModelOfTheWrongInterfaceIsRefused) {
    serve({.maskType = "fp32"});
    try {
        CuaS1FormsManager::load(std::nullopt, mlrt::ComputeUnits::cpuOnly, {}, context);
        ADD_FAILURE() << "no error";
    } catch (const CuaS1FormsError& e) {
        EXPECT_EQ(e, CuaS1FormsError::invalidModel("Unexpected shape or type for option_mask"));
    }
    EXPECT_FALSE(log->contains("Deleting cache and re-downloading"));
}

}  // namespace
}  // namespace ossavin
