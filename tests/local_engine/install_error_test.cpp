// The installer's errors and their messages.

#include "local_engine/installer/install_error.h"

#include <gtest/gtest.h>

#include "base/error/error.h"

namespace vantoril::local {
namespace {

using E = HuggingFaceInstallError;

// what() is compared as a whole string, so a URL handed to httpStatus or repeatedPaginationURL
// would fail its row if it leaked into the text. Repository names and file paths, by contrast, do
// belong in the message.
TEST(HuggingFaceInstallErrorTest, MessagesCarryNoURL) {
    struct Case {
        E error;
        std::string message;
    };
    // The 12345 row shows that the status is printed as given, even when it is no three-digit HTTP
    // code.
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
    // The URL left out of the message is not lost: subject() returns it whole.
    EXPECT_EQ(E::httpStatus(503, "https://hub/x").subject(), "https://hub/x");
}

}  // namespace
}  // namespace vantoril::local
