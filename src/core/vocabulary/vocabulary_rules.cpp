/*
 * Checks, ranks, counts and merges whole lists of entries, working on copies so that the caller's
 * lists stay as they were. merging ends in validate, so a merged list meets the same limits as an
 * edited one. hints and biasTerms share one ranking, which puts the use counts raised by
 * recordingUse first. Terms are matched by VocabularyKey::term and heard-as forms by their phrase
 * key, so the maps here hold keys and not the written texts.
 */
#include "core/vocabulary/vocabulary_rules.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "core/vocabulary/transcript_lexical_normalizer.h"
#include "core/vocabulary/vocabulary_key.h"
#include "core/vocabulary/vocabulary_text.h"

namespace vantoril::core {

namespace {

using Entries = std::vector<VocabularyEntry>;
using Normalizer = TranscriptLexicalNormalizer;

// Keeps length and order, so a position in the result is also the position in the input that an
// error reports.
Entries normalizedAll(const Entries& entries) {
    Entries out;
    out.reserve(entries.size());
    for (const VocabularyEntry& entry : entries) out.push_back(entry.normalized());
    return out;
}

// The applicable entries in rank order, one per term key, at most limit.
std::vector<const VocabularyEntry*> ranked(const Entries& entries, std::optional<std::string_view> bundleIdentifier,
                                           int limit) {
    // The pointers refer into the caller's list and hold only while that list lives and is not
    // changed.
    std::vector<const VocabularyEntry*> out;
    // The loop below compares the size after adding an entry, so a limit of 0 would never be met,
    // and a negative one would turn into a huge size_t.
    if (limit <= 0) return out;
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].scope.includes(bundleIdentifier)) positions.push_back(i);
    // The position as last criterion leaves no ties, so the order is definite although std::sort
    // is not stable. With equal dates, use counts 5, 9, 5 give the positions 1, 0, 2.
    std::sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        const VocabularyEntry& x = entries[a];
        const VocabularyEntry& y = entries[b];
        if (x.useCount != y.useCount) return x.useCount > y.useCount;
        if (x.createdAt != y.createdAt) return x.createdAt < y.createdAt;
        return a < b;
    });
    std::unordered_set<std::string> seen;
    for (std::size_t position : positions) {
        const VocabularyEntry& entry = entries[position];
        if (entry.term.empty()) continue;
        // Comes after the sort, so among entries with the same term key the highest ranked one is
        // kept.
        if (!seen.insert(VocabularyKey::term(entry.term)).second) continue;
        out.push_back(&entry);
        if (out.size() == static_cast<std::size_t>(limit)) break;
    }
    return out;
}

// The separator marks where the term key ends; without it "ab" with "c" and "a" with "bc" would
// give the same key.
std::string useKey(std::string_view termKey, std::string_view phraseKey) {
    std::string key(termKey);
    key += VocabularyKey::compoundSeparator;
    key.append(phraseKey);
    return key;
}

// Appends the forms to target up to the per-entry limit; a form whose phrase
// key already has an owner (any entry) is dropped, a form without a key is
// kept for validation to reject.
std::vector<std::string> unioned(const std::vector<std::string>& forms, std::vector<std::string> target,
                                 std::size_t owner, std::unordered_map<std::string, std::size_t>& ownerBySpokenKey) {
    for (const std::string& form : forms) {
        // Tested before the form is claimed, so a full entry does not become the owner of a form
        // it cannot store, and a later entry may still take it.
        if (target.size() >= static_cast<std::size_t>(VocabularyRules::maximumHeardAsPerEntry)) break;
        std::optional<std::string> key = Normalizer::phraseKey(form);
        if (!key) {
            target.push_back(form);
            continue;
        }
        if (ownerBySpokenKey.count(*key)) continue;
        ownerBySpokenKey.emplace(std::move(*key), owner);
        target.push_back(form);
    }
    return target;
}

}  // namespace

Entries VocabularyRules::validate(const Entries& entries) {
    // Stopping here also keeps the positions small enough for the int indices used below.
    if (entries.size() > static_cast<std::size_t>(maximumEntries))
        throw VocabularyError::tooManyEntries(maximumEntries);
    Entries normalized = normalizedAll(entries);
    std::unordered_map<std::string, int> termIndex;
    std::unordered_map<std::string, int> heardAsIndex;
    for (std::size_t position = 0; position < normalized.size(); ++position) {
        const int i = static_cast<int>(position);
        const VocabularyEntry& entry = normalized[position];
        if (entry.term.empty()) throw VocabularyError::emptyTerm(i);
        if (vocabulary_text::characterCount(entry.term) > static_cast<std::size_t>(maximumTermLength))
            throw VocabularyError::termTooLong(i, maximumTermLength);
        // emplace leaves an existing value alone, so on a repeat term->second is the first
        // position with that key. Term keys A, B, A throw duplicateTerm(2, 0).
        const auto [term, newTerm] = termIndex.emplace(VocabularyKey::term(entry.term), i);
        if (!newTerm) throw VocabularyError::duplicateTerm(i, term->second);
        if (entry.heardAs.size() > static_cast<std::size_t>(maximumHeardAsPerEntry))
            throw VocabularyError::tooManyHeardAs(i, maximumHeardAsPerEntry);
        for (const std::string& form : entry.heardAs) {
            if (vocabulary_text::characterCount(form) > static_cast<std::size_t>(maximumHeardAsLength))
                throw VocabularyError::heardAsTooLong(i, maximumHeardAsLength);
            std::optional<std::string> key = Normalizer::phraseKey(form);
            if (!key) throw VocabularyError::unsupportedHeardAs(i);
            // Normalising has already removed repeated keys within one entry, so an owner found
            // here is an earlier entry.
            const auto [owner, newForm] = heardAsIndex.emplace(std::move(*key), i);
            if (!newForm) throw VocabularyError::duplicateHeardAs(i, owner->second);
        }
    }
    return normalized;
}

