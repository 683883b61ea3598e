/*
 * Runs live transcription sessions over shared recognisers. open() resets and configures the
 * recogniser inside the ticket's turn, append() feeds samples and reports partial text, and
 * finish() or cancel() ends the claim. An append checks its ticket before waiting and again on
 * entering the turn, because a newer claim can arrive in between. Counts and times gathered under
 * the session mutex become the metrics of the final result.
 */
#include "local_engine/streaming/streaming_sessions.h"

#include <limits>

#include "core/engines/speech_engine_error.h"
#include "core/models/raw_enum.h"
#include "local_engine/transcription/transcription_helpers.h"
#include "ossavin/shared/system_info.h"

namespace vantoril::local {

platform::PcmBuffer PCMBufferFactory::make(const std::vector<float>& samples) {
    // The frame count is 32 bits wide, so a larger size would wrap in the cast below and give a
    // buffer too short for the copy.
    if (samples.size() > std::numeric_limits<std::uint32_t>::max())
        throw core::SpeechEngineError::invalidAudio("Could not allocate a 16 kHz mono buffer");
    const auto frames = static_cast<std::uint32_t>(samples.size());
    platform::PcmBuffer buffer(platform::AudioFormat::monoFloat(kEngineSampleRate), frames);
    float* channel = buffer.floatChannelData(0);
    // A null channel is accepted when there are no samples, since the copy below then moves
    // nothing.
    if (channel == nullptr && frames > 0)
        throw core::SpeechEngineError::invalidAudio("Could not allocate a 16 kHz mono buffer");
    std::copy(samples.begin(), samples.end(), channel);
    buffer.setFrameLength(frames);
    return buffer;
}

namespace {

core::TranscriptionMetrics streamMetrics(std::int64_t samples, double processing, std::optional<double> firstPartial,
                                         double finalization) {
    core::TranscriptionMetrics metrics;
    // 8000 samples at 16 kHz give 0.5 s; the cast keeps the fraction whatever type the rate has.
    metrics.audioDuration = static_cast<double>(samples) / kEngineSampleRate;
    metrics.processingTime = processing;
    metrics.firstPartialLatency = firstPartial;
    metrics.finalizationLatency = finalization;
    metrics.peakResidentMemoryBytes = ossavin::SystemInfo::peakResidentMemoryBytes();
    return metrics;
}

}  // namespace

// The wrapper holds the shared ownership and the ticket number, not the StreamTicket, so it may
// outlive the ticket object; from then on it drops the text.
core::PartialTextHandler StreamTicket::bind(core::PartialTextHandler handler) const {
    if (!handler) return {};
    return [ownership = ownership_, ticket = ticket_, handler = std::move(handler)](const std::string& text) {
        // isCurrent() has given up its lock before the handler runs, so a handler that calls
        // cancel() does not block on the ownership mutex.
        if (ownership->isCurrent(ticket)) handler(text);
    };
}

// --- Multilingual streams ----------------------------------------------------

OssaNemotronSession::OssaNemotronSession(std::shared_ptr<NemotronStreamingManaging> manager,
                                         std::unique_ptr<StreamTicket> ticket, core::SpeechModelID model,
                                         core::SpeechLanguage requestedLanguage, core::PartialTextHandler onPartial)
    : manager_(std::move(manager)),
      ticket_(std::move(ticket)),
      model_(std::move(model)),
      requestedLanguage_(requestedLanguage),
      onPartial_(ticket_->bind(std::move(onPartial))) {}

// When the set-up throws, the ticket is destroyed on the way out and its claim released, so a
// failed open does not keep later sessions out.
std::shared_ptr<OssaNemotronSession> OssaNemotronSession::open(std::shared_ptr<NemotronStreamingManaging> manager,
                                                               std::unique_ptr<StreamTicket> ticket,
                                                               const core::StreamingSessionConfiguration& configuration,
                                                               core::PartialTextHandler onPartial) {
    core::SpeechLanguage requested = core::SpeechLanguage::automatic;
    // A list of several languages counts as automatic, just like an empty one: the recogniser
    // takes a single hint.
    if (configuration.languages.size() == 1 && configuration.languages.front() != core::SpeechLanguage::automatic)
        requested = configuration.languages.front();
    // The stream begins in the session's own turn, once a call of an earlier
    // session has left the recogniser.
    ticket->inTurn([&] {
        manager->reset();
        // The automatic case is set explicitly too, because the shared recogniser may still carry
        // the hint of an earlier session.
        if (requested == core::SpeechLanguage::automatic)
            manager->setLanguage(std::nullopt);
        else
            manager->setLanguage(std::string(core::ossavinHint(requested)));
        manager->setCustomVocabulary(customVocabularyTerms(configuration.vocabulary));
    });
    return std::make_shared<OssaNemotronSession>(std::move(manager), std::move(ticket), configuration.modelID,
                                                 requested, std::move(onPartial));
}

void OssaNemotronSession::append(const std::vector<float>& samples) {
    // Empty input returns before the ticket check, so it neither fails on an ended session nor
    // triggers the preamble.
    if (samples.empty()) return;
    ticket_->check();
    // The clock starts before the turn, so time spent waiting for another call to leave the
    // recogniser counts as processing time.
    const auto mark = std::chrono::steady_clock::now();
    std::string partial;
    try {
        partial = ticket_->inTurn([&] {
            bool needsPreamble;
            {
                std::lock_guard lock(mutex_);
                needsPreamble = !appliedOnsetPreamble_;
            }
            if (needsPreamble) {
                manager_->process(std::vector<float>(kOnsetPreambleSamples, 0.0f));
                // Marked only once the recogniser took it: a preamble that
                // failed is fed again, or every word time would come out
                // 0.32 s early.
                std::lock_guard lock(mutex_);
                appliedOnsetPreamble_ = true;
            }
            {
                std::lock_guard lock(mutex_);
                // The preamble is left out of the count: a first append of 1600 samples makes the
                // recogniser hear 6720, yet adds 0.1 s of audio duration. Counting comes before
                // process(), so a chunk that fails there is still included.
                sampleCount_ += static_cast<std::int64_t>(samples.size());
            }
            manager_->process(samples);
            // Read within the same turn, since the next session may reset the stream as soon as
            // the turn ends.
            return manager_->getPartialTranscript();
        });
    } catch (...) {
        // A failed append still adds its elapsed time before the error goes on to the caller.
        std::lock_guard lock(mutex_);
        processingSeconds_ += secondsSince(mark);
        throw;
    }
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        if (partial != lastPartial_) {
            changed = true;
            lastPartial_ = partial;
            // Set once, and measured from the session's construction rather than from its first
            // audio. Text that later turns empty again is still reported as a change but does not
            // touch this value.
            if (!firstPartialSeconds_ && !partial.empty()) firstPartialSeconds_ = secondsSince(started_);
        }
    }
    if (changed && onPartial_) onPartial_(partial);
    // Taken after the handler has returned, so the time spent in it is part of the processing
    // time.
    std::lock_guard lock(mutex_);
    processingSeconds_ += secondsSince(mark);
}

