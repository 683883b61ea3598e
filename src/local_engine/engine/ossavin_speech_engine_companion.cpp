// The vocabulary companion model of the local engine: its receipt, size,
// installation, warm-up and removal; the one shared load per generation and
// the unusable mark; and the rescoring pass built on it, cached for the last
// vocabulary.

#include <algorithm>
#include <system_error>

#include "core/catalog/vantoril_models.h"
#include "core/engines/speech_engine_error.h"
#include "local_engine/engine/ossavin_speech_engine.h"
#include "local_engine/installer/install_receipt.h"
#include "local_engine/transcription/transcription_helpers.h"
#include "ossavin/download/repo.h"

namespace fs = std::filesystem;

namespace vantoril::local {

namespace {

using core::SpeechEngineError;

// The id must match and the catalogue must still describe it, so callers that pass this check can
// dereference the catalogue's descriptor without testing it again.
bool isCompanion(const core::SpeechModelID& model) {
    return model == core::VantorilModels::parakeetVocabularyCompanion &&
           core::VantorilModels::companion(model).has_value();
}

// Links are not followed: a symbolic link counts 0, as do a missing path and anything that is
// neither a regular file nor a folder. A folder is the sum of the regular files at any depth below
// it.
std::int64_t pathSize(const fs::path& item) {
    std::error_code ec;
    const auto status = fs::symlink_status(item, ec);
    if (ec || !fs::exists(status)) return 0;
    if (fs::is_regular_file(status)) {
        const auto size = fs::file_size(item, ec);
        return ec ? 0 : static_cast<std::int64_t>(size);
    }
    if (!fs::is_directory(status)) return 0;
    std::int64_t total = 0;
    for (fs::recursive_directory_iterator it(item, ec), end; !ec && it != end; it.increment(ec)) {
        const auto entry = it->symlink_status(ec);
        if (!ec && fs::is_regular_file(entry)) total += static_cast<std::int64_t>(it->file_size(ec));
    }
    return total;
}

}  // namespace

fs::path OssavinSpeechEngine::companionFolder() const {
    return modelRoot() / ossavin::folderName(ossavin::Repo::parakeetCtc110m);
}

std::int64_t OssavinSpeechEngine::companionGeneration() const {
    std::lock_guard lock(mutex_);
    return companionGeneration_;
}

// The receipt is read from disk on each call and compared with the catalogue's repository,
// revision and file selection, so an installed folder stops counting once the catalogue asks for
// something else. No engine lock may be held here, because this reads files.
bool OssavinSpeechEngine::hasCompanionReceipt(const core::SpeechModelID& model) const {
    if (model != core::VantorilModels::parakeetVocabularyCompanion) return false;
    const auto descriptor = core::VantorilModels::companion(model);
    if (!descriptor) return false;
    const fs::path receipt = companionFolder() / ".vantoril-receipts" / (receiptName(model) + ".json");
    return hasValidReceipt(receipt, descriptor->repository, descriptor->sourceRevision, descriptor->selection(),
                           companionFolder());
}

bool OssavinSpeechEngine::isCompanionInstalled(const core::SpeechModelID& model) { return hasCompanionReceipt(model); }

// True also before any load was tried: the flag records a failure, not a success. A caller who
// needs proof must warm the companion first, as installCompanion does.
bool OssavinSpeechEngine::isCompanionUsable(const core::SpeechModelID& model) {
    if (!hasCompanionReceipt(model)) return false;
    std::lock_guard lock(mutex_);
    return !companionUnusable_;
}

std::optional<std::int64_t> OssavinSpeechEngine::companionSizeBytes(const core::SpeechModelID& model) {
    if (!isCompanion(model)) return std::nullopt;
    const auto descriptor = core::VantorilModels::companion(model);
    std::int64_t total = 0;
    // Only the catalogue's required paths are summed, so the receipt folder adds nothing unless it
    // is listed there. With no files on disk the answer is 0; no value at all means the model is
    // not the companion.
    for (const auto& path : descriptor->requiredPaths) total += pathSize(companionFolder() / path);
    return total;
}

// Blocks until the files are in place and a load has been tried. A valid receipt skips the
// download, so calling it again on a working companion only confirms the load and reports "Ready".
void OssavinSpeechEngine::installCompanion(const core::SpeechModelID& model,
                                           const core::PreparationProgressHandler& progress) {
    if (!isCompanion(model)) throw SpeechEngineError::unsupportedModel(model);
    const auto descriptor = *core::VantorilModels::companion(model);
    fs::create_directories(modelRoot());
    if (hasCompanionReceipt(model)) {
        bool unusable;
        {
            std::lock_guard lock(mutex_);
            unusable = companionUnusable_;
        }
        // Clearing the mark permits a second load of the same files. Without it companionModels
        // would return at once and this call would throw below however often it was repeated. A
        // companion in working order keeps its generation and its caches.
        if (unusable) invalidateCompanionRuntime();
    } else {
        HuggingFaceVariantInstaller installer(context_);
        installer.install(descriptor.repository, descriptor.sourceRevision, descriptor.requiredPaths,
                          receiptName(model), companionFolder(), [&](double fraction, const std::string& message) {
                              report(progress, model, std::clamp(fraction, 0.0, 1.0), message, std::nullopt);
                          });
        // Comes after the install, so whatever was loaded or cached while the files were being
        // replaced is dropped and the warm-up below starts from the new ones.
        invalidateCompanionRuntime();
    }
    // A load failure does not throw here; it is kept in the unusable mark, which is why the next
    // check asks for that instead of a result.
    warmCompanion();
    // Files that install but do not load are no working companion: the
    // caller hears it instead of "Ready".
    if (!isCompanionUsable(model))
        throw SpeechEngineError::unavailable("The vocabulary companion model could not be loaded: " + model.rawValue);
    report(progress, model, 1.0, "Ready", std::nullopt);
}

// Never throws for a failed load and does nothing without a receipt; the outcome shows only
// through isCompanionUsable.
void OssavinSpeechEngine::prepareCompanion(const core::SpeechModelID& model) {
    if (hasCompanionReceipt(model)) warmCompanion();
}

void OssavinSpeechEngine::removeCompanion(const core::SpeechModelID& model) {
    if (!isCompanion(model)) return;
    // Dropped before the files go, so the engine does not keep models, tokenizer or pass of a
    // folder that is being deleted. The receipt lies inside that folder and disappears with it.
    invalidateCompanionRuntime();
    std::error_code ec;
    if (fs::exists(fs::symlink_status(companionFolder(), ec))) fs::remove_all(companionFolder());
}

// Raises the generation and clears everything derived from the files under one lock, so no reader
// can pair the new number with old caches. Work begun at generation 4 that ends after the step to
// 5 finds the mismatch and stores nothing. The rescorer configuration stays, since it comes from
// the environment and not from the files.
void OssavinSpeechEngine::invalidateCompanionRuntime() {
    CompanionLoad dropped;
    {
        std::lock_guard lock(mutex_);
        ++companionGeneration_;
        dropped = std::move(companionLoad_);
        companionUnusable_ = false;
        ctcTokenizer_.reset();
        cachedVocabularyRescoringPass_.reset();
    }
    // Cancelled outside the lock; waiters see the new generation and keep
    // nothing of it.
    if (dropped) dropped->cancel();
}

// Returns the shared load, starting it if needed, or null when the companion is not installed. The
// receipt check and the start happen outside the lock, so two callers may both start a load; the
// later one's task is not stored and both wait on the first. A failed load stays stored until the
// next invalidation, and the unusable mark keeps callers from asking for it again.
OssavinSpeechEngine::CompanionLoad OssavinSpeechEngine::companionLoadTask() {
    {
        std::lock_guard lock(mutex_);
        if (companionLoad_) return companionLoad_;
    }
    if (!hasCompanionReceipt(core::VantorilModels::parakeetVocabularyCompanion)) return nullptr;
    auto loader = options_.companionLoader;
    auto task = std::make_shared<base::Task<ossavin::CtcModels>>(
        base::Task<ossavin::CtcModels>::detached([loader, folder = companionFolder()] { return loader(folder); }));
    std::lock_guard lock(mutex_);
    // Another caller may have stored one meanwhile: everyone shares the first.
    if (!companionLoad_) companionLoad_ = std::move(task);
    return companionLoad_;
}

void OssavinSpeechEngine::markCompanionUnusable(std::int64_t generation) {
    std::lock_guard lock(mutex_);
    // A failure of an older generation says nothing about files installed since, so it must not
    // mark them.
    if (companionGeneration_ == generation) companionUnusable_ = true;
}

void OssavinSpeechEngine::warmCompanion() { (void)companionModels(); }

std::optional<ossavin::CtcModels> OssavinSpeechEngine::companionModels() {
    std::int64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (companionUnusable_) return std::nullopt;
        // Taken before the load is fetched: if an invalidation slips in between, the comparison
        // after the wait fails and the result is given up, never credited to the wrong generation.
        generation = companionGeneration_;
    }
    const CompanionLoad load = companionLoadTask();
    if (!load) return std::nullopt;
    try {
        ossavin::CtcModels models = load->wait();
        std::lock_guard lock(mutex_);
        if (companionGeneration_ != generation) return std::nullopt;
        return models;
    } catch (...) {
        // Invalidation raises the generation before it cancels, so a wait that throws because of
        // that cancellation no longer matches and leaves the new generation unmarked.
        markCompanionUnusable(generation);
        return std::nullopt;
    }
}

