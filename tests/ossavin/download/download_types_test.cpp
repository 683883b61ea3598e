/*
 * Checks the parts of the download code that need no network: defaults and error texts, the choice
 * of which failures are retried, the retry loop, progress fractions and the escaping of log lines.
 * The retry tests give the context a sleeper that returns at once, in one test recording the
 * seconds asked for, so back-off is checked without real waiting. A capturing log sink collects
 * the lines that the loop and the context's logger write. Most rules are laid out as tables, so a
 * new case is usually one more row.
 */
#include "ossavin/download/download_context.h"
#include "ossavin/download/download_log.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/progress_reporter.h"
#include "ossavin/download/retry_policy.h"

#include "base/log/capture_log_sink.h"
#include "base/log/log_sink.h"
#include "platform/http/http_error.h"

#include <gtest/gtest.h>

namespace ossavin {
namespace {

using platform::HttpError;

// Wraps the status error in downloadFailed, so the policy has to look inside the outer error to
// find the status it decides on.
std::exception_ptr httpStatus(int status) {
    return std::make_exception_ptr(
        DownloadError::downloadFailed("p", std::make_exception_ptr(HttpStatusError(status))));
}

TEST(DownloadTypes, DefaultsAndErrorTexts) {
    // The second and third values are the least number of bytes a transfer must move and the
    // window in seconds it has for that.
    EXPECT_EQ(DownloadConfig::defaultConfig(), (DownloadConfig{1800, 1048576, 120, 4}));
    struct Case {
        DownloadError error;
        const char* text;
    };
    // The whole text is compared, so a change of wording shows up here. A stall window is cut to
    // whole seconds, not rounded: 120.9 still prints as 120s. Missing models are joined with a
    // comma and a space.
    const Case cases[] = {
        {DownloadError::rateLimited(429, "m"), "Hugging Face rate limit encountered: m"},
        {DownloadError::modelNotFound("x.json"), "Model file not found: x.json"},
        {DownloadError::htmlErrorResponse("d", "<html>"),
         "HuggingFace returned HTML instead of JSON for d (rate limit or server issue): <html>"},
        {DownloadError::invalidArtifact("a.bin", "empty file"),
         "Downloaded artifact for a.bin is invalid (empty file); refusing to cache it."},
        {DownloadError::stalled("a.bin", 120),
         "Download of a.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::stalled("a.bin", 120.9),
         "Download of a.bin stalled (no meaningful progress for 120s); cancelled for retry."},
        {DownloadError::networkDisabled("download(x)"), "Ossavin offline mode: download(x) blocked"},
        {DownloadError::modelMissing("r", {"x", "y"}), "Ossavin offline mode: required models missing for r: x, y"},
        {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
        {DownloadError::downloadFailed("a.bin", std::make_exception_ptr(HttpStatusError(500))),
         "Failed to download a.bin: The operation couldn\u2019t be completed. (HTTP error 500.)"},
    };
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

// Being retryable and being a cancellation are separate questions, and no row answers yes to both.
// An ordinary failure such as a 404 answers no to both.
TEST(RetryPolicy, WhichFailuresAreRetried) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        bool retryable;
        bool cancellation;
    };
    // Makes a bare transport error, not wrapped in downloadFailed.
    auto http = [](HttpError::Code code) { return std::make_exception_ptr(HttpError(code)); };
    // A user-cancelled file error two levels down a chain.
    auto cocoaCancel = std::make_exception_ptr(base::Error(
        "Outer", "o", 1, "outer",
        std::make_exception_ptr(base::Error(
            "Mid", "m", 2, "mid",
            std::make_exception_ptr(base::Error("NSCocoaErrorDomain", "userCancelled", 3072, "cancelled"))))));
    // Statuses 408 and 500 to 599 are retried; 600 marks the upper edge. Wrapping matters for
    // transport errors: timedOut is retried when bare but not inside downloadFailed, where a
    // status is what counts. The user cancellation must be found even below two unrelated errors.
    const Case cases[] = {
        {"timed out", http(HttpError::Code::timedOut), true, false},
        {"cannot connect", http(HttpError::Code::cannotConnectToHost), true, false},
        {"cannot find host", http(HttpError::Code::cannotFindHost), true, false},
        {"connection lost", http(HttpError::Code::networkConnectionLost), true, false},
        {"offline", http(HttpError::Code::notConnectedToInternet), true, false},
        {"dns", http(HttpError::Code::dnsLookupFailed), true, false},
        {"tls", http(HttpError::Code::secureConnectionFailed), true, false},
        {"unavailable", http(HttpError::Code::resourceUnavailable), true, false},
        {"bad url", http(HttpError::Code::badURL), false, false},
        {"transfer cancelled", http(HttpError::Code::cancelled), false, true},
        {"task cancelled", std::make_exception_ptr(base::CancellationError()), false, true},
        {"user cancelled deep in a chain", cocoaCancel, false, true},
        {"rate limited", std::make_exception_ptr(DownloadError::rateLimited(429, "m")), true, false},
        {"stalled", std::make_exception_ptr(DownloadError::stalled("p", 1)), true, false},
        {"invalid artifact", std::make_exception_ptr(DownloadError::invalidArtifact("p", "r")), true, false},
        {"HTTP 500", httpStatus(500), true, false},
        {"HTTP 599", httpStatus(599), true, false},
        {"HTTP 408", httpStatus(408), true, false},
        {"HTTP 401", httpStatus(401), false, false},
        {"HTTP 404", httpStatus(404), false, false},
        {"HTTP 600", httpStatus(600), false, false},
        {"transport inside downloadFailed",
         std::make_exception_ptr(DownloadError::downloadFailed("p", http(HttpError::Code::timedOut))), false, false},
        {"model not found", std::make_exception_ptr(DownloadError::modelNotFound("p")), false, false},
        {"html", std::make_exception_ptr(DownloadError::htmlErrorResponse("p", "")), false, false},
        {"offline switch", std::make_exception_ptr(DownloadError::networkDisabled("x")), false, false},
        {"other", std::make_exception_ptr(std::runtime_error("x")), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RetryPolicy::isRetryable(c.error), c.retryable) << c.name;
        EXPECT_EQ(RetryPolicy::isCancellation(c.error), c.cancellation) << c.name;
    }
}

TEST(RetryPolicy, WithRetryWaitsAndRethrowsTheUnwrappedError) {
    auto log = std::make_shared<base::CaptureLogSink>();
    std::vector<double> waits;
    DownloadContext context;
    context.logSink = log;
    // Waits are recorded instead of slept, which makes the back-off sequence exact and the test
    // quick.
    context.sleeper = [&](double s) { waits.push_back(s); };

    // One attempt: thrown at once, no wait, no log line.
    int calls = 0;
    // The lambda names its return type because a body that only throws would otherwise be deduced
    // as void.
    EXPECT_THROW(RetryPolicy::withRetry(context, "f", 1, 1.0,
                                        [&](int) -> int {
                                            ++calls;
                                            throw DownloadError::stalled("f", 1);
                                        }),
                 DownloadError);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(waits.empty());
    EXPECT_TRUE(log->records().empty());

    // A hint of 45 s around a rate limit waits 30 s; the last attempt throws the rate limit itself.
    try {
        // Both attempts fail here. The hint only carries the server's wait to the loop; what the
        // caller catches is the error inside it.
        RetryPolicy::withRetry(context, "f", 2, 1.0, [&](int) -> int {
            throw RetryAfterHint(std::make_exception_ptr(DownloadError::rateLimited(429, "m")), 45);
        });
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
    }
    // Two failures but one wait: nothing is slept after the last attempt.
    EXPECT_EQ(waits, std::vector<double>{30});
    EXPECT_EQ(log->messages(base::LogLevel::warning),
              std::vector<std::string>{"Download attempt 1 for f failed: Hugging Face rate limit encountered: m. "
                                       "Retrying in 30.0s (server Retry-After)."});

    // Non-retryable errors are thrown at once; a success returns its value.
    waits.clear();
    // Four attempts are allowed, yet the first failure ends the loop, because an error of an
    // unknown kind is not retryable.
    EXPECT_THROW(RetryPolicy::withRetry(context, "f", 4, 1.0, [&](int) -> int { throw std::runtime_error("x"); }),
                 std::runtime_error);
    EXPECT_TRUE(waits.empty());
    // Attempts count from 1 and the wait doubles from its starting value: 0.5 s after attempt 1,
    // 1.0 s after attempt 2, then attempt 3 returns 3.
    EXPECT_EQ(RetryPolicy::withRetry(context, "f", 4, 0.5,
                                     [&](int attempt) -> int {
                                         if (attempt < 3) throw DownloadError::stalled("f", 1);
                                         return attempt;
                                     }),
              3);
    EXPECT_EQ(waits, (std::vector<double>{0.5, 1.0}));
    // Zero attempts is a caller's mistake and is rejected, although the function itself would have
    // succeeded.
    EXPECT_THROW(RetryPolicy::withRetry(context, "f", 0, 1.0, [](int) { return 0; }), std::invalid_argument);
}

// The retry line quotes the failure's own sentence with one full stop,
// whether or not the description brings its own.
TEST(RetryPolicy, TheRetryLineEndsTheFailuresSentenceOnce) {
    const struct {
        const char* name;
        std::exception_ptr error;
        const char* line;
    } cases[] = {
        {"a sentence with its full stop", std::make_exception_ptr(HttpError(HttpError::Code::cannotFindHost)),
         "Download attempt 1 for f failed: A server with the specified hostname could not be found. Retrying in "
         "1.0s."},
        {"a phrase without one", std::make_exception_ptr(DownloadError::rateLimited(429, "m")),
         "Download attempt 1 for f failed: Hugging Face rate limit encountered: m. Retrying in 1.0s."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = std::make_shared<base::CaptureLogSink>();
        DownloadContext context;
        context.logSink = log;
        context.sleeper = [](double) {};
        // The first attempt throws the row's error and the second returns, so exactly one retry
        // line is written.
        EXPECT_EQ(RetryPolicy::withRetry(context, "f", 2, 1.0,
                                         [&](int attempt) -> int {
                                             if (attempt == 1) std::rethrow_exception(c.error);
                                             return attempt;
                                         }),
                  2);
        const std::vector<std::string> lines = log->messages(base::LogLevel::warning);
        // Fatal, since the next line reads the first element.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.line);
    }
}

TEST(ProgressReporter, FractionsOfSequentialAndConcurrentDownloads) {
    std::vector<DownloadProgress> seen;
    // The 0.5 is the share of the whole progress that this reporter may fill, so a finished
    // download ends at 0.5 and not at 1.
    ProgressReporter reporter{[&](const DownloadProgress& p) { seen.push_back(p); }, 0.5};
    // 400 bytes came from earlier files and 300 from the current one: (400 + 300) / 1000 * 0.5 =
    // 0.35. The file's own total may be unknown (-1), because the fraction uses the overall 1000.
    reporter.liveBytesCallback(400, 1000, 2, 5)(300, -1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_DOUBLE_EQ(seen[0].fractionCompleted, 0.35);
    EXPECT_EQ(seen[0].phase, DownloadPhase::downloading(2, 5));
    reporter.report(3, 3, 0, 0);
    EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.5);
    // Nothing out of nothing counts as finished, which also avoids dividing by zero.
    reporter.report(0, 0, 0, 0);
    EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.5);
    // Without a handler the callback is empty, so it has to be tested before it is called.
    EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 10, 0, 1));

