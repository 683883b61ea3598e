// The installer's errors: their messages, which of them deserve another
// attempt, and where the hub token comes from.

#include "local_engine/installer/install_error.h"

#include <gtest/gtest.h>

#include "base/error/error.h"
#include "platform/http/http_error.h"

namespace vantoril::local {
namespace {

using E = HuggingFaceInstallError;

TEST(HuggingFaceInstallErrorTest, MessagesCarryNoURL) {
    struct Case {
        E error;
        std::string message;
    };
    const std::vector<Case> cases = {
        {E::httpStatus(404, "https://hub/x"), "The model registry returned HTTP 404."},
        {E::httpStatus(12345, "u"), "The model registry returned HTTP 12345."},
        {E::emptyManifest("owner/name", "requested paths"),
         "No model files were found for owner/name/requested paths."},
        {E::missingRequestedPath("owner/name", "a/b"),
         "The model registry did not contain required path a/b in owner/name."},
        {E::stalled("encoder.bin"),
         "Model download stalled while receiving encoder.bin; retrying from the saved partial file."},
        {E::repeatedPaginationURL("https://hub/page"), "The model registry returned a repeated pagination cursor."},
        {E::invalidResponse(std::nullopt), "The model registry returned an invalid response."},
        {E::unsafePath("../x"), "The model registry returned an unsafe file path."},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(c.error.what()), c.message);
    EXPECT_EQ(E::httpStatus(503, "https://hub/x").subject(), "https://hub/x");
}

TEST(HuggingFaceInstallErrorTest, OnlyTransientFailuresAreRetried) {
    using C = platform::HttpError::Code;
    struct Case {
        std::exception_ptr error;
        bool retryable;
        const char* name;
    };
    auto ptr = [](auto e) { return std::make_exception_ptr(e); };
    const std::vector<Case> cases = {
        {ptr(E::httpStatus(503, "u")), true, "503"},
        {ptr(E::httpStatus(500, "u")), true, "500"},
        {ptr(E::httpStatus(599, "u")), true, "599"},
        {ptr(E::httpStatus(429, "u")), true, "429"},
        {ptr(E::httpStatus(408, "u")), true, "408"},
        {ptr(E::stalled("f")), true, "stalled"},
        {ptr(E::httpStatus(404, "u")), false, "404"},
        {ptr(E::httpStatus(401, "u")), false, "401"},
        {ptr(E::httpStatus(499, "u")), false, "499"},
        {ptr(E::httpStatus(600, "u")), false, "600"},
        {ptr(E::checksumMismatch("f")), false, "checksum"},
        {ptr(E::invalidResponse("u")), false, "invalid response"},
        {ptr(E::unsafePath("/x")), false, "unsafe path"},
        {ptr(platform::HttpError(C::timedOut, "t")), true, "timed out"},
        {ptr(platform::HttpError(C::networkConnectionLost, "t")), true, "connection lost"},
        {ptr(platform::HttpError(C::cancelled, "t")), false, "cancelled request"},
        {ptr(base::CancellationError()), false, "task cancelled"},
        {ptr(std::runtime_error("disk full")), false, "other"},
        {nullptr, false, "nothing"},
    };
    for (const auto& c : cases) EXPECT_EQ(isRetryableInstallError(c.error), c.retryable) << c.name;
}

TEST(HuggingFaceCredentialsTest, FirstSetNameWinsEvenWhenEmpty) {
    using base::fs::Environment;
    EXPECT_FALSE(HuggingFaceCredentials::token(Environment::fromMap({})));
    EXPECT_EQ(HuggingFaceCredentials::token(
                  Environment::fromMap({{"HUGGING_FACE_HUB_TOKEN", "b"}, {"HUGGINGFACEHUB_API_TOKEN", "c"}})),
              "b");
    EXPECT_EQ(HuggingFaceCredentials::token(Environment::fromMap(
                  {{"HF_TOKEN", ""}, {"HUGGING_FACE_HUB_TOKEN", "b"}, {"HUGGINGFACEHUB_API_TOKEN", "c"}})),
              "");
    EXPECT_EQ(HuggingFaceCredentials::token(Environment::fromMap({{"HUGGINGFACEHUB_API_TOKEN", " c "}})), " c ");
}

}  // namespace
}  // namespace vantoril::local
