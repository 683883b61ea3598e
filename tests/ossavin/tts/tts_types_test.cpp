// The shared synthesis vocabulary: error texts, compute-unit presets by name,
// and the synthesis cache folder in a private home folder.

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/file_error.h"
#include "ossavin/tts/tts_error.h"
#include "ossavin/tts/tts_types.h"
#include "support/common/temp_dir.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using P = TtsComputeUnitPreset;

// Each row pairs an error with its exact text. The payload lands wherever the case puts it, at the
// end for a failed download but in the middle for a corrupted model, and an empty one still leaves
// the trailing space of "Download failed: ".
TEST(TTSErrorTest, DescriptionsCarryThePayloadUnchanged) {
    const struct {
        TTSError error;
        const char* text;
        const char* label;
    } cases[] = {
        {TTSError::downloadFailed(""), "Download failed: ", "downloadFailed"},
        {TTSError::downloadFailed("timeout"), "Download failed: timeout", "downloadFailed"},
        {TTSError::corruptedModel("kokoro"), "Model kokoro is corrupted", "corruptedModel"},
        {TTSError::modelNotFound("kokoro"), "Model kokoro not found", "modelNotFound"},
        {TTSError::processingFailed("x"), "Processing failed: x", "processingFailed"},
    };
    for (const auto& c : cases) {
        // The std::string makes this compare characters; two plain character pointers would
        // compare by address.
        EXPECT_EQ(c.error.what(), std::string(c.text));
        EXPECT_EQ(c.error.caseLabel(), c.label);
        EXPECT_EQ(c.error.domain(), "Ossavin.TTSError");
    }
}