// Reads the tokenizer outside the lock, so simultaneous first callers may each load one. A load
// error passes to the caller, which turns it into the unusable mark.
std::shared_ptr<const ossavin::CtcTokenizer> OssavinSpeechEngine::loadedCtcTokenizer() {
    std::int64_t generation;
    {
        std::lock_guard lock(mutex_);
        if (ctcTokenizer_) return ctcTokenizer_;
        generation = companionGeneration_;
    }
    auto tokenizer = ossavin::CtcTokenizer::load(companionFolder());
    std::lock_guard lock(mutex_);
    // A tokenizer from a replaced folder is still returned but not cached; the pass built with it
    // is discarded by the generation check at the end of vocabularyRescoringPass.
    if (companionGeneration_ == generation) ctcTokenizer_ = tokenizer;
    return tokenizer;
}

std::optional<VocabularyRescoringPass> OssavinSpeechEngine::vocabularyRescoringPass(
    const std::vector<core::VocabularyBiasTerm>& terms) {
    // The canonical list is both the cache key and the source of the terms, so lists that reduce
    // to the same form share one pass. Only one pass is kept: alternating between two vocabularies
    // rebuilds it each time.
    std::vector<core::VocabularyBiasTerm> canonical = canonicalVocabulary(terms);
    {
        std::lock_guard lock(mutex_);
        if (cachedVocabularyRescoringPass_ && cachedVocabularyRescoringPass_->vocabulary == canonical)
            return cachedVocabularyRescoringPass_;
    }
    const auto models = companionModels();
    if (!models) return std::nullopt;
    std::int64_t generation;
    ossavin::RescorerConfig config;
    {
        std::lock_guard lock(mutex_);
        generation = companionGeneration_;
        if (!rescorerConfig_) rescorerConfig_ = parakeetVocabularyRescorerConfig(options_.environment);
        config = *rescorerConfig_;
    }
    std::shared_ptr<const ossavin::CtcTokenizer> tokenizer;
    try {
        tokenizer = loadedCtcTokenizer();
    } catch (...) {
        markCompanionUnusable(generation);
        return std::nullopt;
    }
    std::vector<ossavin::CustomVocabularyTerm> encoded;
    for (auto term : customVocabularyTerms(canonical)) {
        std::vector<int> ids = tokenizer->encode(term.text);
        // A term without token ids cannot be searched for in the audio. If every term drops out,
        // the pass is still built and cached with no terms, and vocabularyRescoring stops before
        // spotting.
        if (ids.empty()) continue;
        encoded.emplace_back(term.text, std::nullopt, term.aliases, std::nullopt, std::move(ids), std::nullopt);
    }
    VocabularyRescoringPass pass;
    pass.context = rescoringContext(std::move(encoded));
    try {
        pass.spotter =
            std::make_shared<const ossavin::CtcKeywordSpotter>(*models, static_cast<int>(models->vocabulary.size()));
        pass.rescorer = std::make_shared<const ossavin::VocabularyRescorer>(
            ossavin::VocabularyRescorer::create(pass.spotter, pass.context, config, companionFolder()));
    } catch (...) {
        // Later transcripts of this generation then skip the attempt and stay uncorrected until an
        // install or a removal clears the mark.
        markCompanionUnusable(generation);
        return std::nullopt;
    }
    // Sized by the terms that reached the context, not by those requested: if 2 of 10 encode to
    // nothing, they do not count.
    pass.sizeConfig = ossavin::ContextBiasingConstants::rescorerConfig(static_cast<int>(pass.context.terms.size()));
    pass.vocabulary = std::move(canonical);
    std::lock_guard lock(mutex_);
    // Checked and stored under the same lock, so an invalidation falls either before, and the pass
    // is refused, or after, and it clears the cache.
    if (companionGeneration_ != generation) return std::nullopt;
    cachedVocabularyRescoringPass_ = pass;
    return pass;
}

