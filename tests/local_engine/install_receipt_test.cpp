/*
 * Checks the path and receipt rules that decide whether a model folder counts as installed.
 * normalizedRelativePath is tried alone on plain strings; the fixture then lays out a folder with
 * two small files and a matching receipt, and the tests vary the receipt, its raw JSON or the
 * links on disk and ask hasValidReceipt again. The sizes in receipt() must stay in step with the
 * bytes SetUp writes, because a difference of one byte already makes a receipt invalid.
 */
#include "local_engine/installer/install_receipt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "local_engine/installer/install_error.h"

namespace vantoril::local {
namespace {

namespace fs = std::filesystem;

TEST(RelativePathTest, AcceptsOnlyPathsWithoutEmptyOrDotPieces) {
    // Only a piece that is exactly "." or ".." is refused, so "..b" and ".hidden" pass. A
    // backslash and UTF-8 bytes are ordinary characters and come back unchanged.
    for (const char* ok : {"a/b.bin", "latin/2240ms", "main", "a/..b", "a/.hidden", "dir\\name", "mod\xc3\xa8le"})
        EXPECT_EQ(normalizedRelativePath(ok), ok);
    // A leading, trailing or doubled slash leaves an empty piece: "a//b" splits into "a", "" and
    // "b".
    for (const char* bad : {"", "/a", "a/", "a//b", "./a", "a/../b", "..", "."}) {
        try {
            normalizedRelativePath(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const HuggingFaceInstallError& e) {
            EXPECT_EQ(e.kind(), HuggingFaceInstallError::Kind::unsafePath);
            EXPECT_EQ(e.subject(), bad);
            EXPECT_STREQ(e.what(), "The model registry returned an unsafe file path.");
        }
    }
}

class ReceiptTest : public ::testing::Test {
protected:
    fs::path root;
    fs::path into;
    fs::path receiptFile;

    void SetUp() override {
        // Process id and test name keep runs that go on at the same time out of each other's
        // folders.
        root = fs::temp_directory_path() / ("local-receipt-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        into = root / "model";
        // SetUp does not create the receipt's folder, so writeReceipt has to.
        receiptFile = into / ".vantoril-receipts" / "local-model.json";
        write(into / "a.bin", "12345");
        write(into / "dir/b.bin", "xyz");
    }
    void TearDown() override { fs::remove_all(root); }

    static void write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        // The temporary stream closes at the end of this statement, so the bytes are on disk
        // before a size is checked.
        std::ofstream(path, std::ios::binary) << content;
    }

    RepositoryInstallReceipt receipt() const {
        RepositoryInstallReceipt r;
        r.repository = "owner/name";
        r.revision = "r1";
        r.subdirectory = "a.bin,dir";
        // Sizes match "12345" and "xyz". The digest is not that of "xyz", yet the receipt counts
        // as valid: the check does not hash the files.
        r.files = {{"a.bin", 5, std::nullopt}, {"dir/b.bin", 3, std::string(64, 'a')}};
        return r;
    }

    bool valid() const { return hasValidReceipt(receiptFile, "owner/name", "r1", "a.bin,dir", into); }
};

TEST_F(ReceiptTest, WrittenReceiptIsValidAndSorted) {
    writeReceipt(receipt(), receiptFile);
    EXPECT_TRUE(valid());
    std::ifstream in(receiptFile);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Keys come out in alphabetical order.
    EXPECT_LT(text.find("\"files\""), text.find("\"repository\""));
    EXPECT_LT(text.find("\"revision\""), text.find("\"schemaVersion\""));
    EXPECT_LT(text.find("\"schemaVersion\""), text.find("\"subdirectory\""));
    // A file record without a digest omits the key.
    EXPECT_EQ(text.find("null"), std::string::npos);
}

TEST_F(ReceiptTest, AnyMismatchMakesTheReceiptInvalid) {
    struct Case {
        const char* name;
        std::function<void(RepositoryInstallReceipt&)> change;
        bool valid;
    };
    // The selection is compared as text, so the same two names in another order do not match.
    // "../model/a.bin" leads back to the real a.bin with its right size, which leaves the form of
    // the path as the reason to refuse it.
    const Case cases[] = {
        {"unchanged", [](auto&) {}, true},
        {"schema 1", [](auto& r) { r.schemaVersion = 1; }, true},
        {"schema 0", [](auto& r) { r.schemaVersion = 0; }, false},
        {"schema 3", [](auto& r) { r.schemaVersion = 3; }, false},
        {"other repository", [](auto& r) { r.repository = "owner/other"; }, false},
        {"no revision", [](auto& r) { r.revision.reset(); }, false},
        {"other revision", [](auto& r) { r.revision = "r2"; }, false},
        {"selection in another order", [](auto& r) { r.subdirectory = "dir,a.bin"; }, false},
        {"no files", [](auto& r) { r.files.clear(); }, false},
        {"file one byte longer than on disk", [](auto& r) { r.files[0].size = 6; }, false},
        {"missing file",
         [](auto& r) {
             r.files.push_back({"gone.bin", 1, std::nullopt});
         },
         false},
        {"path escaping the root", [](auto& r) { r.files[0].path = "../model/a.bin"; }, false},
        {"absolute path", [](auto& r) { r.files[0].path = "/etc/passwd"; }, false},
        {"empty segment", [](auto& r) { r.files[0].path = "dir//b.bin"; }, false},
    };
    for (const auto& c : cases) {
        // A fresh receipt for each row, so that changes do not add up.
        auto r = receipt();
        c.change(r);
        writeReceipt(r, receiptFile);
        EXPECT_EQ(valid(), c.valid) << c.name;
    }
}

TEST_F(ReceiptTest, UnreadableOrForeignJsonIsInvalid) {
    // None of these may throw out of hasValidReceipt. Some are valid JSON of the wrong shape, such
    // as a schemaVersion given as a string.
    for (const char* text : {"", "{", "[]", "{\"schemaVersion\":\"2\"}", "null"}) {
        write(receiptFile, text);
        EXPECT_FALSE(valid()) << text;
    }
    // Only a.bin is listed here, so a file on disk that the receipt leaves out, dir/b.bin, does no
    // harm.
    write(receiptFile,
          R"({"schemaVersion":2,"repository":"owner/name","revision":"r1","subdirectory":"a.bin,dir","extra":1,)"
          R"("files":[{"path":"a.bin","size":5,"more":true}]})");
    EXPECT_TRUE(valid()) << "unknown keys are ignored";
}

TEST_F(ReceiptTest, DestinationsStayInsideTheRootThroughLinks) {
    // The result is a resolved path. The root is resolved as well because the temporary folder may
    // itself lie behind a link, as on macOS.
    EXPECT_EQ(installDestination("dir/b.bin", into), fs::weakly_canonical(into) / "dir/b.bin");
    EXPECT_THROW(installDestination(".", into), HuggingFaceInstallError);
    // A link inside the folder pointing elsewhere is not a way out.
    const fs::path outside = root / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, into / "escape");
    EXPECT_THROW(installDestination("escape/file.bin", into), HuggingFaceInstallError);

    // Same three bytes as dir/b.bin, so neither a missing file nor a wrong size can explain the
    // refusal below.
    write(outside / "b.bin", "xyz");
    auto r = receipt();
    r.files[1].path = "escape/b.bin";
    writeReceipt(r, receiptFile);
    EXPECT_FALSE(valid());
}

}  // namespace
}  // namespace vantoril::local