std::vector<TranscriptAlias> VocabularyRules::aliases(const Entries& entries,
                                                      std::optional<std::string_view> bundleIdentifier) {
    // Follows list order and has no limit or ranking, unlike hints and biasTerms.
    std::vector<TranscriptAlias> out;
    for (const VocabularyEntry& entry : entries) {
        if (!entry.scope.includes(bundleIdentifier)) continue;
        for (const std::string& form : entry.heardAs) out.emplace_back(form, entry.term);
    }
    return out;
}

std::vector<std::string> VocabularyRules::hints(const Entries& entries,
                                                std::optional<std::string_view> bundleIdentifier, int limit) {
    std::vector<std::string> out;
    for (const VocabularyEntry* entry : ranked(entries, bundleIdentifier, limit)) out.push_back(entry->term);
    return out;
}

std::vector<VocabularyBiasTerm> VocabularyRules::biasTerms(const Entries& entries,
                                                           std::optional<std::string_view> bundleIdentifier,
                                                           int limit) {
    std::vector<VocabularyBiasTerm> out;
    for (const VocabularyEntry* entry : ranked(entries, bundleIdentifier, limit))
        out.emplace_back(entry->term, entry->heardAs);
    return out;
}

Entries VocabularyRules::recordingUse(const std::vector<TranscriptAlias>& applied, const Entries& entries) {
    if (applied.empty()) return entries;
    std::unordered_map<std::string, std::int64_t> counts;
    for (const TranscriptAlias& alias : applied) {
        std::optional<std::string> spokenKey = Normalizer::phraseKey(alias.spoken);
        if (!spokenKey) continue;
        // Counts per pair of term and spoken form, so a form applied for one term adds nothing to
        // an entry with another term.
        ++counts[useKey(VocabularyKey::term(alias.written), *spokenKey)];
    }
    Entries out = entries;
    for (VocabularyEntry& entry : out) {
        const std::string termKey = VocabularyKey::term(entry.term);
        std::int64_t total = 0;
        // Sums over all forms of the entry: one form applied twice and another once raise its use
        // count by 3.
        for (const std::string& form : entry.heardAs) {
            std::optional<std::string> key = Normalizer::phraseKey(form);
            if (!key) continue;
            if (auto found = counts.find(useKey(termKey, *key)); found != counts.end()) total += found->second;
        }
        if (total <= 0) continue;
        // Saturates instead of overflowing.
        const std::int64_t room = std::numeric_limits<std::int64_t>::max() - std::max<std::int64_t>(entry.useCount, 0);
        // For a count of the maximum minus 2 the room is 2, so a total of 2 reaches the maximum
        // exactly and a total of 3 is cut to it. The room takes a negative count as 0 because
        // subtracting a negative number from the maximum would overflow.
        entry.useCount = total > room ? std::numeric_limits<std::int64_t>::max() : entry.useCount + total;
    }
    return out;
}

Entries VocabularyRules::merging(const Entries& incoming, const Entries& current) {
    Entries merged = normalizedAll(current);
    std::unordered_map<std::string, std::size_t> positionByTerm;
    std::unordered_set<base::UUID> identifiers;
    std::unordered_map<std::string, std::size_t> ownerBySpokenKey;
    for (std::size_t position = 0; position < merged.size(); ++position) {
        // If the current list repeats a term key the last position wins here, but both entries
        // stay in the list and validate then throws.
        positionByTerm[VocabularyKey::term(merged[position].term)] = position;
        identifiers.insert(merged[position].id);
        for (const std::string& form : merged[position].heardAs)
            if (std::optional<std::string> key = Normalizer::phraseKey(form)) ownerBySpokenKey[*key] = position;
    }
    for (const VocabularyEntry& raw : incoming) {
        const VocabularyEntry entry = raw.normalized();
        const std::string termKey = VocabularyKey::term(entry.term);
        if (auto found = positionByTerm.find(termKey); found != positionByTerm.end()) {
            VocabularyEntry& target = merged[found->second];
            // The present entry keeps its id, spelling, scope, source, date and use count. If it
            // has 7 forms and 3 unowned ones come in, the first is added and the other two are
            // dropped.
            target.heardAs = unioned(entry.heardAs, std::move(target.heardAs), found->second, ownerBySpokenKey);
            continue;
        }
        // The index the new entry will have once appended. It is needed beforehand because unioned
        // records it as the owner of the forms.
        const std::size_t position = merged.size();
        // The incoming id is kept unless an entry in the merged list already uses it; then random
        // ids are drawn until one is free.
        base::UUID id = entry.id;
        while (identifiers.count(id)) id = base::UUID::random();
        const std::vector<std::string> forms = unioned(entry.heardAs, {}, position, ownerBySpokenKey);
        merged.emplace_back(id, entry.term, forms, entry.scope, entry.source, entry.createdAt, entry.useCount);
        identifiers.insert(id);
        // Lets a later incoming entry with the same term add its forms to this one instead of
        // being appended as a duplicate.
        positionByTerm.emplace(termKey, position);
    }
    // The entry limit and the text lengths are checked only here. One failing entry, such as one
    // with a form that has no phrase key, rejects the whole merge.
    return validate(merged);
}

}  // namespace vantoril::core
