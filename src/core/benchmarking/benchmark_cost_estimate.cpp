/*
 * Estimates what a model's successful runs cost and totals the usage reported for them. For each
 * result a basis is chosen in a fixed order: token counts, then reported audio seconds, then the
 * measured duration. The basis and the amount are worked out in separate functions that share the
 * same helper predicates, so a change to the order must be made in both. The constructor folds the
 * results into the fields in one pass, while decoding fills an empty object from stored values.
 */
#include "core/benchmarking/benchmark_cost_estimate.h"

#include <cmath>
#include <set>

#include "core/benchmarking/finite_sums.h"

namespace vantoril::core {

namespace {

using benchmark_sums::addFinite;

// Both counts and both rates must be present; lacking any one of the four, the run is priced by
// the minute instead. A count of zero is still present, so such a run stays token priced.
bool isTokenPriced(const ModelUsagePricing& pricing, const std::optional<TranscriptionProviderUsage>& usage) {
    return usage && usage->inputTokens && usage->outputTokens && pricing.usdPerMillionInputTokens &&
           pricing.usdPerMillionOutputTokens;
}

// Reported audio seconds where the provider gave them, else the measured
// duration.
double pricedSeconds(const BenchmarkCaseResult& result) {
    // A reported value wins even when it is zero, because only its presence is tested; callers
    // deal with values that cannot be priced.
    const auto& usage = result.metrics.providerUsage;
    if (usage && usage->reportedAudioSeconds) return *usage->reportedAudioSeconds;
    return result.metrics.audioDuration;
}

// Tokens are tested first because one usage record can carry both token counts and seconds. The
// mixed basis is not returned here, since it describes several runs and is set by the constructor.
BenchmarkCostBasis basisOf(const ModelUsagePricing& pricing, const BenchmarkCaseResult& result) {
    const auto& usage = result.metrics.providerUsage;
    if (isTokenPriced(pricing, usage)) return BenchmarkCostBasis::providerTokens;
    if (usage && usage->reportedAudioSeconds) return BenchmarkCostBasis::providerDuration;
    return BenchmarkCostBasis::audioDurationEstimate;
}

// Sum of the present values; nothing when none is present or the sum
// overflows.
class TokenTotal {
public:
    void add(const std::optional<std::int64_t>& value) {
        // Overflow is sticky: once it has happened later values are ignored, so the total stays
        // absent instead of restarting from zero and looking like a valid partial sum.
        if (!value || overflowed_) return;
        const auto sum = benchmark_sums::checkedAdd(sum_.value_or(0), *value);
        if (!sum) {
            overflowed_ = true;
            sum_.reset();
            return;
        }
        sum_ = sum;
    }
    std::optional<std::int64_t> value() const { return sum_; }

private:
    std::optional<std::int64_t> sum_;
    bool overflowed_ = false;
};

}  // namespace

// Two worked cases: 2,000,000 input tokens at 1.5 and 500,000 output tokens at 4 per million give
// 3.0 + 2.0 = 5.0, and 30 seconds at 0.006 per minute give 30 / 60 * 0.006 = 0.003.
double BenchmarkCostEstimate::estimatedCost(const ModelUsagePricing& pricing, const BenchmarkCaseResult& result) {
    if (result.failed()) return 0.0;
    const auto& usage = result.metrics.providerUsage;
    double cost = 0.0;
    if (isTokenPriced(pricing, usage)) {
        cost = static_cast<double>(*usage->inputTokens) / 1'000'000.0 * *pricing.usdPerMillionInputTokens +
               static_cast<double>(*usage->outputTokens) / 1'000'000.0 * *pricing.usdPerMillionOutputTokens;
    } else {
        const double seconds = pricedSeconds(result);
        // Zero, negative, infinite and NaN durations leave the cost at 0.0; NaN already fails the
        // first comparison.
        if (seconds > 0 && std::isfinite(seconds)) cost = seconds / 60.0 * pricing.usdPerAudioMinute;
    }
    // Finite inputs can still overflow in the multiplication, and a rate may itself not be finite,
    // so the result is checked once more.
    return std::isfinite(cost) ? cost : 0.0;
}

// Rebuilds a pricing from the stored fields, so a decoded estimate can price a run too. Only the
// three rates affect the amount; the other fields are copied along.
double BenchmarkCostEstimate::estimatedCost(const BenchmarkCaseResult& result) const {
    ModelUsagePricing pricing;
    pricing.usdPerAudioMinute = usdPerAudioMinute;
    pricing.usdPerMillionInputTokens = usdPerMillionInputTokens;
    pricing.usdPerMillionOutputTokens = usdPerMillionOutputTokens;
    pricing.minuteRateIsEstimate = minuteRateIsEstimate;
    pricing.effectiveDate = pricingEffectiveDate;
    pricing.sourceURL = pricingSourceURL;
    return estimatedCost(pricing, result);
}

// The price fields are copied first; the two running sums start from their in-class zeros and are
// accumulated in place.
BenchmarkCostEstimate::BenchmarkCostEstimate(const ModelUsagePricing& pricing,
                                             const std::vector<BenchmarkCaseResult>& results)
    : usdPerAudioMinute(pricing.usdPerAudioMinute),
      pricingEffectiveDate(pricing.effectiveDate),
      pricingSourceURL(pricing.sourceURL),
      usdPerMillionInputTokens(pricing.usdPerMillionInputTokens),
      usdPerMillionOutputTokens(pricing.usdPerMillionOutputTokens),
      minuteRateIsEstimate(pricing.minuteRateIsEstimate) {
    std::set<BenchmarkCostBasis> bases;
    std::optional<double> reportedSeconds;
    TokenTotal input, audioInput, textInput, output, total;
    for (const auto& result : results) {
        if (result.failed()) continue;
        const BenchmarkCostBasis basis = basisOf(pricing, result);
        bases.insert(basis);
        // Token-priced runs add to the cost but not to these seconds, which cover only audio
        // priced by the minute.
        if (basis != BenchmarkCostBasis::providerTokens) addFinite(pricedSuccessfulAudioSeconds, pricedSeconds(result));
        addFinite(estimatedUSD, estimatedCost(pricing, result));
        const auto& usage = result.metrics.providerUsage;
        if (!usage) continue;
        if (usage->reportedAudioSeconds) {
            // Reported seconds are summed for token-priced runs as well, so this total can differ
            // from the priced seconds. Keeping it optional separates "nothing reported" from a
            // reported zero.
            double sum = reportedSeconds.value_or(0.0);
            addFinite(sum, *usage->reportedAudioSeconds);
            reportedSeconds = sum;
        }
        input.add(usage->inputTokens);
        audioInput.add(usage->audioInputTokens);
        textInput.add(usage->textInputTokens);
        output.add(usage->outputTokens);
        total.add(usage->totalTokens);
    }
    // With no successful result the set is empty and the basis stays absent. Two token-priced runs
    // give the token basis; one of them plus a run priced by duration gives mixed.
    if (bases.size() == 1) costBasis = *bases.begin();
    if (bases.size() > 1) costBasis = BenchmarkCostBasis::mixed;
    providerReportedAudioSeconds = reportedSeconds;
    inputTokens = input.value();
    audioInputTokens = audioInput.value();
    textInputTokens = textInput.value();
    outputTokens = output.value();
    totalTokens = total.value();
}

// Five figures are required and the rest optional, matching the fields that the constructor may
// leave empty.
BenchmarkCostEstimate BenchmarkCostEstimate::decode(const base::json::ObjectReader& r) {
    BenchmarkCostEstimate e;
    e.usdPerAudioMinute = r.required<double>("usdPerAudioMinute");
    e.pricedSuccessfulAudioSeconds = r.required<double>("pricedSuccessfulAudioSeconds");
    e.estimatedUSD = r.required<double>("estimatedUSD");
    e.pricingEffectiveDate = r.required<std::string>("pricingEffectiveDate");
    e.pricingSourceURL = r.required<std::string>("pricingSourceURL");
    e.costBasis = r.optional<BenchmarkCostBasis>("costBasis");
    e.providerReportedAudioSeconds = r.optional<double>("providerReportedAudioSeconds");
    e.inputTokens = r.optional<std::int64_t>("inputTokens");
    e.audioInputTokens = r.optional<std::int64_t>("audioInputTokens");
    e.textInputTokens = r.optional<std::int64_t>("textInputTokens");
    e.outputTokens = r.optional<std::int64_t>("outputTokens");
    e.totalTokens = r.optional<std::int64_t>("totalTokens");
    e.usdPerMillionInputTokens = r.optional<double>("usdPerMillionInputTokens");
    e.usdPerMillionOutputTokens = r.optional<double>("usdPerMillionOutputTokens");
    e.minuteRateIsEstimate = r.optional<bool>("minuteRateIsEstimate");
    return e;
}

// Keys must stay spelled as in decode, or a written estimate no longer reads back equal.
void BenchmarkCostEstimate::encode(base::json::ObjectWriter& w) const {
    w.encode("usdPerAudioMinute", usdPerAudioMinute);
    w.encode("pricedSuccessfulAudioSeconds", pricedSuccessfulAudioSeconds);
    w.encode("estimatedUSD", estimatedUSD);
    w.encode("pricingEffectiveDate", pricingEffectiveDate);
    w.encode("pricingSourceURL", pricingSourceURL);
    w.encode("costBasis", costBasis);
    w.encode("providerReportedAudioSeconds", providerReportedAudioSeconds);
    w.encode("inputTokens", inputTokens);
    w.encode("audioInputTokens", audioInputTokens);
    w.encode("textInputTokens", textInputTokens);
    w.encode("outputTokens", outputTokens);
    w.encode("totalTokens", totalTokens);
    w.encode("usdPerMillionInputTokens", usdPerMillionInputTokens);
    w.encode("usdPerMillionOutputTokens", usdPerMillionOutputTokens);
    w.encode("minuteRateIsEstimate", minuteRateIsEstimate);
}

}  // namespace vantoril::core
