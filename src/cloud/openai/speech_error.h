#pragma once
// The cloud engine's user-facing errors. what() is the text shown to the user;
// every message that comes from the service or the network passes through
// redactKeys first, so an API key never reaches a notice, a log or a file.

#include <optional>
#include <string>
#include <string_view>

#include "base/error/error.h"

namespace vantoril::cloud {

// Replaces every run that looks like a secret API key ("sk-" and six or more
// of [A-Za-z0-9_.*-], longest run) by "[redacted]".
std::string redactKeys(std::string_view text);

class OpenAISpeechError : public base::Error {
public:
    enum class Kind { http, server, transport, timedOut, durationLimit, diarizationDurationLimit, disconnected };

    static constexpr const char* domainName = "VantorilOpenAI.OpenAISpeechError";

    // status: the HTTP status, absent when the answer was not HTTP (shown as 0).
    // The message is the body's error envelope message, else "Unknown response".
    static OpenAISpeechError http(std::optional<int> status, std::string_view body);
    static OpenAISpeechError server(std::string_view message);
    static OpenAISpeechError transport(std::string_view operation, std::string_view message);
    static OpenAISpeechError timedOut(double seconds);
    static OpenAISpeechError durationLimit(double seconds);
    static OpenAISpeechError diarizationDurationLimit(double seconds);
    static OpenAISpeechError disconnected();

    Kind kind() const noexcept { return kind_; }
    // The HTTP status of an http error (0 when there was no HTTP answer).
    int status() const noexcept { return status_; }

private:
    OpenAISpeechError(Kind kind, const std::string& text, int status = 0);
    Kind kind_;
    int status_;
};

}  // namespace vantoril::cloud
