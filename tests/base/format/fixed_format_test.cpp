/*
 * Checks that base::format::sprintf gives printf's results but keeps a decimal point whatever
 * locale the process runs in. The first test covers rounding, padding and special values. The
 * fixture then puts a decimal comma into both the C++ global locale and, where it can be built,
 * the C locale, and undoes both after the test.
 */
#include "base/format/fixed_format.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <string>

namespace {

TEST(FixedFormatTest, FormatsLikePrintf) {
    EXPECT_EQ(base::format::sprintf("%.2f", 0.5), "0.50");
    EXPECT_EQ(base::format::sprintf("%.1f\u00D7", 12.25), "12.2\u00D7");  // exact binary tie rounds to even
    EXPECT_EQ(base::format::sprintf("%.2f", 1.005), "1.00");              // 1.005 is below the tie in binary
    EXPECT_EQ(base::format::sprintf("%.0f%%", 99.5), "100%");
    EXPECT_EQ(base::format::sprintf("%d ms", 42), "42 ms");
    EXPECT_EQ(base::format::sprintf("%5.1f|%-4d|", 3.14159, 7), "  3.1|7   |");
    EXPECT_EQ(base::format::sprintf("%.1f", -0.04), "-0.0");
    EXPECT_EQ(base::format::sprintf("%.2f", std::nan("")), "nan");
}

// With this facet a C++ stream would write 1234.5 to two decimals as "1.234,50", so a formatter
// that follows the global locale fails on both the separator and the grouping.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
};

// A German C locale compiled into a temporary folder, since the machine may
// have none installed; restores "C" and the C++ global locale afterwards.
class LocaleFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time out of each other's
        // folder.
        folder_ = std::filesystem::temp_directory_path() / ("fixed-format-locale-" + std::to_string(::getpid()));
        std::filesystem::create_directories(folder_);
        std::string command =
            "localedef -i de_DE -f UTF-8 '" + (folder_ / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        // LOCPATH has to be set before setlocale, which looks there for the compiled locale. If
        // localedef fails, haveCLocale_ stays false and only the C++ half is tested.
        if (std::system(command.c_str()) == 0) {
            ::setenv("LOCPATH", folder_.c_str(), 1);
            haveCLocale_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
        }
        // The new locale owns the facet and deletes it with its last copy, so there is no delete
        // here.
        previousGlobal_ = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    }
    void TearDown() override {
        std::locale::global(previousGlobal_);
        std::setlocale(LC_ALL, "C");
        ::unsetenv("LOCPATH");
        std::filesystem::remove_all(folder_);
    }

    std::filesystem::path folder_;
    bool haveCLocale_ = false;
    std::locale previousGlobal_;
};

TEST_F(LocaleFixture, IgnoresTheProcessLocale) {
    EXPECT_EQ(base::format::sprintf("%.2f", 1234.5), "1234.50");
    EXPECT_EQ(base::format::sprintf("%.1f\u00D7", 0.5), "0.5\u00D7");
    if (!haveCLocale_) GTEST_SKIP() << "localedef could not build a decimal-comma locale";
    // Shows that the C locale really uses a comma; without this, the last expectation could pass
    // with no comma locale in force.
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    ASSERT_STREQ(probe, "0,5");  // the C library does follow it
    EXPECT_EQ(base::format::sprintf("%.2f", 1234.5), "1234.50");
}

}  // namespace
