#pragma once
// The Models page's lists: the three sections of the catalogue and the one
// order every section is sorted in. Pure functions of the catalogue.
#include <string>
#include <vector>

#include "core/models/speech_model_descriptor.h"

namespace vantoril::app {

namespace ModelListOrder {
// Maturity (recommended, supported, specialized, experimental), then the
// strict word error rate ascending (missing last), then the speed
// descending (missing as 0), then the name by plain comparison. A value
// that is not a number counts as missing, so the order stays a strict weak
// order. Stable: equal descriptors keep their input order.
bool before(const core::SpeechModelDescriptor& a, const core::SpeechModelDescriptor& b);
std::vector<core::SpeechModelDescriptor> sorted(std::vector<core::SpeechModelDescriptor> models);
}  // namespace ModelListOrder

struct ModelSection {
    std::string title;
    std::string subtitle;
    std::vector<core::SpeechModelDescriptor> models;  // in list order
};

// "Recommended local", "Quality and research" and "OpenAI cloud", always
// all three, each sorted.
std::vector<ModelSection> modelSections(const std::vector<core::SpeechModelDescriptor>& local,
                                        const std::vector<core::SpeechModelDescriptor>& cloud);

inline constexpr const char* kModelsTitle = "Models";
inline constexpr const char* kModelsSubtitle = "Downloads stay in your data folder \u00b7 cloud routes are opt-in";

}  // namespace vantoril::app
