/*
 * Gives tests fixed dates, predictable identifiers and ready entries, so that equal arguments
 * build equal values.
 */
#pragma once
// Small builders shared by the vocabulary tests.

#include <string>
#include <vector>

#include "base/value/date.h"
#include "base/value/uuid.h"
#include "core/vocabulary/vocabulary_entry.h"

namespace vantoril::core::testing {

// The text must be a valid ISO 8601 date, because the parsed result is dereferenced directly.
inline base::Date date(const char* iso) { return *base::parseISO8601(iso); }

inline base::UUID uuid(int n) {
    // The low 16 bits of n fill the last two bytes, high byte first: 600 gives 2 and 88. Values
    // from 0 to 65535 stay distinct.
    base::UUID::Bytes bytes{};
    bytes[15] = static_cast<std::uint8_t>(n);
    bytes[14] = static_cast<std::uint8_t>(n >> 8);
    return base::UUID(bytes);
}

// A normalised entry, everywhere, manual, created 2026-03-01.
inline VocabularyEntry entry(const std::string& term, const std::vector<std::string>& heardAs = {}, int id = 1,
                             std::int64_t useCount = 0) {
    return VocabularyEntry(uuid(id), term, heardAs, VocabularyScope::everywhere(), VocabularySource::manual,
                           date("2026-03-01T09:30:00Z"), useCount);
}

}  // namespace vantoril::core::testing
