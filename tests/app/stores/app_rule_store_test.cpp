/*
 * Runs the store of per-application rules against a real JSON file in a scratch folder. A test
 * writes the file by hand or through save(), lets a store read it, and then compares the store's
 * answers with the file decoded afresh. The file keeps its own order, which decides which of two
 * rules for one application applies, while the lists returned to the caller are sorted by name. A
 * file that cannot be decoded is moved aside whole, and a change that cannot be written is dropped
 * from memory too.
 */
#include "app/stores/app_rule_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/files.h"
#include "support/common/temp_dir.h"

namespace {

using vantoril::app::AppRule;
using vantoril::app::AppRuleStore;

// Written in upper case because uuidString() gives that form, so the ids can be compared as text.
const char* kIdA = "0A1B2C3D-0000-4000-8000-00000000000A";
const char* kIdB = "0A1B2C3D-0000-4000-8000-00000000000B";
const char* kIdC = "0A1B2C3D-0000-4000-8000-00000000000C";

// Sets only the three fields that tell rules apart and leaves the others at their defaults. The id
// must be a valid UUID, as the parsed result is used without a check.
AppRule rule(const char* id, std::string bundle, std::string name) {
    AppRule r;
    r.id = *base::UUID::fromString(id);
    r.bundleIdentifier = std::move(bundle);
    r.applicationName = std::move(name);
    return r;
}

// Keeps the order of the list, so one comparison checks both the content and the sorting.
std::vector<std::string> names(const std::vector<AppRule>& list) {
    std::vector<std::string> out;
    for (const auto& r : list) out.push_back(r.applicationName);
    return out;
}

class AppRuleStoreTest : public ::testing::Test {
protected:
    test_support::TempDir scratch_;
    // Inside the scratch folder and not made yet, as a first run finds it.
    const std::filesystem::path folder_ = scratch_ / "store";
    std::filesystem::path file() const { return folder_ / "app-rules.json"; }
    void writeFile(std::string_view text) {
        // The fixture leaves the folder unmade, so a test that starts from an existing file has to
        // create it first.
        base::fs::createDirectories(folder_);
        base::fs::writeAtomically(file(), text);
    }
    // Decodes the file without going through a store, so a test sees what was written and not what
    // a store remembers.
    std::vector<AppRule> stored() const {
        return base::json::decode<std::vector<AppRule>>(base::fs::readTextFile(file()));
    }
};

TEST_F(AppRuleStoreTest, MissingFileHasNoRulesAndCreatesNothing) {
    AppRuleStore store(folder_);
    EXPECT_FALSE(store.rule("org.example.mail"));
    EXPECT_FALSE(store.rule(std::nullopt));
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(AppRuleStoreTest, MinimalRuleReadsInEitherCaseAndWritesBackSortedWithAliasesOnly) {
    writeFile(R"([{"id":"0a1b2c3d-0000-4000-8000-00000000000a","bundleIdentifier":"org.example.mail",
                   "applicationName":"Mail","mode":"dictation","language":"en","prompt":"",
                   "keywords":["Ada"],"includeSelectedText":true,"automaticallyInsert":false,"timing":null}])");
    AppRuleStore store(folder_);
    auto found = store.rule("org.example.mail");
    ASSERT_TRUE(found);
    EXPECT_EQ(found->id.uuidString(), kIdA);
    EXPECT_FALSE(found->modeProfileID || found->timing || found->modelID);
    EXPECT_TRUE(found->aliases.empty());

    // No rule has this id, so the list stays as it was, but the file is still written. That is how
    // the test gets to see the stored form of a rule it only read.
    store.remove(*base::UUID::fromString(kIdC));
    // The id comes back in upper case, the keys are sorted, and the null timing is left out like
    // the other unset optionals. The aliases were missing from the input and are now written as an
    // empty list.
    EXPECT_EQ(base::fs::readTextFile(file()), R"([
  {
    "aliases" : [

    ],
    "applicationName" : "Mail",
    "automaticallyInsert" : false,
    "bundleIdentifier" : "org.example.mail",
    "id" : "0A1B2C3D-0000-4000-8000-00000000000A",
    "includeSelectedText" : true,
    "keywords" : [
      "Ada"
    ],
    "language" : "en",
    "mode" : "dictation",
    "prompt" : ""
  }
])");
}

TEST_F(AppRuleStoreTest, OptionalsRoundTripAndRequiredKeysFailTheWholeFile) {
    AppRule full = rule(kIdA, "org.example.code", "Code");
    full.modeProfileID = "custom.x";
    full.timing = vantoril::core::TranscriptionTiming::live;
    full.modelID = vantoril::core::SpeechModelID{"local.parakeet-tdt-v3-es-batch"};
    full.aliases = {vantoril::core::TranscriptAlias("see plus plus", "C++")};
    // Two separate stores are used, so the second can only get the rule from the disk.
    AppRuleStore(folder_).save(full);
    EXPECT_EQ(AppRuleStore(folder_).all(), std::vector<AppRule>{full});

    const char* missing[] = {"keywords", "prompt"};
    for (const char* key : missing) {
        SCOPED_TRACE(key);
        std::string text = base::fs::readTextFile(file());
        auto start = text.find(std::string("\"") + key + "\"");
        auto end = text.find('\n', start);
        text.erase(start, end - start + 1);
        // Clears the folder so that the store meets only the edited text, and a file set aside in
        // one round cannot be taken for the next one's.
        std::filesystem::remove_all(folder_);
        writeFile(text);
        AppRuleStore store(folder_);
        EXPECT_TRUE(store.all().empty()) << "the whole file fails";
        ASSERT_TRUE(store.setAsideFile());
        EXPECT_EQ(base::fs::readTextFile(*store.setAsideFile()), text);
        std::filesystem::remove_all(folder_);
        // Puts the complete file back, as the next round starts by reading it.
        AppRuleStore(folder_).save(full);
    }
}

