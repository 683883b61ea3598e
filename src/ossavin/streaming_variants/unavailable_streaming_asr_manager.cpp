#include "ossavin/streaming_variants/unavailable_streaming_asr_manager.h"

namespace ossavin {

StreamingVariantUnavailableError::StreamingVariantUnavailableError(const std::string& displayName)
    : base::Error("Ossavin.StreamingVariantUnavailableError", "notAvailable", 1,
                  "Streaming model variant is not available yet: " + displayName) {}

void UnavailableStreamingAsrManager::loadModels() { throw StreamingVariantUnavailableError(displayName_); }

void UnavailableStreamingAsrManager::appendAudio(const platform::PcmBuffer&) {
    throw StreamingVariantUnavailableError(displayName_);
}

void UnavailableStreamingAsrManager::processBufferedAudio() { throw StreamingVariantUnavailableError(displayName_); }

std::string UnavailableStreamingAsrManager::finish() { throw StreamingVariantUnavailableError(displayName_); }

}  // namespace ossavin
