/*
 * Checks how OpenAIConfiguration turns an OpenAIConfigurationInput into usable settings. A table
 * drives the numeric fields: unusable numbers are replaced or clamped when the configuration is
 * built, and the accessors are then compared with the expected results. Addresses, delay and
 * safety identifier pass through the same constructor but must come out as given. The other tests
 * convert realtime delays to and from raw strings and derive the checkpoint folder from two
 * optional paths.
 */
#include "cloud/openai/configuration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vantoril::cloud {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Filled by position: the nine doubles after input are the expected accessor values in the order
// in which the loop checks them, so moving a field here silently changes what the numbers in the
// rows mean.
struct RepairCase {
    const char* name;
    OpenAIConfigurationInput input;
    double completionTimeout, credentialTimeout, fileLimit, realtimeLimit, diarizationLimit;
    double target, maximum, search, overlap;
};

// Starts from a default input and lets the callable change it by reference, so a row names just
// the fields it breaks and the rest keep their defaults.
OpenAIConfigurationInput with(auto&& change) {
    OpenAIConfigurationInput input;
    change(input);
    return input;
}

// Timeouts and limits are repaired differently. A timeout that is NaN, zero, negative or below 1
// becomes 1, not its default, whereas a NaN, infinite, zero or negative limit returns to its
// default. Segment lengths also depend on the maximum: 30 lowers the target from 105 to 30 and the
// search from 15 to 10, and 2 gives search 2/3 and overlap 0.5. Zero is a valid search or overlap,
// a negative value is not.
TEST(OpenAIConfigurationTest, RepairsEveryNumber) {
    const RepairCase cases[] = {
        {"defaults", {}, 60, 15, 7200, 7200, 750, 105, 120, 15, 0.75},
        {"short timeouts", with([](auto& i) {
             i.realtimeCompletionTimeout = 0.25;
             i.credentialValidationTimeout = kNaN;
         }),
         1, 1, 7200, 7200, 750, 105, 120, 15, 0.75},
        {"zero and negative timeouts", with([](auto& i) {
             i.realtimeCompletionTimeout = 0;
             i.credentialValidationTimeout = -3;
         }),
         1, 1, 7200, 7200, 750, 105, 120, 15, 0.75},
        {"bad limits", with([](auto& i) {
             i.maximumFileAudioDuration = -5;
             i.maximumRealtimeAudioDuration = kInf;
             i.maximumDiarizationAudioDuration = 0;
         }),
         60, 15, 7200, 7200, 750, 105, 120, 15, 0.75},
        {"nan limits", with([](auto& i) {
             i.maximumFileAudioDuration = kNaN;
             i.maximumRealtimeAudioDuration = 0;
         }),
         60, 15, 7200, 7200, 750, 105, 120, 15, 0.75},
        {"nan segment lengths", with([](auto& i) {
             i.fileSegmentTargetDuration = kNaN;
             i.fileSegmentMaximumDuration = kNaN;
             i.fileSegmentBoundarySearchDuration = kNaN;
             i.fileSegmentOverlapDuration = kNaN;
         }),
         60, 15, 7200, 7200, 750, 105, 120, 15, 0.75},
        {"maximum 30", with([](auto& i) { i.fileSegmentMaximumDuration = 30; }), 60, 15, 7200, 7200, 750, 30, 30, 10,
         0.75},
        {"maximum 2", with([](auto& i) { i.fileSegmentMaximumDuration = 2; }), 60, 15, 7200, 7200, 750, 2, 2, 2.0 / 3,
         0.5},
        {"invalid target and overlap with small maximum", with([](auto& i) {
             i.fileSegmentMaximumDuration = 2;
             i.fileSegmentTargetDuration = -1;
             i.fileSegmentOverlapDuration = kInf;
         }),
         60, 15, 7200, 7200, 750, 2, 2, 2.0 / 3, 0.5},
        {"zero search and overlap stay", with([](auto& i) {
             i.fileSegmentBoundarySearchDuration = 0;
             i.fileSegmentOverlapDuration = 0;
         }),
         60, 15, 7200, 7200, 750, 105, 120, 0, 0},
        {"negative search and overlap fall back", with([](auto& i) {
             i.fileSegmentBoundarySearchDuration = -1;
             i.fileSegmentOverlapDuration = -0.5;
         }),
         60, 15, 7200, 7200, 750, 105, 120, 15, 0.75},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const OpenAIConfiguration config(c.input);
        EXPECT_EQ(config.realtimeCompletionTimeout(), c.completionTimeout);
        EXPECT_EQ(config.credentialValidationTimeout(), c.credentialTimeout);
        EXPECT_EQ(config.maximumFileAudioDuration(), c.fileLimit);
        EXPECT_EQ(config.maximumRealtimeAudioDuration(), c.realtimeLimit);
        EXPECT_EQ(config.maximumDiarizationAudioDuration(), c.diarizationLimit);
        // Segment values can come from a division, such as 2.0 / 3, so they are compared within a
        // few units in the last place; the five above are whole numbers and must match exactly.
        EXPECT_DOUBLE_EQ(config.fileSegmentTargetDuration(), c.target);
        EXPECT_DOUBLE_EQ(config.fileSegmentMaximumDuration(), c.maximum);
        EXPECT_DOUBLE_EQ(config.fileSegmentBoundarySearchDuration(), c.search);
        EXPECT_DOUBLE_EQ(config.fileSegmentOverlapDuration(), c.overlap);
    }
}

