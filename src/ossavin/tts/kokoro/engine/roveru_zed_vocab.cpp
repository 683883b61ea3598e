/*
 * Loads the two tables a synthesis run needs and answers lookups in them. The vocabulary is parsed
 * once into a map that encode reads, one scalar at a time. Both voice-pack loaders turn their
 * input into one flat row-major float array and hand it to the constructor, whose size and
 * finiteness checks hold for either source; slice relies on that size when it computes offsets.
 * The same phoneme string should feed encode and, through phonemeLength, slice, so that ids and
 * style row match.
 */
#include "ossavin/tts/kokoro/engine/roveru_zed_vocab.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/fs/files.h"
#include "base/json/parse.h"
#include "base/json/value.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_constants.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"

namespace fs = std::filesystem;

namespace ossavin {

namespace {

// The link itself is looked at, not its target, so a dangling link counts as something being
// there. An error other than absence gives another file type and is left for the later steps to
// report.
bool nothingAt(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// load and binaryData copy raw bytes to and from floats without swapping; on a big-endian machine
// every value would be wrong.
static_assert(std::endian::native == std::endian::little, "voice packs are stored little-endian");

}  // namespace

// Failures of the file as a whole throw, while a single unsuitable member is skipped, so one odd
// entry does not cost the vocabulary. Absence is tested first so that it gets its own error.
RoveruZedVocab RoveruZedVocab::load(const fs::path& file) {
    if (nothingAt(file)) throw RoveruZedError::vocabMissing(file);
    std::optional<std::string> text;
    try {
        text = base::fs::readRegularFile(file, kMaximumFileBytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw RoveruZedError::vocabParseFailed(file,
                                               "file is larger than " + std::to_string(kMaximumFileBytes) + " bytes");
    }
    if (!text) throw RoveruZedError::vocabMissing(file);
    base::json::Value root;
    try {
        root = base::json::parse(*text);
    } catch (const std::exception&) {
        throw RoveruZedError::vocabParseFailed(file, "not valid JSON");
    }
    if (!root.isObject()) throw RoveruZedError::vocabParseFailed(file, "expected top-level JSON object");
    const auto& members = root.asObject();
    // Checked before the map reserves room, so the member count of the file cannot ask for an
    // unbounded allocation.
    if (members.size() > kMaximumEntries)
        throw RoveruZedError::vocabParseFailed(file, "more than " + std::to_string(kMaximumEntries) + " members");
    std::unordered_map<std::string, std::int32_t> map;
    map.reserve(members.size());
    for (const auto& [name, value] : members) {
        if (name.empty() || !base::text::isValidUtf8(name) || base::text::graphemeCount(name) != 1) continue;
        // Ids outside the 32-bit range cannot be model input: skipped.
        std::int64_t id = 0;
        // The parser has two integer kinds. The unsigned one is compared with the 32-bit maximum
        // before the cast, because a value above the signed 64-bit range would turn negative.
        // Fractions, strings and other kinds fall through to the skip.
        if (value.kind() == base::json::Value::Kind::integer)
            id = value.asInt64();
        else if (value.kind() == base::json::Value::Kind::unsignedInteger &&
                 value.asUInt64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()))
            id = static_cast<std::int64_t>(value.asUInt64());
        else
            continue;
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max()) continue;
        map.emplace(name, static_cast<std::int32_t>(id));
    }
    return RoveruZedVocab(std::move(map));
}

// Counts scalars, not bytes: "θ" is two bytes of UTF-8 but counts as one.
std::size_t RoveruZedVocab::phonemeLength(std::string_view phonemes) {
    std::size_t count = 0;
    base::text::forEachScalar(phonemes, [&](char32_t, std::size_t, std::size_t) { ++count; });
    return count;
}

// The limit applies to the scalars given, before the lookup, so unknown ones count towards it
// although they yield no id. Three scalars of which one is unknown give 4 ids, an empty string
// gives 2, and 510 known scalars give 512, the most synthesize accepts.
std::vector<std::int32_t> RoveruZedVocab::encode(std::string_view phonemes) const {
    const std::size_t count = phonemeLength(phonemes);
    if (count > RoveruZedConstants::maxPhonemeLength)
        throw RoveruZedError::phonemeSequenceTooLong(static_cast<std::int64_t>(count));
    std::vector<std::int32_t> ids;
    ids.reserve(count + 2);
    ids.push_back(RoveruZedConstants::bosTokenId);
    std::string scalar;
    base::text::forEachScalar(phonemes, [&](char32_t c, std::size_t, std::size_t) {
        scalar.clear();
        // The map is keyed by UTF-8 strings, so each scalar is encoded again; the one buffer is
        // reused to save an allocation per scalar.
        base::text::appendScalar(scalar, c);
        if (const auto it = map_.find(scalar); it != map_.end()) ids.push_back(it->second);
    });
    ids.push_back(RoveruZedConstants::eosTokenId);
    return ids;
}

// Both loaders end here, so a NaN or infinity stored in a binary pack is refused too, although its
// file size is right.
RoveruZedVoicePack::RoveruZedVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    if (storage_.size() != RoveruZedConstants::voicePackFloats)
        throw RoveruZedError::invalidVoicePack("expected " + std::to_string(RoveruZedConstants::voicePackFloats) +
                                               " fp32 elements, got " + std::to_string(storage_.size()));
    if (!std::all_of(storage_.begin(), storage_.end(), [](float v) { return std::isfinite(v); }))
        throw RoveruZedError::invalidVoicePack("a value is not finite");
}

