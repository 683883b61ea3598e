/*
 * Defines two enumerations and gives each a RawEnum specialisation, which is all that toString,
 * fromString, allCases and the JSON coding need to handle them. The link between a case and its
 * text is position alone, so each list must follow its enumeration's order.
 */
#pragma once
// Where a meeting's second-opinion review stands and why it was skipped.
// History entries store both by their raw names and diagnostics events carry
// them, so they are defined once here.

#include <array>
#include <string_view>

#include "core/models/raw_enum.h"

namespace vantoril::core {

enum class MeetingQualityReviewState { notRequested, pending, running, keptPrimary, improved, failedOpen, cancelled };

// none comes first and so has value 0, which makes it the result of value-initialising this type.
enum class MeetingQualitySkipReason {
    none,
    disabled,
    wrongMode,
    cloudPrimary,
    shortAudio,
    unsupportedPrimary,
    secondaryNotInstalled,
    insufficientMemory,
    missingTimings,
    unstable,
    cancelled,
    failed,
};

// Must be visible wherever the enumeration is converted or coded, since the RawValueEnum
// constraint fails without it.
template <>
struct RawEnum<MeetingQualityReviewState> {
    static constexpr std::string_view typeName = "MeetingQualityReviewState";
    // toString indexes this array with no range check: keptPrimary has value 3 and yields element
    // 3. A new case needs its text at the same position and a larger array size.
    static constexpr std::array<std::string_view, 7> rawValues = {
        "notRequested", "pending", "running", "keptPrimary", "improved", "failedOpen", "cancelled"};
};

template <>
struct RawEnum<MeetingQualitySkipReason> {
    static constexpr std::string_view typeName = "MeetingQualitySkipReason";
    // "cancelled" is also a review state, but there it is element 6 and here element 10, so
    // convert through the right type.
    static constexpr std::array<std::string_view, 12> rawValues = {"none",
                                                                   "disabled",
                                                                   "wrongMode",
                                                                   "cloudPrimary",
                                                                   "shortAudio",
                                                                   "unsupportedPrimary",
                                                                   "secondaryNotInstalled",
                                                                   "insufficientMemory",
                                                                   "missingTimings",
                                                                   "unstable",
                                                                   "cancelled",
                                                                   "failed"};
};

}  // namespace vantoril::core
