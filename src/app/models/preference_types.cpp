/*
 * Turns stored integers and JSON objects back into preference values. Integers outside the known
 * set yield nothing, so the caller picks the fallback, while the structs read and write the same
 * JSON keys in both directions.
 */
#include "app/models/preference_types.h"

namespace vantoril::app {

std::optional<OnboardingStep> onboardingStepFromRaw(long long raw) noexcept {
    // The range check comes before the cast: 6 becomes ready, while 7 and -1 give nothing.
    if (raw < 0 || raw > static_cast<long long>(OnboardingStep::ready)) return std::nullopt;
    return static_cast<OnboardingStep>(raw);
}

std::optional<HistoryEntryLimit> historyEntryLimitFromRaw(long long raw) noexcept {
    switch (raw) {
        case 100:
        case 250:
        case 500:
        case 1000:
        case 2500:
        case 5000:
        case 10000: return static_cast<HistoryEntryLimit>(raw);
        default: return std::nullopt;
    }
}

QuickAccessSnapPoint QuickAccessSnapPoint::decode(const base::json::ObjectReader& reader) {
    return QuickAccessSnapPoint{reader.required<int>("column"), reader.required<int>("row")};
}

void QuickAccessSnapPoint::encode(base::json::ObjectWriter& writer) const {
    writer.encode("column", column);
    writer.encode("row", row);
}

QuickAccessPlacement QuickAccessPlacement::decode(const base::json::ObjectReader& reader) {
    return QuickAccessPlacement{reader.optional<std::string>("displayID"),
                                reader.required<QuickAccessSnapPoint>("snapPoint")};
}

void QuickAccessPlacement::encode(base::json::ObjectWriter& writer) const {
    // An absent display writes no key at all, which the optional read in decode accepts.
    if (displayID) writer.encode("displayID", *displayID);
    writer.encode("snapPoint", snapPoint);
}

}  // namespace vantoril::app
