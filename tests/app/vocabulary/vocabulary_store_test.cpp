#include "app/vocabulary/vocabulary_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "base/fs/data_file.h"
#include "core/vocabulary/vocabulary_test_support.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using namespace vantoril::core;
using vantoril::core::testing::date;
using vantoril::core::testing::uuid;
namespace fs = std::filesystem;

std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

VocabularyDocument richDocument() {
    VocabularyDocument document;
    document.entries.push_back(VocabularyEntry(uuid(1), "Postgres", {"post gress", "postgress"},
                                               VocabularyScope::everywhere(), VocabularySource::manual,
                                               date("2026-03-01T09:30:00Z"), 4));
    document.entries.push_back(VocabularyEntry(uuid(2), "Kubernetes", {"cooper net ease"},
                                               VocabularyScope::bundles({"org.b.app", "org.a.app"}),
                                               VocabularySource::learned, date("2026-03-02T10:00:00Z"), 0));
    document.suggestions.push_back(VocabularySuggestion(uuid(3), "open ai", "OpenAI", std::nullopt, std::nullopt, 2,
                                                        date("2026-03-03T08:00:00Z"), date("2026-03-04T08:00:00Z")));
    document.suggestions.push_back(
        VocabularySuggestion(uuid(4), "jason", "JSON", "org.a.app", "Editor", 1, date("2026-03-05T08:00:00Z")));
    document.dismissedSuggestionKeys = {
        "a\x1E"
        "b",
        "c\x1E"
        "d"};
    return document;
}

class VocabularyStoreTest : public ::testing::Test {
protected:
    test_support::TempDir dir_;
    fs::path root_ = dir_ / "Vantoril";
    fs::path file_ = root_ / "vocabulary.json";
};

