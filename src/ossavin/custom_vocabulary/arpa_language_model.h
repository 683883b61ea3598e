#pragma once
// A word bigram language model read from an ARPA back-off file. The CTC
// prefix beam search asks it for the log-probability of a finished word given
// the previous one. Only unigrams and bigrams are kept; higher orders in the
// file are read, counted and dropped.
//
// The file comes from outside, so the reader is strict: it refuses invalid
// UTF-8, a file that stops before "\end\", sections whose entry counts differ
// from the "\data\" header, and files, lines or entry totals beyond the
// limits below. A failed load never yields a partial model.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error/error.h"

namespace ossavin {

class ARPAError : public base::Error {
public:
    enum class Kind { cannotOpen, invalidUtf8, truncated, countMismatch, tooLarge };

    // "Cannot open ARPA file: <path>"
    static ARPAError cannotOpen(const std::filesystem::path& path);
    // "ARPA file <path> has invalid UTF-8 on line <n>"
    static ARPAError invalidUtf8(const std::filesystem::path& path, std::size_t line);
    // "ARPA file <path> ends before \end\"
    static ARPAError truncated(const std::filesystem::path& path);
    // "ARPA file <path> declares <d> <n>-grams but holds <f>"
    static ARPAError countMismatch(const std::filesystem::path& path, int order, std::uint64_t declared,
                                   std::uint64_t found);
    // "ARPA file <path>: <what> exceeds the limit of <limit>"
    static ARPAError tooLarge(const std::filesystem::path& path, const std::string& what, std::uint64_t limit);

    Kind kind() const noexcept { return kind_; }

private:
    ARPAError(Kind kind, const char* label, const std::string& message);
    Kind kind_;
};

struct ARPALimits {
    std::uintmax_t maxFileBytes = 1ull << 30;
    std::size_t maxLineBytes = 64 * 1024;
    // Unigrams plus bigrams kept in memory.
    std::size_t maxEntries = 20'000'000;
};

class ARPALanguageModel {
public:
    struct Entry {
        float logProb = 0;  // natural log
        float backoff = 0;  // natural log
        bool operator==(const Entry&) const = default;
    };

    static constexpr float log10ToNat = 2.3025851f;
    static constexpr float unkLogProb = -23.026f;

    ARPALanguageModel() = default;

    static ARPALanguageModel load(const std::filesystem::path& path, const ARPALimits& limits = {});

    // Natural-log probability of word after prev: the bigram when the file has
    // it, otherwise prev's back-off plus word's unigram (unkLogProb when the
    // word is unknown).
    float score(const std::string& word, const std::optional<std::string>& prev) const;

    const std::unordered_map<std::string, Entry>& unigrams() const noexcept { return unigrams_; }
    const std::unordered_map<std::string, std::unordered_map<std::string, Entry>>& bigrams() const noexcept {
        return bigrams_;
    }

private:
    std::unordered_map<std::string, Entry> unigrams_;
    std::unordered_map<std::string, std::unordered_map<std::string, Entry>> bigrams_;
};

}  // namespace ossavin
