// The forms decision model: byte-id input encoding, output checks and the
// choice, model validation and loading, and scoring with a tiny model of
// our own whose logit for an option is 0.01 × the sum of its byte ids.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/concurrency/cancellation.h"
#include "ossavin/forms/cua_s1_forms_manager.h"
#include "forms_fixture.h"
#include "support/mlrt/model_folder.h"

namespace ossavin {
namespace {

namespace fs = std::filesystem;
using testing::writeFormsModel;

// Gives back the text of the error that call throws. A call that returns normally gives "no
// error", so an expected failure that does not happen shows up as a text mismatch. Exceptions
// outside std::exception pass through.
std::string messageOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// The texts are nonempty and distinct, so a test that varies count can fail on the count alone.
std::vector<std::string> optionsOf(int count) {
    std::vector<std::string> options;
    for (int i = 0; i < count; ++i) options.push_back("option " + std::to_string(i));
    return options;
}

TEST(CuaS1FormsInputTest, EncodesBytesAndChecksCounts) {
    // The first case breaks two rules, an empty context and a single option, and expects the
    // context message, which fixes the order of the checks. Option positions in messages count
    // from 0: the empty second option is option 1.
    const struct {
        const char* name;
        std::string context;
        std::vector<std::string> options;
        const char* message;
    } failures[] = {
        {"empty context first", "", optionsOf(1), "CUA-S1-FORMS requires a nonempty context."},
        {"one option", "ctx", optionsOf(1), "CUA-S1-FORMS requires 2\u201332 options; received 1."},
        {"33 options", "ctx", optionsOf(33), "CUA-S1-FORMS requires 2\u201332 options; received 33."},
        {"empty second option", "ctx", {"a", ""}, "CUA-S1-FORMS option 1 is empty."},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        EXPECT_EQ(messageOf([&] { CuaS1FormsInput::make(f.context, f.options); }), f.message);
    }
    // A single space counts as a context; the text is not trimmed first. The next call covers the
    // upper bound, since 2 and 32 options are both allowed.
    EXPECT_NO_THROW(CuaS1FormsInput::make(" ", optionsOf(2)));
    EXPECT_NO_THROW(CuaS1FormsInput::make("ctx", optionsOf(32)));

    auto input = CuaS1FormsInput::make(std::string(224, 'x'), {"A\u00e9", std::string(96, 'b')});
    EXPECT_FALSE(input.contextWasTruncated);
    EXPECT_TRUE(input.truncatedOptionIndices.empty());
    EXPECT_EQ(input.contextIds[223], 'x' + 1);
    // Ids are byte + 1, which leaves 0 for padding. "A" and the two UTF-8 bytes 0xC3 and 0xA9 give
    // 66, 196, 170, then 0, so the limits count bytes and not characters.
    EXPECT_EQ((std::vector<std::int32_t>(input.optionIds.begin(), input.optionIds.begin() + 4)),
              (std::vector<std::int32_t>{66, 0xC3 + 1, 0xA9 + 1, 0}));
    EXPECT_EQ((std::vector<std::int32_t>(input.optionMask.begin(), input.optionMask.begin() + 3)),
              (std::vector<std::int32_t>{1, 1, 0}));

    input = CuaS1FormsInput::make(std::string(224, 'x') + "y", {"a", std::string(97, 'b'), "c"});
    EXPECT_TRUE(input.contextWasTruncated);
    EXPECT_EQ(input.contextIds.size(), 224u);
    EXPECT_EQ(input.truncatedOptionIndices, std::vector<int>{1});
    // Options lie one after another in slots of 96: option 1 fills 96 to 191 and option 2 starts
    // at 192. The 97th b is dropped and does not spill into the next slot.
    EXPECT_EQ(input.optionIds[2 * 96 - 1], 'b' + 1);
    EXPECT_EQ(input.optionIds[2 * 96], 'c' + 1);
}

TEST(CuaS1FormsOutputTest, ChecksOutputsAndChoosesOnTheSoftmax) {
    std::vector<float> logits(32, 0.0f);
    std::vector<float> raw(32, 0.0f);
    raw[0] = 0.5f;
    raw[1] = 0.5f;
    // Equal logits give 0.5 each, and the tie goes to the lower index.
    const auto equal = CuaS1FormsOutput::make(logits, raw, 2);
    EXPECT_EQ(equal.selectedIndex, 0);
    EXPECT_EQ(equal.probabilities, (std::vector<float>{0.5f, 0.5f}));

    // Logits and raw probabilities now disagree: softmax over 0, 0, 2 gives the third option about
    // 0.787, while raw gives it 0. The choice follows the logits, and raw is returned cut to the
    // option count.
    logits[2] = 2.0f;
    const auto third = CuaS1FormsOutput::make(logits, raw, 3);
    EXPECT_EQ(third.selectedIndex, 2);
    EXPECT_NEAR(third.probabilities[2], std::exp(2.0) / (2 + std::exp(2.0)), 1e-6);
    EXPECT_EQ(third.rawProbabilities, (std::vector<float>{0.5f, 0.5f, 0.0f}));

    const struct {
        const char* name;
        // Slot that receives both padLogit and padRaw. With three options, 5 is a padded slot and
        // 0 a real one.
        int padIndex;
        float padLogit, padRaw;
        int count;
        std::size_t size;
        const char* reason;
    } failures[] = {
        {"mass in a padded slot", 5, 0.0f, 0.01f, 3, 32, "Padded options received probability mass"},
        {"NaN in a padded logit", 5, NAN, 0.0f, 3, 32, "Model outputs contain a nonfinite value"},
        {"probability above one", 0, 0.0f, 1.5f, 3, 32, "Probabilities must be between zero and one"},
        {"too few values", 0, 0.0f, 0.5f, 3, 31, "Unexpected output size"},
        {"one option", 0, 0.0f, 0.5f, 1, 32, "Unexpected output size"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.name);
        std::vector<float> l(f.size, 0.0f);
        std::vector<float> r(f.size, 0.0f);
        l[static_cast<std::size_t>(f.padIndex)] = f.padLogit;
        r[static_cast<std::size_t>(f.padIndex)] = f.padRaw;
        try {
            CuaS1FormsOutput::make(l, r, f.count);
            ADD_FAILURE() << "no error";
        } catch (const CuaS1FormsError& e) {
            EXPECT_EQ(e, CuaS1FormsError::invalidOutput(f.reason));
            EXPECT_EQ(std::string(e.what()), std::string("Invalid CUA-S1-FORMS output: ") + f.reason);
        }
    }
}

class CuaS1FormsModelTest : public ::testing::Test {
protected:
    mlrt::testing::TempDir dir;
};

TEST_F(CuaS1FormsModelTest, ScoresTheOptions) {
    const fs::path model = dir.path() / "m.mlmodelc";
    writeFormsModel(model, {.extraOutput = true});
    const auto manager = CuaS1FormsManager::load(model, mlrt::ComputeUnits::cpuOnly);
    const auto result = manager->score("Pick the longer", {"ab", "abcd", std::string(100, 'z')});
    EXPECT_EQ(result.selectedIndex, 2);
    EXPECT_EQ(result.selectedOption, std::string(100, 'z'));
    ASSERT_EQ(result.logits.size(), 3u);
    EXPECT_NEAR(result.logits[0], 0.01 * (98 + 99), 1e-5);
    // The id of z is 123: 96 of them give 118.08, while all 100 would give 123, so this tells a
    // cut option from a whole one.
    EXPECT_NEAR(result.logits[2], 0.01 * 96 * ('z' + 1), 1e-3);  // 96 bytes seen
    EXPECT_NEAR(result.probabilities[0] + result.probabilities[1] + result.probabilities[2], 1.0, 1e-6);
    EXPECT_EQ(result.truncatedOptionIndices, std::vector<int>{2});
    EXPECT_FALSE(result.contextWasTruncated);

    EXPECT_EQ(messageOf([&] { manager->score("", {"a"}); }), "CUA-S1-FORMS requires a nonempty context.");

    // This model puts probability on slots beyond the two options, which comes to light when its
    // outputs are checked.
    const fs::path leaky = dir.path() / "leaky.mlmodelc";
    writeFormsModel(leaky, {.maskPadding = false});
    EXPECT_EQ(messageOf([&] {
                  CuaS1FormsManager::load(leaky, mlrt::ComputeUnits::cpuOnly)->score("c", {"a", "b"});
              }),
              "Invalid CUA-S1-FORMS output: Padded options received probability mass");

    std::stop_source source;
    const base::StopTokenScope scope(source.get_token());
    // Stopped before the call, so the outcome does not depend on timing. The scope carries the
    // token to score, which is passed none.
    source.request_stop();
    EXPECT_THROW(manager->score("c", {"a", "b"}), base::CancellationError);
}

TEST_F(CuaS1FormsModelTest, LoadRefusesWhatItCannotUse) {
    const fs::path floatMask = dir.path() / "float.mlmodelc";
    writeFormsModel(floatMask, {.maskType = "fp32"});
    // The last three are judged by their path text, as this test creates none of them. The web
    // address is refused despite its .mlmodelc ending, and the extension must be in lower case.
    const struct {
        const char* name;
        fs::path path;
        const char* message;
    } cases[] = {
        {"a float mask", floatMask, "Invalid CUA-S1-FORMS model: Unexpected shape or type for option_mask"},
        {"not a local file", "https://example.com/m.mlmodelc",
         "Invalid CUA-S1-FORMS model: A local file URL is required"},
        {"extension in upper case", dir.path() / "m.MLMODELC",
         "Invalid CUA-S1-FORMS model: Expected a .mlpackage or .mlmodelc URL"},
        {"a package", dir.path() / "m.mlpackage",
         "Invalid CUA-S1-FORMS model: compiled model required; packages cannot be compiled on this system: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // rfind from position 0 compares the start alone, because the package message goes on
        // after its colon.
        EXPECT_EQ(messageOf([&] { CuaS1FormsManager::load(c.path, mlrt::ComputeUnits::cpuOnly); }).rfind(c.message, 0),
                  0u);
    }
}

TEST_F(CuaS1FormsModelTest, CacheLivesInTheUsersOwnFolder) {
    DownloadContext context;
    context.offline = true;
    context.modelsRoot = dir.path() / "data" / "Ossavin" / "Models";
    EXPECT_EQ(CuaS1FormsManager::defaultCacheDirectory(context), context.modelsRoot);

    // A folder everyone may write to (a shared temporary folder) could have
    // been prepared by someone else.
    const fs::path shared = dir.path() / "shared";
    fs::create_directories(shared);
    // Set explicitly, since the umask can trim the mode given at creation. The sticky bit, as on
    // /tmp, keeps others from removing files but not from adding them, so the folder is still
    // refused.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    context.modelsRoot = shared / "Ossavin" / "Models";
    EXPECT_EQ(messageOf([&] { CuaS1FormsManager::defaultCacheDirectory(context); }),
              "Invalid CUA-S1-FORMS model: the model folder " + context.modelsRoot.string() +
                  " is not inside a folder of this user");
    // A relative root would change meaning with the working directory and is refused as well.
    context.modelsRoot = "relative/Models";
    EXPECT_THROW(CuaS1FormsManager::defaultCacheDirectory(context), CuaS1FormsError);

    // A complete cache folder loads without the network.
    context.modelsRoot = dir.path() / "data" / "Ossavin" / "Models";
    // Placed where load looks when it gets no path: the repository's folder name below the models
    // root.
    writeFormsModel(context.modelsRoot / "cua-s1-forms" / "cua_s1_forms_fp16_options32.mlmodelc");
    const auto manager = CuaS1FormsManager::load(std::nullopt, mlrt::ComputeUnits::cpuOnly, {}, context);
    // Id 98 for "a" gives 0.98 and 99 for "b" gives 0.99, so the second option wins.
    EXPECT_EQ(manager->score("c", {"a", "b"}).selectedIndex, 1);
}

}  // namespace
}  // namespace ossavin
