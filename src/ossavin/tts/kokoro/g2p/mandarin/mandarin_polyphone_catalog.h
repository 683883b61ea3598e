#pragma once
// The label catalogue of the g2pW polyphone model, read from
// "POLYPHONIC_CHARS.txt": one "<character><tab or space><bopomofo>" line per
// reading, blank and "#" lines skipped. The sorted distinct readings are the
// model's output classes; each character keeps its readings' class indices
// in file order. Lines end at CR or LF; the first bad line refuses the file
// with "POLYPHONIC_CHARS.txt parse error: ..."
// (outside text is shortened and cleaned before it is quoted).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_assets.h"

namespace ossavin {

class MandarinPolyphoneCatalog {
public:
    explicit MandarinPolyphoneCatalog(std::string_view text, const MandarinAssetLimits& limits = {});
    static MandarinPolyphoneCatalog load(const std::filesystem::path& file, const MandarinAssetLimits& limits = {});

    const std::vector<std::string>& chars() const noexcept { return chars_; }
    const std::vector<std::string>& labels() const noexcept { return labels_; }
    const std::unordered_map<std::string, std::vector<std::size_t>>& candidatesByChar() const noexcept {
        return candidatesByChar_;
    }
    const std::unordered_map<std::string, std::size_t>& charIndex() const noexcept { return charIndex_; }

    const std::vector<std::size_t>* candidates(std::string_view character) const;
    std::optional<std::string> bopomofo(std::ptrdiff_t label) const;
    std::optional<std::string> bopomofoDigitForm(std::ptrdiff_t label) const;
    // The reading with its tone mark as a trailing digit: ˊ 2, ˇ 3, ˋ 4, ˙ 5,
    // anything else the first tone (1 appended); empty stays empty.
    static std::string toneDigitForm(std::string_view reading);

private:
    std::vector<std::string> chars_;
    std::vector<std::string> labels_;
    std::unordered_map<std::string, std::vector<std::size_t>> candidatesByChar_;
    std::unordered_map<std::string, std::size_t> charIndex_;
};

}  // namespace ossavin
