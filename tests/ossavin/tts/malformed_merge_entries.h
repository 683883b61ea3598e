#pragma once
// Merge-list entries a tokenizer file must refuse: a merge is a string
// ("a b") or a list of exactly two strings. The large ones check that the
// reader refuses at the first event that shows the shape, without keeping
// the entry while it is read.
#include <string>
#include <vector>

namespace ossavin::testing {

inline std::vector<std::string> malformedMergeEntries() {
    std::string millionStrings = "[";
    std::string millionNumbers = "[";
    for (int i = 0; i < 1'000'000; ++i) {
        millionStrings += i ? ",\"a\"" : "\"a\"";
        millionNumbers += i ? ",1" : "1";
    }
    millionStrings += "]";
    millionNumbers += "]";
    return {"7",
            "null",
            R"({"a": "b"})",
            "[]",
            R"(["a"])",
            R"(["a", "b", "c"])",
            R"(["a", 1])",
            R"(["a", ["b"]])",
            std::string(500, '[') + std::string(500, ']'),
            std::move(millionStrings),
            std::move(millionNumbers)};
}

}  // namespace ossavin::testing
