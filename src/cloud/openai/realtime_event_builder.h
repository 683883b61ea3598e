#pragma once
// The realtime connection address and the client events, as compact JSON text.

#include <string>
#include <string_view>

#include "base/json/node.h"
#include "cloud/openai/configuration.h"
#include "core/models/transcription_request.h"

namespace vantoril::cloud::realtime_event_builder {

// The configured realtime address with its query replaced by "intent=transcription".
std::string transcriptionURL(std::string_view base);

// The "session.update" event: a transcription-only session with the server's
// turn detection off, the configured delay, the capture's languages (automatic
// left out), its context keywords and its prompt.
base::json::Node sessionUpdate(const OpenAIConfiguration& configuration,
                               const core::StreamingSessionConfiguration& session);

// {"type":"input_audio_buffer.append","audio":<base64 of the PCM bytes>}
base::json::Node audioAppend(std::string_view pcm);
// {"type":"input_audio_buffer.commit"}
base::json::Node commit();

// Compact JSON text of one event, as sent on the wire.
std::string text(const base::json::Node& event);

}  // namespace vantoril::cloud::realtime_event_builder
