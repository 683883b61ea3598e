/*
 * Parses the polyphone list into tables that link characters, readings and class numbers. Readings
 * are gathered line by line and numbered only after the last line, since a late reading can shift
 * the numbers of those sorted after it. Loading from a file checks the encoding first, then takes
 * the same path. The lookups only read the finished tables.
 */
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_polyphone_catalog.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/normalization.h"
#include "base/text/utf8.h"

namespace ossavin {

namespace {

MandarinAssetError malformed(const std::string& detail) {
    return {"MandarinPolyphoneCatalog", "malformed", "POLYPHONIC_CHARS.txt parse error: " + detail};
}

// Orders texts by their Unicode scalars one by one.
bool scalarLess(const std::string& a, const std::string& b) { return base::text::scalars(a) < base::text::scalars(b); }

}  // namespace

MandarinPolyphoneCatalog::MandarinPolyphoneCatalog(std::string_view text, const MandarinAssetLimits& limits) {
    const auto blanks = base::text::CharacterSet::whitespaces();
    std::vector<std::vector<std::string>> readings;  // per character of chars_
    // The order of this set decides the class numbers, so another comparison would make the
    // model's outputs name other readings.
    std::set<std::string, decltype(&scalarLess)> labelSet(&scalarLess);
    std::size_t lines = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) end = text.size();
        const auto raw = text.substr(start, end - start);
        start = end + 1;
        // CR LF leaves an empty piece between its two characters; it is dropped here and not
        // counted as a line.
        if (raw.empty()) continue;
        // Counted before trimming, so comment lines and lines of blanks use up the limit too.
        if (++lines > limits.maximumLines)
            throw malformed("more than " + std::to_string(limits.maximumLines) + " lines");
        const auto line = base::text::trimmed(raw, blanks);
        if (line.empty() || line.front() == '#') continue;
        const auto separator = line.find_first_of("\t ");
        const auto rest = separator == std::string::npos ? std::string() : line.substr(separator + 1);
        if (separator == 0 || separator == std::string::npos || rest.empty())
            throw malformed("expected '<hanzi><sep><bopomofo>', got '" + asset_reading::redacted(line) + "'");
        const auto character = line.substr(0, separator);
        if (base::text::graphemeCount(character) != 1)
            throw malformed("expected single hanzi in column 1, got '" + asset_reading::redacted(character) + "'");
        // Composed form makes canonically equivalent spellings of a reading one class instead of
        // two.
        const auto reading =
            base::text::normalized(base::text::trimmed(rest, blanks), base::text::NormalizationForm::nfc);
        // For a new character the stored index is the place it takes in the push below; for a
        // known one nothing is inserted and the old index is used. Both lists must grow together
        // to stay parallel.
        auto [found, added] = charIndex_.try_emplace(character, chars_.size());
        if (added) {
            chars_.push_back(character);
            readings.emplace_back();
        }
        readings[found->second].push_back(reading);
        labelSet.insert(reading);
    }
    labels_.assign(labelSet.begin(), labelSet.end());
    std::unordered_map<std::string, std::size_t> classOf;
    for (std::size_t i = 0; i < labels_.size(); ++i) classOf.emplace(labels_[i], i);
    for (std::size_t c = 0; c < chars_.size(); ++c) {
        auto& indices = candidatesByChar_[chars_[c]];
        for (const auto& reading : readings[c]) {
            const auto index = classOf.at(reading);
            // A repeated reading keeps its first place: with labels {a, b}, the lines b, a, b give
            // 1, 0.
            if (std::find(indices.begin(), indices.end(), index) == indices.end()) indices.push_back(index);
        }
    }
}

MandarinPolyphoneCatalog MandarinPolyphoneCatalog::load(const std::filesystem::path& file,
                                                        const MandarinAssetLimits& limits) {
    const auto text = asset_reading::readAsset(file, limits.maximumFileBytes);
    // The constructor does not check the encoding itself, so this must come before it.
    if (!base::text::isValidUtf8(text)) throw malformed("the file is not UTF-8 text");
    return MandarinPolyphoneCatalog(text, limits);
}

// Null for a character not in the list; the pointer leads into the catalogue and must not outlive
// it.
const std::vector<std::size_t>* MandarinPolyphoneCatalog::candidates(std::string_view character) const {
    const auto found = candidatesByChar_.find(std::string(character));
    return found == candidatesByChar_.end() ? nullptr : &found->second;
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofo(std::ptrdiff_t label) const {
    // The sign is tested first, because a negative label would become a huge index in the cast.
    if (label < 0 || static_cast<std::size_t>(label) >= labels_.size()) return std::nullopt;
    return labels_[static_cast<std::size_t>(label)];
}

std::optional<std::string> MandarinPolyphoneCatalog::bopomofoDigitForm(std::ptrdiff_t label) const {
    const auto reading = bopomofo(label);
    if (!reading) return std::nullopt;
    return toneDigitForm(*reading);
}

std::string MandarinPolyphoneCatalog::toneDigitForm(std::string_view reading) {
    if (reading.empty()) return {};
    static const std::map<std::string_view, char> marks{
        {"\u02CA", '2'}, {"\u02C7", '3'}, {"\u02CB", '4'}, {"\u02D9", '5'}};
    const auto last = base::text::graphemes(reading).back();
    const auto mark = marks.find(last);
    if (mark == marks.end()) return std::string(reading) + '1';
    // The mark is cut by its length in bytes: ㄏㄠˇ has 3 + 3 + 2 bytes, so 6 are kept and the
    // result is ㄏㄠ3.
    return std::string(reading.substr(0, reading.size() - last.size())) + mark->second;
}

}  // namespace ossavin
