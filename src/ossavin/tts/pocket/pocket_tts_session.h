#pragma once
// A long-lived PocketTTS speaker: texts are enqueued at any pace and one
// stream of frames covers them all, in order, with the Mimi decoder and the
// noise running on across texts. The voice is conditioned once (at
// construction on the key/value-cache models, at the first chunk on the
// stateful models) and every chunk starts again from that conditioning.
//
// The session is its own only handle: destroying it (or cancel()) closes
// the text queue, stops generation and waits for the generator thread, so
// nothing is left waiting for text that can no longer come.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/concurrency/async_channel.h"
#include "base/concurrency/task.h"
#include "ossavin/tts/pocket/pocket_tts_generation.h"

namespace ossavin {

struct PocketTtsSessionOptions {
    float temperature = PocketTtsConstants::temperature;
    std::optional<std::uint64_t> seed;
    PocketTtsLanguage language = PocketTtsLanguage::english;
    std::size_t frameQueueCapacity = 16;
    // The token budget asked for; the voice's cache use may lower it.
    std::int64_t maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;
};

class PocketTtsSession {
public:
    // Conditions the voice on the store's models and starts generating.
    // Throws the errors of the store, the prefill and the token budget.
    static std::unique_ptr<PocketTtsSession> make(const PocketTtsVoiceData& voice, PocketTtsModelStore& store,
                                                  const PocketTtsSessionOptions& options);
    ~PocketTtsSession();
    PocketTtsSession(const PocketTtsSession&) = delete;
    PocketTtsSession& operator=(const PocketTtsSession&) = delete;

    // Queues a text; dropped once the queue is closed. Never waits.
    void enqueue(std::string text);
    // No more texts: the queued ones are spoken, then the frames end.
    void finish();
    // Stops generation, drops queued texts and waits for the generator.
    void cancel();
    // The next frame; none at the end; throws the error that ended generation.
    std::optional<AudioFrame> nextFrame() { return frames_->next(); }
    // The session's frames as a stream that owns the session.
    static PocketTtsFrameStream intoStream(std::unique_ptr<PocketTtsSession> session);

    // Cache positions the voice takes, and the token budget per chunk.
    std::int64_t voiceCachePosition() const noexcept { return voiceCachePosition_; }
    std::int64_t maxTokensPerChunk() const noexcept { return maxTokensPerChunk_; }

private:
    struct Generator;
    PocketTtsSession() = default;
    void run(Generator& generator);
    void speak(Generator& generator, const PocketTtsSynthesizer::TextChunk& chunk,
               const PocketTtsSynthesizer::ChunkRun& run, PocketTtsSynthesizer::FrameSink& sink);

    base::AsyncChannel<std::string> texts_{base::BufferingPolicy::unbounded()};
    std::shared_ptr<PocketTtsFrameQueue> frames_;
    std::int64_t voiceCachePosition_ = 0;
    std::int64_t maxTokensPerChunk_ = 0;
    base::Task<void> task_;
};

}  // namespace ossavin
