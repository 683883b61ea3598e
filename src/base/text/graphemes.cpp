#include "base/text/graphemes.h"

#include "base/text/icu_bridge.h"

namespace base::text {

std::vector<std::size_t> graphemeBoundaries(std::string_view text) {
    std::vector<std::size_t> out{0};
    if (text.empty()) return out;
    detail::MappedText mapped = detail::toUnicodeMapped(text);
    icu::BreakIterator& it = detail::characterBreakIterator();
    it.setText(mapped.text);
    it.first();
    for (int32_t b = it.next(); b != icu::BreakIterator::DONE; b = it.next())
        out.push_back(mapped.byteAt[static_cast<std::size_t>(b)]);
    detail::releaseText(it);
    return out;
}

std::size_t graphemeCount(std::string_view text) { return graphemeBoundaries(text).size() - 1; }

std::vector<std::string_view> graphemes(std::string_view text) {
    std::vector<std::size_t> bounds = graphemeBoundaries(text);
    std::vector<std::string_view> out;
    out.reserve(bounds.size() - 1);
    for (std::size_t i = 1; i < bounds.size(); ++i)
        out.push_back(text.substr(bounds[i - 1], bounds[i] - bounds[i - 1]));
    return out;
}

}  // namespace base::text
