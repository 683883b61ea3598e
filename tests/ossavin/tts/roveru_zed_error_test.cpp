// The Kokoro front-end error: every case's message from its data, and the
// variants' names.

#include "ossavin/tts/kokoro/roveru_zed_error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ossavin {
namespace {

// Builds errors through the static factories of RoveruZedError and checks the kind, numeric code
// and exact message of each. It then checks that a prediction failure still carries the exception
// it was made from, and that variant names convert to text and back. The tests share no state and
// load no model, so a failure here points at the error type or the variant names themselves.
TEST(RoveruZedErrorTest, EveryCaseHasItsMessage) {
    // The kind is listed apart from the factory call, so a factory that sets the wrong kind fails
    // even when its text is right.
    struct Case {
        RoveruZedError error;
        RoveruZedError::Kind kind;
        const char* message;
    };
    // Voice names are joined with a comma and a blank, and an empty list leaves the message ending
    // right after "Available: ". The text for predictionFailed takes its last part from what() of
    // the wrapped exception, here "shape mismatch". phonemeSequenceTooLong is given only the
    // count, so the maximum of 510 comes from the error itself.
    const Case cases[] = {
        {RoveruZedError::modelNotLoaded("PostAlbert"), RoveruZedError::Kind::modelNotLoaded,
         "RoveruZed model 'PostAlbert' not loaded. Call initialize() first."},
        {RoveruZedError::downloadFailed("no network"), RoveruZedError::Kind::downloadFailed,
         "RoveruZed download failed: no network"},
        {RoveruZedError::vocabMissing("/tmp/my models/vocab.json"), RoveruZedError::Kind::vocabMissing,
         "RoveruZed vocab.json not found at /tmp/my models/vocab.json."},
        {RoveruZedError::vocabParseFailed("/m/vocab.json", "not an object"), RoveruZedError::Kind::vocabParseFailed,
         "RoveruZed vocab.json at /m/vocab.json is malformed: not an object"},
        {RoveruZedError::voicePackMissing("/m/af.bin"), RoveruZedError::Kind::voicePackMissing,
         "RoveruZed voice pack not found at /m/af.bin."},
        {RoveruZedError::voiceNotFound("zz", RoveruZedVariant::french, {"ff_siwis", "ff_alt"}),
         RoveruZedError::Kind::voiceNotFound,
         "RoveruZed voice 'zz' is not available for the french variant. Available: ff_siwis, ff_alt"},
        {RoveruZedError::voiceNotFound("zz", RoveruZedVariant::english, {}), RoveruZedError::Kind::voiceNotFound,
         "RoveruZed voice 'zz' is not available for the english variant. Available: "},
        {RoveruZedError::invalidVoicePack("style is 64 values"), RoveruZedError::Kind::invalidVoicePack,
         "RoveruZed voice pack is invalid: style is 64 values"},
        {RoveruZedError::phonemeSequenceTooLong(600), RoveruZedError::Kind::phonemeSequenceTooLong,
         "RoveruZed phoneme sequence has 600 characters (max 510)."},
        {RoveruZedError::inputProcessingFailed("(empty input)"), RoveruZedError::Kind::inputProcessingFailed,
         "RoveruZed input processing failed: (empty input)"},
        {RoveruZedError::acousticFramesExceedCap(5000, 4096), RoveruZedError::Kind::acousticFramesExceedCap,
         "RoveruZed PostAlbert produced T_a=5000 frames > MAX_FRAMES=4096. Chunk the input."},
        {RoveruZedError::predictionFailed("decoder", std::make_exception_ptr(std::runtime_error("shape mismatch"))),
         RoveruZedError::Kind::predictionFailed, "RoveruZed stage 'decoder' failed: shape mismatch"},
        {RoveruZedError::unexpectedOutputShape("duration", "[1, 50]", "[1, 49]"),
         RoveruZedError::Kind::unexpectedOutputShape,
         "RoveruZed stage 'duration' returned unexpected shape (expected [1, 50], got [1, 49])."},
        {RoveruZedError::nonFiniteModelOutput("PostAlbert", "durations"), RoveruZedError::Kind::nonFiniteModelOutput,
         "RoveruZed stage 'PostAlbert' returned non-finite values in 'durations'. The model runtime mis-executed the "
         "model on this system."},
        {RoveruZedError::audioConversionFailed("no samples"), RoveruZedError::Kind::audioConversionFailed,
         "RoveruZed audio conversion failed: no samples"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind) << c.message;
        // The code is the enumerator's numeric value, so reordering or inserting kinds changes the
        // codes that callers see.
        EXPECT_EQ(c.error.code(), static_cast<int>(c.kind)) << c.message;
        // Compares characters; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(c.error.what(), c.message);
    }
}

TEST(RoveruZedErrorTest, APredictionFailureKeepsTheRuntimesError) {
    const auto error =
        RoveruZedError::predictionFailed("decoder", std::make_exception_ptr(std::runtime_error("shape mismatch")));
    // Must be an ASSERT: rethrowing a null exception_ptr is undefined behaviour, so the test has
    // to end here if no cause was kept.
    ASSERT_TRUE(error.cause());
    // Rethrowing shows that the original exception type survives, not just its text.
    EXPECT_THROW(std::rethrow_exception(error.cause()), std::runtime_error);
}

TEST(RoveruZedErrorTest, VariantsRoundTripTheirNames) {
    for (const auto variant : {RoveruZedVariant::english, RoveruZedVariant::mandarin, RoveruZedVariant::japanese,
                               RoveruZedVariant::spanish, RoveruZedVariant::french})
        EXPECT_EQ(roveruZedVariantFromRawValue(rawValue(variant)), variant);
    // The round trip above would also pass with other distinct names, so one spelling is pinned
    // here.
    EXPECT_EQ(rawValue(RoveruZedVariant::spanish), "spanish");
    // Matching is case sensitive, and an unknown name gives no value instead of a default variant.
    EXPECT_EQ(roveruZedVariantFromRawValue("English"), std::nullopt);
}

}  // namespace
}  // namespace ossavin