    // Concurrent: a file that restarts from zero never moves the fraction back.
    seen.clear();
    // Two files share 1000 bytes. The first one reaches 400, which gives 0.4, and its restart at 0
    // leaves that standing. Finishing it with 500 bytes moves the fraction to 500 / 1000 = 0.5.
    ConcurrentProgress concurrent(ProgressReporter{[&](const DownloadProgress& p) { seen.push_back(p); }, 1.0}, 1000,
                                  2);
    auto first = concurrent.liveBytesCallback(0);
    first(400, 500);
    first(0, 500);
    EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.4);
    concurrent.completeFile(0, 500);
    EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.5);
    EXPECT_EQ(seen.back().phase, DownloadPhase::downloading(1, 2));

    // Unknown sizes: live bytes report nothing, finished files count.
    seen.clear();
    // A total of 0 bytes means the sizes are unknown. The fraction then comes from finished files,
    // here 1 of 4.
    ConcurrentProgress unknown(ProgressReporter{[&](const DownloadProgress& p) { seen.push_back(p); }, 1.0}, 0, 4);
    unknown.liveBytesCallback(0)(100, -1);
    EXPECT_TRUE(seen.empty());
    unknown.completeFile(0, -1);
    EXPECT_DOUBLE_EQ(seen.back().fractionCompleted, 0.25);
}

