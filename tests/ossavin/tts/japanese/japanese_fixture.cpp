/*
 * Builds small MeCab dictionaries as byte strings and writes them to a folder, so that the reader
 * can be tested on words with known answers. Words that share a surface become a run of token
 * records; the run's start and count form the value stored for that surface in a double-array
 * trie, and each token points to its feature text by offset. Integers go out low byte first.
 * Header values and sections are not checked against each other, which lets tests make damaged
 * files.
 */
#include "japanese_fixture.h"

#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>

namespace ossavin::testing {

namespace {

void put32(std::string& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put16(std::string& out, std::uint16_t value) {
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>(value >> 8);
}

struct TrieNode {
    std::map<std::uint8_t, std::size_t> children;
    std::optional<std::int32_t> value;
};

// One unit is a pair of base and check. A node with base b has its child for byte c at unit b + c
// + 1 and its value at unit b, both with check b; the + 1 keeps byte 0 apart from the value.
class TrieBuilder {
public:
    explicit TrieBuilder(const std::vector<TrieNode>& nodes) : nodes_(nodes) {
        reserve(0);
        // place(0) grows units_. The assignment evaluates its right side first, so units_[0] is
        // looked up after the last growth.
        units_[0].first = place(0);
    }
    std::string bytes() const {
        std::string out;
        for (const auto& [base, check] : units_) {
            put32(out, static_cast<std::uint32_t>(base));
            put32(out, check);
        }
        return out;
    }

private:
    void reserve(std::size_t unit) {
        if (unit >= units_.size()) {
            units_.resize(unit + 1, {0, 0});
            used_.resize(unit + 1, false);
        }
        used_[unit] = true;
    }
    bool isFree(std::size_t unit) const { return unit >= used_.size() || !used_[unit]; }

    // Finds a base no other node has whose terminal and child units are
    // free, fills them, and returns it.
    std::int32_t place(std::size_t index) {
        const auto& node = nodes_[index];
        // Bases start at 1, so the check 0 of the root and of unused units never equals a base.
        std::size_t base = 1;
        for (;; ++base) {
            // A check names the parent by its base, so two nodes with one base would accept each
            // other's children.
            if (bases_.contains(base)) continue;
            if (node.value && !isFree(base)) continue;
            bool fits = true;
            for (const auto& [byte, child] : node.children) fits = fits && isFree(base + byte + 1);
            if (fits) break;
        }
        bases_.insert(base);
        if (node.value) {
            reserve(base);
            // A negative base marks a value, and the extra 1 makes this hold for 0 too: 0 is
            // stored as -1 and 258 as -259.
            units_[base] = {-*node.value - 1, static_cast<std::uint32_t>(base)};
        }
        // The units of all children are taken before the first recursion; otherwise the subtree of
        // one child could occupy the unit of the next.
        for (const auto& [byte, child] : node.children) reserve(base + byte + 1);
        for (const auto& [byte, child] : node.children)
            units_[base + byte + 1] = {place(child), static_cast<std::uint32_t>(base)};
        return static_cast<std::int32_t>(base);
    }

    const std::vector<TrieNode>& nodes_;
    std::vector<std::pair<std::int32_t, std::uint32_t>> units_;
    std::vector<bool> used_;
    std::set<std::size_t> bases_;
};

}  // namespace

std::string doubleArrayTrie(const std::vector<std::pair<std::string, std::int32_t>>& keys) {
    std::vector<TrieNode> nodes(1);
    for (const auto& [key, value] : keys) {
        std::size_t node = 0;
        for (const auto byte : key) {
            const auto c = static_cast<std::uint8_t>(byte);
            const auto found = nodes[node].children.find(c);
            if (found != nodes[node].children.end()) {
                node = found->second;
                continue;
            }
            nodes.emplace_back();
            nodes[node].children.emplace(c, nodes.size() - 1);
            node = nodes.size() - 1;
        }
        // The empty key sets the value of the root, and a repeated key keeps its last value.
        nodes[node].value = value;
    }
    return TrieBuilder(nodes).bytes();
}

std::string mecabLexiconOf(std::uint32_t version, std::uint32_t tokenCount, std::uint32_t leftSize,
                           std::uint32_t rightSize, const std::string& trie, const std::string& tokens,
                           const std::string& features) {
    std::string out;
    put32(out, 0);
    put32(out, version);
    put32(out, 0);
    put32(out, tokenCount);
    put32(out, leftSize);
    put32(out, rightSize);
    put32(out, static_cast<std::uint32_t>(trie.size()));
    put32(out, static_cast<std::uint32_t>(tokens.size()));
    put32(out, static_cast<std::uint32_t>(features.size()));
    out.resize(72, '\0');
    return out + trie + tokens + features;
}

std::string mecabLexicon(const std::vector<MecabWord>& words, std::uint32_t leftSize, std::uint32_t rightSize) {
    // Brings the tokens of one surface together in their given order, since a trie value can name
    // just one unbroken run.
    std::map<std::string, std::vector<const MecabWord*>> runs;
    for (const auto& word : words) runs[word.surface].push_back(&word);
    std::vector<std::pair<std::string, std::int32_t>> keys;
    std::string tokens;
    std::string features;
    std::uint32_t index = 0;
    for (const auto& [surface, run] : runs) {
        // A run of 2 tokens from index 3 gives (3 << 8) | 2 = 770. The count has 8 bits, so more
        // than 255 tokens for one surface would spill into the index.
        keys.emplace_back(surface, static_cast<std::int32_t>((index << 8) | run.size()));
        for (const auto* word : run) {
            put16(tokens, word->leftID);
            put16(tokens, word->rightID);
            put16(tokens, 0);
            put16(tokens, static_cast<std::uint16_t>(word->cost));
            put32(tokens, static_cast<std::uint32_t>(features.size()));
            put32(tokens, 0);
            features += word->feature;
            features += '\0';
            ++index;
        }
    }
    return mecabLexiconOf(102, index, leftSize, rightSize, doubleArrayTrie(keys), tokens, features);
}

std::uint32_t charEntry(std::uint32_t mask, std::uint32_t defaultCategory, std::uint32_t length, bool group,
                        bool invoke) {
    // Bits 0 to 17 hold the mask, 18 to 25 the category, 26 to 29 the length, 30 group and 31
    // invoke. Category 7 with its own mask bit, length 2 and both flags gives 0xC81C0080.
    return (mask & 0x3FFFF) | (defaultCategory & 0xFF) << 18 | (length & 0xF) << 26 |
           static_cast<std::uint32_t>(group) << 30 | static_cast<std::uint32_t>(invoke) << 31;
}

std::string charTable(const std::vector<std::string>& names, const std::function<std::uint32_t(char32_t)>& entryOf) {
    std::string out;
    put32(out, static_cast<std::uint32_t>(names.size()));
    for (const auto& name : names) {
        auto field = name.substr(0, 32);
        field.resize(32, '\0');
        out += field;
    }
    for (char32_t c = 0; c < 0xFFFF; ++c) put32(out, entryOf(c));
    return out;
}

std::string connectionMatrix(std::uint16_t leftSize, std::uint16_t rightSize,
                             const std::vector<std::tuple<int, int, int>>& costs) {
    std::vector<std::int16_t> values(static_cast<std::size_t>(leftSize) * rightSize, 0);
    // With leftSize 3, right 2 and left 1 use cell 2 + 3 × 1 = 5; at() throws for a cell past the
    // end.
    for (const auto& [right, left, cost] : costs)
        values.at(static_cast<std::size_t>(right + leftSize * left)) = static_cast<std::int16_t>(cost);
    std::string out;
    put16(out, leftSize);
    put16(out, rightSize);
    for (const auto value : values) put16(out, static_cast<std::uint16_t>(value));
    return out;
}

MecabFixture standardFixture() {
    MecabFixture fixture;
    fixture.categories = {"DEFAULT", "SPACE", "KANJI", "SYMBOL", "NUMERIC", "ALPHA", "HIRAGANA", "KATAKANA"};
    fixture.entryOf = [](char32_t c) {
        const auto of = [](std::uint32_t k, std::uint32_t length, bool group, bool invoke) {
            return charEntry(1u << k, k, length, group, invoke);
        };
        // The first match wins, so digits and letters must come before the symbol range 0x21 to
        // 0x7E, which contains them.
        if (c == 0) return of(0, 1, false, true);
        if (c == U' ' || c == U'\t' || c == U'\n' || c == 0x3000) return of(1, 0, true, false);
        if (c >= 0x4E00 && c <= 0x9FFF) return of(2, 0, false, false);
        if (c >= U'0' && c <= U'9') return of(4, 0, true, true);
        if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) return of(5, 0, true, true);
        if (c >= 0x3041 && c <= 0x309F) return of(6, 2, true, false);
        if (c >= 0x30A1 && c <= 0x30FF) return of(7, 2, true, true);
        if ((c >= 0x21 && c <= 0x7E) || (c >= 0x3001 && c <= 0x303F) || c == U'«' || c == U'»' ||
            (c >= 0xFF01 && c <= 0xFF0F) || c == U'・')
            return of(3, 1, false, true);
        return of(0, 0, false, true);
    };
    for (const auto& name : fixture.categories) fixture.unknown.push_back({name, 1, 1, 3000, "unk,ウンク,ウンク"});
    // くるまで can be read as くる + まで, with word costs 100 + 100, or as くるま + で, with 500 + 100. まで
    // alone has contexts 2, so a connection cost can be aimed at the first reading.
    fixture.system = {{"くる", 1, 1, 100, "動詞,クル,クル"},
                      {"まで", 2, 2, 100, "助詞,マデ,マデ"},
                      {"くるま", 1, 1, 500, "名詞,クルマ,クルマ"},
                      {"で", 1, 1, 100, "助詞,デ,デ"},
                      {"がっこう", 1, 1, 100, "名詞,ガッコー,ガッコウ"},
                      {"東京", 1, 1, 100, "名詞,トーキョー,トウキョウ"},
                      {"あっ", 1, 1, 100, "感動詞,アッ,アッ"}};
    return fixture;
}

MecabFixture fixtureGroupingParentheses() {
    auto fixture = standardFixture();
    // The capture copies the old function before the member is overwritten, so the other
    // characters keep their plain entries.
    fixture.entryOf = [plain = fixture.entryOf](char32_t c) {
        return c == U'(' || c == U')' ? charEntry(1u << 3, 3, 0, true, true) : plain(c);
    };
    return fixture;
}

void writeMecabFolder(const std::filesystem::path& folder, const MecabFixture& fixture) {
    const auto write = [&](const char* name, const std::string& bytes) {
        std::ofstream out(folder / name, std::ios::binary);
        out << bytes;
        if (!out) throw std::runtime_error(std::string("cannot write ") + name);
    };
    // One contexts value sizes both lexicons and the matrix, which the reader requires to agree.
    write("sys.dic", mecabLexicon(fixture.system, fixture.contexts, fixture.contexts));
    write("unk.dic", mecabLexicon(fixture.unknown, fixture.contexts, fixture.contexts));
    write("char.bin", charTable(fixture.categories, fixture.entryOf));
    write("matrix.bin", connectionMatrix(fixture.contexts, fixture.contexts, fixture.costs));
    write("ja_words.txt", fixture.wordList);
}

}  // namespace ossavin::testing