TEST_F(VocabularyStoreTest, AFirstRunLoadsEmptyAndCreatesNothingUntilTheFirstSave) {
    VocabularyStore store(root_);
    EXPECT_EQ(store.fileURL(), file_);
    EXPECT_EQ(store.load(), VocabularyDocument::empty());
    EXPECT_FALSE(fs::exists(root_));

    store.save(richDocument());
    EXPECT_TRUE(fs::is_regular_file(file_));
    EXPECT_EQ(fs::status(file_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(VocabularyStoreTest, TheDocumentRoundTripsThroughTheFile) {
    VocabularyStore store(root_);
    store.load();
    store.save(richDocument());

    const std::string text = contents(file_);
    // Upper-case identifiers, the key's separator escaped, an absent
    // application omitted, an everywhere scope with its kind only.
    EXPECT_NE(text.find("\"id\" : \"00000000-0000-0000-0000-000000000001\""), std::string::npos) << text;
    EXPECT_NE(text.find("\\u001e"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1E'), std::string::npos);
    EXPECT_EQ(text.find("\"applicationName\""), text.rfind("\"applicationName\"")) << "one suggestion has none";
    EXPECT_NE(text.find("\"scope\" : {\n        \"kind\" : \"everywhere\"\n      }"), std::string::npos) << text;
    EXPECT_LT(text.find("\"org.a.app\""), text.find("\"org.b.app\""));

    // A second store over the same folder reads what the first wrote.
    VocabularyStore again(root_);
    EXPECT_EQ(again.load(), richDocument());

    // Saving again replaces the whole file.
    VocabularyDocument smaller;
    smaller.dismissedSuggestionKeys = {"only"};
    store.save(smaller);
    EXPECT_EQ(VocabularyStore(root_).load(), smaller);
}

// A file that does not decode loads as an empty vocabulary and is kept aside
// at once, so the next save never writes over the user's bytes.
TEST_F(VocabularyStoreTest, AnUndecodableFileLoadsEmptyAndSurvivesTheNextSave) {
    std::string good = richDocument().jsonText();
    std::string unknownSource = good;
    unknownSource.replace(unknownSource.find("\"learned\""), 9, "\"taught\"");
    std::string fractionalDate = good;
    fractionalDate.replace(fractionalDate.find("09:30:00Z"), 9, "09:30:00.5Z");
    for (const std::string& bad : {std::string("not json {"), unknownSource, fractionalDate}) {
        test_support::TempDir dir;
        const fs::path file = dir / "vocabulary.json";
        write(file, bad);

        VocabularyStore store(dir.path());
        EXPECT_EQ(store.load(), VocabularyDocument::empty()) << bad.substr(0, 40);
        ASSERT_TRUE(store.setAsideFile().has_value()) << "known before anything is written";
        EXPECT_FALSE(fs::exists(file));
        VocabularyDocument next;
        next.dismissedSuggestionKeys = {"new"};
        store.save(next);

        ASSERT_TRUE(store.setAsideFile().has_value());
        EXPECT_EQ(store.setAsideFile()->parent_path(), dir.path());
        EXPECT_EQ(store.setAsideFile()->filename().string().rfind("vocabulary.unreadable-", 0), 0u);
        EXPECT_EQ(contents(*store.setAsideFile()), bad);
        EXPECT_EQ(VocabularyStore(dir.path()).load(), next);

        // Only the damaged file is moved aside.
        store.save(VocabularyDocument::empty());
        std::size_t files = 0;
        for ([[maybe_unused]] const auto& item : fs::directory_iterator(dir.path())) ++files;
        EXPECT_EQ(files, 2u);
    }
}

// A file the store may not read loads empty and is kept aside at once, so
// the user can be told where before anything is written: a damaged file
// behind the user's link (kept beside itself, the link staying), a folder, a
// file beyond the document limit.
TEST_F(VocabularyStoreTest, AnUnreadableFileIsKeptAsideByTheLoad) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Row rows[] = {
        {"link",
         [](const fs::path& file) {
             write(file.parent_path() / "elsewhere.json", "{damaged");
             fs::create_symlink("elsewhere.json", file);
         }},
        {"folder",
         [](const fs::path& file) {
             fs::create_directories(file);
             write(file / "kept", "x");
         }},
        {"too large",
         [](const fs::path& file) {
             write(file, "{\"dismissedSuggestionKeys\":[\"" +
                             std::string(VocabularyDocument::maximumDocumentBytes, 'x') + "\"]}");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test_support::TempDir dir;
        const fs::path file = dir / "vocabulary.json";
        row.make(file);
        const std::string kind = row.name;
        const std::uintmax_t before = kind == "too large" ? fs::file_size(file) : 0;

        VocabularyStore store(dir.path());
        EXPECT_EQ(store.load(), VocabularyDocument::empty());
        const std::optional<fs::path> aside = store.setAsideFile();
        ASSERT_TRUE(aside.has_value()) << "known before anything is written";
        EXPECT_EQ(aside->parent_path(), dir.path());
        EXPECT_EQ(fs::exists(fs::symlink_status(file)), kind == "link");
        if (kind == "link") {
            EXPECT_TRUE(aside->filename().string().starts_with("elsewhere.unreadable-")) << *aside;
            EXPECT_EQ(contents(*aside), "{damaged");
            EXPECT_FALSE(fs::exists(dir / "elsewhere.json"));
        } else if (kind == "folder") {
            EXPECT_EQ(contents(*aside / "kept"), "x");
        } else {
            EXPECT_EQ(fs::file_size(*aside), before);
        }
        EXPECT_EQ(store.save(VocabularyDocument::empty()), std::nullopt) << "nothing more to move";
        EXPECT_EQ(store.setAsideFile(), aside);
        EXPECT_EQ(VocabularyStore(dir.path()).load(), VocabularyDocument::empty());
    }
}

// A link that leads to no file is never moved nor written through: the load
// tells it, and every save of the run is refused, also once the link leads to
// a file again (the model never saw what that file holds); each refusal says
// how the link stands then, and the next start reads the user's words.
TEST_F(VocabularyStoreTest, ALinkThatLeadsToNoFileIsToldAndNoSaveGoesThrough) {
    fs::create_directories(root_);
    const fs::path target = root_ / "elsewhere.json";
    fs::create_symlink(target, file_);
    VocabularyStore store(root_);
    EXPECT_THROW(store.load(), base::fs::DataFileLinkError);
    const auto refusal = [&]() -> std::optional<std::string> {
        try {
            store.save(VocabularyDocument::empty());
            ADD_FAILURE() << "saved over a file never read";
        } catch (const base::fs::DataFileNotReadError& refused) {
            return refused.brokenLink().value_or("mended");
        }
        return std::nullopt;
    };
    EXPECT_EQ(refusal(), "it is a link to " + target.string() + ", which does not exist");
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_symlink(file_));
    write(target, richDocument().jsonText());
    EXPECT_EQ(refusal(), "mended");
    EXPECT_EQ(contents(target), richDocument().jsonText());
    EXPECT_EQ(store.setAsideFile(), std::nullopt);
    EXPECT_EQ(VocabularyStore(root_).load(), richDocument());
}

TEST_F(VocabularyStoreTest, ASaveBeforeAnyLoadIsRefusedAndChangesNothing) {
    fs::create_directories(root_);
    write(file_, richDocument().jsonText());
    VocabularyStore store(root_);
    EXPECT_THROW(store.save(VocabularyDocument::empty()), VocabularyStoreNotLoadedError);
    EXPECT_EQ(store.load(), richDocument());
}

}  // namespace
