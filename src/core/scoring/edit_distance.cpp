#include "core/scoring/edit_distance.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

namespace vantoril::core::TranscriptScorer {

InternedPair intern(const std::vector<std::string>& first, const std::vector<std::string>& second) {
    std::unordered_map<std::string_view, Symbol> ids;
    ids.reserve(first.size() + second.size());
    auto map = [&ids](const std::vector<std::string>& units) {
        std::vector<Symbol> symbols;
        symbols.reserve(units.size());
        for (const auto& unit : units) {
            const auto [it, added] = ids.try_emplace(unit, static_cast<Symbol>(ids.size()));
            symbols.push_back(it->second);
        }
        return symbols;
    };
    InternedPair pair;
    pair.first = map(first);
    pair.second = map(second);
    pair.alphabetSize = ids.size();
    return pair;
}

std::int64_t plainEditDistance(std::span<const Symbol> a, std::span<const Symbol> b) {
    std::vector<std::int64_t> previous(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = static_cast<std::int64_t>(j);
    std::vector<std::int64_t> current(b.size() + 1);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        current[0] = static_cast<std::int64_t>(i);
        for (std::size_t j = 1; j <= b.size(); ++j) {
            if (a[i - 1] == b[j - 1])
                current[j] = previous[j - 1];
            else
                current[j] = 1 + std::min({previous[j - 1], previous[j], current[j - 1]});
        }
        std::swap(previous, current);
    }
    return previous[b.size()];
}

// Rows of the table (elements of `a`) are taken 64 at a time as one band of
// bit vectors holding the vertical differences (+1 in `pv`, -1 in `mv`) of
// one column. The band sweeps over every column of `b`; between bands only
// the horizontal difference of the band's last row per column is kept
// (`boundary`), which is the first row's input for the next band. This is
// the bit-vector form of the same recurrence, so it yields the same
// distance.
std::int64_t editDistance(std::span<const Symbol> a, std::span<const Symbol> b, std::size_t alphabetSize) {
    if (a.empty()) return static_cast<std::int64_t>(b.size());
    if (b.empty()) return static_cast<std::int64_t>(a.size());

    // Row 0 of the table counts up by one per column.
    std::vector<std::int8_t> boundary(b.size(), 1);
    std::vector<std::uint64_t> matches(alphabetSize, 0);
    std::int64_t bottomRowTotal = 0;

    for (std::size_t start = 0; start < a.size(); start += 64) {
        const std::size_t rows = std::min<std::size_t>(64, a.size() - start);
        for (std::size_t r = 0; r < rows; ++r) matches[a[start + r]] |= std::uint64_t{1} << r;
        const std::uint64_t lastRow = std::uint64_t{1} << (rows - 1);

        // Column 0 counts up by one per row.
        std::uint64_t pv = ~std::uint64_t{0};
        std::uint64_t mv = 0;
        std::int64_t total = 0;
        for (std::size_t j = 0; j < b.size(); ++j) {
            const int in = boundary[j];
            std::uint64_t eq = matches[b[j]];
            const std::uint64_t xv = eq | mv;
            if (in < 0) eq |= 1;
            const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
            std::uint64_t ph = mv | ~(xh | pv);
            std::uint64_t mh = pv & xh;
            int out = 0;
            if (ph & lastRow)
                out = 1;
            else if (mh & lastRow)
                out = -1;
            ph <<= 1;
            mh <<= 1;
            if (in < 0)
                mh |= 1;
            else if (in > 0)
                ph |= 1;
            pv = mh | ~(xv | ph);
            mv = ph & xv;
            boundary[j] = static_cast<std::int8_t>(out);
            total += out;
        }
        bottomRowTotal = total;
        for (std::size_t r = 0; r < rows; ++r) matches[a[start + r]] = 0;
    }
    // Column 0 of the last row holds a.size(); the horizontal differences
    // along that row add up to the last cell.
    return static_cast<std::int64_t>(a.size()) + bottomRowTotal;
}

}  // namespace vantoril::core::TranscriptScorer
