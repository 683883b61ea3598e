/*
 * Tests the error type that carries a domain, case label, code and text plus an optional cause,
 * and the functions that search a chain of such errors. The chains are built in two ways, through
 * the cause argument and through std::throw_with_nested, and the searches must follow both. They
 * must also cope with a null exception_ptr and with a thrown value that is not an exception class.
 */
#include "base/error/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace {

// Puts depth layers around cause, each new error taking the previous one as its cause. With a
// depth of 3 the codes read 2, 1, 0 from the outside in, followed by the original; a depth of 0
// returns cause unchanged.
std::exception_ptr wrap(std::exception_ptr cause, int depth) {
    for (int i = 0; i < depth; ++i)
        cause = std::make_exception_ptr(base::Error("Test.Wrap", "wrap", i, "wrapped", cause));
    return cause;
}

TEST(Error, KeepsDomainCaseCodeAndExactText) {
    // The curly quotes show that text beyond ASCII comes back from what() unchanged.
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
    // A null pointer counts as no cancellation. It has to be tested for before any rethrow,
    // because std::rethrow_exception requires a non-null pointer.
    EXPECT_FALSE(base::isCancellation(std::exception_ptr{}));
}

TEST(Error, CancellationThroughNestedException) {
    try {
        try {
            throw base::CancellationError();
        } catch (...) {
            // This must be called inside the handler, since it stores the exception being handled
            // at that moment. The object thrown derives from both runtime_error and
            // std::nested_exception, so the inner error can be reached through the plain
            // std::exception reference below.
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (const std::exception& e) {
        EXPECT_TRUE(base::isCancellation(e));
    }
}

// The errno behind an error is found wherever the chain holds it, through
// our own causes and nested exceptions.
TEST(Error, TheSystemErrorIsFoundAnywhereInTheChain) {
    const auto full = std::make_exception_ptr(std::system_error(ENOSPC, std::generic_category()));
    std::exception_ptr nested;
    try {
        try {
            throw std::filesystem::filesystem_error("mkdir", std::make_error_code(std::errc::read_only_file_system));
        } catch (...) {
            std::throw_with_nested(std::runtime_error("outer"));
        }
    } catch (...) {
        // Keeps the exception alive after the handler ends, so the table can wrap it again.
        nested = std::current_exception();
    }
    // Used below under two more errors, so the search has to pass Test.Wrap, Test.Mid and
    // Test.Outer before it meets EACCES.
    const auto denied = std::make_exception_ptr(
        base::Error("Test.Outer", "outer", 1, "outer",
                    std::make_exception_ptr(std::system_error(EACCES, std::generic_category()))));
    // Comparing error_code values checks the category as well as the number. The rows with nothing
    // to find expect a default-constructed code, whose value is 0.
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::error_code expected;
    };
    const Case cases[] = {
        {"itself", full, std::error_code(ENOSPC, std::generic_category())},
        {"three causes deep", wrap(full, 3), std::error_code(ENOSPC, std::generic_category())},
        {"nested filesystem error", wrap(nested, 1), std::make_error_code(std::errc::read_only_file_system)},
        {"below our own errors", wrap(std::make_exception_ptr(base::Error("Test.Mid", "mid", 2, "mid", denied)), 1),
         std::error_code(EACCES, std::generic_category())},
        {"none in the chain", wrap(std::make_exception_ptr(std::runtime_error("plain")), 2), std::error_code()},
        {"no error", std::exception_ptr{}, std::error_code()},
        {"not an exception", std::make_exception_ptr(42), std::error_code()},
    };
    // The name is printed on failure, as the rows share one expectation.
    for (const Case& c : cases) EXPECT_EQ(base::systemErrorIn(c.error), c.expected) << c.name;
}

TEST(Error, DescribeAnyException) {
    EXPECT_EQ(base::describe(std::make_exception_ptr(std::runtime_error("boom"))), "boom");
    // An int has no what() to quote, so a fixed text stands in.
    EXPECT_EQ(base::describe(std::make_exception_ptr(42)), "Unknown error");
}

}  // namespace