TEST(OpenAIConfigurationTest, KeepsAddressesDelayAndSafetyIdentifierUnchanged) {
    OpenAIConfigurationInput input;
    input.apiBaseURL = "http://127.0.0.1:9/v1";
    input.realtimeURL = "ws://127.0.0.1:9/v1/realtime";
    input.realtimeDelay = RealtimeDelay::xhigh;
    // The blanks at both ends are deliberate input: trimming the identifier would make the
    // comparison below fail.
    input.safetyIdentifier = "  user 7 ";
    const OpenAIConfiguration config(input);
    EXPECT_EQ(config.apiBaseURL(), input.apiBaseURL);
    EXPECT_EQ(config.realtimeURL(), input.realtimeURL);
    EXPECT_EQ(config.realtimeDelay(), RealtimeDelay::xhigh);
    EXPECT_EQ(config.safetyIdentifier(), "  user 7 ");

    const auto standard = OpenAIConfiguration::standard();
    // For the standard addresses the test fixes the encrypted scheme and the path ending, and
    // leaves the host open.
    EXPECT_TRUE(standard.apiBaseURL().starts_with("https://") && standard.apiBaseURL().ends_with("/v1"));
    EXPECT_TRUE(standard.realtimeURL().starts_with("wss://") && standard.realtimeURL().ends_with("/v1/realtime"));
    EXPECT_EQ(standard.realtimeDelay(), RealtimeDelay::low);
    EXPECT_FALSE(standard.safetyIdentifier().has_value());
}

TEST(OpenAIConfigurationTest, RealtimeDelayConvertsOnlyExactRawValues) {
    // The round trip runs over allRealtimeDelays, so a value added there is covered without a
    // change here.
    for (const auto delay : allRealtimeDelays) EXPECT_EQ(realtimeDelayFromRaw(rawValue(delay)), delay);
    EXPECT_EQ(rawValue(RealtimeDelay::xhigh), "xhigh");
    // Conversion is an exact match: other case, a hyphen, a leading blank or an empty string gives
    // no value instead of the nearest delay.
    for (const char* raw : {"Low", "x-high", "", " low", "MINIMAL"}) {
        EXPECT_FALSE(realtimeDelayFromRaw(raw).has_value()) << raw;
    }
}

TEST(OpenAIConfigurationTest, CheckpointRootEndsWithPrivateFolders) {
    const struct {
        // The first path wins when it is absolute; std::nullopt means that the value is absent.
        std::optional<std::string> xdg, home;
        std::string expected;
    } cases[] = {
        {"/data", "/home/u", "/data/Vantoril/Private/OpenAITranscriptionCheckpoints/"},
        {std::nullopt, "/home/u", "/home/u/.local/share/Vantoril/Private/OpenAITranscriptionCheckpoints/"},
        // A relative data home is ignored, as the base-directory convention asks.
        {"relative", "/home/u", "/home/u/.local/share/Vantoril/Private/OpenAITranscriptionCheckpoints/"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OpenAIConfiguration::defaultFileTranscriptionCheckpointRoot(c.xdg, c.home), c.expected);
    }
    // With neither path given the start of the result is left open, and just the fixed tail with
    // its closing slash is checked.
    const auto fallback = OpenAIConfiguration::defaultFileTranscriptionCheckpointRoot(std::nullopt, std::nullopt);
    EXPECT_TRUE(fallback.ends_with("/Vantoril/Private/OpenAITranscriptionCheckpoints/")) << fallback;
}

}  // namespace
}  // namespace vantoril::cloud
