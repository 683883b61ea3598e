/*
 * Turns a catalogue record and the state reported for it into the texts, ratings, meters and
 * controls that one model card draws, keeping nothing between calls. The fact texts come from the
 * descriptor, and the size functions let an installed byte count take precedence over it. The
 * functions that choose controls take the status from the context, switch on its kind and assemble
 * their answer from the small builders in the unnamed namespace. They only describe controls: each
 * button carries a ModelCardAction, and carrying it out is left to the caller.
 */
#include "app/presenters/model_card.h"

#include <algorithm>
#include <cmath>

#include "base/format/byte_count.h"
#include "base/format/fixed_format.h"
#include "base/text/case_folding.h"
#include "core/models/speech_language.h"

namespace vantoril::app {

namespace {

using Kind = ModelCardStatus::Kind;
using Control = ModelCardControl;

std::string bytes(std::int64_t count) { return base::format::byteCount(count, base::format::ByteCountStyle::file); }

// Turns away only NaN; infinities go on to the threshold comparisons.
bool isNumber(double value) { return !std::isnan(value); }

// Builds a control that carries an action. Width, tint and accessibility label keep their
// defaults, so a caller that needs one sets it on the returned copy.
Control button(std::string text, ModelCardAction action, Control::Style style, bool enabled = true) {
    Control control;
    control.kind = Control::Kind::button;
    control.text = std::move(text);
    control.action = action;
    control.style = style;
    control.enabled = enabled;
    return control;
}

// Builds a control without an action, in style none and enabled. It also serves as the base for
// the progress bar and for the inert "Selected" button.
Control plain(Control::Kind kind, std::string text = {}) {
    Control control;
    control.kind = kind;
    control.text = std::move(text);
    return control;
}

// The fraction passes through progressFraction, so a reported 1.2 draws a full bar and NaN an
// empty one.
Control progress(double fraction, int width) {
    Control control = plain(Control::Kind::progressBar);
    control.fraction = progressFraction(fraction);
    control.width = width;
    return control;
}

}  // namespace

double progressFraction(double fraction) noexcept {
    // Must come before the clamp: NaN compares false with both bounds, so std::clamp would hand it
    // back unchanged.
    if (std::isnan(fraction)) return 0;
    return std::clamp(fraction, 0.0, 1.0);
}

std::optional<int> ModelRating::speed(std::optional<double> speedX) {
    if (!speedX) return std::nullopt;
    const double x = *speedX;
    if (!isNumber(x)) return 1;
    // Lower bounds are inclusive and tested from the top down, so the first match decides: 60
    // rates 4, while 59.9 falls through to 3.
    if (x >= 120) return 5;
    if (x >= 60) return 4;
    if (x >= 30) return 3;
    if (x >= 10) return 2;
    return 1;
}

std::optional<int> ModelRating::accuracy(std::optional<double> wer) {
    if (!wer) return std::nullopt;
    const double w = *wer;
    if (!isNumber(w)) return 1;
    // The rate is a fraction, not a percentage, and the bounds are exclusive: 0.049 rates 5, but
    // exactly 0.05 rates 4. NaN has to be caught above only for clarity of the rule; it would fail
    // each comparison and end at 1 too.
    if (w < 0.05) return 5;
    if (w < 0.07) return 4;
    if (w < 0.09) return 3;
    if (w < 0.12) return 2;
    return 1;
}

std::array<MeterSegment, 5> meterSegments(std::optional<int> filled) {
    std::array<MeterSegment, 5> segments{};
    for (int i = 0; i < 5; ++i) {
        // With filled at 3, segments 0 to 2 are filled and 3 and 4 empty. The value is only
        // compared with the index, so one outside 0 to 5 gives an all-empty or all-filled meter
        // without reaching past the array.
        segments[i] = !filled ? MeterSegment::unrated : (i < *filled ? MeterSegment::filled : MeterSegment::empty);
    }
    return segments;
}

ModelProviderBadge ModelProviderBadge::make(std::string_view provider, bool isLocal) {
    // Lower-casing first lets the searches below match any capitalisation, and searching for a
    // substring lets the provider text hold other words as well.
    const std::string lower = base::text::lowercased(provider);
    if (lower.find("nvidia") != std::string::npos) return {Kind::nvidia, isLocal};
    if (lower.find("cohere") != std::string::npos) return {Kind::cohere, isLocal};
    if (lower.find("openai") != std::string::npos) return {Kind::openAI, isLocal};
    return {Kind::generic, isLocal};
}

std::string_view ModelProviderBadge::symbol() const {
    switch (kind) {
        case Kind::nvidia: return "cpu.fill";
        case Kind::cohere: return "circle.hexagongrid.fill";
        case Kind::openAI: return "cloud.fill";
        // Only the generic badge depends on where the model runs; the named providers keep one
        // symbol for local and cloud models.
        case Kind::generic: return isLocal ? "cpu.fill" : "cloud.fill";
    }
    return "cpu.fill";
}

std::optional<DynamicColor> ModelProviderBadge::tint() const {
    // Both halves of the DynamicColor get the same value, so a provider's colour does not vary
    // with the theme.
    auto fixed = [](Rgb rgb) { return DynamicColor{rgb, rgb}; };
    switch (kind) {
        case Kind::nvidia: return fixed({118, 185, 0});
        case Kind::cohere: return fixed({255, 119, 89});
        case Kind::openAI: return fixed({16, 163, 127});
        // The explicit std::optional gives both branches of the conditional a common type, which a
        // bare colour and std::nullopt lack.
        case Kind::generic: return isLocal ? std::optional(Palette::success) : std::nullopt;
    }
    return std::nullopt;
}

std::string languageSummary(const core::SpeechModelDescriptor& descriptor) {
    const auto& languages = descriptor.supportedLanguages;
    // Tested before the count, so one automatic entry decides the text however many languages are
    // listed beside it.
    if (languages.count(core::SpeechLanguage::automatic) != 0) return "100+ via auto";
    // Up to eight languages are spelled out; nine give "9 languages".
    if (languages.size() > 8) return std::to_string(languages.size()) + " languages";
    std::vector<std::string> names;
    for (auto language : languages) names.emplace_back(core::displayName(language));
    // Sorts by the displayed names, so the text does not depend on the order in which the
    // descriptor holds its languages. An empty set passes through and yields an empty string.
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
    return joined;
}

// A measured size wins over location and estimate. The labels double as lookup keys in
// metadataExplanation: "Size on disk" and "Download" have an explanation there, while "Size" has
// none and so gets its value as tooltip.
std::optional<ModelSizeLine> sizeSummary(const core::SpeechModelDescriptor& descriptor,
                                         const std::optional<ModelCardState>& state) {
    if (state && state->installedBytes) return ModelSizeLine{"Size on disk", bytes(*state->installedBytes)};
    if (descriptor.location == core::ModelLocation::cloud) return ModelSizeLine{"Size", "Runs remotely"};
    if (!descriptor.approximateDownloadBytes) return std::nullopt;
    // The approximation sign marks the figure as an estimate; compactSize shows the same number
    // without it.
    return ModelSizeLine{"Download", "\u2248 " + bytes(*descriptor.approximateDownloadBytes)};
}

// Follows the same precedence as sizeSummary but returns text in every case, with a dash when no
// size is known, so the column is not left blank.
std::string compactSize(const core::SpeechModelDescriptor& descriptor, const std::optional<ModelCardState>& state) {
    if (state && state->installedBytes) return bytes(*state->installedBytes);
    if (descriptor.location == core::ModelLocation::cloud) return "Cloud";
    if (!descriptor.approximateDownloadBytes) return "\u2014";
    return bytes(*descriptor.approximateDownloadBytes);
}

// Matches labels exactly, including case. Rewording a label in metadataCells or sizeSummary
// without changing it here makes that cell fall back to showing its value as the tooltip.
std::optional<std::string> metadataExplanation(std::string_view label) {
    if (label == "Speed") {
        return "Seconds of audio transcribed per second of processing. 60\u00d7 means a minute of speech finishes in "
               "about a second. Higher is faster.";
    }
    if (label == "Strict WER") {
        return "Word error rate on the pinned benchmark corpus, counting every difference including formatting. "
               "Lower is more accurate.";
    }
    if (label == "Product WER")
        return "Word error rate after equating number and unit formatting. Lower is more accurate.";
    if (label == "Preparation") return "Time to bring the model online from cold. Lower is better.";
    if (label == "First inference") return "Time from prepared model to first transcript. Lower is better.";
    if (label == "Size on disk") return "Measured in your data folder after installation.";
    if (label == "Download") return "Estimated transfer size. The exact figure is measured once installed.";
    return std::nullopt;
}

std::vector<ModelMetadataCell> metadataCells(const core::SpeechModelDescriptor& d,
                                             const std::optional<ModelCardState>& state) {
    std::vector<ModelMetadataCell> cells;
    auto add = [&](std::string label, std::string value) {
        // Has to run before the next line, which moves label and value away; the tooltip is looked
        // up by the one and may be a copy of the other.
        std::string tooltip = metadataExplanation(label).value_or(value);
        cells.push_back({std::move(label), std::move(value), std::move(tooltip)});
    };
    using base::format::sprintf;
    add("Provider", d.provider);
    add("Languages", languageSummary(d));
    // With no size known the cell is left out, as are the measured cells below when their field is
    // absent.
    if (auto size = sizeSummary(d, state)) add(size->label, size->value);
    if (d.usagePricing) {
        // An absent flag counts as an exact price. A rate of 0.006 then reads "$0.0060 / min", and
        // with the flag set "~$0.0060 / min".
        const bool estimate = d.usagePricing->minuteRateIsEstimate.value_or(false);
        add("Cost", sprintf(estimate ? "~$%.4f / min" : "$%.4f / min", d.usagePricing->usdPerAudioMinute));
    } else if (d.location == core::ModelLocation::cloud) {
        add("Cost", "Not separately published");
    }
    if (d.measuredSpeedX) add("Speed", sprintf("%.1f\u00d7 realtime", *d.measuredSpeedX));
    // Word error rates are stored as fractions, so 0.0634 becomes "6.34%".
    if (d.measuredWER) add("Strict WER", sprintf("%.2f%%", *d.measuredWER * 100));
    if (d.measuredProductWER) add("Product WER", sprintf("%.2f%%", *d.measuredProductWER * 100));
    if (d.measuredPreparationSeconds) add("Preparation", sprintf("%.2f s", *d.measuredPreparationSeconds));
    if (d.measuredFirstInferenceSeconds) add("First inference", sprintf("%.2f s", *d.measuredFirstInferenceSeconds));
    return cells;
}

// Fields without a source in the descriptor keep their defaults: the optionals stay absent and the
// two plain strings empty. A revision shorter than ten characters is shown whole, since substr
// stops at the end of the string.
ModelDetailLines detailLines(const core::SpeechModelDescriptor& d) {
    ModelDetailLines lines;
    // The catalogue's figures come from its own benchmark runs: said so, so
    // nobody reads them as this computer's.
    if (d.evidenceLabel) lines.evidence = "Catalogue benchmark, not this computer: " + *d.evidenceLabel;
    if (d.benchmarkArtifact) {
        lines.artifact = d.benchmarkArtifact;
        lines.artifactTooltip = "Pinned benchmark artifact: " + *d.benchmarkArtifact;
    }
    // The revision is 40 hexadecimal digits when it comes from the catalogue.
    if (d.sourceRevision) lines.revision = "Weights pinned at " + d.sourceRevision->substr(0, 10);
    if (d.license) {
        lines.license = d.license->name + " \u00b7 " + d.license->notice;
        lines.licenseURL = d.license->sourceURL;
    }
    return lines;
}

std::string accuracyHelp(std::optional<double> wer) {
    if (!wer) return "Accuracy has not been measured for this route.";
    return base::format::sprintf("Accuracy \u00b7 %.2f%% strict WER. Lower is more accurate.", *wer * 100);
}

std::string speedHelp(std::optional<double> speedX) {
    if (!speedX) return "Speed has not been measured for this route.";
    // Keeps the division below meaningful: zero has no finite quotient, a negative speed would
    // promise a negative time, and infinity would print as 0.0 s.
    if (!std::isfinite(*speedX) || *speedX <= 0) {
        return "Speed has no usable measurement for this route.";
    }
    // A speed of 120 reads "120.0× realtime" and gives 60 / 120, so "about 0.5 s".
    return base::format::sprintf(
        "Speed \u00b7 %.1f\u00d7 realtime, so a minute of audio finishes in about %.1f s. Higher is faster.", *speedX,
        60.0 / *speedX);
}

bool isModelSelected(bool usesAutomaticModel, const core::SpeechModelID& selected, const core::SpeechModelID& id) {
    return !usesAutomaticModel && selected == id;
}

// Reduces each status to a single control for the narrow column. The failure text and progress
// message are dropped here; primaryActions shows them in the expanded card.
ModelCardControl compactAction(const ModelCardContext& card) {
    using S = Control::Style;
    const ModelCardStatus status = card.status();
    switch (status.kind) {
        case Kind::downloading: return progress(status.fraction, ModelCardLayout::meterColumn);
        case Kind::failed:
            // A cloud model's retry would be refused by the store: its key is
            // what needs attention.
            return card.isLocal() ? button("Retry", ModelCardAction::download, S::bordered)
                                  : button("Configure", ModelCardAction::configure, S::bordered);
        case Kind::checking: return plain(Control::Kind::spinner);
        case Kind::notInstalled:
            // Only the download waits for a running capture or transcription; opening the
            // configuration stays possible.
            return card.isLocal() ? button("Download", ModelCardAction::download, S::bordered, !card.busy)
                                  : button("Configure", ModelCardAction::configure, S::bordered);
        // Disabled while a key check is already running; the busy flag plays no part here.
        case Kind::configured: return button("Verify", ModelCardAction::verify, S::bordered, !card.credentialChecking);
        case Kind::ready:
            if (card.isSelected) return plain(Control::Kind::inUseLabel, "In use");
            return button("Use", ModelCardAction::use, S::bordered, !card.busy);
        case Kind::researchOnly: return plain(Control::Kind::secondaryText, "Evidence only");
    }
    // Only a value outside the enum gets here; it is shown like checking.
    return plain(Control::Kind::spinner);
}

// The order of each returned list is the order on screen, so a status text goes before the button
// that acts on it.
std::vector<ModelCardControl> primaryActions(const ModelCardContext& card) {
    using S = Control::Style;
    const ModelCardStatus status = card.status();
    switch (status.kind) {
        case Kind::downloading:
            return {progress(status.fraction, 108), plain(Control::Kind::progressDetail, status.text),
                    button("Pause", ModelCardAction::pause, S::link)};
        case Kind::failed:
            return {plain(Control::Kind::failedTitle, "Failed"), plain(Control::Kind::failureMessage, status.text),
                    card.isLocal() ? button("Retry", ModelCardAction::download, S::standard)
                                   : button("Configure", ModelCardAction::configure, S::standard)};
        case Kind::checking: return {plain(Control::Kind::spinner)};
        case Kind::notInstalled: {
            if (card.isLocal())
                return {button("Download", ModelCardAction::download, S::borderedProminent, !card.busy)};
            Control configure = button("Configure", ModelCardAction::configure, S::bordered);
            // The visible text is the same on each such card, so the accessibility label adds the
            // model's name to tell them apart.
            configure.accessibilityLabel = "Configure " + card.descriptor.name;
            return {configure};
        }
        case Kind::configured: {
            Control pill = plain(Control::Kind::pill, "Unverified");
            pill.pillTint = Palette::warning;
            return {pill, button("Verify", ModelCardAction::verify, S::bordered, !card.credentialChecking)};
        }
        case Kind::ready: {
            std::vector<Control> controls;
            if (card.isSelected) {
                // Made with plain() rather than button() so that no action is attached: it looks
                // like a button but only marks the choice.
                Control selected = plain(Control::Kind::button, "Selected");
                selected.style = S::bordered;
                selected.enabled = false;
                controls.push_back(selected);
            } else {
                controls.push_back(button("Use", ModelCardAction::use, S::borderedProminent, !card.busy));
            }
            // Offered for the selected model as well, but only for local ones, and held back while
            // busy.
            if (card.isLocal())
                controls.push_back(button("Remove", ModelCardAction::remove, S::destructiveLink, !card.busy));
            return controls;
        }
        case Kind::researchOnly:
            return {plain(Control::Kind::pill, "Evidence only"), plain(Control::Kind::captionText, "Not runnable")};
    }
    return {};
}

// Statuses other than ready and downloading give an empty list, and so does a ready cloud model
// that is already selected.
std::vector<ModelMenuItem> contextMenu(const ModelCardContext& card) {
    std::vector<ModelMenuItem> items;
    const ModelCardStatus status = card.status();
    if (status.kind == Kind::ready) {
        if (!card.isSelected) items.push_back({"Use this model", ModelCardAction::use, true, false});
        if (card.isLocal()) items.push_back({"Remove", ModelCardAction::remove, !card.busy, true});
    } else if (status.kind == Kind::downloading) {
        items.push_back({"Pause download", ModelCardAction::pause, true, false});
    }
    return items;
}

}  // namespace vantoril::app
