/*
 * Builds the list of caveats for a benchmark summary, and formats numbers and the evidence class
 * for its settings. Each condition in summaryWarnings is tested on its own and appends at most one
 * text, so the order of the statements is the order of the output.
 */
#include "cli/runners/summary_warnings.h"

#include <charconv>
#include <cmath>

#include "core/scoring/transcript_scorer.h"

namespace vantoril::cli {

std::vector<std::string> summaryWarnings(const SummaryWarningInputs& in) {
    std::vector<std::string> warnings = in.modelWarnings;
    warnings.emplace_back(
        "Strict WER remains canonical; product WER only adds versioned English/Spanish numeric and millimeter "
        "formatting equivalence.");
    if (in.anyCaseHasVocabulary)
        warnings.push_back("Term recall, term precision, and false fires are derived over strict-normalized n-grams (" +
                           std::string(core::TranscriptScorer::vocabularyScoringID) + "); strict WER is unchanged.");
    // Aliases without any vocabulary list bring no such warning, so both conditions are needed.
    if (appliesAliases(in.applyMode) && in.anyCaseHasVocabulary)
        warnings.emplace_back(
            "transcript, wer, product_wer, cer, and vocabularyScore are the raw engine view; the deterministic alias "
            "layer's rewrite is recorded separately as aliased.transcript, aliased.score, and "
            "aliased.vocabularyScore.");
    if (in.biasTermsDelivered)
        warnings.emplace_back(
            "Bias terms were delivered as request vocabulary and context keywords; engine consumption is not "
            "observable from this artifact (modelDeclaresVocabularyHook records the catalog declaration), so compare "
            "against a --vocabulary-apply none baseline before attributing term recall to biasing.");
    // Passed through whenever present, whether or not companionApplies is set.
    if (in.companionWarning) warnings.push_back(*in.companionWarning);
    if (in.companionApplies && in.biasTermsDelivered)
        warnings.emplace_back(
            "vocabularyRescoredRunCount counts runs whose companion post-pass changed the transcript relative to "
            "rawText; zero with a ready companion means the rescorer accepted every raw decode.");
    // A case-sensitive prefix test: "synthetic-smoke" matches, "Synthetic" does not. An absent
    // class adds nothing.
    if (in.evidenceClass && in.evidenceClass->starts_with("synthetic"))
        warnings.push_back("Manifest evidence class " + *in.evidenceClass +
                           ": a synthetic harness check, never release evidence.");
    if (in.hasUsagePricing)
        warnings.emplace_back(
            "Estimated cost prefers API-reported token or duration usage and otherwise uses local audio duration; "
            "provider billing is authoritative.");
    if (in.failedRuns > 0)
        warnings.push_back(std::to_string(in.failedRuns) +
                           " case runs failed; failed speech cases count as empty hypotheses for WER and term recall.");
    return warnings;
}

std::string evidenceClassSetting(const std::optional<std::string>& evidenceClass) {
    return evidenceClass.value_or("unspecified");
}

std::string fixedDecimal(double value, int places) {
    // Handled before formatting so that a NaN has one spelling whatever its sign; negative
    // infinity keeps its minus.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Room for the largest double in fixed form with the decimals.
    char text[400];
    // The largest double needs a sign, 309 digits and a point, 311 characters, so up to 89 places
    // fit for every finite value. to_chars writes no terminating zero, hence the string is built
    // from the range up to end.
    const auto [end, error] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, places);
    if (error != std::errc()) return "nan";
    return std::string(text, end);
}

}  // namespace vantoril::cli
