/*
 * Checks how the data, state, config and cache folders are derived from an Environment, and how
 * that type looks up values. A folder comes from its XDG variable if that is usable and otherwise
 * from a fixed place below the home directory. Most tests build the Environment from a map, so
 * they do not depend on the machine's variables; the last one changes the real process
 * environment.
 */
#include "base/fs/xdg.h"

#include <gtest/gtest.h>

namespace {

using base::fs::Environment;

TEST(XDGTest, VariablesOverrideAndHomeIsTheFallback) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* data;
        const char* state;
        const char* config;
        const char* cache;
    } cases[] = {
        {"home only",
         {{"HOME", "/home/u"}},
         "/home/u/.local/share",
         "/home/u/.local/state",
         "/home/u/.config",
         "/home/u/.cache"},
        {"all set",
         {{"HOME", "/home/u"},
          {"XDG_DATA_HOME", "/d"},
          {"XDG_STATE_HOME", "/s"},
          {"XDG_CONFIG_HOME", "/c"},
          {"XDG_CACHE_HOME", "/k"}},
         "/d",
         "/s",
         "/c",
         "/k"},
        {"empty and relative values are ignored",
         {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", "relative/state"}},
         "/home/u/.local/share",
         "/home/u/.local/state",
         "/home/u/.config",
         "/home/u/.cache"},
    };
    for (const auto& c : cases) {
        auto env = Environment::fromMap(c.env);
        EXPECT_EQ(base::fs::dataHome(env), c.data) << c.name;
        EXPECT_EQ(base::fs::stateHome(env), c.state) << c.name;
        EXPECT_EQ(base::fs::configHome(env), c.config) << c.name;
        EXPECT_EQ(base::fs::cacheHome(env), c.cache) << c.name;
    }
}

TEST(XDGTest, WithoutHomeTheAccountDatabaseDecides) {
    // A relative HOME is treated like a missing one. The home found instead depends on the account
    // running the test, so only its being absolute is checked, and that the cache folder is built
    // on it.
    for (auto env : {Environment::fromMap({}), Environment::fromMap({{"HOME", "not/absolute"}})}) {
        auto home = base::fs::homeDirectory(env);
        EXPECT_TRUE(home.is_absolute()) << home;
        EXPECT_EQ(base::fs::cacheHome(env), home / ".cache");
    }
}

TEST(EnvironmentTest, FirstSetValueCountsEmptyAsSet) {
    auto env = Environment::fromMap({{"HUGGING_FACE_HUB_TOKEN", "b"}, {"HUGGINGFACEHUB_API_TOKEN", "c"}});
    // The order of the names passed decides: in sorted key order HUGGINGFACEHUB_API_TOKEN would
    // come first and give "c".
    EXPECT_EQ(env.firstSetValue({"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}), "b");
    auto withEmpty = Environment::fromMap({{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "b"}});
    // An empty value ends the search, so the "b" behind it is not reached; nonEmptyValue treats
    // the same variable as absent.
    EXPECT_EQ(withEmpty.firstSetValue({"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN"}), "");
    EXPECT_EQ(withEmpty.nonEmptyValue("HF_TOKEN"), std::nullopt);
    EXPECT_EQ(Environment::fromMap({}).firstSetValue({"A", "B"}), std::nullopt);
}

// The variable goes from empty to "x" to unset, and each lookup must see the current state, so a
// value remembered from an earlier call would fail.
TEST(EnvironmentTest, ProcessEnvironmentIsRead) {
    ::setenv("BASE_FS_TEST_VARIABLE", "", 1);
    EXPECT_EQ(base::fs::environmentValue("BASE_FS_TEST_VARIABLE"), "");
    EXPECT_EQ(base::fs::nonEmptyEnvironmentValue("BASE_FS_TEST_VARIABLE"), std::nullopt);
    ::setenv("BASE_FS_TEST_VARIABLE", "x", 1);
    EXPECT_EQ(base::fs::environmentValue("BASE_FS_TEST_VARIABLE"), "x");
    ::unsetenv("BASE_FS_TEST_VARIABLE");
    EXPECT_EQ(base::fs::environmentValue("BASE_FS_TEST_VARIABLE"), std::nullopt);
}

}  // namespace
