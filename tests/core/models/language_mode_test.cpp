/*
 * Pins the fixed tables behind languages, transcription modes and timings, and the rule that flags
 * doubtful transcripts. The enumeration tests compare each declared case, in order, with a row of
 * expected strings, so adding, moving or rewording a case needs a matching edit here. Parsing is
 * checked in both directions, with near misses that must yield nothing. The confidence test goes
 * through its limits with values on and next to each bound.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/models/speech_language.h"
#include "core/models/transcription_confidence.h"
#include "core/models/transcription_mode.h"

namespace vantoril::core {
namespace {

TEST(SpeechLanguage, EveryCaseHasItsCodeNameHintAndRoute) {
    struct Row {
        SpeechLanguage language;
        const char* raw;
        const char* name;
        const char* hint;
        bool latin;
    };
    // Rows follow the declaration order. The hint is often a regional tag, such as "pt" with
    // "pt-BR", but for others it equals the raw code, as with "bg" or "ja", so it can't be built
    // from the code by a general rule. The last column is true for just six languages, English to
    // Portuguese. It does not mean "written in Latin letters", since Dutch, Polish and Turkish are
    // false, and so is automatic.
    const Row rows[] = {
        {SpeechLanguage::automatic, "auto", "Automatic", "auto", false},
        {SpeechLanguage::english, "en", "English", "en-US", true},
        {SpeechLanguage::spanish, "es", "Spanish", "es-ES", true},
        {SpeechLanguage::french, "fr", "French", "fr-FR", true},
        {SpeechLanguage::german, "de", "German", "de-DE", true},
        {SpeechLanguage::italian, "it", "Italian", "it-IT", true},
        {SpeechLanguage::portuguese, "pt", "Portuguese", "pt-BR", true},
        {SpeechLanguage::bulgarian, "bg", "Bulgarian", "bg", false},
        {SpeechLanguage::croatian, "hr", "Croatian", "hr", false},
        {SpeechLanguage::estonian, "et", "Estonian", "et", false},
        {SpeechLanguage::latvian, "lv", "Latvian", "lv", false},
        {SpeechLanguage::lithuanian, "lt", "Lithuanian", "lt", false},
        {SpeechLanguage::maltese, "mt", "Maltese", "mt", false},
        {SpeechLanguage::slovak, "sk", "Slovak", "sk", false},
        {SpeechLanguage::slovenian, "sl", "Slovenian", "sl", false},
        {SpeechLanguage::dutch, "nl", "Dutch", "nl-NL", false},
        {SpeechLanguage::polish, "pl", "Polish", "pl-PL", false},
        {SpeechLanguage::greek, "el", "Greek", "el-GR", false},
        {SpeechLanguage::vietnamese, "vi", "Vietnamese", "vi-VN", false},
        {SpeechLanguage::russian, "ru", "Russian", "ru-RU", false},
        {SpeechLanguage::ukrainian, "uk", "Ukrainian", "uk-UA", false},
        {SpeechLanguage::turkish, "tr", "Turkish", "tr-TR", false},
        {SpeechLanguage::indonesian, "id", "Indonesian", "id-ID", false},
        {SpeechLanguage::thai, "th", "Thai", "th-TH", false},
        {SpeechLanguage::hebrew, "he", "Hebrew", "he-IL", false},
        {SpeechLanguage::swedish, "sv", "Swedish", "sv-SE", false},
        {SpeechLanguage::danish, "da", "Danish", "da-DK", false},
        {SpeechLanguage::norwegian, "no", "Norwegian", "no-NO", false},
        {SpeechLanguage::finnish, "fi", "Finnish", "fi-FI", false},
        {SpeechLanguage::czech, "cs", "Czech", "cs-CZ", false},
        {SpeechLanguage::romanian, "ro", "Romanian", "ro-RO", false},
        {SpeechLanguage::hungarian, "hu", "Hungarian", "hu-HU", false},
        {SpeechLanguage::japanese, "ja", "Japanese", "ja", false},
        {SpeechLanguage::korean, "ko", "Korean", "ko", false},
        {SpeechLanguage::chineseSimplified, "zh-cn", "Chinese (Simplified)", "zh-cn", false},
        {SpeechLanguage::chineseTraditional, "zh-tw", "Chinese (Traditional)", "zh-tw", false},
        {SpeechLanguage::hindi, "hi", "Hindi", "hi", false},
        {SpeechLanguage::arabic, "ar", "Arabic", "ar", false},
    };
    const auto cases = allCases<SpeechLanguage>();
    // Stops the test when a case was added without a row, because the loop would then read past
    // the table.
    ASSERT_EQ(cases.size(), std::size(rows));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Row& row = rows[i];
        // Adds the raw code to each failure in this pass, which the bare assertions would not
        // show.
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(cases[i], row.language) << "declaration order";
        // From here the checks use the row's language and not cases[i], so a wrong order is
        // reported once, above, and does not also fail every string check.
        EXPECT_EQ(toString(row.language), row.raw);
        EXPECT_EQ(fromString<SpeechLanguage>(row.raw), row.language);
        EXPECT_EQ(displayName(row.language), row.name);
        EXPECT_EQ(ossavinHint(row.language), row.hint);
        EXPECT_EQ(isLatinNemotronRoute(row.language), row.latin);
    }
}

TEST(RawValues, MatchExactlyOrYieldNothing) {
    // Nothing is folded or trimmed before the lookup: a different case, a leading space and empty
    // text all fail. Callers with codes from elsewhere, such as "zh-CN", have to bring them to the
    // stored form first.
    EXPECT_EQ(fromString<SpeechLanguage>("EN"), std::nullopt);
    EXPECT_EQ(fromString<SpeechLanguage>("zh-CN"), std::nullopt);
    EXPECT_EQ(fromString<SpeechLanguage>(" en"), std::nullopt);
    EXPECT_EQ(fromString<SpeechLanguage>(""), std::nullopt);
    // This is the enumerator's name in the code, but its raw value is "auto". Names and raw values
    // are not interchangeable, even though they agree for the modes and timings.
    EXPECT_EQ(fromString<SpeechLanguage>("automatic"), std::nullopt);
    EXPECT_EQ(fromString<SpeechLanguage>("zh-cn"), SpeechLanguage::chineseSimplified);

    // The raw value is the camel-case form. Neither a hyphenated nor a spaced spelling is
    // accepted, so a title can't be parsed back into a timing.
    EXPECT_EQ(fromString<TranscriptionTiming>("afterRecording"), TranscriptionTiming::afterRecording);
    EXPECT_EQ(fromString<TranscriptionTiming>("after-recording"), std::nullopt);
    EXPECT_EQ(fromString<TranscriptionTiming>("after recording"), std::nullopt);
    EXPECT_EQ(fromString<TranscriptionMode>("Dictation"), std::nullopt);
    EXPECT_EQ(fromString<TranscriptionMode>("verbatim"), TranscriptionMode::verbatim);
}

TEST(TranscriptionModeAndTiming, TitlesDetailsAndOrder) {
    struct Row {
        TranscriptionMode mode;
        const char* raw;
        const char* title;
        const char* detail;
    };
    // Titles and details are compared word for word, and the order has to match the declaration.
    const Row modes[] = {
        {TranscriptionMode::dictation, "dictation", "Dictation", "Polished prose for the active app"},
        {TranscriptionMode::meeting, "meeting", "Meeting", "Long-form transcript with speaker-aware options"},
        {TranscriptionMode::notes, "notes", "Notes", "Compact paragraphs and clean punctuation"},
        {TranscriptionMode::code, "code", "Code", "Preserve technical terms, symbols, and identifiers"},
        {TranscriptionMode::verbatim, "verbatim", "Verbatim", "Keep fillers, repetitions, and spoken structure"},
    };
    const auto modeCases = allCases<TranscriptionMode>();
    // As with the languages, equal sizes are needed before the shared index is used.
    ASSERT_EQ(modeCases.size(), std::size(modes));
    for (std::size_t i = 0; i < modeCases.size(); ++i) {
        EXPECT_EQ(modeCases[i], modes[i].mode);
        EXPECT_EQ(toString(modes[i].mode), modes[i].raw);
        EXPECT_EQ(title(modes[i].mode), modes[i].title);
        EXPECT_EQ(detail(modes[i].mode), modes[i].detail);
    }

    const auto timings = allCases<TranscriptionTiming>();
    // The size is asserted first because the next line reads element 0. That line also fixes live
    // as the first declared timing.
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[0], TranscriptionTiming::live);
    EXPECT_EQ(toString(TranscriptionTiming::live), "live");
    EXPECT_EQ(title(TranscriptionTiming::live), "Live partials");
    EXPECT_EQ(detail(TranscriptionTiming::live), "Transcribe while you speak for the lowest key-up latency");
    EXPECT_EQ(toString(TranscriptionTiming::afterRecording), "afterRecording");
    EXPECT_EQ(title(TranscriptionTiming::afterRecording), "After recording");
    EXPECT_EQ(detail(TranscriptionTiming::afterRecording), "Record first, then run the fastest available file path");
}

TEST(TranscriptionConfidence, FlagsOnlyLowConfidenceOnLongAudioWithText) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Row {
        // Empty means that no score was given, which is not the same as a score of 0.0.
        std::optional<double> confidence;
        double duration;
        bool hasText;
        bool flagged;
    };
    // A row is flagged only with text, a confidence below 0.9 and at least 5 seconds of audio. So
    // 0.89 at 5.0 s is flagged, while 0.9 at 10 s and 0.5 at 4.99 s are not. A missing score never
    // flags, but 0.0 does. NaN on either side must not flag. Comparisons with NaN are false, so a
    // duration test turned round into "not shorter than the minimum" would let the NaN duration
    // through.
    const Row rows[] = {
        {0.9, 10, true, false},   // the confidence bound is strict
        {0.89, 5.0, true, true},  // the duration bound is inclusive
        {0.5, 4.99, true, false}, {std::nullopt, 60, true, false}, {0.1, 60, false, false},
        {nan, 60, true, false},   {0.1, nan, true, false},         {0.0, 5.0, true, true},
    };
    for (const Row& row : rows) {
        // The -1 only labels a missing score in the failure text, where 0 would look like a real
        // one. The check itself gets the optional.
        SCOPED_TRACE(testing::Message() << row.confidence.value_or(-1) << " " << row.duration << " " << row.hasText);
        EXPECT_EQ(TranscriptionConfidence::flags(row.confidence, row.duration, row.hasText), row.flagged);
    }
    // The table above is built around these two limits, so changing either one means choosing new
    // boundary rows as well. Exact comparison works because the same literal gives the same
    // double.
    EXPECT_EQ(TranscriptionConfidence::lowThreshold, 0.9);
    EXPECT_EQ(TranscriptionConfidence::minimumFlaggedDuration, 5.0);
}

}  // namespace
}  // namespace vantoril::core
