/*
 * Declares std::hash for ten records so that they can be keys in unordered containers, with the
 * bodies in record_hashing.cpp. Include it before hashing one of them, because a specialisation
 * must be declared before its first use.
 */
#pragma once
// Member-wise hashing of the value records, consistent with their equality
// (sets hash as sets, identifiers by their canonical text).

#include <cstddef>
#include <functional>

#include "core/models/app_context.h"
#include "core/models/companion_asset_descriptor.h"
#include "core/models/speech_model_descriptor.h"
#include "core/models/transcription_result.h"

// Expands to a specialisation named std::hash, so it has to be used outside namespace
// vantoril::core. Each use also needs an operator() body in record_hashing.cpp.
#define VANTORIL_CORE_DECLARE_HASH(Type)                                          \
    template <>                                                                   \
    struct std::hash<vantoril::core::Type> {                                      \
        std::size_t operator()(const vantoril::core::Type& value) const noexcept; \
    };

VANTORIL_CORE_DECLARE_HASH(AppContext)
VANTORIL_CORE_DECLARE_HASH(ModelLicenseRecord)
VANTORIL_CORE_DECLARE_HASH(ModelUsagePricing)
VANTORIL_CORE_DECLARE_HASH(SpeechModelDescriptor)
VANTORIL_CORE_DECLARE_HASH(CompanionAssetDescriptor)
VANTORIL_CORE_DECLARE_HASH(TranscriptionProviderUsage)
VANTORIL_CORE_DECLARE_HASH(TranscriptionMetrics)
VANTORIL_CORE_DECLARE_HASH(TranscriptSegment)
VANTORIL_CORE_DECLARE_HASH(TranscriptWord)
VANTORIL_CORE_DECLARE_HASH(TranscriptionResult)

#undef VANTORIL_CORE_DECLARE_HASH
