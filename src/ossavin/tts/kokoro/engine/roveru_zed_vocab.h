#pragma once
// The phoneme vocabulary that turns a phoneme string into the model's ids,
// and the voice packs: one table of style vectors per voice, one row per
// input length.
//
// vocab.json: one JSON object; each member whose name is one character
// (grapheme cluster) and whose value is an integer in the 32-bit range maps
// that character to the value; other members are ignored.
//
// Binary voice pack "<voice>.bin": exactly 510 x 256 little-endian 32-bit
// floats, row-major, no header. Row r serves inputs of r + 1 phonemes;
// elements 0-127 are the timbre style, 128-255 the prosody style.
//
// JSON voice pack "<voice>.json": an object whose members "1" to "510" each
// hold 256 numbers (member "k" is row k - 1); other members are ignored.
//
// All three are outside input: files are opened without following a link
// and read only when their size is right or within a cap, and errors never
// quote their bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ossavin {

class RoveruZedVocab {
public:
    static constexpr std::uintmax_t kMaximumFileBytes = std::uintmax_t{1} << 20;
    static constexpr std::size_t kMaximumEntries = 65536;

    RoveruZedVocab() = default;
    explicit RoveruZedVocab(std::unordered_map<std::string, std::int32_t> map) : map_(std::move(map)) {}

    // RoveruZedError vocabMissing when nothing is there, vocabParseFailed
    // for a file that is no JSON object, too large or has too many members.
    static RoveruZedVocab load(const std::filesystem::path& file);

    // Id 0, the id of each Unicode scalar the map knows (others are
    // skipped), id 0. More than 510 scalars: phonemeSequenceTooLong.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;
    // The number of Unicode scalars: the length encode limits and the one
    // that picks the voice-pack row.
    static std::size_t phonemeLength(std::string_view phonemes);

    const std::unordered_map<std::string, std::int32_t>& map() const noexcept { return map_; }
    std::size_t size() const noexcept { return map_.size(); }

private:
    std::unordered_map<std::string, std::int32_t> map_;
};

struct RoveruZedStyle {
    std::vector<float> styleS;       // prosody, elements 128-255 of the row
    std::vector<float> styleTimbre;  // timbre, elements 0-127 of the row
};

class RoveruZedVoicePack {
public:
    // A JSON pack is about 2.5 MB of text; anything far beyond is refused
    // before it is parsed.
    static constexpr std::size_t kMaximumJSONBytes = std::size_t{16} << 20;

    // invalidVoicePack unless storage holds exactly 130560 floats.
    explicit RoveruZedVoicePack(std::vector<float> storage);

    // A binary pack. voicePackMissing when nothing is there; invalidVoicePack
    // for a file whose size is not 522240 bytes (checked before any byte is
    // read), a link, or something other than a regular file.
    static RoveruZedVoicePack load(const std::filesystem::path& file);
    // A JSON pack from bytes in memory; invalidVoicePack for a body over
    // kMaximumJSONBytes, no JSON object, or a row that is missing or not 256
    // numbers (naming the row).
    static RoveruZedVoicePack loadJSON(std::span<const std::uint8_t> data);

    // The binary file contents of this pack (522240 bytes).
    std::vector<std::uint8_t> binaryData() const;
    // The two style vectors of row min(max(count - 1, 0), 509).
    RoveruZedStyle slice(std::size_t phonemeCount) const;

    const std::vector<float>& storage() const noexcept { return storage_; }

private:
    std::vector<float> storage_;
};

}  // namespace ossavin
