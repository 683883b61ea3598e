#pragma once
// Texts prepared once for many similarity comparisons. Comparing a word
// with a term lower-cases both, splits them into characters and brings each
// character to its composed form; a rescoring compares every transcript word
// with every term form, so doing that per comparison costs far more than the
// edit distance itself. A FoldedTexts table does it once per text and keeps
// each character as a small integer, so comparisons only run the edit
// distance over integers.
//
// similarity(fold(a), fold(b)) equals VocabularyText::stringSimilarity(a, b).
// A table belongs to one rescoring call (it is not thread-safe).

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ossavin {

class FoldedTexts {
public:
    using Folded = std::vector<int>;

    // The lower-cased text's characters, each as its table id.
    Folded fold(std::string_view text);

    // 1 - edit distance / longer length; 1 when both are empty.
    float similarity(const Folded& a, const Folded& b);

private:
    std::unordered_map<std::string, int> ids_;
    std::vector<int> previousRow_, currentRow_;
};

}  // namespace ossavin
