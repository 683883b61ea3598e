/*
 * Turns an API key into a GET of the models listing, and an audio piece plus a transcription
 * request into a multipart POST, then maps the answers to results or exceptions. upload loads the
 * whole piece first, so a local fault surfaces as invalidAudio before anything is sent, and
 * addUploadFields then picks the form fields by model. Both requests share one session whose time
 * limit is settled in the constructor, and neither leaves state behind in the client. Exceptions
 * from fetchHttp become transport errors, while answers outside 200-299 become http errors built
 * from the body.
 */
#include "cloud/openai/service_client.h"

#include <chrono>
#include <fstream>
#include <iterator>

#include "base/error/error.h"
#include "base/value/uuid.h"
#include "cloud/openai/input_sanitizer.h"
#include "cloud/openai/multipart_form.h"
#include "cloud/openai/speech_error.h"
#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "platform/http/url.h"

namespace vantoril::cloud {

namespace {

// Called from the handler of a failed exchange: a stopped exchange stays a
// cancellation (the caller asked for it); anything else failed on the way.
[[noreturn]] void rethrowAsTransportFailure(std::string_view operation, const std::exception& error) {
    // The bare throw passes on the exception being handled with its original type. It needs an
    // active exception, so this helper may only be called inside a catch block; elsewhere it would
    // terminate the program.
    if (base::isCancellation(error)) throw;
    throw OpenAISpeechError::transport(operation, error.what());
}

std::string lowerExtension(const std::filesystem::path& piece) {
    std::string extension = piece.extension().string();
    if (!extension.empty() && extension.front() == '.') extension.erase(0, 1);
    // Lower-cases ASCII letters by hand, so the result does not depend on the locale and other
    // bytes stay as they are: "Talk.MP3" gives "mp3".
    for (char& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return extension;
}

std::string readPiece(const std::filesystem::path& piece) {
    std::error_code error;
    // The error_code overload keeps a missing file from throwing filesystem_error, so the caller
    // sees invalidAudio instead.
    const auto size = std::filesystem::file_size(piece, error);
    if (error) throw core::SpeechEngineError::invalidAudio("Could not read the upload segment");
    // Checked before reading, so an oversized piece costs no memory and no network access.
    if (size > kMaximumUploadBytes) {
        throw core::SpeechEngineError::invalidAudio("OpenAI file transcription accepts upload segments up to 25 MB");
    }
    std::ifstream in(piece, std::ios::binary);
    std::string bytes(size, '\0');
    // The file must still have exactly the measured size: a shorter one fails the read, and a byte
    // left for peek means it grew in between. An empty file passes and yields no bytes.
    if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(size)) || in.peek() != EOF) {
        throw core::SpeechEngineError::invalidAudio("Could not read the upload segment");
    }
    return bytes;
}

// A view into the response's own buffer, usable only while that response lives and its body is
// unchanged.
std::string_view bodyText(const platform::HttpDataResponse& response) {
    return {reinterpret_cast<const char*>(response.body.data()), response.body.size()};
}

platform::HttpSessionConfig bounded(platform::HttpSessionConfig session) {
    // The negated comparison also catches NaN, which a plain "<= 0" would let through. A limit of
    // 0 or 7200 becomes 3600, while 120 stays 120.
    if (!(session.resourceTimeout > 0) || session.resourceTimeout > kResourceTimeoutSeconds) {
        session.resourceTimeout = kResourceTimeoutSeconds;
    }
    return session;
}

}  // namespace

std::string serviceModelName(const core::SpeechModelID& model) {
    // Any id other than the diarizing one maps to the second name, without an error; transcribe
    // turns away unsupported ids before an upload gets this far.
    return model == core::VantorilModels::openAIDiarize ? "gpt-4o-transcribe-diarize" : "gpt-transcribe";
}

std::string genericUploadFilename(const std::filesystem::path& piece) {
    const std::string extension = lowerExtension(piece);
    return extension.empty() ? "audio.wav" : "audio." + extension;
}

std::string uploadMimeType(const std::filesystem::path& piece) {
    const std::string extension = lowerExtension(piece);
    if (extension == "mp3" || extension == "mpga" || extension == "mpeg") return "audio/mpeg";
    if (extension == "m4a" || extension == "mp4") return "audio/mp4";
    if (extension == "webm") return "audio/webm";
    // A piece without an extension ends up here, which agrees with the "audio.wav" name it gets
    // from genericUploadFilename.
    return "audio/wav";
}

