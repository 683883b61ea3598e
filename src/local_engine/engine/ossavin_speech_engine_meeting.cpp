// Meeting review audio: a recording is converted once into a private sample
// file, its units are planned on quarter-second energies, and each unit is
// decoded again with a secondary model from its window of that file.

#include <cmath>

#include "base/concurrency/cancellation.h"
#include "core/engines/speech_engine_error.h"
#include "core/models/raw_enum.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "local_engine/streaming/streaming_sessions.h"
#include "local_engine/transcription/transcription_helpers.h"
#include "ossavin/asr/parakeet/tdt_decoder_state.h"

namespace fs = std::filesystem;

namespace vantoril::local {

namespace {

using core::SpeechEngineError;

constexpr std::int64_t kEnergyFrameSamples = 4000;
constexpr double kEnergyFrameSeconds = 0.25;
// 1600 samples are 0.1 s of audio, which sets how much is decoded between two cancellation checks.
constexpr std::size_t kNemotronFeedSamples = 1600;

// Spellings of one path that differ by "." or ".." components share a key.
fs::path standardized(const fs::path& recording) { return fs::absolute(recording).lexically_normal(); }

// Limits are applied as doubles before the cast, so no out-of-range value is converted. In a
// recording of 160000 samples, 2.5 s gives 40000 and 12 s gives 192000, cut to 160000. The negated
// comparison also sends a time that is not a number to the low limit.
std::int64_t sampleIndex(double seconds, std::int64_t low, std::int64_t high) {
    const double value = std::round(seconds * kEngineSampleRate);
    if (!(value > static_cast<double>(low))) return low;
    if (value > static_cast<double>(high)) return high;
    return static_cast<std::int64_t>(value);
}

}  // namespace

// Looks for the recording twice: first to avoid a needless conversion, then again after converting
// without the lock, when another caller may have stored its own. A repeated call returns the
// stored units and does not read the recording again.
std::vector<MeetingQualityUnit> OssavinSpeechEngine::prepareMeetingQualityAudio(const fs::path& recording) {
    const fs::path key = standardized(recording);
    {
        std::lock_guard lock(mutex_);
        const auto found = meetingQualityAudioResources_.find(key);
        if (found != meetingQualityAudioResources_.end()) return found->second.units;
    }
    ossavin::DiskBackedSourceResult made = makePrivateDiskBackedSource(key);
    std::vector<MeetingQualityUnit> units;
    try {
        const auto energies = frameEnergies(made.source, kEnergyFrameSamples);
        units = MeetingQualityPassPolicy::plan(static_cast<double>(made.source.sampleCount()) / kEngineSampleRate,
                                               energies, kEnergyFrameSeconds);
    } catch (...) {
        // Nothing else refers to the new sample file yet, so a failed plan has to remove it here.
        made.source.cleanup();
        throw;
    }
    std::unique_lock lock(mutex_);
    const auto found = meetingQualityAudioResources_.find(key);
    if (found != meetingQualityAudioResources_.end()) {
        // A concurrent preparation of the same recording finished first.
        auto kept = found->second.units;
        // Unlocked first, because cleanup is file work and the engine's mutex guards fields only.
        // The units are copied before that, as the entry may be released as soon as the lock is
        // gone.
        lock.unlock();
        made.source.cleanup();
        return kept;
    }
    // From here the map keeps the sample file, until releaseMeetingQualityAudio takes it out.
    meetingQualityAudioResources_.emplace(key, MeetingQualityAudioResource{made.source, units});
    return units;
}

void OssavinSpeechEngine::releaseMeetingQualityAudio(const fs::path& recording) {
    std::optional<MeetingQualityAudioResource> released;
    {
        std::lock_guard lock(mutex_);
        const auto found = meetingQualityAudioResources_.find(standardized(recording));
        if (found == meetingQualityAudioResources_.end()) return;
        // Moved out under the lock and cleaned up after it. Releasing a recording that was not
        // prepared, or was already released, does nothing.
        released = std::move(found->second);
        meetingQualityAudioResources_.erase(found);
    }
    released->source.cleanup();
}

MeetingQualityCandidate OssavinSpeechEngine::meetingQualityCandidate(
    const fs::path& recording, const MeetingQualityUnit& unit, const core::SpeechModelID& model,
    const std::vector<core::SpeechLanguage>& languages) {
    std::optional<ossavin::DiskBackedAudioSampleSource> source;
    {
        std::lock_guard lock(mutex_);
        const auto found = meetingQualityAudioResources_.find(standardized(recording));
        if (found != meetingQualityAudioResources_.end()) source = found->second.source;
    }
    // The copy shares the mapping, which stays valid even if the recording
    // is released meanwhile.
    if (!source) throw SpeechEngineError::invalidAudio("Meeting review audio is not prepared");
    const std::int64_t total = source->sampleCount();
    const std::int64_t start = sampleIndex(unit.decodeStartTime, 0, total);
    // The start serves as the lower limit, so the length is never negative; a unit whose end lies
    // before its start yields an empty window.
    const std::int64_t end = sampleIndex(unit.decodeEndTime, start, total);
    std::vector<float> samples(static_cast<std::size_t>(end - start));
    source->copySamples(samples.data(), start, end - start);

    const auto family = OssaModelFamily::classify(model);
    MeetingQualityCandidate candidate{model, {}, {}};
    if (family && family->is<OssaModelFamily::ParakeetV3Batch>()) {
        const auto manager = parakeetManager();
        if (!manager) throw SpeechEngineError::modelNotPrepared(model);
        // A fresh state for each unit, so no decoder context carries over from the unit decoded
        // before.
        auto state = ossavin::TdtDecoderState::make(manager->decoderLayerCount());
        const auto language = parakeetLanguage(languages);
        const auto recognised = manager->transcribe(samples, state, language);
        // Token times count from the start of the window, so the unit's start moves them to
        // recording time: 1.2 s into a window that starts at 30 s becomes 31.2 s. A result without
        // timings gives no words.
        candidate.words = transcriptWords(recognised.tokenTimings.value_or(std::vector<ossavin::TokenTiming>{}), model,
                                          unit.decodeStartTime);
        return candidate;
    }
    if (!family || !family->is<OssaModelFamily::Nemotron>()) throw SpeechEngineError::unsupportedModel(model);

    // Copied out under the lock, so the recogniser stays alive if the model is unloaded during the
    // review.
    StreamingResident resident;
    {
        std::lock_guard lock(mutex_);
        const auto found = streamingResidents_.find(model.rawValue);
        if (found != streamingResidents_.end()) resident = found->second;
    }
    if (!resident.nemotron) throw SpeechEngineError::modelNotPrepared(model);
    // The review holds the recogniser like a batch transcription, so it never
    // runs inside a live session's stream.
    // The whole review is one turn: a call of a cancelled live session still
    // running ends before its stream begins.
    StreamTicket ticket(resident.ownership, StreamOwnership::Use::batch);
    auto& manager = *resident.nemotron;
    return ticket.inTurn([&] {
        // The resident recogniser serves other streams too, so the stream, the language and the
        // vocabulary are all set anew; whatever the last user left would otherwise colour this
        // unit.
        manager.reset();
        // Only a single concrete language is imposed. None, several or automatic pass no hint.
        if (languages.size() == 1 && languages.front() != core::SpeechLanguage::automatic)
            manager.setLanguage(std::string(core::ossavinHint(languages.front())));
        else
            manager.setLanguage(std::nullopt);
        manager.setCustomVocabulary({});
        // Silence goes in ahead of the window, which shifts the token times by its length; the
        // offset given to transcriptWords below takes it off again.
        manager.process(std::vector<float>(kOnsetPreambleSamples, 0.0f));
        for (std::size_t offset = 0; offset < samples.size(); offset += kNemotronFeedSamples) {
            // Throws between chunks and may leave the stream half fed; the reset at the start of
            // the next review clears that.
            base::checkCancellation();
            // The last chunk may be shorter: 4000 samples go in as 1600, 1600 and 800.
            const std::size_t count = std::min(kNemotronFeedSamples, samples.size() - offset);
            manager.process(std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                                               samples.begin() + static_cast<std::ptrdiff_t>(offset + count)));
        }
        const auto final = manager.finishWithTokenTimings();
        // A code that matches no known language is dropped, leaving the list empty.
        if (const auto code = manager.detectedLanguage())
            if (const auto language = core::fromString<core::SpeechLanguage>(*code))
                candidate.detectedLanguages.push_back(*language);
        // A word that begins one second after the silence lands one second after the unit's start,
        // in line with the times of the Parakeet branch.
        candidate.words = transcriptWords(final.tokenTimings, model, unit.decodeStartTime - kOnsetPreambleSeconds);
        return candidate;
    });
}

}  // namespace vantoril::local
