/*
 * Converts option texts into typed values and throws invalidValue with the option's name for
 * anything it refuses. The integer options share one strict parser that returns nothing on
 * failure, so each caller applies its own range and names its own option. The cloud settings
 * combine two checked options with fixed limits.
 */
#include "cli/support/shared_options.h"

#include <charconv>

#include "base/text/ascii.h"
#include "cli/support/cli_error.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::cli {

std::vector<core::SpeechLanguage> parseLanguages(const std::string& text) {
    std::vector<core::SpeechLanguage> languages;
    std::size_t start = 0;
    // "en,,de" gives "en", an empty piece that is skipped, and "de", after which start is 7, past
    // the size of 6. Empty text gives an empty list; order and duplicates are kept.
    while (start <= text.size()) {
        // min turns "no comma found" into the end of the text, so the last piece needs no case of
        // its own.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        const std::string piece = text.substr(start, comma - start);
        start = comma + 1;
        if (piece.empty()) continue;
        const auto language = core::fromString<core::SpeechLanguage>(base::text::asciiLowercased(piece));
        if (!language) throw CLIError::invalidValue("--language", piece);
        languages.push_back(*language);
    }
    return languages;
}

core::TranscriptionMode parseMode(const std::string& text) {
    // Matched as typed, without the lower-casing that languages get.
    const auto mode = core::fromString<core::TranscriptionMode>(text);
    if (!mode) throw CLIError::invalidValue("--mode", text);
    return *mode;
}

core::SpeechModelID parseModel(const std::string& text) {
    core::SpeechModelID id{text};
    // Only the transcriber lookup is asked, so an id known solely as a companion is refused.
    if (!core::VantorilModels::descriptor(id)) throw CLIError::invalidValue("--model", text);
    return id;
}

std::optional<long long> parseSignedInteger(const std::string& text) {
    std::size_t digitsStart = 0;
    bool negative = false;
    // from_chars accepts a minus but not a plus, so the sign is taken off here and only a minus is
    // put back: "+5" is read as "5".
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        digitsStart = 1;
    }
    // Catches both empty text and a sign with nothing after it.
    if (digitsStart == text.size()) return std::nullopt;
    // Refuses a second sign, blanks and decimal points, which leaves overflow as the one way the
    // conversion below can fail.
    for (std::size_t i = digitsStart; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    // Read with the sign so the most negative value still fits.
    const std::string digits = (negative ? "-" : "") + text.substr(digitsStart);
    long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

int parseRuns(const std::string& text) {
    const auto value = parseSignedInteger(text);
    // The range is tested on the wide value, so the cast to int cannot lose anything.
    if (!value || *value < 1 || *value > 20) throw CLIError::invalidValue("--runs", text);
    return static_cast<int>(*value);
}

cloud::OpenAIConfiguration openAIConfiguration(const CommandLineInput& input) {
    // The default takes the same path as typed text, so it must remain a name the lookup knows.
    const std::string delayText = input.value("--realtime-delay").value_or("low");
    const auto delay = cloud::realtimeDelayFromRaw(delayText);
    if (!delay) throw CLIError::invalidValue("--realtime-delay", delayText);
    const std::string limitText = input.value("--cloud-limit-minutes").value_or("120");
    const auto minutes = parseSignedInteger(limitText);
    if (!minutes || *minutes < 1 || *minutes > 120) throw CLIError::invalidValue("--cloud-limit-minutes", limitText);

    cloud::OpenAIConfigurationInput settings;
    // These addresses hold unless the environment names another; EngineFactory then replaces both
    // when it builds the engine.
    settings.apiBaseURL = std::string(cloud::OpenAIConfiguration::providerAPIBaseURL);
    settings.realtimeURL = std::string(cloud::OpenAIConfiguration::providerRealtimeURL);
    settings.realtimeDelay = *delay;
    settings.realtimeCompletionTimeout = 60;
    settings.credentialValidationTimeout = 15;
    // Minutes become seconds, so the default of 120 gives 7200 for files and realtime alike. The
    // diarization limit stays at 750 whatever the option says.
    settings.maximumFileAudioDuration = static_cast<double>(*minutes) * 60;
    settings.maximumRealtimeAudioDuration = static_cast<double>(*minutes) * 60;
    settings.maximumDiarizationAudioDuration = 750;
    // Target plus search distance equals the maximum (105 + 15 = 120); keep the three in step when
    // changing one.
    settings.fileSegmentTargetDuration = 105;
    settings.fileSegmentMaximumDuration = 120;
    settings.fileSegmentBoundarySearchDuration = 15;
    settings.fileSegmentOverlapDuration = 0.75;
    return cloud::OpenAIConfiguration(settings);
}

}  // namespace vantoril::cli
