/*
 * Checks the import and export of vocabulary files as CSV and JSON against a real model and a
 * temporary folder. A test writes a file, either by export or byte by byte, imports it and
 * compares the model's words or the failure text with what is expected. Refused files must leave
 * the model unchanged, and exports must keep links and file modes. Imports start saves on a manual
 * executor, which the fixture drains before it is destroyed.
 */
#include "app/vocabulary/vocabulary_interchange.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/vocabulary/vocabulary_model.h"
#include "base/concurrency/manual_executor.h"
#include "core/vocabulary/vocabulary_document.h"
#include "core/vocabulary/vocabulary_error.h"
#include "core/vocabulary/vocabulary_test_support.h"
#include "support/common/temp_dir.h"

namespace {

using namespace vantoril::app;
using namespace vantoril::core;
using vantoril::core::testing::entry;
namespace fs = std::filesystem;

// Binary mode keeps line ends and byte order marks as they are on disk, so exports can be compared
// byte for byte.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// caller goes on to read it.
void writeBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Writes the byte order mark, then two bytes per unit: U+00FC becomes 00 FC in big endian and FC
// 00 in little endian. Units are not checked, which lets a test write a lone surrogate.
std::string utf16(const std::u16string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t unit : text) {
        const char high = static_cast<char>(unit >> 8), low = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? std::string{high, low} : std::string{low, high};
    }
    return bytes;
}

// The words of a model as (term, forms) pairs, which is what a file carries.
std::vector<std::pair<std::string, std::vector<std::string>>> words(const std::vector<VocabularyEntry>& entries) {
    std::vector<std::pair<std::string, std::vector<std::string>>> result;
    for (const auto& e : entries) result.emplace_back(e.term, e.heardAs);
    return result;
}