void addUploadFields(MultipartFormData& form, const core::TranscriptionRequest& request,
                     const std::optional<std::string>& prompt, const std::filesystem::path& piece,
                     const std::string& pieceBytes) {
    form.add("model", serviceModelName(request.modelID));
    form.adding("file", genericUploadFilename(piece), uploadMimeType(piece), pieceBytes);
    std::vector<std::string> languages;
    for (const auto language : request.languages) {
        // automatic names no particular language, so it is left out. A list of automatic plus one
        // real language therefore counts as a single language below.
        if (language != core::SpeechLanguage::automatic) languages.emplace_back(core::toString(language));
    }
    // The two models take different fields: prompt, keywords and a language list here, and a
    // segment format with at most one language in the other branch. A prompt passed for the
    // diarizing model is not sent.
    if (request.modelID == core::VantorilModels::openAITranscribe) {
        if (prompt && !prompt->empty()) form.add("prompt", *prompt);
        form.addingArray("keywords", input_sanitizer::keywords(request.context ? request.context->keywords
                                                                               : std::vector<std::string>{}));
        form.addingArray("languages", languages);
    } else {
        form.add("response_format", "diarized_json");
        form.add("chunking_strategy", "auto");
        // This field holds a single language, so with two or more choices none is sent instead of
        // favouring the first.
        if (languages.size() == 1) {
            const std::string& code = languages.front();
            // Keeps only the part before the first inner hyphen: for "pt-BR" start is 0 and the
            // hyphen is at 2, giving "pt". With no hyphen, as in "de", find returns npos and
            // substr takes the rest of the string.
            const auto start = code.find_first_not_of('-');
            form.add("language", code.substr(start, code.find('-', start) - start));
        }
    }
}

OpenAIServiceClient::OpenAIServiceClient(const OpenAIConfiguration& configuration, platform::HttpSessionConfig session)
    : configuration_(configuration), session_(bounded(std::move(session))) {}

// Trailing slashes are trimmed from the base, so one ending in "/v1/" and the path "models" give
// "/v1/models". The path itself must not start with a slash, or the result would contain two.
std::string OpenAIServiceClient::url(std::string_view path) const {
    std::string base = configuration_.apiBaseURL();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/" + std::string(path);
}

// Returning normally means the key was accepted; the body of a successful answer is not looked at.
void OpenAIServiceClient::validateCredentials(const std::string& apiKey) const {
    platform::HttpRequest request;
    request.method = "GET";
    request.url = url("models");
    request.timeout = configuration_.credentialValidationTimeout();
    request.headers.set("Authorization", "Bearer " + apiKey);
    platform::HttpDataResponse response;
    try {
        response = platform::fetchHttp(request, session_, {.maxBodyBytes = kMaximumCredentialResponseBytes});
    } catch (const std::exception& error) {
        rethrowAsTransportFailure("credential validation", error);
    }
    // A redirect status that gets this far counts as a failure too, not only 4xx and 5xx.
    if (response.head.status < 200 || response.head.status > 299) {
        throw OpenAISpeechError::http(response.head.status, bodyText(response));
    }
}

OpenAIFileUploadResult OpenAIServiceClient::upload(const std::filesystem::path& piece,
                                                   const core::TranscriptionRequest& transcription,
                                                   const std::optional<std::string>& prompt,
                                                   const std::string& apiKey) const {
    const std::string bytes = readPiece(piece);
    // The random part makes it very unlikely that the boundary also occurs inside the audio bytes,
    // where it would end the file part early.
    MultipartFormData form("Vantoril-" + base::UUID::random().uuidString());
    addUploadFields(form, transcription, prompt, piece, bytes);

    platform::HttpRequest request;
    request.method = "POST";
    request.url = url("audio/transcriptions");
    request.timeout = kUploadTimeoutSeconds;
    request.headers.set("Authorization", "Bearer " + apiKey);
    // The header must name the same boundary the body is encoded with, so both come from the same
    // form object.
    request.headers.set("Content-Type", "multipart/form-data; boundary=" + form.boundary());
    request.body = form.encoded();

    // Started after the piece is read and the form encoded, so disk and encoding time are not
    // counted.
    const auto started = std::chrono::steady_clock::now();
    platform::HttpDataResponse response;
    try {
        response = platform::fetchHttp(request, session_, {.maxBodyBytes = kMaximumTranscriptionResponseBytes});
    } catch (const std::exception& error) {
        rethrowAsTransportFailure("file transcription", error);
    }
    if (response.head.status < 200 || response.head.status > 299) {
        throw OpenAISpeechError::http(response.head.status, bodyText(response));
    }
    OpenAIFileUploadResult result;
    // Decoding sits outside the try block, so a malformed 2xx answer keeps its own error type and
    // is not reported as a transport failure. It also runs before the clock is read, so its time
    // is included.
    result.response = OpenAITranscriptionResponse::decode(bodyText(response));
    result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    return result;
}

}  // namespace vantoril::cloud