// Names and messages from a server end up in log lines, where a raw newline could fake a second
// line and an escape sequence could drive the terminal.
TEST(DownloadLog, ControlCharactersFromOutsideAreEscaped) {
    struct Case {
        std::string text;
        std::string logged;
    };
    // A backslash passes through unchanged, so the escaped text is meant for reading and cannot be
    // turned back without doubt. The CSI literal is split in two because a hex escape takes in all
    // hex digits that follow and would swallow the 2.
    const Case cases[] = {
        {"plain/path.bin", "plain/path.bin"},
        {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"csi \xc2\x9b"
         "2J",
         "csi \\u009b2J"},                                           // the C1 control CSI
        {"\xc3\xbc and \xe2\x80\xa6", "\xc3\xbc and \xe2\x80\xa6"},  // letters and punctuation stay
        {"bad \xff\xc2", "bad \\xff\\xc2"},                          // bytes that are no UTF-8
        {"back\\slash", "back\\slash"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControlCharacters(c.text), c.logged) << c.text;

    // Every line of a context's logger is written escaped.
    auto log = std::make_shared<base::CaptureLogSink>();
    DownloadContext context;
    context.logSink = log;
    // The call site does no escaping of its own; the logger taken from the context does it.
    context.downloadLogger().warning("name\x1b]0;title\x07");
    EXPECT_EQ(log->messages(), std::vector<std::string>{"name\\x1b]0;title\\x07"});
}

}  // namespace
}  // namespace ossavin
