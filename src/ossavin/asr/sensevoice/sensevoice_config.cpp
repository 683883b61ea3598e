/*
 * Chooses the fixed input length for a number of frames and converts encoder precisions to and
 * from their text names.
 */
#include "ossavin/asr/sensevoice/sensevoice_config.h"

namespace ossavin {

std::int64_t SenseVoiceConfig::pickBucket(std::int64_t frames) noexcept {
    // The first fit is the smallest only because buckets ascend: 300 gives 512, 0 gives 128, and
    // 2000 falls through to 1800, which is less than was asked for.
    for (const auto bucket : buckets)
        if (bucket >= frames) return bucket;
    return buckets.back();
}

std::string_view toString(SenseVoiceEncoderPrecision precision) noexcept {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return "int8";
        case SenseVoiceEncoderPrecision::fp32: return "fp32";
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return "fp16";
}

std::optional<SenseVoiceEncoderPrecision> senseVoicePrecisionFromRawValue(std::string_view raw) noexcept {
    if (raw == "fp16") return SenseVoiceEncoderPrecision::fp16;
    if (raw == "int8") return SenseVoiceEncoderPrecision::int8;
    if (raw == "fp32") return SenseVoiceEncoderPrecision::fp32;
    return std::nullopt;
}

}  // namespace ossavin
