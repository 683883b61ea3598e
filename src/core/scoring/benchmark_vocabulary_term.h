#pragma once
// A vocabulary term a benchmark case expects, with the forms engines are known
// to produce in its place ("heard-as" forms).

#include <string>
#include <vector>

namespace vantoril::core {

struct BenchmarkVocabularyTerm {
    std::string term;
    std::vector<std::string> heardAs;

    friend bool operator==(const BenchmarkVocabularyTerm&, const BenchmarkVocabularyTerm&) = default;
};

}  // namespace vantoril::core
