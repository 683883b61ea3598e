// QA isolation variables: absent, valid, and every refused form.

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "app/shell/qa_configuration.h"

namespace {

namespace app = vantoril::app;

// One row of the table. A variable given as nullopt is left out of the environment, while "" sets
// it to an empty value, so onlySuite and emptyRoot are different cases. A valid row must give a
// suite and an expectedRoot, because the test dereferences both; the other outcomes never read
// expectedRoot.
struct Case {
    const char* name;
    std::optional<std::string> root;
    std::optional<std::string> suite;
    enum { absent, valid, refused } expected;
    const char* expectedRoot = nullptr;
};

// Printed by name: the default printer dumps the case's bytes, pointers
// included, and the test names listed for selection would change every run.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class QAConfigurationTable : public testing::TestWithParam<Case> {};

TEST_P(QAConfigurationTable, Decides) {
    const Case& c = GetParam();
    // The unrelated variable is in each environment, so the absent row shows that only the QA
    // variables count, not whether the environment is empty.
    std::map<std::string, std::string> values{{"XDG_CONFIG_HOME", "/tmp/config"}};
    if (c.root) values[app::kQARootVariable] = *c.root;
    if (c.suite) values[app::kQADefaultsSuiteVariable] = *c.suite;
    const auto environment = base::fs::Environment::fromMap(values);
    switch (c.expected) {
        case Case::absent:
            EXPECT_FALSE(app::qaConfiguration(environment));
            EXPECT_FALSE(app::qaVariablesPresent(environment));
            break;
        case Case::valid: {
            const auto configuration = app::qaConfiguration(environment);
            ASSERT_TRUE(configuration);
            // The root comes back normalised: "/tmp/a/../qa/" loses its "a/.." and its trailing
            // slash and must equal "/tmp/qa".
            EXPECT_EQ(configuration->root, c.expectedRoot);
            EXPECT_EQ(configuration->defaultsSuiteName, *c.suite);
            break;
        }
        case Case::refused:
            // A refusal is an exception, not an empty result, so half a configuration cannot be
            // taken for no configuration.
            EXPECT_THROW(app::qaConfiguration(environment), app::RuntimeConfigurationError);
            // The update controller also stays off whenever a variable is there.
            EXPECT_TRUE(app::qaVariablesPresent(environment));
            break;
    }
}

// Some rows sit right at a rule's edge. "/tmp/.." normalises to "/" and is refused just as "/" is.
// "app.vantoril.quality" parts from the accepted "app.vantoril.qa." only after the "q", so a check
// on a shorter prefix would let it through. The bare prefix itself is valid.
INSTANTIATE_TEST_SUITE_P(
    Variables, QAConfigurationTable,
    testing::Values(Case{"neither", std::nullopt, std::nullopt, Case::absent},
                    Case{"both", "/tmp/qa", "app.vantoril.qa.run1", Case::valid, "/tmp/qa"},
                    Case{"prefixAlone", "/tmp/qa", "app.vantoril.qa.", Case::valid, "/tmp/qa"},
                    Case{"rootNormalised", "/tmp/a/../qa/", "app.vantoril.qa.x", Case::valid, "/tmp/qa"},
                    Case{"onlySuite", std::nullopt, "app.vantoril.qa.x", Case::refused},
                    Case{"onlyRoot", "/tmp/qa", std::nullopt, Case::refused},
                    Case{"emptyRoot", "", "app.vantoril.qa.x", Case::refused},
                    Case{"relativeRoot", "qa", "app.vantoril.qa.x", Case::refused},
                    Case{"slashRoot", "/", "app.vantoril.qa.x", Case::refused},
                    Case{"rootUpToSlash", "/tmp/..", "app.vantoril.qa.x", Case::refused},
                    Case{"emptySuite", "/tmp/qa", "", Case::refused},
                    Case{"productWordOnly", "/tmp/qa", "app.vantoril.quality", Case::refused},
                    Case{"suiteWithSlash", "/tmp/qa", "app.vantoril.qa./../../defaults", Case::refused},
                    Case{"suiteWithSpace", "/tmp/qa", "app.vantoril.qa.a b", Case::refused}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