// Parsing ignores case but is otherwise exact. "cpuOnly" and "cpu-only" both give cpuOnly, while
// "allAne" gives nothing because only the hyphenated form and the aliases "ane" and
// "neural-engine" are accepted for that preset.
TEST(TtsComputeUnitPresetTest, CommandLineSpellings) {
    const struct {
        const char* text;
        std::optional<P> preset;
    } cases[] = {
        {"default", P::engineDefault},
        {"DEFAULT", P::engineDefault},
        {"all-ane", P::allAne},
        {"ANE", P::allAne},
        {"Neural-Engine", P::allAne},
        {"cpu-and-gpu", P::cpuAndGpu},
        {"CpuAndGpu", P::cpuAndGpu},
        {"GPU", P::cpuAndGpu},
        {"cpu-only", P::cpuOnly},
        {"Cpu", P::cpuOnly},
        {"cpuOnly", P::cpuOnly},
        {"ane-tail-gpu", P::aneTailGpu},
        {"aneTailGpu", P::aneTailGpu},
        {"M5", P::aneTailGpu},
        // Raw value without a command-line spelling, blanks, underscores.
        {"allAne", std::nullopt},
        {" cpu", std::nullopt},
        {"cpu ", std::nullopt},
        {"cpu_only", std::nullopt},
        {"", std::nullopt},
        {"vulkan", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(ttsComputeUnitPresetFromCliValue(c.text), c.preset) << c.text;
}

TEST(TtsComputeUnitPresetTest, NamesRoundTripAndUniformUnits) {
    const struct {
        P preset;
        const char* raw;
        const char* cli;
        // Empty for presets that name no single unit to use throughout: engineDefault and
        // aneTailGpu.
        std::optional<mlrt::ComputeUnits> units;
    } cases[] = {
        {P::engineDefault, "default", "default", std::nullopt},
        {P::allAne, "allAne", "all-ane", mlrt::ComputeUnits::cpuAndNeuralEngine},
        {P::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", mlrt::ComputeUnits::cpuAndGPU},
        {P::cpuOnly, "cpuOnly", "cpu-only", mlrt::ComputeUnits::cpuOnly},
        {P::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    // The loop below indexes both lists together, so a length mismatch has to stop the test here.
    // A new preset needs a row at the same position as in allTtsComputeUnitPresets.
    ASSERT_EQ(allTtsComputeUnitPresets.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allTtsComputeUnitPresets[i], c.preset);
        EXPECT_EQ(rawValue(c.preset), c.raw);
        EXPECT_EQ(cliValue(c.preset), c.cli);
        EXPECT_EQ(ttsComputeUnitPresetFromRawValue(c.raw), c.preset);
        EXPECT_EQ(ttsComputeUnitPresetFromCliValue(cliValue(c.preset)), c.preset);
        EXPECT_EQ(uniformUnits(c.preset), c.units) << c.raw;
    }
    // Unlike the command-line parser, the raw-value lookup is case-sensitive: "cpuOnly" matches,
    // "CpuOnly" does not.
    EXPECT_EQ(ttsComputeUnitPresetFromRawValue("CpuOnly"), std::nullopt);
}

// The map holds nothing but HOME, so the cache path resolves below the test's temporary folder and
// not in the home of whoever runs the tests.
base::fs::Environment homeAt(const fs::path& home) { return base::fs::Environment::fromMap({{"HOME", home.string()}}); }

TEST(TtsCacheDirectoryTest, MakesTheFolderAndKeepsAnExistingOne) {
    test_support::TempDir home;
    const fs::path expected = home / ".cache" / "ossavin";
    EXPECT_EQ(TtsCacheDirectory::ensure(homeAt(home.path())), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // This marker would vanish if the second call emptied or recreated the folder.
    std::ofstream(expected / "kept") << "x";
    EXPECT_EQ(TtsCacheDirectory::ensure(homeAt(home.path())), expected);
    EXPECT_TRUE(fs::exists(expected / "kept"));
}

// The returned path is the link itself, not the folder it points to.
TEST(TtsCacheDirectoryTest, AcceptsALinkToAFolder) {
    test_support::TempDir home;
    fs::create_directories(home / "elsewhere");
    fs::create_directories(home / ".cache");
    fs::create_directory_symlink(home / "elsewhere", home / ".cache" / "ossavin");
    EXPECT_EQ(TtsCacheDirectory::ensure(homeAt(home.path())), home / ".cache" / "ossavin");
}

TEST(TtsCacheDirectoryTest, RefusesWhatIsNotAFolderAndLeavesItAlone) {
    const struct {
        const char* name;
        // Puts the obstacle at the given path; the parent folder must already exist.
        std::function<void(const fs::path&)> make;
    } cases[] = {
        {"plain file", [](const fs::path& p) { std::ofstream(p) << "not a folder"; }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "gone", p); }},
        {"link to a file",
         [](const fs::path& p) {
             std::ofstream(p.parent_path() / "file") << "x";
             fs::create_symlink(p.parent_path() / "file", p);
         }},
    };
    for (const auto& c : cases) {
        test_support::TempDir home;
        const fs::path at = home / ".cache" / "ossavin";
        // Only the parent is made, which leaves the cache path itself free for the obstacle.
        fs::create_directories(at.parent_path());
        c.make(at);
        try {
            TtsCacheDirectory::ensure(homeAt(home.path()));
            // Records the failure without leaving the loop, so the checks after the catch still
            // run.
            ADD_FAILURE() << c.name << ": reported as a usable cache";
        } catch (const base::fs::FileError& e) {
            // For both links, the error names the link's own path, not its target.
            EXPECT_EQ(e.path(), at) << c.name;
            EXPECT_NE(std::string(e.what()).find("\u201Cossavin\u201D"), std::string::npos)
                << c.name << ": " << e.what();
        }
        // symlink_status does not follow links. A plain exists(at) would be false for the dangling
        // link even while it is still there.
        EXPECT_TRUE(fs::exists(fs::symlink_status(at))) << c.name << ": removed";
        // is_directory does follow links, so this also catches a folder created at the dangling
        // link's target.
        EXPECT_FALSE(fs::is_directory(at)) << c.name;
    }
}

// Here the obstacle sits one level above the cache folder, so creating the folder is what fails.
TEST(TtsCacheDirectoryTest, ReportsAFailedCreation) {
    test_support::TempDir home;
    // ".cache" is a plain file, so the folder below it cannot be made.
    std::ofstream(home / ".cache") << "x";
    EXPECT_THROW(TtsCacheDirectory::ensure(homeAt(home.path())), base::fs::FileError);
}

TEST(TtsCacheDirectoryTest, ModelsFolderIsTheCallersOrMadeUnderTheCacheRoot) {
    test_support::TempDir root;
    // A folder the caller names is used as it is; nothing is made.
    EXPECT_EQ(TtsCacheDirectory::modelsFolder(root / "cache", root / "mine"), root / "mine");
    EXPECT_FALSE(fs::exists(root / "mine"));
    // Has to be checked before the next call, which creates this folder on the way to "Models".
    EXPECT_FALSE(fs::exists(root / "cache"));
    EXPECT_EQ(TtsCacheDirectory::modelsFolder(root / "cache", std::nullopt), root / "cache" / "Models");
    EXPECT_TRUE(fs::is_directory(root / "cache" / "Models"));
}

}  // namespace
}  // namespace ossavin
