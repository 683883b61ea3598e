/*
 * Turns session settings and PCM bytes into JSON event nodes, which text() serialises for sending.
 * Optional settings are added only when something is left after filtering, so an absent key stands
 * for "not given" and no empty list is sent.
 */
#include "cloud/openai/realtime_event_builder.h"

#include <openssl/evp.h>

#include "cloud/openai/input_sanitizer.h"

namespace vantoril::cloud::realtime_event_builder {

namespace {

using base::json::Node;

constexpr std::string_view kRealtimeModel = "gpt-live-transcribe";

Node object(std::initializer_list<std::pair<std::string, Node>> members) {
    Node node = Node::makeObject();
    for (const auto& [key, value] : members) node.set(key, value);
    return node;
}

Node stringArray(const std::vector<std::string>& items) {
    Node node = Node::makeArray();
    for (const auto& item : items) node.items.push_back(Node::makeString(item));
    return node;
}

std::string base64(std::string_view bytes) {
    // Every 3 bytes become 4 characters, rounded up: 5 bytes give 8. EVP_EncodeBlock also writes a
    // terminating zero that it does not count; it lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

}  // namespace

std::string transcriptionURL(std::string_view base) {
    // Without a query or fragment, cut is npos and substr keeps the whole address.
    const auto cut = base.find_first_of("?#");
    return std::string(base.substr(0, cut)) + "?intent=transcription";
}

Node sessionUpdate(const OpenAIConfiguration& configuration, const core::StreamingSessionConfiguration& session) {
    Node transcription = object({{"model", Node::makeString(std::string(kRealtimeModel))},
                                 {"delay", Node::makeString(std::string(rawValue(configuration.realtimeDelay())))}});
    std::vector<std::string> languages;
    for (const auto language : session.languages) {
        // If automatic is the only language, the list stays empty and the key is left out.
        if (language != core::SpeechLanguage::automatic) languages.emplace_back(core::toString(language));
    }
    if (!languages.empty()) transcription.set("languages", stringArray(languages));
    const auto keywords =
        input_sanitizer::keywords(session.context ? session.context->keywords : std::vector<std::string>{});
    if (!keywords.empty()) transcription.set("keywords", stringArray(keywords));
    // A live session has no earlier transcript to pass, hence the empty last argument.
    const auto prompt = input_sanitizer::prompt(
        session.prompt, session.context ? session.context->selectedText : std::nullopt, std::nullopt);
    if (prompt) transcription.set("prompt", Node::makeString(*prompt));

    // The rate must match what PCMResampler produces, since the audio events carry bare samples
    // with no header of their own.
    Node format = object({{"type", Node::makeString("audio/pcm")}, {"rate", Node::makeNumber("24000")}});
    // turn_detection is sent as an explicit null, which is different from leaving the key out; the
    // end of the audio is marked by the commit event instead.
    Node input = object({{"format", format}, {"transcription", transcription}, {"turn_detection", Node::makeNull()}});
    Node sessionNode = object({{"type", Node::makeString("transcription")}, {"audio", object({{"input", input}})}});
    return object({{"type", Node::makeString("session.update")}, {"session", sessionNode}});
}

Node audioAppend(std::string_view pcm) {
    return object({{"type", Node::makeString("input_audio_buffer.append")}, {"audio", Node::makeString(base64(pcm))}});
}

Node commit() { return object({{"type", Node::makeString("input_audio_buffer.commit")}}); }

std::string text(const Node& event) {
    base::json::EncodeOptions options;
    // Base64 text may contain "/", and escaping each one would lengthen the audio events.
    options.withoutEscapingSlashes = true;
    return base::json::serialize(event, options);
}

}  // namespace vantoril::cloud::realtime_event_builder
