#include "base/error/error.h"

#include <gtest/gtest.h>

namespace {

std::exception_ptr wrap(std::exception_ptr cause, int depth) {
    for (int i = 0; i < depth; ++i)
        cause = std::make_exception_ptr(base::Error("Test.Wrap", "wrap", i, "wrapped", cause));
    return cause;
}

TEST(Error, KeepsDomainCaseCodeAndExactText) {
    base::Error e("VantorilCore.SpeechEngineError", "modelNotInstalled", 3,
                  "The model \u201cX\u201d is not installed.");
    EXPECT_EQ(e.domain(), "VantorilCore.SpeechEngineError");
    EXPECT_EQ(e.caseLabel(), "modelNotInstalled");
    EXPECT_EQ(e.code(), 3);
    EXPECT_STREQ(e.what(), "The model \u201cX\u201d is not installed.");
    EXPECT_EQ(e.cause(), nullptr);
}

// A cancelled command prints this text ("error: ..." on SIGTERM), and
// diagnostics record the domain: both name this system's own layer.
TEST(Error, CancellationSpeaksOfTheOperationNotOfAnotherPlatform) {
    const base::CancellationError e;
    EXPECT_STREQ(e.what(), "The operation was cancelled.");
    EXPECT_EQ(e.domain(), "Base.CancellationError");
    EXPECT_EQ(e.caseLabel(), "cancelled");
}

TEST(Error, CancellationIsFoundAnywhereInTheChain) {
    auto cancelled = std::make_exception_ptr(base::CancellationError());
    EXPECT_TRUE(base::isCancellation(cancelled));
    EXPECT_TRUE(base::isCancellation(wrap(cancelled, 1)));
    EXPECT_TRUE(base::isCancellation(wrap(cancelled, 5)));

    auto plain = std::make_exception_ptr(std::runtime_error("disk full"));
    EXPECT_FALSE(base::isCancellation(plain));
    EXPECT_FALSE(base::isCancellation(wrap(plain, 3)));
    EXPECT_FALSE(base::isCancellation(std::exception_ptr{}));
}

TEST(Error, CancellationThroughNestedException) {
    try {
        try {
            throw base::CancellationError();
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (const std::exception& e) {
        EXPECT_TRUE(base::isCancellation(e));
    }
}

TEST(Error, DescribeAnyException) {
    EXPECT_EQ(base::describe(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
    EXPECT_EQ(base::describe(std::make_exception_ptr(42)), "Unknown error");
}

}  // namespace