class VocabularyInterchangeTest : public ::testing::Test {
protected:
    // Imports into the model; the failure text, or none.
    std::optional<std::string> import(const fs::path& path) {
        // Catches std::exception, so a refusal by the file reader and one by the vocabulary rules
        // both come back as plain text to compare.
        try {
            VocabularyInterchange::importInto(*model_, path);
            return std::nullopt;
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }
    // The saves an import started run to their end before the executor goes:
    // a coroutine left waiting on a dropped executor is never freed.
    ~VocabularyInterchangeTest() override {
        // Saves run in the order they were started, so waiting for this last one also covers those
        // started by imports.
        auto last = model_->persist();
        executor_.runUntil([&] { return last->isDone(); });
    }
    // Overwrites a file of the same name, which lets table rows share "v.csv" without seeing each
    // other's bytes.
    fs::path file(const std::string& name, const std::string& bytes) {
        fs::path path = dir_.path() / name;
        writeBytes(path, bytes);
        return path;
    }

    // Members are destroyed in reverse order: the model goes before the store and executor it
    // uses, and the folder goes last.
    test_support::TempDir dir_;
    base::ManualExecutor executor_;
    std::shared_ptr<VocabularyStore> store_ = std::make_shared<VocabularyStore>(dir_.path() / "store");
    std::unique_ptr<VocabularyModel> model_ = std::make_unique<VocabularyModel>(store_, executor_);
    // The comma, the line break and the quotes each force quoting in CSV, and the last word has no
    // forms. All three must survive a round trip in both formats.
    const std::vector<VocabularyEntry> sample_ = {
        entry("Acme, Inc.", {"acme inc", "akme"}, 1),
        entry("Line one\nLine \"two\"", {"line one"}, 2),
        entry("Zed", {}, 3),
    };
};

TEST_F(VocabularyInterchangeTest, ExportedFilesImportBackIntoAnEmptyVocabulary) {
    for (auto format : {VocabularyFileFormat::csv, VocabularyFileFormat::json}) {
        SCOPED_TRACE(format == VocabularyFileFormat::csv ? "csv" : "json");
        // Without this, the JSON pass would start with the words the CSV pass left behind and
        // could succeed without importing anything.
        model_->setEntries({});
        const fs::path path = dir_.path() / (format == VocabularyFileFormat::csv ? "out.csv" : "out.json");
        VocabularyInterchange::write(sample_, path, format);
        EXPECT_EQ(import(path), std::nullopt);
        EXPECT_EQ(words(model_->entries()), words(sample_));
        // A second import of the same file adds nothing.
        EXPECT_EQ(import(path), std::nullopt);
        // Words already present are merged by term and known forms are not repeated, so the count
        // stays at three.
        EXPECT_EQ(model_->entries().size(), sample_.size());
    }
}

TEST_F(VocabularyInterchangeTest, ExportWritesTheDocumentOrRowsWithoutHeader) {
    const fs::path json = dir_.path() / "v.json";
    VocabularyInterchange::write(sample_, json, VocabularyFileFormat::json);
    auto document = VocabularyDocument::fromJSON(fileText(json));
    EXPECT_EQ(document.schemaVersion, 1);
    // Compares whole entries, not just the pairs from words(): JSON carries the full record, while
    // CSV holds a form and a term per row.
    EXPECT_EQ(document.entries, sample_);
    EXPECT_TRUE(document.suggestions.empty());
    EXPECT_NE(fileText(json).find("\"dismissedSuggestionKeys\""), std::string::npos);

    const fs::path csv = dir_.path() / "v.csv";
    VocabularyInterchange::write({entry("Acme, Inc.", {"a one", "a two", "a three"}, 1)}, csv,
                                 VocabularyFileFormat::csv);
    // One row per form, with the form first and the term repeated. The term is quoted because of
    // its comma, and no heading row comes before the data.
    EXPECT_EQ(fileText(csv), "a one,\"Acme, Inc.\"\na two,\"Acme, Inc.\"\na three,\"Acme, Inc.\"\n");
}

TEST_F(VocabularyInterchangeTest, TextEncodingsOfCSVFiles) {
    struct Row {
        const char* name;
        std::string bytes;
        std::optional<std::string> failure;
        std::vector<std::pair<std::string, std::vector<std::string>>> words;
    };
    // The header row "word,replacement" is skipped and does not become a word. The byte E9
    // followed by a line break is not valid UTF-8, so that file is read as Latin-1. The extra "x"
    // leaves half a UTF-16 unit at the end, and D800 has no partner; both files are refused as not
    // being text.
    const Row rows[] = {
        {"utf-8 with a mark", "\xEF\xBB\xBFword,replacement\nakme,Acme\n", std::nullopt, {{"Acme", {"akme"}}}},
        {"latin-1", "cafe,Caf\xE9\n", std::nullopt, {{"Caf\u00E9", {"cafe"}}}},
        {"utf-16 little endian", utf16(u"zurich,Z\u00FCrich\r\n", false), std::nullopt, {{"Z\u00FCrich", {"zurich"}}}},
        {"utf-16 big endian", utf16(u"\"new\nline\",Multi\n", true), std::nullopt, {{"Multi", {"new\nline"}}}},
        {"utf-16 odd length", utf16(u"a,b", false) + "x", VocabularyInterchange::kNotText, {}},
        {"utf-16 lone surrogate", utf16(u"a,\xD800", true), VocabularyInterchange::kNotText, {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts empty, so that a refused file can be shown to have added nothing.
        model_->setEntries({});
        EXPECT_EQ(import(file("words.csv", row.bytes)), row.failure);
        if (!row.failure)
            EXPECT_EQ(words(model_->entries()), row.words);
        else
            EXPECT_TRUE(model_->entries().empty());
    }
}

TEST_F(VocabularyInterchangeTest, RefusedFilesLeaveTheVocabularyAsItWas) {
    // Leaves room for one word. The file brings two, which would make 501, and neither is taken:
    // an import is applied whole or not at all.
    std::vector<VocabularyEntry> many;
    for (int i = 0; i < 499; ++i) many.push_back(entry("w" + std::to_string(i), {}, i + 1));
    std::string twoNewWords = "x one,New1\nx two,New2\n";
    std::string badJSON = VocabularyDocument{1, {entry("A", {}, 1)}, {}, {}}.jsonText();
    // Renames a required key in an otherwise valid document; 10 is the length of the key with its
    // quotes. If the key were not found, replace would throw, so the row cannot quietly test an
    // unchanged document.
    badJSON.replace(badJSON.find("\"useCount\""), 10, "\"uses\"");
    struct Row {
        const char* name;
        std::string fileName;
        std::string bytes;
        std::vector<VocabularyEntry> before;
        std::string failure;
    };
    const Row rows[] = {
        {"csv text named json", "v.json", "akme,Acme\n", {}, VocabularyInterchange::kNotAnExport},
        {"entry without useCount", "v.json", badJSON, {}, VocabularyInterchange::kNotAnExport},
        // The quoted field's line break counts: the bad row starts on line 5.
        {"three columns after a multi-line field",
         "v.csv",
         "a,A\nb,B\n\"c\nc\",C\nd,D,x\n",
         {},
         "Line 5 has more than two columns; expected word,replacement."},
        {"above the word limit", "v.csv", twoNewWords, many, "Use at most 500 vocabulary words."},
        {"too large",
         "big.csv",
         std::string(VocabularyInterchange::maximumImportBytes + 1, 'a'),
         {},
         VocabularyInterchange::kTooLarge},
        {"missing", "absent.csv", "", {}, VocabularyInterchange::kNotText},
        {"unclosed quote",
         "v.csv",
         "a,A\n\"b,B\nc,C\n",
         {},
         "Line 2 opens a quote that is never closed. The file was not imported."},
        {"NUL byte",
         "v.csv",
         std::string("a,A\nb,B") + '\0' + "x\n",
         {},
         "Line 2 contains a control character. The file was not imported."},
        {"escape byte",
         "v.csv",
         "a,A\nb,B\nc,\x1b[31mC\n",
         {},
         "Line 3 contains a control character. The file was not imported."},
        {"overlong term",
         "v.csv",
         "a,A\nb," + std::string(201, 'b') + "\n",
         {},
         "Line 2 holds a word longer than 200 characters. The file was not imported."},
        {"overlong term in a quoted field",
         "v.csv",
         "a,\"" + std::string(300, 'b') + "\"\n",
         {},
         "Line 1 holds a word longer than 200 characters. The file was not imported."},
        {"unrelated JSON object",
         "v.json",
         R"({"name": "my-package", "version": "1.0.0"})",
         {},
         VocabularyInterchange::kNotAnExport},
        {"JSON list", "v.json", "[]", {}, VocabularyInterchange::kNotAnExport},
        {"escape byte in JSON",
         "v.json",
         VocabularyDocument{1, {entry("\x1b[31mA", {}, 1)}, {}, {}}.jsonText(),
         {},
         "Word 1 contains a control character. The file was not imported."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        model_->setEntries(row.before);
        // The row named "missing" is picked out by its name and no file is written for it. If that
        // row were renamed, an empty file would be created and imported instead.
        const fs::path path =
            std::string(row.name) == "missing" ? dir_.path() / row.fileName : file(row.fileName, row.bytes);
        EXPECT_EQ(import(path), row.failure);
        // Compares whole entries, so a partial merge into an existing word would show up as well
        // as an added one.
        EXPECT_EQ(model_->entries(), row.before);
    }
}

TEST_F(VocabularyInterchangeTest, ImportMergesIntoExistingWords) {
    model_->setEntries(
        {VocabularyEntry(vantoril::core::testing::uuid(1), "Acme", {"akme"}, VocabularyScope::bundles({"org.a"}),
                         VocabularySource::manual, vantoril::core::testing::date("2026-01-01T00:00:00Z"), 5)});
    // "ACME" matches the stored "Acme" without regard to case, so its form is added there and the
    // word's scope and use count stay. "Fresh" matches nothing and becomes an imported word that
    // applies everywhere.
    EXPECT_EQ(import(file("v.csv", "acme corp,ACME\nnew one,Fresh\n")), std::nullopt);
    ASSERT_EQ(model_->entries().size(), 2u);
    EXPECT_EQ(model_->entries()[0].heardAs, (std::vector<std::string>{"akme", "acme corp"}));
    EXPECT_EQ(model_->entries()[0].scope, VocabularyScope::bundles({"org.a"}));
    EXPECT_EQ(model_->entries()[0].useCount, 5);
    EXPECT_EQ(model_->entries()[1].source, VocabularySource::imported);
    EXPECT_EQ(model_->entries()[1].scope, VocabularyScope::everywhere());
}

TEST_F(VocabularyInterchangeTest, ExportFollowsALinkAndKeepsTheFileMode) {
    const fs::path target = dir_.path() / "real.csv";
    writeBytes(target, "old");
    // Owner read and write alone differs from what a newly created file usually gets, so a
    // replaced file that lost its mode would be noticed.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    const fs::path link = dir_.path() / "link.csv";
    // The target is relative and resolves from the link's own folder, not from the working
    // directory.
    fs::create_symlink("real.csv", link);

    VocabularyInterchange::write(sample_, link, VocabularyFileFormat::csv);
    // Writing a new file over the given path would turn the link into a regular file and leave
    // "old" in the target.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fileText(target), VocabularyInterchange::exportText(sample_, VocabularyFileFormat::csv));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(VocabularyInterchangeTest, ExportToAnUnwritablePlaceFails) {
    // The parent folder does not exist and export does not create it, so the write fails whatever
    // rights the user has.
    const fs::path folder = dir_.path() / "no-such-folder" / "v.csv";
    try {
        VocabularyInterchange::write(sample_, folder, VocabularyFileFormat::csv);
        FAIL() << "the write should fail";
    } catch (const VocabularyInterchangeError& error) {
        EXPECT_STREQ(error.what(), VocabularyInterchange::kNotWritten);
    }
}

TEST(VocabularyFileFormat, ChosenByTheExtensionOnly) {
    EXPECT_EQ(VocabularyInterchange::formatForPath("a/v.json"), VocabularyFileFormat::json);
    EXPECT_EQ(VocabularyInterchange::formatForPath("v.JSON"), VocabularyFileFormat::json);
    EXPECT_EQ(VocabularyInterchange::formatForPath("v.csv"), VocabularyFileFormat::csv);
    EXPECT_EQ(VocabularyInterchange::formatForPath("v.txt"), VocabularyFileFormat::csv);
    // A bare "json" is a file name without an extension, so it falls to CSV like any other name
    // that does not end in .json.
    EXPECT_EQ(VocabularyInterchange::formatForPath("json"), VocabularyFileFormat::csv);
}

}  // namespace
