/*
 * Checks that building a bias term trims Unicode white space round its text and aliases, then
 * drops the aliases left empty, while the order, the duplicates and any inner spacing stay.
 */
#include <gtest/gtest.h>

#include "core/vocabulary/vocabulary_bias_term.h"

namespace vantoril::core {
namespace {

TEST(VocabularyBiasTerm, TrimsTermAndAliasesAndDropsEmptyAliases) {
    VocabularyBiasTerm term("\n  Kubernetes\u00a0\t", {" kube ", "\u2028", "", "k8s\n", " kube"});
    EXPECT_EQ(term.text, "Kubernetes");
    EXPECT_EQ(term.aliases, (std::vector<std::string>{"kube", "k8s", "kube"})) << "order and duplicates kept";

    VocabularyBiasTerm blank("   ", {});
    EXPECT_EQ(blank.text, "");
    EXPECT_TRUE(blank.aliases.empty());
    EXPECT_EQ(VocabularyBiasTerm("inner  space").text, "inner  space");
}

}  // namespace
}  // namespace vantoril::core
