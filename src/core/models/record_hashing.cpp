/*
 * Computes the hash of each value record by passing its fields through one Hasher chain. A record
 * held inside another is hashed by its own std::hash, so a field added to a record belongs in that
 * record's chain only. Each step mixes into the seed left by the last, which makes the order of
 * the calls part of the result. std::hash promises equal results only within one run of the
 * program, so these values must not be stored.
 */
#include "core/models/record_hashing.h"

#include "core/models/hash_combine.h"

using vantoril::core::Hasher;

// An optional adds a presence mark before its value: an absent windowTitle mixes 0, an empty one
// mixes 1 and then the hash of the empty text. keywords mixes its length first, then its elements
// in order.
std::size_t std::hash<vantoril::core::AppContext>::operator()(const vantoril::core::AppContext& v) const noexcept {
    return Hasher()
        .add(v.bundleIdentifier)
        .add(v.applicationName)
        .add(v.windowTitle)
        .add(v.selectedText)
        .add(v.keywords)
        .value();
}

std::size_t std::hash<vantoril::core::ModelLicenseRecord>::operator()(
    const vantoril::core::ModelLicenseRecord& v) const noexcept {
    // CompanionAssetDescriptor and SpeechModelDescriptor reach this chain through their license
    // field.
    return Hasher().add(v.name).add(v.sourceURL).add(v.notice).add(v.redistributionCleared).value();
}

std::size_t std::hash<vantoril::core::ModelUsagePricing>::operator()(
    const vantoril::core::ModelUsagePricing& v) const noexcept {
    // minuteRateIsEstimate has three states here: absent mixes 0, while false and true mix 1
    // followed by their own hash.
    return Hasher()
        .add(v.usdPerAudioMinute)
        .add(v.usdPerMillionInputTokens)
        .add(v.usdPerMillionOutputTokens)
        .add(v.minuteRateIsEstimate)
        .add(v.effectiveDate)
        .add(v.sourceURL)
        .value();
}

std::size_t std::hash<vantoril::core::SpeechModelDescriptor>::operator()(
    const vantoril::core::SpeechModelDescriptor& v) const noexcept {
    // The two sets are walked in key order, so the order of insertion does not matter. license and
    // usagePricing are optional and mix a presence mark before their own hashes.
    return Hasher()
        .add(v.id)
        .add(v.name)
        .add(v.provider)
        .add(v.location)
        .add(v.maturity)
        .add(v.integrationStatus)
        .add(v.summary)
        .add(v.capabilities)
        .add(v.supportedLanguages)
        .add(v.approximateDownloadBytes)
        .add(v.measuredWER)
        .add(v.measuredProductWER)
        .add(v.measuredSpeedX)
        .add(v.measuredPreparationSeconds)
        .add(v.measuredFirstInferenceSeconds)
        .add(v.evidenceLabel)
        .add(v.benchmarkArtifact)
        .add(v.sourceRevision)
        .add(v.license)
        .add(v.usagePricing)
        .value();
}

std::size_t std::hash<vantoril::core::CompanionAssetDescriptor>::operator()(
    const vantoril::core::CompanionAssetDescriptor& v) const noexcept {
    // requiredPaths is a vector, so order counts: a, b and b, a are different records and normally
    // hash apart.
    return Hasher()
        .add(v.id)
        .add(v.name)
        .add(v.provider)
        .add(v.summary)
        .add(v.repository)
        .add(v.sourceRevision)
        .add(v.requiredPaths)
        .add(v.approximateDownloadBytes)
        .add(v.license)
        .value();
}

std::size_t std::hash<vantoril::core::TranscriptionProviderUsage>::operator()(
    const vantoril::core::TranscriptionProviderUsage& v) const noexcept {
    // An absent inputTokens and a count of 0 take different steps, as the presence mark differs.
    return Hasher()
        .add(v.type)
        .add(v.reportedAudioSeconds)
        .add(v.inputTokens)
        .add(v.audioInputTokens)
        .add(v.textInputTokens)
        .add(v.outputTokens)
        .add(v.totalTokens)
        .value();
}

std::size_t std::hash<vantoril::core::TranscriptionMetrics>::operator()(
    const vantoril::core::TranscriptionMetrics& v) const noexcept {
    // Position tells the times apart: swapping the values of modelLoadTime and audioDecodeTime
    // normally changes the result.
    return Hasher()
        .add(v.audioDuration)
        .add(v.modelLoadTime)
        .add(v.audioDecodeTime)
        .add(v.processingTime)
        .add(v.firstPartialLatency)
        .add(v.finalizationLatency)
        .add(v.modelConfidence)
        .add(v.peakResidentMemoryBytes)
        .add(v.providerUsage)
        .add(v.providerRequestCount)
        .value();
}

std::size_t std::hash<vantoril::core::TranscriptSegment>::operator()(
    const vantoril::core::TranscriptSegment& v) const noexcept {
    // The id takes part, so segments with the same text and times but different ids normally hash
    // apart.
    return Hasher().add(v.id).add(v.text).add(v.startTime).add(v.endTime).add(v.speaker).add(v.sourceModelID).value();
}

std::size_t std::hash<vantoril::core::TranscriptWord>::operator()(
    const vantoril::core::TranscriptWord& v) const noexcept {
    // A word has no id in its chain, so two words that agree in these five fields hash alike.
    return Hasher().add(v.text).add(v.startTime).add(v.endTime).add(v.confidence).add(v.sourceModelID).value();
}

std::size_t std::hash<vantoril::core::TranscriptionResult>::operator()(
    const vantoril::core::TranscriptionResult& v) const noexcept {
    // text and rawText enter separately, and hashing walks the segments and words, so the cost
    // grows with the transcript.
    return Hasher()
        .add(v.text)
        .add(v.rawText)
        .add(v.modelID)
        .add(v.detectedLanguages)
        .add(v.segments)
        .add(v.words)
        .add(v.metrics)
        .value();
}
