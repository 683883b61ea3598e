/*
 * Adapts the speech package's multilingual recogniser to the streaming interface by forwarding
 * nearly every call unchanged. Vocabulary terms are the exception: the full terms are copied here,
 * while the recogniser gets a reduced form of them. The mutex covers that copy alone and does not
 * order the recogniser calls.
 */
#include "local_engine/streaming/ossa_nemotron_multilingual_manager.h"

namespace vantoril::local {

void OssaNemotronMultilingualManager::loadModels(const std::filesystem::path& folder) {
    recogniser_.loadModels(folder);
}

void OssaNemotronMultilingualManager::reset() { recogniser_.reset(); }

void OssaNemotronMultilingualManager::setLanguage(const std::optional<std::string>& hint) {
    recogniser_.setLanguage(hint);
}

void OssaNemotronMultilingualManager::setCustomVocabulary(const std::vector<ossavin::CustomVocabularyTerm>& terms) {
    {
        // The lock ends with this block, so a read of the stored terms never waits for the
        // recogniser to take the bias.
        std::lock_guard lock(mutex_);
        terms_ = terms;
    }
    // The decoder bias reads each term's text, weight and aliases.
    std::vector<ossavin::NemotronBiasTerm> biasTerms;
    biasTerms.reserve(terms.size());
    // A term without an alias list is passed on with an empty one, as the bias term gets a plain
    // vector.
    for (const auto& term : terms)
        biasTerms.push_back(
            ossavin::NemotronBiasTerm{term.text, term.weight, term.aliases.value_or(std::vector<std::string>{})});
    recogniser_.setCustomVocabulary(std::move(biasTerms));
}

std::vector<ossavin::CustomVocabularyTerm> OssaNemotronMultilingualManager::customVocabulary() const {
    std::lock_guard lock(mutex_);
    return terms_;
}

std::string OssaNemotronMultilingualManager::process(const std::vector<float>& samples) {
    // The span views the caller's vector without copying it, so the samples must stay unchanged
    // until this call returns.
    recogniser_.process(std::span<const float>(samples));
    return recogniser_.getPartialTranscript();
}

std::string OssaNemotronMultilingualManager::getPartialTranscript() const { return recogniser_.getPartialTranscript(); }

std::optional<std::string> OssaNemotronMultilingualManager::detectedLanguage() const {
    return recogniser_.detectedLanguage();
}

NemotronStreamingManaging::FinalTranscript OssaNemotronMultilingualManager::finishWithTokenTimings() {
    auto result = recogniser_.finishWithTokenTimings();
    return FinalTranscript{std::move(result.text), std::move(result.timings)};
}

void OssaNemotronMultilingualManager::cleanup() noexcept { recogniser_.cleanup(); }

}  // namespace vantoril::local
