#pragma once
// Edit distance for comparing spoken and written forms.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

struct StringUtils {
    StringUtils() = delete;

    // Insertions, deletions and substitutions cost 1 each, over characters
    // (grapheme clusters), so "é" written precomposed or as e + U+0301 is the
    // same character.
    static int levenshteinDistance(std::string_view a, std::string_view b);
    // The characters that distance compares: each grapheme cluster in its
    // composed form. Callers comparing one text many times split it once.
    static std::vector<std::string> characters(std::string_view text);

    template <class T>
    static int levenshteinDistance(const std::vector<T>& a, const std::vector<T>& b) {
        if (a.empty()) return static_cast<int>(b.size());
        if (b.empty()) return static_cast<int>(a.size());
        const std::size_t columns = b.size() + 1;
        std::vector<int> d((a.size() + 1) * columns);
        for (std::size_t i = 0; i <= a.size(); ++i) d[i * columns] = static_cast<int>(i);
        for (std::size_t j = 0; j <= b.size(); ++j) d[j] = static_cast<int>(j);
        for (std::size_t i = 1; i <= a.size(); ++i) {
            for (std::size_t j = 1; j <= b.size(); ++j) {
                const int cost = a[i - 1] == b[j - 1] ? 0 : 1;
                int best = d[(i - 1) * columns + j] + 1;
                best = std::min(best, d[i * columns + j - 1] + 1);
                best = std::min(best, d[(i - 1) * columns + j - 1] + cost);
                d[i * columns + j] = best;
            }
        }
        return d[a.size() * columns + b.size()];
    }
};

}  // namespace ossavin
