#pragma once
// The warnings a benchmark run writes into its summary, in their fixed order
// and exact texts, and the locale-independent number form of its settings.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/runners/microphone_qa_records.h"

namespace vantoril::cli {

struct SummaryWarningInputs {
    // The model's own warnings, first and in their order.
    std::vector<std::string> modelWarnings;
    VocabularyApplyMode applyMode = VocabularyApplyMode::none;
    // At least one case carries a vocabulary list (an empty one counts).
    bool anyCaseHasVocabulary = false;
    // Bias terms went out as request vocabulary and context keywords.
    bool biasTermsDelivered = false;
    std::optional<std::string> companionWarning;
    // A vocabulary companion model applies to the benchmarked model.
    bool companionApplies = false;
    // The manifest's evidence class, absent when it names none.
    std::optional<std::string> evidenceClass;
    bool hasUsagePricing = false;
    std::int64_t failedRuns = 0;
};

std::vector<std::string> summaryWarnings(const SummaryWarningInputs& inputs);

// The manifest's evidence class, or "unspecified".
std::string evidenceClassSetting(const std::optional<std::string>& evidenceClass);

// `value` with exactly `places` decimals and a full stop, in every locale
// ("%.6f" and friends); "nan" or "inf" for values that are not finite.
std::string fixedDecimal(double value, int places);

}  // namespace vantoril::cli
