/*
 * Builds the error texts shown to the user and removes API keys from wording that comes from
 * outside. http pulls the message out of a JSON body with an event parser and falls back to a
 * fixed phrase, then redacts it; server and transport redact the text they are handed. The limit,
 * timeout and disconnect errors contain only fixed words and numbers. Each factory chooses the
 * Kind and goes through the private constructor.
 */
#include "cloud/openai/speech_error.h"

#include <cmath>
#include <cstdint>
#include <optional>

#include "base/json/parse.h"

namespace vantoril::cloud {

namespace {

// The asterisk is included so that a partly masked key, such as "sk-abc***xyz", counts as one run
// and is replaced whole.
bool isKeyCharacter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '*' || c == '-';
}

// The service's error body: {"error": {"message": "..."}}; other keys are
// skipped unread, so a large error page costs no tree.
class EnvelopeReader final : public base::json::EventHandler {
public:
    std::optional<std::string> message;

    void scalar(const base::json::CodingPath& path, base::json::Value& value) override {
        if (isMessage(path) && value.isString()) {
            // Moves the string out of the parser's value, which must not be read again after this
            // call.
            message = std::move(value.asString());
        } else if (isMessage(path) || isError(path)) {
            // A later value of another type clears what was found: {"error": {"message": "a"},
            // "error": null} ends with no message.
            message.reset();
        }
    }
    // A later "error" or "message" replaces an earlier one, as in a tree.
    void enter(const base::json::CodingPath& path, base::json::Value::Kind) override {
        // If "message" is itself an object or array, its contents lie deeper than isMessage
        // accepts, so the message stays unset.
        if (isMessage(path) || isError(path)) message.reset();
    }
    void leave(const base::json::CodingPath&, base::json::Value::Kind) override {}

private:
    static bool isError(const base::json::CodingPath& path) {
        // The size test limits the match to the top level; an "error" key nested elsewhere is
        // ignored.
        return path.size() == 1 && path[0] == base::json::CodingPathElement("error");
    }
    static bool isMessage(const base::json::CodingPath& path) {
        return path.size() == 2 && path[0] == base::json::CodingPathElement("error") &&
               path[1] == base::json::CodingPathElement("message");
    }
};

std::string envelopeMessage(std::string_view body) {
    try {
        EnvelopeReader reader;
        base::json::parseEvents(body, reader);
        return reader.message.value_or("Unknown response");
    } catch (const std::exception&) {
        // A parse that throws also discards a message already read, so a body that is not valid
        // JSON gives the fixed phrase.
        return "Unknown response";
    }
}

std::string wholeNumber(double value) {
    // Converting NaN or infinity to an integer is undefined behaviour, so both are shown as 0.
    // Other values lose their fraction: 1.9 gives "1".
    if (!std::isfinite(value)) return "0";
    return std::to_string(static_cast<std::int64_t>(std::trunc(value)));
}

}  // namespace

std::string redactKeys(std::string_view text) {
    static constexpr std::string_view prefix = "sk-";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Near the end substr returns fewer than three characters, so the comparison fails without
        // reading past the text.
        if (text.substr(i, prefix.size()) == prefix) {
            std::size_t end = i + prefix.size();
            while (end < text.size() && isKeyCharacter(text[end])) ++end;
            // "sk-abc" has three characters after the prefix and is copied, while "sk-abcdef" has
            // six and is replaced. Jumping to end skips the whole run, so no tail of the key is
            // left in the output.
            if (end - i - prefix.size() >= 6) {
                out += "[redacted]";
                i = end;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

// The enum position doubles as the numeric error code, from 0 for http to 6 for disconnected, so
// reordering Kind changes the codes.
OpenAISpeechError::OpenAISpeechError(Kind kind, const std::string& text, int status)
    : base::Error(domainName, "", static_cast<int>(kind), text), kind_(kind), status_(status) {}

OpenAISpeechError OpenAISpeechError::http(std::optional<int> status, std::string_view body) {
    const int code = status.value_or(0);
    return {Kind::http,
            "OpenAI transcription failed (HTTP " + std::to_string(code) + "): " + redactKeys(envelopeMessage(body)),
            code};
}

OpenAISpeechError OpenAISpeechError::server(std::string_view message) {
    return {Kind::server, "OpenAI realtime transcription failed: " + redactKeys(message)};
}

OpenAISpeechError OpenAISpeechError::transport(std::string_view operation, std::string_view message) {
    // Only the message is redacted; operation goes in unchanged and should be a fixed label, as
    // the HTTP client passes.
    return {Kind::transport, "OpenAI " + std::string(operation) + " transport failed: " + redactKeys(message)};
}

OpenAISpeechError OpenAISpeechError::timedOut(double seconds) {
    return {Kind::timedOut,
            "OpenAI realtime transcription did not finalize within " + wholeNumber(seconds) + " seconds"};
}

OpenAISpeechError OpenAISpeechError::durationLimit(double seconds) {
    // The limit arrives in seconds and is shown in whole minutes, rounded down: 5400 gives 90.
    return {Kind::durationLimit,
            "OpenAI transcription is limited to " + wholeNumber(seconds / 60) + " minutes per session"};
}

OpenAISpeechError OpenAISpeechError::diarizationDurationLimit(double seconds) {
    return {Kind::diarizationDurationLimit,
            "OpenAI speaker diarization is limited to " + wholeNumber(seconds / 60) + " minutes per recording"};
}

OpenAISpeechError OpenAISpeechError::disconnected() {
    return {Kind::disconnected, "OpenAI realtime transcription disconnected before completion"};
}

}  // namespace vantoril::cloud
