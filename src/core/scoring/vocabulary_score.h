#pragma once
// How one run got a case's vocabulary terms: per term, its occurrences in the
// reference and the hypothesis and of its heard-as forms in the hypothesis,
// and the expected, recovered and falsely fired term counts over all terms.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/json.h"

namespace vantoril::core {

class VocabularyTermScore {
public:
    // Negative counts are stored as 0.
    VocabularyTermScore(std::string term, std::int64_t referenceOccurrences, std::int64_t hypothesisOccurrences,
                        std::int64_t heardAsOccurrences);

    const std::string& term() const noexcept { return term_; }
    std::int64_t referenceOccurrences() const noexcept { return referenceOccurrences_; }
    std::int64_t hypothesisOccurrences() const noexcept { return hypothesisOccurrences_; }
    std::int64_t heardAsOccurrences() const noexcept { return heardAsOccurrences_; }

    // The heard-as count takes no part in these.
    bool isExpected() const noexcept { return referenceOccurrences_ > 0; }
    bool isRecovered() const noexcept { return referenceOccurrences_ > 0 && hypothesisOccurrences_ > 0; }
    bool isFalseFire() const noexcept { return referenceOccurrences_ <= 0 && hypothesisOccurrences_ > 0; }

    // JSON: the four stored fields, all required, taken as written.
    static VocabularyTermScore decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const VocabularyTermScore&, const VocabularyTermScore&) = default;

private:
    VocabularyTermScore() = default;

    std::string term_;
    std::int64_t referenceOccurrences_ = 0;
    std::int64_t hypothesisOccurrences_ = 0;
    std::int64_t heardAsOccurrences_ = 0;
};

class VocabularyScore {
public:
    VocabularyScore() = default;
    // Keeps the entries in order and counts the three flags over them.
    explicit VocabularyScore(std::vector<VocabularyTermScore> terms);

    const std::vector<VocabularyTermScore>& terms() const noexcept { return terms_; }
    std::int64_t expectedTermCount() const noexcept { return expectedTermCount_; }
    std::int64_t recoveredTermCount() const noexcept { return recoveredTermCount_; }
    std::int64_t falseFireCount() const noexcept { return falseFireCount_; }

    // recovered / expected; absent without expected terms.
    std::optional<double> recall() const noexcept;
    // recovered / (recovered + false fires); absent when both are 0.
    std::optional<double> precision() const noexcept;

    // JSON: terms and the three counts, all required; counts are read as
    // written, never recomputed from the terms.
    static VocabularyScore decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const VocabularyScore&, const VocabularyScore&) = default;

private:
    std::vector<VocabularyTermScore> terms_;
    std::int64_t expectedTermCount_ = 0;
    std::int64_t recoveredTermCount_ = 0;
    std::int64_t falseFireCount_ = 0;
};

}  // namespace vantoril::core
