/*
 * Turns the text of two recording options into checked values, the first by comparing a
 * lower-cased copy with fixed names, the second by a number parse and a range test. Neither
 * function keeps state, and both put the text as typed into the error they throw.
 */
#include "cli/support/capture_command_parser.h"

#include <cctype>
#include <charconv>

#include "cli/support/cli_error.h"

namespace vantoril::cli::CaptureCommandParser {

capture::AudioCaptureSource source(const std::string& text) {
    std::string folded = text;
    // std::tolower is undefined for negative arguments other than EOF, and a signed char holds
    // bytes above 127 as negatives, hence the cast.
    for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (folded == "microphone" || folded == "mic") return capture::AudioCaptureSource::microphone;
    if (folded == "system" || folded == "system-audio" || folded == "mac")
        return capture::AudioCaptureSource::systemAudio;
    if (folded == "mixed" || folded == "mic-and-system" || folded == "microphone-and-system")
        return capture::AudioCaptureSource::microphoneAndSystem;
    throw CLIError::invalidValue("--source", text);
}

double duration(const std::string& text) {
    constexpr double kShortest = 0.1;
    constexpr double kLongest = 28800;
    double value = 0;
    // from_chars reads the C locale's form, accepts no leading blank and
    // reports where it stopped, so trailing characters are caught.
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(begin, end, value);
    // Negating the whole range test refuses NaN too, since its comparisons are false. "0.1"
    // passes; "5s" fails because stop is left at the "s".
    if (text.empty() || error != std::errc() || stop != end || !(value >= kShortest && value <= kLongest))
        throw CLIError::invalidValue("--duration", text);
    return value;
}

}  // namespace vantoril::cli::CaptureCommandParser