// If the turn throws while the session is still current, the claim stays open until cancel() or
// the session's destruction lets it go.
core::TranscriptionResult OssaNemotronSession::finish() {
    ticket_->check();
    const auto mark = std::chrono::steady_clock::now();
    auto [final, code] = ticket_->inTurn([&] {
        NemotronStreamingManaging::FinalTranscript text = manager_->finishWithTokenTimings();
        std::optional<std::string> language = manager_->detectedLanguage();
        // A cancel meanwhile reset the stream under the finish.
        ticket_->check();
        // Both values leave the turn as the session's own, so the steps below need no further
        // recogniser call.
        return std::pair(std::move(text), std::move(language));
    });
    const double finalization = secondsSince(mark);
    std::vector<core::SpeechLanguage> detected;
    // A code that matches no known language leaves the list empty instead of failing the finish.
    if (code)
        if (const auto language = core::fromString<core::SpeechLanguage>(*code)) detected.push_back(*language);
    // The negative offset takes the preamble out again: a word the recogniser places at 1.00 s
    // belongs at 0.68 s.
    auto words = transcriptWords(final.tokenTimings, model_, -kOnsetPreambleSeconds);
    // From here on a new session can claim the recogniser, and another append of samples or
    // finish() on this one fails its ticket check.
    ticket_->release();
    std::lock_guard lock(mutex_);
    // The finish counts in both metrics: 2.0 s of appends and a 0.5 s finish give a processing
    // time of 2.5 s and a finalization latency of 0.5 s.
    processingSeconds_ += finalization;
    return core::TranscriptionResult(
        final.text, std::nullopt, model_, std::move(detected), {}, std::move(words),
        streamMetrics(sampleCount_, processingSeconds_, firstPartialSeconds_, finalization));
}

