/*
 * Runs small programs that end in a classify op and checks the label and the dictionary of
 * probabilities they return. Each program is built as text, loaded by a ProgramRunner and fed
 * through a DictionaryFeatureProvider. Text and integer classes are both covered, along with ties,
 * NaN and declarations that do not fit the classes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "mlrt/array/model_error.h"
#include "support/mlrt/model_folder.h"

namespace mlrt::testing {
namespace {

using ::testing::HasSubstr;

// Logits through softmax into classify: the model returns the most
// probable label and every class's probability, as features of their own.
TEST(Classifier, ReturnsTheLabelAndEveryProbabilityByTextClass) {
    // The one classify statement defines two values, label and probs, and both are returned as
    // outputs in that order.
    ProgramRunner runner(
        program("tensor<fp32, [1, 3]> x",
                "tensor<fp32, [1, 3]> p = softmax(axis = int32(-1), x = x);\n"
                "list<string, 3> names = const()[val = list<string, 3>([\"cat\", \"dog\", \"bird\"])];\n"
                "string label, dict<string, fp64> probs = classify(classes = names, probabilities = p);",
                "label, probs"));
    const auto& outputs = runner.model()->description().outputs;
    ASSERT_EQ(outputs.size(), 2u);
    EXPECT_EQ(outputs[0].type, FeatureType::string);
    EXPECT_EQ(outputs[1].type, FeatureType::dictionary);

    // The softmax of these logits is about 0.175, 0.786 and 0.039, so the second class wins.
    auto out = runner.run(DictionaryFeatureProvider{{"x", makeArray({1, 3}, {0.5, 2, -1})}});
    EXPECT_EQ(out->value("label").stringValue(), "dog");
    const auto& probs = out->value("probs").stringKeyedDictionary();
    double sum = std::exp(0.5) + std::exp(2.0) + std::exp(-1.0);
    // The size is asserted first, so together with the three lookups it proves that there are no
    // extra classes.
    ASSERT_EQ(probs.size(), 3u);
    EXPECT_NEAR(probs.at("cat"), std::exp(0.5) / sum, 1e-6);
    EXPECT_NEAR(probs.at("dog"), std::exp(2.0) / sum, 1e-6);
    EXPECT_NEAR(probs.at("bird"), std::exp(-1.0) / sum, 1e-6);
    // The label is not an array, and asking for one says so.
    EXPECT_THROW(out->multiArray("label"), ModelError);
    // Reading a text label as an integer throws instead of converting.
    EXPECT_THROW(out->value("label").int64Value(), ModelError);
}

// One run: three probabilities in class order, and the class value expected as label, not its
// position.
struct PickCase {
    std::vector<double> probabilities;
    std::int64_t expected;
};

// Integer classes give an int64 label and integer keys; the first of equal
// maxima wins and NaN never does.
TEST(Classifier, IntegerClassesTiesAndNaN) {
    // The classes are deliberately unsorted: on a tie between the first two the label must be 7,
    // while going by key order would give -2.
    ProgramRunner runner(program("tensor<fp32, [3]> p",
                                 "int64 label, dict<int64, fp64> probs = classify(classes = list<int64, 3>([7, -2, "
                                 "40]), probabilities = p);",
                                 "label, probs"));
    EXPECT_EQ(runner.model()->description().outputs[0].type, FeatureType::int64);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A NaN in first place must not block the later 0.3, as it would if it were taken as the
    // starting maximum and compared with a plain greater-than. With nothing but NaN the first
    // class, 7, is the answer.
    for (const auto& c : std::vector<PickCase>{
             {{0.1, 0.2, 0.7}, 40},
             {{0.4, 0.4, 0.2}, 7},
             {{nan, 0.1, 0.3}, 40},
             {{0.2, nan, 0.1}, 7},
             {{nan, nan, nan}, 7},
         }) {
        auto out = runner.run(DictionaryFeatureProvider{{"p", makeArray({3}, c.probabilities)}});
        EXPECT_EQ(out->value("label").int64Value(), c.expected);
        const auto& probs = out->value("probs").int64KeyedDictionary();
        // Classes with a NaN probability keep their entry.
        EXPECT_EQ(probs.size(), 3u);
        // NaN is never near anything, itself included, so the check is skipped for it. The
        // tolerance covers the rounding of the double input to fp32.
        if (!std::isnan(c.probabilities[2])) EXPECT_NEAR(probs.at(40), c.probabilities[2], 1e-7);
    }
}

TEST(Classifier, RejectsClassesThatDoNotFit) {
    struct Bad {
        std::string statement, message;
    };
    // In order: fewer classes than probabilities, a label type that is neither text nor integer,
    // keys of another type than the classes, and a list whose literal disagrees with its own
    // declared length.
    for (const auto& b : std::vector<Bad>{
             {"string label, dict<string, fp64> probs = classify(classes = list<string, 2>([\"a\", \"b\"]), "
              "probabilities = p);",
              "probabilities hold 3 values for 2 classes"},
             {"fp32 label, dict<string, fp64> probs = classify(classes = list<string, 3>([\"a\", \"b\", \"c\"]), "
              "probabilities = p);",
              "the label is declared"},
             {"string label, dict<int64, fp64> probs = classify(classes = list<string, 3>([\"a\", \"b\", \"c\"]), "
              "probabilities = p);",
              "not a dictionary keyed by the classes"},
             {"string label, dict<string, fp64> probs = classify(classes = list<string, 2>([\"a\", \"b\", \"c\"]), "
              "probabilities = p);",
              "list constant holds 3 values, its type says 2"},
         }) {
        SCOPED_TRACE(b.message);
        // Loading and running are both inside the try block, so the test does not fix which of
        // them has to report the error.
        try {
            ProgramRunner runner(program("tensor<fp32, [3]> p", b.statement, "label, probs"));
            runner.run(DictionaryFeatureProvider{{"p", makeArray({3}, {0.2, 0.3, 0.5})}});
            ADD_FAILURE() << "accepted";
        } catch (const ModelError& e) {
            EXPECT_THAT(e.what(), HasSubstr(b.message));
        }
    }
}

}  // namespace
}  // namespace mlrt::testing