TEST_F(AppRuleStoreTest, SaveReplacesByIdOrApplicationInPlaceAndDropsDuplicates) {
    // Rules A and C are both for com.s, with B between them, so the test can tell a replacement in
    // place from a removal followed by an append.
    writeFile(
        R"([)"
        R"({"id":"0A1B2C3D-0000-4000-8000-00000000000A","bundleIdentifier":"com.s","applicationName":"Safari","mode":"dictation","language":"en","prompt":"","keywords":[],"includeSelectedText":false,"automaticallyInsert":false},)"
        R"({"id":"0A1B2C3D-0000-4000-8000-00000000000B","bundleIdentifier":"com.m","applicationName":"mail","mode":"dictation","language":"en","prompt":"","keywords":[],"includeSelectedText":false,"automaticallyInsert":false},)"
        R"({"id":"0A1B2C3D-0000-4000-8000-00000000000C","bundleIdentifier":"com.s","applicationName":"Safari 2","mode":"dictation","language":"en","prompt":"","keywords":[],"includeSelectedText":false,"automaticallyInsert":false}])");
    AppRuleStore store(folder_);
    EXPECT_EQ(store.rule("com.s")->id.uuidString(), kIdA) << "the first rule in file order wins";

    // The id is new but the application is known, so the rule takes A's place at the front, and C,
    // the second rule for com.s, is dropped: three rules become two.
    store.save(rule("0A1B2C3D-0000-4000-8000-0000000000FF", "com.s", "Safari"));
    auto file = stored();
    ASSERT_EQ(file.size(), 2u);
    EXPECT_EQ(file[0].id.uuidString(), "0A1B2C3D-0000-4000-8000-0000000000FF");
    EXPECT_EQ(file[1].id.uuidString(), kIdB);

    store.save(rule(kIdB, "com.m", "mail edited"));
    EXPECT_EQ(stored()[1].applicationName, "mail edited");

    // Neither the id nor the application is in the list any more, so the rule goes to the end of
    // the file. The returned list ignores letter case when sorting: "mail edited" comes before
    // "Notes", although a plain byte comparison would put the capital N first.
    auto list = store.save(rule(kIdC, "com.n", "Notes"));
    EXPECT_EQ(stored().back().applicationName, "Notes");
    EXPECT_EQ(names(list), (std::vector<std::string>{"mail edited", "Notes", "Safari"}));
}

// A damaged file is kept aside when it is read, so the user can be told
// where before anything is written; the store starts empty.
TEST_F(AppRuleStoreTest, UndecodableFileIsKeptAsideWhenReadAndNewRulesSaved) {
    // This is valid JSON with a bad id, so it is the decoding of the rule that fails and not the
    // parsing.
    const std::string content = R"([{"id":"not-a-uuid"}])";
    writeFile(content);
    AppRuleStore store(folder_);
    EXPECT_EQ(store.rule("x"), std::nullopt);
    EXPECT_TRUE(store.all().empty());
    ASSERT_TRUE(store.setAsideFile());
    const std::filesystem::path aside = *store.setAsideFile();
    EXPECT_EQ(base::fs::readTextFile(aside), content);
    // The file was moved and not copied, which leaves its name free for the next save.
    EXPECT_FALSE(std::filesystem::exists(file()));

    store.save(rule(kIdA, "com.a", "A"));
    // Saving must neither replace the kept file nor forget where it is, since it holds the only
    // copy of the user's earlier rules.
    EXPECT_EQ(store.setAsideFile(), aside);
    EXPECT_EQ(base::fs::readTextFile(aside), content);
    EXPECT_EQ(stored().size(), 1u);
}

// A write that fails leaves the list as the file holds it: the next save
// does not carry the change that failed.
TEST_F(AppRuleStoreTest, AFailedWriteKeepsTheListAsTheFileHoldsIt) {
    AppRuleStore store(folder_);
    store.save(rule(kIdA, "com.a", "A"));
    // A file in the place of the folder stops any user.
    const std::filesystem::path saved = folder_.string() + ".saved";
    // The folder is renamed and not deleted, so the good file can be put back for the last step.
    std::filesystem::rename(folder_, saved);
    std::ofstream(folder_) << "x";
    EXPECT_ANY_THROW(store.save(rule(kIdB, "com.b", "B")));
    EXPECT_ANY_THROW(store.remove(*base::UUID::fromString(kIdA)));
    // After both failures the list still holds just A: B was not added and A was not removed.
    EXPECT_EQ(names(store.all()), std::vector<std::string>{"A"});
    std::filesystem::remove(folder_);
    std::filesystem::rename(saved, folder_);
    // The list is A and C. If the failed save had left B in memory, this write would have carried
    // it into the file, and the size below would be 3.
    EXPECT_EQ(names(store.save(rule(kIdC, "com.c", "C"))), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(stored().size(), 2u);
}

}  // namespace