void OssaNemotronSession::cancel() noexcept {
    // A replaced or ended session leaves the recogniser to its new owner.
    ticket_->cancel([this] { manager_->reset(); });
}

// --- English streams in fixed windows ---------------------------------------

OssaUnifiedSession::OssaUnifiedSession(std::shared_ptr<ossavin::StreamingAsrManager> manager,
                                       std::unique_ptr<StreamTicket> ticket, core::SpeechModelID model,
                                       core::PartialTextHandler onPartial)
    : manager_(std::move(manager)),
      ticket_(std::move(ticket)),
      model_(std::move(model)),
      onPartial_(ticket_->bind(std::move(onPartial))) {}

std::shared_ptr<OssaUnifiedSession> OssaUnifiedSession::open(std::shared_ptr<ossavin::StreamingAsrManager> manager,
                                                             std::unique_ptr<StreamTicket> ticket,
                                                             const core::SpeechModelID& model,
                                                             core::PartialTextHandler onPartial) {
    ticket->inTurn([&] {
        manager->reset();
        // Always replaced, so a batch pass never reports into the callback of
        // an earlier live session.
        manager->setPartialTranscriptCallback(ticket->bind(onPartial));
    });
    // The callback above took a copy of the handler, so the session can have its own bound one:
    // text arrives both from inside the decoding and after an append.
    return std::make_shared<OssaUnifiedSession>(std::move(manager), std::move(ticket), model, std::move(onPartial));
}

void OssaUnifiedSession::append(const std::vector<float>& samples) {
    if (samples.empty()) return;
    ticket_->check();
    const auto mark = std::chrono::steady_clock::now();
    std::string partial;
    try {
        // Built before the turn, so the conversion holds up no other session and a count that does
        // not fit fails before the recogniser or the sample count is touched.
        const platform::PcmBuffer buffer = PCMBufferFactory::make(samples);
        partial = ticket_->inTurn([&] {
            {
                std::lock_guard lock(mutex_);
                sampleCount_ += static_cast<std::int64_t>(samples.size());
            }
            // The chunk has to be buffered before processing runs, or the partial text read below
            // could not reflect it.
            manager_->appendAudio(buffer);
            manager_->processBufferedAudio();
            return manager_->getPartialTranscript();
        });
    } catch (...) {
        std::lock_guard lock(mutex_);
        processingSeconds_ += secondsSince(mark);
        throw;
    }
    // There is no comparison with the previous text, so unchanged text is reported again, while
    // empty text is skipped.
    if (!partial.empty()) {
        {
            std::lock_guard lock(mutex_);
            if (!firstPartialSeconds_) firstPartialSeconds_ = secondsSince(started_);
        }
        if (onPartial_) onPartial_(partial);
    }
    std::lock_guard lock(mutex_);
    processingSeconds_ += secondsSince(mark);
}

core::TranscriptionResult OssaUnifiedSession::finish() {
    ticket_->check();
    const auto mark = std::chrono::steady_clock::now();
    std::string text = ticket_->inTurn([&] {
        std::string finished = manager_->finish();
        // A cancel meanwhile reset the stream under the finish.
        ticket_->check();
        return finished;
    });
    // This includes any wait for the turn, as the clock started before it.
    const double finalization = secondsSince(mark);
    ticket_->release();
    std::lock_guard lock(mutex_);
    processingSeconds_ += finalization;
    // This path has plain text only, so the word list stays empty, and the language is stated as
    // English rather than detected.
    return core::TranscriptionResult(
        std::move(text), std::nullopt, model_, {core::SpeechLanguage::english}, {}, {},
        streamMetrics(sampleCount_, processingSeconds_, firstPartialSeconds_, finalization));
}

void OssaUnifiedSession::cancel() noexcept {
    // A replaced or ended session leaves the recogniser to its new owner.
    ticket_->cancel([this] { manager_->reset(); });
}

}  // namespace vantoril::local
