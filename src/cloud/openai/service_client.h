#pragma once
// The two HTTP exchanges of the batch path: the credential check (the models
// listing) and the multipart upload of one audio piece. Both carry the key as
// a bearer token, read answers with size limits, and turn every failure into
// an OpenAISpeechError whose text has passed the key redaction. No request is
// retried: a failed upload ends the run, and the resume checkpoint is the way
// to continue a long file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cloud/openai/configuration.h"
#include "cloud/openai/transcription_response.h"
#include "core/models/speech_model_id.h"
#include "core/models/transcription_request.h"
#include "platform/http/http_client.h"

namespace vantoril::cloud {

inline constexpr std::uintmax_t kMaximumUploadBytes = 25'000'000;
// Generous limits for the service's JSON answers; anything longer is refused.
inline constexpr std::size_t kMaximumTranscriptionResponseBytes = 16u << 20;
inline constexpr std::size_t kMaximumCredentialResponseBytes = 4u << 20;
inline constexpr double kUploadTimeoutSeconds = 60;
// The longest one exchange with the service may take from start to end,
// however steadily the answer trickles in; a session with no limit or a
// longer one gets this one.
inline constexpr double kResourceTimeoutSeconds = 3600;

struct OpenAIFileUploadResult {
    OpenAITranscriptionResponse response;
    double processingTime = 0;  // seconds from sending to decoded answer, monotonic
};

// The service's model name for one of our cloud model ids.
std::string serviceModelName(const core::SpeechModelID& model);
// "audio." + the lower-cased extension, or "audio.wav": the source name never leaves the machine.
std::string genericUploadFilename(const std::filesystem::path& piece);
std::string uploadMimeType(const std::filesystem::path& piece);

// The form fields of one upload, in order, without the file bytes' framing.
class MultipartFormData;
void addUploadFields(MultipartFormData& form, const core::TranscriptionRequest& request,
                     const std::optional<std::string>& prompt, const std::filesystem::path& piece,
                     const std::string& pieceBytes);

class OpenAIServiceClient {
public:
    OpenAIServiceClient(const OpenAIConfiguration& configuration, platform::HttpSessionConfig session);

    // Throws OpenAISpeechError::transport ("credential validation") or ::http.
    void validateCredentials(const std::string& apiKey) const;

    // Throws SpeechEngineError::invalidAudio for a piece over 25,000,000 bytes
    // or one that cannot be read, OpenAISpeechError for transport and HTTP
    // failures, base::json::DecodingError for a 2xx answer that does not decode.
    OpenAIFileUploadResult upload(const std::filesystem::path& piece, const core::TranscriptionRequest& request,
                                  const std::optional<std::string>& prompt, const std::string& apiKey) const;

    std::string url(std::string_view path) const;
    const platform::HttpSessionConfig& session() const { return session_; }

private:
    OpenAIConfiguration configuration_;
    platform::HttpSessionConfig session_;
};

}  // namespace vantoril::cloud