RoveruZedVoicePack RoveruZedVoicePack::load(const fs::path& file) {
    if (nothingAt(file)) throw RoveruZedError::voicePackMissing(file);
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    // symlink_status does not follow links, so a link to a proper pack has the type symlink and is
    // refused here.
    if (status.type() != fs::file_type::regular)
        throw RoveruZedError::invalidVoicePack("not a regular file: " + file.string());
    // The size decides before anything is read: a pack has one size only.
    const auto size = fs::file_size(file, ec);
    // On an error file_size returns the largest value of its type, so the message prints 0
    // instead.
    if (ec || size != RoveruZedConstants::voicePackBytes)
        throw RoveruZedError::invalidVoicePack("file size " + std::to_string(ec ? 0 : size) + " is not " +
                                               std::to_string(RoveruZedConstants::voicePackBytes) + " bytes");
    std::optional<std::string> bytes;
    try {
        // The file can change between the size check and this read. Growth hits the cap, which is
        // the exact pack size; shrinking is caught by the comparison after the read.
        bytes = base::fs::readRegularFile(file, RoveruZedConstants::voicePackBytes);
    } catch (const base::fs::FileTooLargeError&) {
        throw RoveruZedError::invalidVoicePack("file grew beyond " +
                                               std::to_string(RoveruZedConstants::voicePackBytes) + " bytes");
    }
    if (!bytes) throw RoveruZedError::voicePackMissing(file);
    if (bytes->size() != RoveruZedConstants::voicePackBytes)
        throw RoveruZedError::invalidVoicePack("file size " + std::to_string(bytes->size()) + " is not " +
                                               std::to_string(RoveruZedConstants::voicePackBytes) + " bytes");
    // 522240 bytes make 130560 floats. memcpy is used because the byte buffer may not be viewed as
    // floats directly.
    std::vector<float> storage(bytes->size() / sizeof(float));
    std::memcpy(storage.data(), bytes->data(), bytes->size());
    return RoveruZedVoicePack(std::move(storage));
}

