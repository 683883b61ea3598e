#include <gtest/gtest.h>

#include <string>

#include "app/delivery/insertion_edit_window.h"

namespace vantoril::app {
namespace {

// n characters of filler words ("xxxx " repeated), cut to exactly n.
std::string filler(std::size_t n) {
    std::string text;
    while (text.size() < n) text += "xxxx ";
    text.resize(n);
    return text;
}

// An observed text of `total` characters with "alpha beta gamma" at `at`.
std::string documentWithAnchor(std::size_t total, std::size_t at) {
    std::string anchor = "alpha beta gamma ";
    std::string text = filler(at) + anchor;
    text += filler(total - text.size());
    return text;
}

TEST(InsertionEditWindow, CutsAroundTheDictationsFirstWords) {
    struct Case {
        const char* name;
        std::size_t total;
        std::size_t anchorAt;
        std::size_t start;
    };
    // Starts fall on a space boundary of the filler, so no word is dropped.
    const Case cases[] = {
        {"a quarter limit before the anchor", 9000, 3000, 2000},
        {"capped so the window ends at the text's end", 5000, 3000, 1000},
        {"anchor near the start", 9000, 500, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string observed = documentWithAnchor(c.total, c.anchorAt);
        ASSERT_EQ(observed.substr(c.anchorAt, 5), "alpha");
        std::string window = InsertionEditWindow::window(observed, "  alpha beta gamma delta", 4000);
        EXPECT_EQ(window, observed.substr(c.start, 4000));
    }
}

TEST(InsertionEditWindow, FallsBackToTheEndAndDropsACutWord) {
    std::string observed = std::string(5000, 'a') + " tail words";
    std::string window = InsertionEditWindow::window(observed, "not present here", 4000);
    EXPECT_EQ(window, "tail words");  // the slice began inside the run of a's

    std::string fits = "short text";
    EXPECT_EQ(InsertionEditWindow::window(fits, "anything", 4000), fits);
    EXPECT_EQ(InsertionEditWindow::window(observed, "anything", 0), observed);
    // A slice that begins right after white space keeps its first word.
    std::string spaced = std::string(1000, ' ') + std::string(4000, 'b');
    EXPECT_EQ(InsertionEditWindow::window(spaced, "zzz", 4000), std::string(4000, 'b'));
}

TEST(InsertionEditWindow, CountsCharactersNotBytes) {
    // 4001 two-byte characters: one over the limit, so the first is cut and
    // with it the partial word before the space.
    std::string observed = "é ";
    for (int i = 0; i < 3999; ++i) observed += "é";
    EXPECT_EQ(InsertionEditWindow::window(observed, "zzz", 4000), observed.substr(3));
    std::string exactly;
    for (int i = 0; i < 4000; ++i) exactly += "é";
    EXPECT_EQ(InsertionEditWindow::window(exactly, "zzz", 4000), exactly);
}

TEST(InsertionEditWindow, PartialTokenAndAnchor) {
    EXPECT_EQ(InsertionEditWindow::droppingLeadingPartialToken("rd of text"), "of text");
    EXPECT_EQ(InsertionEditWindow::droppingLeadingPartialToken("word \n\t next"), "next");
    EXPECT_EQ(InsertionEditWindow::droppingLeadingPartialToken("noSpaces"), "");
    EXPECT_EQ(InsertionEditWindow::leadingAnchor("  one two\tthree four"), "one two\tthree");
    EXPECT_EQ(InsertionEditWindow::leadingAnchor("one two "), "one two");
    EXPECT_EQ(InsertionEditWindow::leadingAnchor(" \n "), std::nullopt);
}

}  // namespace
}  // namespace vantoril::app
