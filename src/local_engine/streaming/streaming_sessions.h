#pragma once
// Live sessions of the local engine over a streaming recogniser shared by
// every session of its model:
// - OssaNemotronSession feeds 0.32 s of silence before the first audio so the
//   recogniser hears the onset, reports partial text only when it changes and
//   shifts word times back by that preamble;
// - OssaUnifiedSession feeds fixed encoder windows of an English recogniser
//   and reports its partial text after every append.
// Both are driven by one caller at a time in capture order; their mutex
// guards their counters only and is never held across a recogniser call or
// the partial-text callback.
//
// Every recogniser call of a session runs in its turn (stream_ownership.h),
// so it never acts on the next session's stream. The partial-text handler is
// bound to the session's ticket: it is called only when the session is still
// the current one after its text was read, so it never hears a later stream;
// a report already past that check may arrive just after cancel() returned,
// with the session's own text. The unified recogniser reports from inside
// its decoding, so there the handler runs during the session's turn and must
// not open or drive a session of the same model. A finish whose session was
// cancelled or replaced while it ran fails with
// SpeechEngineError::unavailable: a cancel resets the stream under it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engines/speech_engine.h"
#include "core/models/speech_language.h"
#include "local_engine/streaming/nemotron_streaming_managing.h"
#include "local_engine/streaming/stream_ownership.h"
#include "ossavin/asr/streaming/streaming_asr_manager.h"
#include "platform/audio/pcm_buffer.h"

namespace vantoril::local {

// Silence fed before a multilingual stream's first audio: 0.32 s at 16 kHz.
inline constexpr std::size_t kOnsetPreambleSamples = 5120;
inline constexpr double kOnsetPreambleSeconds = 0.32;

struct PCMBufferFactory {
    PCMBufferFactory() = delete;
    // A 16 kHz mono float buffer holding the samples. Throws
    // SpeechEngineError::invalidAudio when the count does not fit a buffer.
    static platform::PcmBuffer make(const std::vector<float>& samples);
};

// Opens a session's claim on its model's recogniser and lets it go when the
// session finishes, is cancelled or is dropped.
class StreamTicket {
public:
    StreamTicket(std::shared_ptr<StreamOwnership> ownership, StreamOwnership::Use use)
        : ownership_(std::move(ownership)), ticket_(ownership_->claim(use)) {}
    ~StreamTicket() { ownership_->release(ticket_); }
    StreamTicket(const StreamTicket&) = delete;
    StreamTicket& operator=(const StreamTicket&) = delete;

    void check() const { ownership_->check(ticket_); }
    template <class Action>
    decltype(auto) inTurn(Action&& action) {
        return ownership_->inTurn(ticket_, std::forward<Action>(action));
    }
    void cancel(const std::function<void()>& resetRecogniser) noexcept { ownership_->cancel(ticket_, resetRecogniser); }
    void release() noexcept { ownership_->release(ticket_); }
    // `handler`, called only while this ticket's session is the current one
    // (nothing for no handler).
    core::PartialTextHandler bind(core::PartialTextHandler handler) const;

private:
    std::shared_ptr<StreamOwnership> ownership_;
    std::uint64_t ticket_;
};

class OssaNemotronSession final : public core::StreamingTranscriptionSession {
public:
    // The manager must be reset and configured already (see open()).
    OssaNemotronSession(std::shared_ptr<NemotronStreamingManaging> manager, std::unique_ptr<StreamTicket> ticket,
                        core::SpeechModelID model, core::SpeechLanguage requestedLanguage,
                        core::PartialTextHandler onPartial);

    // Resets the manager, sets the language hint (one explicit language) or
    // automatic identification, and the vocabulary bias.
    static std::shared_ptr<OssaNemotronSession> open(std::shared_ptr<NemotronStreamingManaging> manager,
                                                     std::unique_ptr<StreamTicket> ticket,
                                                     const core::StreamingSessionConfiguration& configuration,
                                                     core::PartialTextHandler onPartial);

    void append(const std::vector<float>& samples) override;
    core::TranscriptionResult finish() override;
    void cancel() noexcept override;

    core::SpeechLanguage requestedLanguage() const { return requestedLanguage_; }

private:
    std::shared_ptr<NemotronStreamingManaging> manager_;
    std::unique_ptr<StreamTicket> ticket_;
    const core::SpeechModelID model_;
    const core::SpeechLanguage requestedLanguage_;
    const core::PartialTextHandler onPartial_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    mutable std::mutex mutex_;
    std::int64_t sampleCount_ = 0;
    std::optional<double> firstPartialSeconds_;
    std::string lastPartial_;
    double processingSeconds_ = 0;
    bool appliedOnsetPreamble_ = false;
};

class OssaUnifiedSession final : public core::StreamingTranscriptionSession {
public:
    OssaUnifiedSession(std::shared_ptr<ossavin::StreamingAsrManager> manager, std::unique_ptr<StreamTicket> ticket,
                       core::SpeechModelID model, core::PartialTextHandler onPartial);

    // Resets the manager and hands it the partial-text callback.
    static std::shared_ptr<OssaUnifiedSession> open(std::shared_ptr<ossavin::StreamingAsrManager> manager,
                                                    std::unique_ptr<StreamTicket> ticket,
                                                    const core::SpeechModelID& model,
                                                    core::PartialTextHandler onPartial);

    void append(const std::vector<float>& samples) override;
    core::TranscriptionResult finish() override;
    void cancel() noexcept override;

private:
    std::shared_ptr<ossavin::StreamingAsrManager> manager_;
    std::unique_ptr<StreamTicket> ticket_;
    const core::SpeechModelID model_;
    const core::PartialTextHandler onPartial_;
    const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();

    mutable std::mutex mutex_;
    std::int64_t sampleCount_ = 0;
    std::optional<double> firstPartialSeconds_;
    double processingSeconds_ = 0;
};

}  // namespace vantoril::local
