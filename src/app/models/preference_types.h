/*
 * Persisted values take different forms here. Some enums carry explicit or positional integers,
 * and two of them have a checked conversion from a raw number; others get a table of names through
 * a RawEnum specialisation; the structs read and write themselves as JSON objects. Numbers, names
 * and keys all end up in stored data, so changing one alters how existing preferences are read.
 */
#pragma once
// The small value types the preferences store persists for other parts of
// the application: media handling while recording, the capsule's place,
// onboarding progress, appearance and the cloud realtime delay.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "core/models/raw_enum.h"

namespace vantoril::app {

enum class PlaybackBehavior { pause, lowerVolume, mute, keepPlaying };
enum class AccentTheme { cobalt, evergreen, iris, verdigris, claret, graphite };
enum class AppearancePreference { system, light, dark };
enum class RealtimeDelay { minimal, low, medium, high, xhigh };

// Stored as its integer raw value 0..6.
enum class OnboardingStep { welcome, diagnostics, model, shortcut, practice, modes, ready };
// Steps are numbered by position, so inserting or reordering one changes the meaning of numbers
// already stored; ready must stay last because it is the upper bound of the check.
std::optional<OnboardingStep> onboardingStepFromRaw(long long raw) noexcept;

// Stored as minutes; `fromRaw` accepts exactly the four values.
enum class HistoryEntryLimit {
    // The enumerator's value is the stored number itself. A new limit also needs its own case in
    // historyEntryLimitFromRaw, or its number is rejected on reading.
    oneHundred = 100,
    twoHundredFifty = 250,
    fiveHundred = 500,
    oneThousand = 1000,
    twoThousandFiveHundred = 2500,
    fiveThousand = 5000,
    tenThousand = 10000,
};
std::optional<HistoryEntryLimit> historyEntryLimitFromRaw(long long raw) noexcept;

enum class CloudSessionLimit { fifteenMinutes = 15, thirtyMinutes = 30, oneHour = 60, twoHours = 120 };

struct QuickAccessSnapPoint {
    // These defaults apply to a default-constructed point only; decode requires both keys.
    int column = 2;
    int row = 0;
    static QuickAccessSnapPoint decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const QuickAccessSnapPoint&, const QuickAccessSnapPoint&) = default;
};

struct QuickAccessPlacement {
    // May be absent, and is then left out of the JSON.
    std::optional<std::string> displayID;
    QuickAccessSnapPoint snapPoint;
    static QuickAccessPlacement decode(const base::json::ObjectReader& reader);
    void encode(base::json::ObjectWriter& writer) const;
    friend bool operator==(const QuickAccessPlacement&, const QuickAccessPlacement&) = default;
};

}  // namespace vantoril::app

// The specialisations are written at global scope with qualified names, and must be seen before
// any use that would instantiate RawEnum for these enums.
template <>
struct vantoril::core::RawEnum<vantoril::app::PlaybackBehavior> {
    static constexpr std::string_view typeName = "PlaybackBehavior";
    // The names follow the enumerators' order, so index 1 is lowerVolume in both. Add or move an
    // entry in both places together, and keep the array's size in step.
    static constexpr std::array<std::string_view, 4> rawValues = {"pause", "lowerVolume", "mute", "keepPlaying"};
};
template <>
struct vantoril::core::RawEnum<vantoril::app::AccentTheme> {
    static constexpr std::string_view typeName = "AccentTheme";
    static constexpr std::array<std::string_view, 6> rawValues = {"cobalt",    "evergreen", "iris",
                                                                  "verdigris", "claret",    "graphite"};
};
template <>
struct vantoril::core::RawEnum<vantoril::app::AppearancePreference> {
    static constexpr std::string_view typeName = "AppearancePreference";
    static constexpr std::array<std::string_view, 3> rawValues = {"system", "light", "dark"};
};
template <>
struct vantoril::core::RawEnum<vantoril::app::RealtimeDelay> {
    static constexpr std::string_view typeName = "RealtimeDelay";
    static constexpr std::array<std::string_view, 5> rawValues = {"minimal", "low", "medium", "high", "xhigh"};
};
