/*
 * Picks the encoder input size for a frame count and converts weight precisions to and from their
 * text names.
 */
#include "ossavin/asr/paraformer/paraformer_config.h"

namespace ossavin {

std::int64_t ParaformerConfig::pickEncoderBucket(std::int64_t frames) noexcept {
    // The buckets are in ascending order, so the first that fits is the smallest: 300 frames take
    // 512.
    for (const auto bucket : encoderBuckets)
        if (bucket >= frames) return bucket;
    return encoderBuckets.back();
}

std::string_view toString(ParaformerPrecision precision) noexcept {
    return precision == ParaformerPrecision::int8 ? "int8" : "fp16";
}

std::optional<ParaformerPrecision> paraformerPrecisionFromRawValue(std::string_view raw) noexcept {
    if (raw == "fp16") return ParaformerPrecision::fp16;
    if (raw == "int8") return ParaformerPrecision::int8;
    return std::nullopt;
}

}  // namespace ossavin
