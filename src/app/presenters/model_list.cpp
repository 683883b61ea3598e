/*
 * Sorts catalogue descriptors and distributes them over the sections of the Models page.
 * modelSections filters the local list by maturity and sends each result, and the cloud list,
 * through the same sorted(), which relies on before() for its comparison.
 */
#include "app/presenters/model_list.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vantoril::app {

namespace {

int maturityRank(core::ModelMaturity maturity) {
    switch (maturity) {
        case core::ModelMaturity::recommended: return 0;
        case core::ModelMaturity::supported: return 1;
        case core::ModelMaturity::specialized: return 2;
        case core::ModelMaturity::experimental: return 3;
    }
    // A value outside the enum sorts along with the experimental models.
    return 3;
}

// NaN would make every comparison false and break the sort's ordering.
double measuredOr(const std::optional<double>& value, double missing) {
    return value && !std::isnan(*value) ? *value : missing;
}

}  // namespace

bool ModelListOrder::before(const core::SpeechModelDescriptor& a, const core::SpeechModelDescriptor& b) {
    const int rankA = maturityRank(a.maturity);
    const int rankB = maturityRank(b.maturity);
    if (rankA != rankB) return rankA < rankB;
    // Stands in for a missing error rate, so a model measured at 0.30 still precedes an unmeasured
    // one. Two unmeasured models tie here and go on to the speed.
    const double largest = std::numeric_limits<double>::max();
    const double werA = measuredOr(a.measuredWER, largest);
    const double werB = measuredOr(b.measuredWER, largest);
    if (werA != werB) return werA < werB;
    const double speedA = measuredOr(a.measuredSpeedX, 0);
    const double speedB = measuredOr(b.measuredSpeedX, 0);
    if (speedA != speedB) return speedA > speedB;
    return a.name < b.name;
}

std::vector<core::SpeechModelDescriptor> ModelListOrder::sorted(std::vector<core::SpeechModelDescriptor> models) {
    std::stable_sort(models.begin(), models.end(), &ModelListOrder::before);
    return models;
}

std::vector<ModelSection> modelSections(const std::vector<core::SpeechModelDescriptor>& local,
                                        const std::vector<core::SpeechModelDescriptor>& cloud) {
    // Copies the matches, leaving the caller's list untouched. The two predicates below split the
    // four maturities without overlap, so a local model lands in one section only; cloud models
    // are not filtered.
    auto keep = [&](auto predicate) {
        std::vector<core::SpeechModelDescriptor> kept;
        std::copy_if(local.begin(), local.end(), std::back_inserter(kept), predicate);
        return ModelListOrder::sorted(std::move(kept));
    };
    using core::ModelMaturity;
    return {
        {"Recommended local", "Resident on-device routes for daily dictation", keep([](const auto& d) {
             return d.maturity == ModelMaturity::recommended || d.maturity == ModelMaturity::supported;
         })},
        {"Quality and research", "Useful alternatives with explicit speed or validation costs", keep([](const auto& d) {
             return d.maturity == ModelMaturity::experimental || d.maturity == ModelMaturity::specialized;
         })},
        {"OpenAI cloud", "Latest file, live, and meeting diarization routes", ModelListOrder::sorted(cloud)},
    };
}

}  // namespace vantoril::app
