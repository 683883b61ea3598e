/*
 * Turns a vocabulary and a set of CTC models into a ready rescorer, then applies it to finished
 * transcripts and their audio. Construction gives each kept term its token ids first, because the
 * size-dependent thresholds and the rescorer are both built from the terms that remain. For each
 * transcript the spotter runs over the samples: its log probabilities feed the rescoring pass, and
 * its detections become the list of reported terms. A standard exception from the spotter is
 * logged and ends in an absent result.
 */
#include "ossavin/custom_vocabulary/vocabulary_boosting_session.h"

#include <algorithm>

#include "base/text/case_folding.h"

namespace ossavin {

namespace {

// Words are searched in their own time span widened by this much each side.
constexpr double rescoreMarginSeconds = 0.5;

// Lists each detected term once, in order of first appearance; terms that match in lower case
// count as one. Detections of "Kafka" at 4.0 s, "Redis" at 1.0 s and "Kafka" at 0.5 s give Kafka,
// Redis. The argument is a copy, so sorting leaves the caller's list as it was.
std::vector<std::string> detectedTermTexts(std::vector<CtcKeywordSpotter::KeywordDetection> detections) {
    std::stable_sort(detections.begin(), detections.end(),
                     [](const auto& a, const auto& b) { return a.startTime < b.startTime; });
    std::vector<std::string> texts;
    std::set<std::string> seen;
    for (const auto& d : detections)
        if (seen.insert(d.term.textLowercased).second) texts.push_back(d.term.text);
    return texts;
}

}  // namespace

RescorerConfig VocabularyBoostingSession::itnDefaultConfig(const base::fs::Environment& env) {
    auto config = RescorerConfig::fromEnvironment(env);
    // Set after the environment has been read, so these two floors override whatever it supplied.
    config.spotterRescueMinSimilarity = 0.3f;
    config.spotterRescueMultiWordMinSimilarity = 0.5f;
    return config;
}

const RescorerConfig& VocabularyBoostingSession::itnDefaultConfig() {
    // Initialised once even if several threads make the first call together; the returned
    // reference stays valid while the program runs.
    static const RescorerConfig config = itnDefaultConfig(base::fs::Environment::process());
    return config;
}

VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary, CtcModels ctcModels,
                                                     std::optional<RescorerConfig> config)
    : vocabulary_(vocabulary) {
    // Worked out before ctcModels is moved into the spotter, since both the tokenizer and the
    // rescorer need the folder.
    const auto modelDirectory = ctcModels.folder.value_or(CtcModels::defaultCacheDirectory(ctcModels.variant));

    // One term without ids is enough to load the tokenizer here. An empty vocabulary counts as
    // fully encoded and skips the block.
    const bool allEncoded = std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(),
                                        [](const auto& t) { return t.ctcTokenIds && !t.ctcTokenIds->empty(); });
    if (!allEncoded) {
        const auto tokenizer = CtcTokenizer::load(modelDirectory);
        std::vector<CustomVocabularyTerm> terms;
        std::vector<std::string> dropped;
        int encoded = 0;
        for (const auto& term : vocabulary.terms) {
            if (term.ctcTokenIds && !term.ctcTokenIds->empty()) {
                terms.push_back(term);
                continue;
            }
            auto ids = tokenizer->encode(term.text);
            if (ids.empty()) {
                dropped.push_back(term.text);
                continue;
            }
            // The term is rebuilt with its new ids and its other fields carried over. Terms that
            // had ids are copied unchanged, and the original order is kept.
            terms.emplace_back(term.text, term.weight, term.aliases, term.tokenIds, std::move(ids), term.minSimilarity);
            ++encoded;
        }
        vocabulary_.terms = std::move(terms);
        logger_.info("Tokenized " + std::to_string(encoded) + " vocabulary term(s) with the CTC tokenizer");
        for (const auto& text : dropped)
            logger_.warning("Vocabulary term '" + text + "' produced no CTC tokens; dropped");
    }
    if (vocabulary_.terms.empty())
        logger_.warning("Vocabulary boosting configured with no usable terms; rescoring will be a no-op");

    // The blank id is the one after the last vocabulary entry: 1000 entries give blank id 1000. It
    // must be read before the move on the next line.
    const int blankId = static_cast<int>(ctcModels.vocabulary.size());
    spotter_ = std::make_shared<CtcKeywordSpotter>(std::move(ctcModels), blankId);
    // Counts the terms left after dropping, not those the caller passed.
    vocabSizeConfig_ = ContextBiasingConstants::rescorerConfig(static_cast<int>(vocabulary_.terms.size()));
    rescorer_.emplace(
        VocabularyRescorer::create(spotter_, vocabulary_, config.value_or(RescorerConfig::standard()), modelDirectory));
}

float VocabularyBoostingSession::minSimilarity() const noexcept {
    // The stricter value wins: 0.5 from the vocabulary and 0.6 from the size table give 0.6.
    return std::max(vocabulary_.minSimilarity, vocabSizeConfig_.minSimilarity);
}

std::optional<RescoreOutput> VocabularyBoostingSession::rescore(const std::string& text,
                                                                const std::vector<TokenTiming>& tokenTimings,
                                                                const std::vector<float>& audioSamples) const {
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;
    CtcKeywordSpotter::SpotKeywordsResult spotted;
    try {
        spotted = spotter_->spotKeywordsWithLogProbs(audioSamples, vocabulary_, std::nullopt);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }
    const auto words = VocabularyRescorer::buildWordTimings(tokenTimings);
    const auto pass = rescorer_->useBKTree ? &VocabularyRescorer::rescoreWithConstrainedCTCWordCentric
                                           : &VocabularyRescorer::rescoreWithConstrainedCTCTermCentric;
    auto output = ((*rescorer_).*pass)(text, words, spotted.logProbs, spotted.frameDuration, vocabSizeConfig_.cbw,
                                       rescoreMarginSeconds, minSimilarity(), nullptr);
    // These come from the spotter's detections, not from the replacements, so a term can be
    // reported although the text already had it right.
    auto detected = detectedTermTexts(spotted.detections);
    if (output.wasModified) {
        logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) + " replacement(s)");
        for (const auto& r : output.replacements)
            if (r.shouldReplace)
                logger_.debug("  '" + r.originalWord + "' \u2192 '" + r.replacementWord.value_or("") + "'");
        output.detectedTerms = std::move(detected);
        return output;
    }
    // Nothing was replaced but terms were heard, so the caller gets its own text back, marked
    // unmodified, along with the list of terms.
    if (!detected.empty()) return RescoreOutput{text, output.replacements, false, std::move(detected)};
    return std::nullopt;
}

}  // namespace ossavin