VocabularyRescoring OssavinSpeechEngine::vocabularyRescoring(const std::string& text,
                                                             const std::vector<ossavin::TokenTiming>& tokenTimings,
                                                             const std::vector<float>& samples,
                                                             const std::vector<core::VocabularyBiasTerm>& vocabulary) {
    if (vocabulary.empty() || text.empty() || tokenTimings.empty() || samples.empty()) return {};
    const auto mark = std::chrono::steady_clock::now();
    const auto pass = vocabularyRescoringPass(vocabulary);
    VocabularyRescoring result;
    // Includes any wait for the companion's load, and is reported even when no correction follows.
    // The early return above leaves it at its default.
    result.preparationSeconds = secondsSince(mark);
    if (!pass || pass->context.terms.empty()) return result;
    ossavin::CtcKeywordSpotter::SpotKeywordsResult spot;
    try {
        spot = pass->spotter->spotKeywordsWithLogProbs(samples, pass->context, std::nullopt);
    } catch (...) {
        return result;  // the companion stays usable; this transcript stays as recognised
    }
    if (spot.logProbs.empty()) return result;
    try {
        const auto out =
            pass->rescorer->ctcTokenRescore(text, tokenTimings, spot.logProbs, spot.frameDuration, pass->sizeConfig.cbw,
                                            kRescoringMarginSeconds, pass->rescoringMinSimilarity());
        // An unset correctedText means the transcript stands as recognised, so it is filled only
        // when the rescorer changed something.
        if (out.wasModified) result.correctedText = out.text;
    } catch (...) {
        // An optional pass never fails the transcription.
    }
    return result;
}

}  // namespace vantoril::local
