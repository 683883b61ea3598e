/*
 * Turns preference and status values into display text and keeps no state between calls; models
 * and prices are read from the catalogue. Fixed captions come back as views of string literals,
 * which stay valid for the whole run, while text with numbers or names in it is returned as an
 * owned string. History counts go through the caller's LocaleFormatting, whereas the clean-up
 * caption and the cost estimate format their own numbers. The switches have no default case: a
 * value outside the listed enumerators falls through to an empty string.
 */
#include "app/presenters/settings_texts.h"

#include <cstdio>

#include "app/presenters/locale_formatting.h"
#include "base/text/character_set.h"
#include "core/catalog/vantoril_models.h"

namespace vantoril::app {

// The preference matters only while the status is unknown or disabled, where it tells a pending
// request from a plain "off". In the other states the status alone picks the text.
std::string_view launchAtLoginDetail(LaunchAtLoginStatus status, bool launchAtLogin) {
    switch (status) {
        case LaunchAtLoginStatus::unknown:
        case LaunchAtLoginStatus::disabled:
            return launchAtLogin ? "Launch at login will be enabled when onboarding finishes."
                                 : "Vantoril will start only when you open it.";
        case LaunchAtLoginStatus::enabled: return "Vantoril will be available after you log in.";
        case LaunchAtLoginStatus::requiresApproval:
            return "Your desktop requires approval before Vantoril starts at login.";
        case LaunchAtLoginStatus::unavailable: return "Launch at login is unavailable for this build.";
        case LaunchAtLoginStatus::failed:
            return "The setting could not be updated. Check that your autostart folder is writable, then try again.";
    }
    return "";
}

std::vector<ModelOption> fixedModelOptions() {
    std::vector<ModelOption> options;
    for (const auto& descriptor : core::VantorilModels::all()) {
        // Models with another integration status are skipped without reordering the rest, so the
        // picker keeps the catalogue's order.
        if (descriptor.integrationStatus != core::ModelIntegrationStatus::available) continue;
        options.push_back({descriptor.id, descriptor.name});
    }
    return options;
}

std::string smartCleanupCaption() {
    char seconds[16];
    // One decimal is always printed, so 2.0 reads "2.0 seconds"; the limit goes through
    // std::to_string and reads "1200", without digit grouping.
    std::snprintf(seconds, sizeof seconds, "%.1f", 2.0);
    return "Optional on-device cleanup runs only after Clean fillers, for text up to " + std::to_string(1200) +
           " characters. It falls back to the deterministic text after " + seconds +
           " seconds, on a safety rejection, or on any error.";
}

CleanupStatusLine cleanupStatusLine(const std::optional<std::string>& unavailableMessage) {
    // Presence decides, not content: an empty message still yields a line that is not ready.
    if (unavailableMessage) return {*unavailableMessage, false};
    return {"The on-device language model is ready and processing stays on this computer.", true};
}

bool smartCleanupEnabled(bool cleanDictation, bool cleanerAvailable) { return cleanDictation && cleanerAvailable; }

std::string historyLimitTitle(HistoryEntryLimit limit, const LocaleFormatting& formatting) {
    // The enumerator's numeric value is the entry count itself, so a new limit must be declared
    // with its count as its value.
    return formatting.groupedInteger(static_cast<std::int64_t>(limit));
}

std::string historyRetentionDetail(bool unlimited, HistoryEntryLimit limit, const LocaleFormatting& formatting) {
    // The limit is ignored here, so callers may pass whichever value is stored.
    if (unlimited) return "Vantoril keeps all History entries on this computer until you delete them.";
    return "Vantoril keeps the newest " + historyLimitTitle(limit, formatting) +
           " entries and deletes older entries automatically. The default is 500.";
}

std::optional<std::string> historyLimitConfirmation(std::size_t storedEntries, HistoryEntryLimit newLimit,
                                                    const LocaleFormatting& formatting) {
    const auto keep = static_cast<std::size_t>(newLimit);
    // Returning here also protects the unsigned subtraction below, which would wrap round to a
    // huge count if fewer entries were stored than the limit keeps.
    if (storedEntries <= keep) return std::nullopt;
    // With 620 stored entries and a limit of 500, 120 are announced as "older entries"; with 501
    // stored, the single one gets the singular form.
    const auto removed = static_cast<std::int64_t>(storedEntries - keep);
    return "Keep only the newest " + historyLimitTitle(newLimit, formatting) + " entries? " +
           formatting.groupedInteger(removed) + (removed == 1 ? " older entry" : " older entries") +
           " will be deleted.";
}

std::string_view title(RealtimeDelay delay) {
    switch (delay) {
        case RealtimeDelay::minimal: return "Minimal";
        case RealtimeDelay::low: return "Low";
        case RealtimeDelay::medium: return "Medium";
        case RealtimeDelay::high: return "High";
        case RealtimeDelay::xhigh: return "XHigh";
    }
    return "";
}

std::string_view description(RealtimeDelay delay) {
    switch (delay) {
        case RealtimeDelay::minimal: return "Earliest partial text; validate quality on real accents and noise.";
        case RealtimeDelay::low: return "Low-latency live captions. This is Vantoril's default.";
        case RealtimeDelay::medium: return "Balanced latency and transcription quality.";
        case RealtimeDelay::high: return "More audio context before text appears.";
        case RealtimeDelay::xhigh: return "Most context and delay; use when accuracy matters more than immediacy.";
    }
    return "";
}

std::string_view title(CloudSessionLimit limit) {
    switch (limit) {
        case CloudSessionLimit::fifteenMinutes: return "15 minutes";
        case CloudSessionLimit::thirtyMinutes: return "30 minutes";
        case CloudSessionLimit::oneHour: return "1 hour";
        case CloudSessionLimit::twoHours: return "2 hours";
    }
    return "";
}

namespace {

// A model that the catalogue lacks, or that has no usage pricing, counts as 0, so its part of the
// summary reads "$0.000". The descriptor is tested first because the pricing is read through it.
double settingsSessionCost(const core::SpeechModelID& id, double seconds) {
    const auto descriptor = core::VantorilModels::descriptor(id);
    if (!descriptor || !descriptor->usagePricing) return 0;
    return descriptor->usagePricing->estimatedCost(seconds, std::nullopt);
}

}  // namespace

std::string cloudCostSummary(CloudSessionLimit limit) {
    // The enumerator's value is taken as minutes: a value of 60 becomes 3600 seconds.
    const double seconds = static_cast<double>(static_cast<int>(limit)) * 60.0;
    // snprintf with "%.3f" follows the C locale, which the process never
    // changes: the separator is always a full stop.
    char costs[160];
    // The arguments must stay in the order file, live, diarization to match the words in the
    // format. snprintf cuts the text off at the buffer's size instead of writing past it.
    std::snprintf(costs, sizeof costs, "about $%.3f file, $%.3f live, or $%.3f diarization.",
                  settingsSessionCost(core::VantorilModels::openAITranscribe, seconds),
                  settingsSessionCost(core::VantorilModels::openAILiveTranscribe, seconds),
                  settingsSessionCost(core::VantorilModels::openAIDiarize, seconds));
    return "The selected limit (" + std::string(title(limit)) +
           ") applies to each file request and live session. At published rates: " + costs +
           " Diarization is an estimated per-minute equivalent; provider usage and billing are authoritative.";
}

// Trimming serves the test only; the draft itself is not changed here.
bool canSaveKeyDraft(std::string_view draft) { return !base::text::trimmed(draft).empty(); }

std::string_view keyFieldTitle(bool hasStoredKey) { return hasStoredKey ? "Replace stored API key" : "OpenAI API key"; }

}  // namespace vantoril::app
