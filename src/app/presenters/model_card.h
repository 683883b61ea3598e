#pragma once
// One model card of the Models page without a toolkit: its ratings, meters,
// provider badge, size and fact texts, and which controls each runtime
// state offers in the summary row, the expanded column and the context
// menu. Everything is a pure function of the catalogue record and what the
// store reports for the model.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/presenters/shell_theme.h"
#include "core/models/speech_model_descriptor.h"

namespace vantoril::app {

// The runtime status the store reports for one model.
struct ModelCardStatus {
    enum class Kind { checking, notInstalled, configured, ready, researchOnly, downloading, failed };
    Kind kind = Kind::checking;
    double fraction = 0;  // downloading only
    std::string text;     // downloading: the progress message; failed: the error
    friend bool operator==(const ModelCardStatus&, const ModelCardStatus&) = default;
};

struct ModelCardState {
    ModelCardStatus status;
    std::optional<std::int64_t> installedBytes;
    friend bool operator==(const ModelCardState&, const ModelCardState&) = default;
};

// A progress value a bar or a percentage can show: within [0, 1], NaN as 0.
double progressFraction(double fraction) noexcept;

namespace ModelRating {
// 1 to 5, none when unmeasured; a value that is not a number rates 1.
std::optional<int> speed(std::optional<double> speedX);
std::optional<int> accuracy(std::optional<double> wer);
}  // namespace ModelRating

enum class MeterSegment { unrated, filled, empty };
// Five segments: all unrated when filled is none.
std::array<MeterSegment, 5> meterSegments(std::optional<int> filled);

struct ModelProviderBadge {
    enum class Kind { generic, nvidia, cohere, openAI };
    Kind kind = Kind::generic;
    bool isLocal = true;  // meaningful for generic only

    // First of "nvidia", "cohere", "openai" found in the lower-cased text.
    static ModelProviderBadge make(std::string_view provider, bool isLocal);
    std::string_view symbol() const;
    // Absent: the secondary text colour.
    std::optional<DynamicColor> tint() const;
    friend bool operator==(const ModelProviderBadge& a, const ModelProviderBadge& b) {
        return a.kind == b.kind && (a.kind != Kind::generic || a.isLocal == b.isLocal);
    }
};

std::string languageSummary(const core::SpeechModelDescriptor& descriptor);

struct ModelSizeLine {
    std::string label;
    std::string value;
    friend bool operator==(const ModelSizeLine&, const ModelSizeLine&) = default;
};
std::optional<ModelSizeLine> sizeSummary(const core::SpeechModelDescriptor& descriptor,
                                         const std::optional<ModelCardState>& state);
// The summary row's size column.
std::string compactSize(const core::SpeechModelDescriptor& descriptor, const std::optional<ModelCardState>& state);

struct ModelMetadataCell {
    std::string label;
    std::string value;
    std::string tooltip;  // the explanation, else the value
    friend bool operator==(const ModelMetadataCell&, const ModelMetadataCell&) = default;
};
std::optional<std::string> metadataExplanation(std::string_view label);
std::vector<ModelMetadataCell> metadataCells(const core::SpeechModelDescriptor& descriptor,
                                             const std::optional<ModelCardState>& state);

// The lines under the grid, each present only with its field.
struct ModelDetailLines {
    std::optional<std::string> evidence;
    std::optional<std::string> artifact;  // tooltip: artifactTooltip
    std::string artifactTooltip;
    std::optional<std::string> revision;  // "Weights pinned at " and 10 characters
    std::optional<std::string> license;   // name · notice
    std::string licenseURL;
};
ModelDetailLines detailLines(const core::SpeechModelDescriptor& descriptor);

// Hover help of the two meters. A speed that is zero, negative or not
// finite has no time to a minute of audio and says so.
std::string accuracyHelp(std::optional<double> wer);
std::string speedHelp(std::optional<double> speedX);

enum class ModelCardAction { download, pause, use, remove, verify, configure };

// What the card needs to know besides the record.
struct ModelCardContext {
    core::SpeechModelDescriptor descriptor;
    std::optional<ModelCardState> state;  // none: the store has no state yet
    bool isSelected = false;
    bool busy = false;                // a capture or file transcription runs
    bool credentialChecking = false;  // the cloud key is being checked

    // checking while the store has no state.
    ModelCardStatus status() const { return state ? state->status : ModelCardStatus{}; }
    bool isLocal() const { return descriptor.location == core::ModelLocation::local; }
};

// false while automatic routing is on.
bool isModelSelected(bool usesAutomaticModel, const core::SpeechModelID& selected, const core::SpeechModelID& id);

struct ModelCardControl {
    enum class Kind {
        button,
        progressBar,  // fraction, width
        spinner,
        inUseLabel,      // "In use" with a check mark, accent coloured
        secondaryText,   // meta font, secondary colour
        pill,            // StatusPill: text, pillTint (absent: secondary)
        failedTitle,     // "Failed", caption semibold, red
        failureMessage,  // caption2, two lines, 130 wide
        progressDetail,  // meta, secondary, one line
        captionText,     // caption2, secondary
    };
    enum class Style { none, bordered, borderedProminent, standard, link, destructiveLink };
    Kind kind = Kind::button;
    std::string text;
    std::optional<ModelCardAction> action;
    Style style = Style::none;
    bool enabled = true;
    int width = 0;  // 0: natural
    double fraction = 0;
    std::optional<DynamicColor> pillTint;
    std::string accessibilityLabel;
    friend bool operator==(const ModelCardControl&, const ModelCardControl&) = default;
};

// The last column of the summary row.
ModelCardControl compactAction(const ModelCardContext& card);
// The right column of the expanded card, top to bottom.
std::vector<ModelCardControl> primaryActions(const ModelCardContext& card);

struct ModelMenuItem {
    std::string title;
    ModelCardAction action;
    bool enabled = true;
    bool destructive = false;
    friend bool operator==(const ModelMenuItem&, const ModelMenuItem&) = default;
};
std::vector<ModelMenuItem> contextMenu(const ModelCardContext& card);

// Widths of the summary row's columns, shared with the section headers.
namespace ModelCardLayout {
inline constexpr int meterColumn = 78;
inline constexpr int sizeColumn = 74;
inline constexpr int actionColumn = 104;
inline constexpr int headerActionColumn = 116;
inline constexpr int rowHeight = 38;
}  // namespace ModelCardLayout

}  // namespace vantoril::app