// Numbers are collected per row in whatever order the members come, and the rows are then joined
// in numeric order. A row that breaks a rule is merely emptied while parsing; the loop at the end
// reports the first such row by number.
RoveruZedVoicePack RoveruZedVoicePack::loadJSON(std::span<const std::uint8_t> data) {
    if (data.size() > kMaximumJSONBytes)
        throw RoveruZedError::invalidVoicePack("JSON voice pack is larger than " + std::to_string(kMaximumJSONBytes) +
                                               " bytes");
    // Read as parser events, keeping no more of a row than a row holds: a
    // tree of the document would take many times its size.
    constexpr std::size_t rows = RoveruZedConstants::voicePackRows;
    constexpr std::size_t cols = RoveruZedConstants::voicePackCols;
    // Depth in the path tells the events apart: 0 is the document, 1 a member, 2 an element of a
    // row. Deeper events are ignored, since the nested value holding them has already emptied its
    // row.
    struct RowEvents : base::json::EventHandler {
        // A row's numbers; none when the row is missing or holds anything else.
        std::vector<std::optional<std::vector<float>>> values = std::vector<std::optional<std::vector<float>>>(rows);
        // The slot of the member being read, null between members and inside members that are no
        // row. The slot it points to may itself be empty once the row was rejected.
        std::optional<std::vector<float>>* row = nullptr;
        void scalar(const base::json::CodingPath& path, base::json::Value& value) override {
            if (path.empty()) throw notAnObject();
            if (path.size() == 1) {
                if (auto* slot = take(path)) slot->reset();  // a row that is no array
            }
            if (path.size() == 2 && row && *row) add(value.isNumber() ? std::optional(value.asDouble()) : std::nullopt);
        }
        void enter(const base::json::CodingPath& path, base::json::Value::Kind kind) override {
            if (path.empty() && kind != base::json::Value::Kind::object) throw notAnObject();
            if (path.size() == 1) {
                row = take(path);
                // A new vector each time, so a row name met again starts over instead of adding to
                // the earlier numbers.
                if (row)
                    *row = kind == base::json::Value::Kind::array ? std::optional(std::vector<float>{}) : std::nullopt;
            }
            if (path.size() == 2 && row && *row) add(std::nullopt);
        }
        void leave(const base::json::CodingPath& path, base::json::Value::Kind) override {
            if (path.size() == 1) row = nullptr;
        }
        static RoveruZedError notAnObject() {
            return RoveruZedError::invalidVoicePack("JSON voice pack is not an object");
        }
        // The slot of the member "1" ... "510" at path; none for other members.
        std::optional<std::vector<float>>* take(const base::json::CodingPath& path) {
            // The first path component is a string because a document that is not an object was
            // refused on entry.
            const auto& key = std::get<std::string>(path[0]);
            std::size_t k = 0;
            const auto [end, error] = std::from_chars(key.data(), key.data() + key.size(), k);
            // Comparing with the printed number refuses spellings such as "007", which from_chars
            // reads as 7, so one row has one name.
            const bool named = error == std::errc{} && end == key.data() + key.size() && k >= 1 && k <= rows &&
                               key == std::to_string(k);
            return named ? &values[k - 1] : nullptr;
        }
        // Callers make sure that row points to a slot that still holds a vector. A 257th number or
        // a non-number empties the slot, after which the rest of the row is passed over.
        void add(std::optional<double> number) {
            if (!number || (*row)->size() == cols)
                row->reset();
            else
                (*row)->push_back(static_cast<float>(*number));
        }
    } events;
    try {
        base::json::parseEvents(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), events);
    } catch (const base::json::DecodingError&) {
        throw RoveruZedError::invalidVoicePack("JSON voice pack is not valid JSON");
    }
    std::vector<float> storage;
    storage.reserve(RoveruZedConstants::voicePackFloats);
    for (std::size_t k = 1; k <= rows; ++k) {
        const auto& row = events.values[k - 1];
        // Too many numbers were caught while parsing; too few show up here, as does a row that
        // never came.
        if (!row || row->size() != cols)
            throw RoveruZedError::invalidVoicePack("JSON voice pack row " + std::to_string(k) + " missing or not " +
                                                   std::to_string(cols) + " numbers");
        storage.insert(storage.end(), row->begin(), row->end());
    }
    return RoveruZedVoicePack(std::move(storage));
}

// The inverse of load: the floats go out in storage order with no header.
std::vector<std::uint8_t> RoveruZedVoicePack::binaryData() const {
    std::vector<std::uint8_t> bytes(storage_.size() * sizeof(float));
    std::memcpy(bytes.data(), storage_.data(), bytes.size());
    return bytes;
}

// Count 0 is handled apart because 0 - 1 wraps to the largest size and min would then pick the
// last row. Counts 0 and 1 give row 0, 510 and above give row 509.
RoveruZedStyle RoveruZedVoicePack::slice(std::size_t phonemeCount) const {
    const std::size_t row = std::min(phonemeCount == 0 ? 0 : phonemeCount - 1, RoveruZedConstants::voicePackRows - 1);
    const float* base = storage_.data() + row * RoveruZedConstants::voicePackCols;
    const std::size_t n = RoveruZedConstants::styleLength;
    // The prosody half is second in the row but first in the result. For 3 phonemes the row starts
    // at float 512: the timbre is 512-639 and the prosody 640-767.
    return {std::vector<float>(base + n, base + 2 * n), std::vector<float>(base, base + n)};
}

}  // namespace ossavin
