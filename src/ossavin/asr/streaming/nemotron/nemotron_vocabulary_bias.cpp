/*
 * Works out which token ids could begin or continue one of the given terms, each with its boost.
 * make turns the terms into spelled-out forms, a prefix trie and a token lookup, all held in
 * tables that clones share. During decoding, observe appends each token's text to a short tail,
 * and candidates matches the end of that tail against the trie to find what may come next. Tail
 * and cached list belong to one instance, and the cache must be dropped whenever the tail changes.
 */
#include "ossavin/asr/streaming/nemotron/nemotron_vocabulary_bias.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"

namespace ossavin {

namespace {

// The mark that opens a word in the tokenizer's pieces. pieceForm writes the same mark, so terms
// and pieces can be compared scalar by scalar.
constexpr char32_t kBiasWordStart = U'\u2581';

// Covers kana, ideographs and Hangul syllables up to U+FFFF; ideographs in the higher planes do
// not count.
bool isCjkScalar(char32_t c) {
    return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) ||
           (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool isWhiteSpaceCharacter(std::string_view character) {
    // An empty character is not white space, and a cluster is white only if each of its scalars
    // is.
    bool white = !character.empty();
    base::text::forEachScalar(
        character, [&](char32_t c, std::size_t, std::size_t) { white = white && base::text::isWhiteSpace(c); });
    return white;
}

}  // namespace

// Terms and tokenizer pieces both go through this, otherwise a composed accent in one would not
// match a combining accent in the other.
std::string NemotronVocabularyBias::normalisePiece(const std::string& piece) {
    return base::text::normalized(base::text::lowercased(piece), base::text::NormalizationForm::nfc);
}

// A weight above the maximum is ignored in favour of the default, not clamped. A weight of zero or
// less is taken as given and switches the term off.
std::optional<float> NemotronVocabularyBias::boostFor(const NemotronBiasTerm& term, float defaultBoost) {
    float boost = defaultBoost;
    if (term.weight && *term.weight <= kMaximumWeight) boost = *term.weight;  // NaN compares false
    if (!(boost > 0.0f)) return std::nullopt;
    return boost;
}

// The text and each alias are judged separately, so a text that is too short does not cost the
// term its usable aliases.
std::vector<std::string> NemotronVocabularyBias::usableSurfaces(const NemotronBiasTerm& term, float defaultBoost) {
    std::vector<std::string> used;
    if (!boostFor(term, defaultBoost)) return used;
    std::vector<const std::string*> surfaces{&term.text};
    for (const auto& alias : term.aliases) surfaces.push_back(&alias);
    for (const std::string* surface : surfaces) {
        if (base::text::scalars(*surface).size() > kMaximumSurfaceScalars) continue;
        std::size_t characters = 0;
        for (std::string_view character : base::text::graphemes(*surface))
            if (!isWhiteSpaceCharacter(character)) ++characters;
        bool cjk = false;
        base::text::forEachScalar(*surface, [&](char32_t c, std::size_t, std::size_t) { cjk = cjk || isCjkScalar(c); });
        // Counts visible characters, not scalars or spaces: "a b" has two and is refused. A single
        // CJK scalar anywhere in the surface lowers the minimum to two.
        if (characters >= (cjk ? 2u : 3u)) used.push_back(*surface);
    }
    return used;
}

// "New  York" becomes "▁new▁york": white space is dropped and the next character opens a word. A
// surface that starts with a CJK scalar gets no marks at all, not even after a space.
std::u32string NemotronVocabularyBias::pieceForm(const std::string& surface) {
    const std::string text = normalisePiece(surface);
    const auto first = base::text::firstScalar(text);
    const bool cjkStart = first && isCjkScalar(*first);
    std::u32string form;
    bool inWord = false;
    for (std::string_view character : base::text::graphemes(text)) {
        if (isWhiteSpaceCharacter(character)) {
            inWord = false;
            continue;
        }
        if (!inWord && !cjkStart) form.push_back(kBiasWordStart);
        inWord = true;
        form += base::text::scalars(character);
    }
    return form;
}

// Offers each vocabulary piece that spells a run of the form starting at the offset. For "▁new" at
// offset 2 these are "e" and "ew"; at offset 0 they are "▁ne" and "▁new", as shorter runs are
// passed over.
void NemotronVocabularyBias::accumulate(const Tables& tables, const Entry& entry, std::size_t offset,
                                        std::map<std::int64_t, float>& into) {
    const std::u32string& form = entry.pieceForm;
    // The form is fully matched, so nothing is left to offer.
    if (offset >= form.size()) return;
    std::size_t nonMarker = 0;
    for (std::size_t k = offset; k < form.size(); ++k) {
        if (form[k] != kBiasWordStart) ++nonMarker;
        const std::size_t length = k - offset + 1;
        // The mark alone would favour the start of any word, not of this term.
        if (length == 1 && form[k] == kBiasWordStart) continue;
        // A fresh start needs the mark and at least two letters.
        if (offset == 0 && form.front() == kBiasWordStart && nonMarker < 2) continue;
        const auto ids = tables.idsByPiece.find(base::text::fromScalars(form.substr(offset, length)));
        if (ids == tables.idsByPiece.end()) continue;
        for (const std::int64_t id : ids->second) {
            // When several entries propose the same id the highest boost wins; boosts do not add
            // up.
            auto [at, inserted] = into.emplace(id, entry.boost);
            if (!inserted && entry.boost > at->second) at->second = entry.boost;
        }
    }
}

// Returns null when no term leaves a usable surface, so the caller must be ready for having no
// bias. Terms past kMaximumTerms are ignored.
std::unique_ptr<NemotronVocabularyBias> NemotronVocabularyBias::make(const std::vector<NemotronBiasTerm>& terms,
                                                                     const std::map<std::int64_t, std::string>& pieces,
                                                                     float defaultBoost, std::int64_t blankId,
                                                                     bool logFlips) {
    auto tables = std::make_shared<Tables>();
    const std::size_t termCount = std::min(terms.size(), kMaximumTerms);
    for (std::size_t t = 0; t < termCount; ++t) {
        const auto boost = boostFor(terms[t], defaultBoost);
        if (!boost) continue;
        for (const auto& surface : usableSurfaces(terms[t], defaultBoost))
            tables->entries.push_back(Entry{pieceForm(surface), *boost});
    }
    if (tables->entries.empty()) return nullptr;
    // A tail longer than the longest form could not match anything more.
    for (const auto& entry : tables->entries) tables->tailCap = std::max(tables->tailCap, entry.pieceForm.size());
    tables->blankId = blankId;
    tables->logFlips = logFlips;

    for (const auto& [id, piece] : pieces) {
        // Raw spellings are kept for the log, special tokens included. Those tokens get no entry
        // in pieceById, which is why observe passes over them.
        tables->rawPieces.emplace(id, piece);
        // Special and language-tag tokens never take part.
        if (piece.size() >= 2 && piece.front() == '<' && piece.back() == '>') continue;
        const std::string key = normalisePiece(piece);
        // One key can hold several ids, as pieces that differ only in case fall together.
        tables->idsByPiece[key].push_back(id);
        tables->pieceById.emplace(id, base::text::scalars(key));
    }

    tables->trie.emplace_back();
    for (std::size_t e = 0; e < tables->entries.size(); ++e) {
        std::size_t node = 0;
        for (const char32_t c : tables->entries[e].pieceForm) {
            auto child = tables->trie[node].children.find(c);
            if (child == tables->trie[node].children.end()) {
                // Growing the vector may move its nodes, so children are stored as indices and the
                // parent is looked up again after the growth.
                tables->trie.emplace_back();
                child = tables->trie[node].children.emplace(c, tables->trie.size() - 1).first;
            }
            node = child->second;
            // Each node on the path lists the entry, so a partial match leads straight to the
            // entries it may become.
            tables->trie[node].entryIndices.push_back(e);
        }
    }
    // Starts of terms do not depend on the tail, so they are worked out once and copied into each
    // candidate list.
    for (const auto& entry : tables->entries) accumulate(*tables, entry, 0, tables->freshStart);
    return std::unique_ptr<NemotronVocabularyBias>(new NemotronVocabularyBias(std::move(tables)));
}

std::vector<NemotronDecodeBias::Candidate> NemotronVocabularyBias::candidates() const {
    if (cached_) return *cached_;
    const Tables& tables = *shared_;
    std::map<std::int64_t, float> map = tables.freshStart;
    const std::size_t a = tail_.size();
    // Tries each suffix of the tail as the beginning of an entry. With the tail "▁the▁ne" and the
    // entry "▁new", the suffix "▁ne" is followed to its node and the entry continues at offset 3,
    // which offers "w".
    for (std::size_t s = a - std::min(tables.tailCap, a); s < a; ++s) {
        std::size_t node = 0;
        bool inside = true;
        for (std::size_t i = s; i < a && inside; ++i) {
            const auto child = tables.trie[node].children.find(tail_[i]);
            inside = child != tables.trie[node].children.end();
            if (inside) node = child->second;
        }
        if (!inside) continue;
        for (const std::size_t e : tables.trie[node].entryIndices) accumulate(tables, tables.entries[e], a - s, map);
    }
    std::vector<Candidate> list;
    list.reserve(map.size());
    for (const auto& [id, boost] : map) list.push_back(Candidate{id, boost});
    // This const method writes the cache, so two threads must not call it on one instance at the
    // same time.
    cached_ = list;
    return list;
}

// A token without a usable piece leaves both tail and cache alone, so a partial match survives it.
void NemotronVocabularyBias::observe(std::int64_t tokenId) {
    const auto piece = shared_->pieceById.find(tokenId);
    if (piece == shared_->pieceById.end()) return;
    tail_ += piece->second;
    if (tail_.size() > shared_->tailCap) tail_.erase(0, tail_.size() - shared_->tailCap);
    cached_.reset();
}

void NemotronVocabularyBias::resetMatchState() {
    tail_.clear();
    cached_.reset();
}

// The tables are shared and the match state is copied, so the two can go on to observe different
// tokens.
std::unique_ptr<NemotronDecodeBias> NemotronVocabularyBias::clone() const {
    auto copy = std::unique_ptr<NemotronVocabularyBias>(new NemotronVocabularyBias(shared_));
    copy->tail_ = tail_;
    copy->cached_ = cached_;
    return copy;
}

// Without a precision, to_chars writes the shortest text that reads back as the same float.
std::string NemotronVocabularyBias::formatLogit(float value) {
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

// The blank is shown as "<blank>" whatever its raw piece says, and an unknown id as "?". The line
// is put together first and written with a single call.
void NemotronVocabularyBias::noteFlip(std::int64_t from, float fromLogit, std::int64_t to, float toLogit) const {
    if (!shared_->logFlips) return;
    auto name = [&](std::int64_t id) -> std::string {
        const auto piece = shared_->rawPieces.find(id);
        return piece == shared_->rawPieces.end() ? "?" : piece->second;
    };
    const std::string line = "bias-flip: '" + (from == shared_->blankId ? std::string("<blank>") : name(from)) + "'(" +
                             formatLogit(fromLogit) + ") -> '" + name(to) + "'(" + formatLogit(toLogit) + ")\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace ossavin
