#pragma once
// Replays a whole file through a streaming session in 100 ms chunks, for
// models that can only stream.

#include <functional>

#include "core/engines/speech_engine.h"
#include "core/models/transcription_request.h"
#include "core/models/transcription_result.h"

namespace vantoril::cli {

enum class StreamingReplayMode { accelerated, realtime };

// Waits the given seconds; throws base::CancellationError when cancelled.
using ReplaySleeper = std::function<void(double seconds)>;

inline constexpr std::size_t kReplayChunkSamples = 1600;

// Converts the file to 16 kHz mono, opens a session, appends every chunk (in
// realtime mode waiting 100 ms after each, the last included) and finishes.
// Any failure after the session opened cancels it before the error goes on.
core::TranscriptionResult transcribeStreamingFile(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                                  StreamingReplayMode mode, const ReplaySleeper& sleeper = {});

// The same over samples already converted.
core::TranscriptionResult replaySamples(core::SpeechEngine& engine, const core::TranscriptionRequest& request,
                                        const std::vector<float>& samples, StreamingReplayMode mode,
                                        const ReplaySleeper& sleeper = {});

}  // namespace vantoril::cli
