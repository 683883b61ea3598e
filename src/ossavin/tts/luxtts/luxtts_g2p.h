#pragma once
// The LuxTTS text front end: English text to the phoneme string the LuxTTS
// tokenizer maps scalar by scalar. It runs the LuxTTS normaliser, then
// resolves each clause from a pronunciation lexicon with context variants
// (clause end, reduced, before a vowel, before a break, clause start, before
// "ɹ") and an auxiliary table of phrases, homographs, word classes and
// letter names. Words the lexicon lacks are read by rule: plural and
// possessive endings, camel-case parts, spelled letters.
//
// Both tables ship as data files of the package's resource bundle: the
// lexicon "luxtts_en_us_lexicon.tsv.zz" (tab-separated UTF-8, raw DEFLATE)
// and "luxtts_en_us_g2p_aux.json". A built value never changes, so any
// number of threads may phonemize with it at once.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

class LuxTtsG2p {
public:
    // One lexicon line: the ordinary form and its context variants.
    struct Row {
        std::string mid;
        std::optional<std::string> final;  // at the end of a clause
        std::optional<std::string> unstr;  // reduced form
        std::optional<std::string> vowel;  // before a word that begins with a vowel
        std::optional<std::string> pause;  // before a break
        std::optional<std::string> start;  // at the start of a clause
        std::optional<std::string> rvar;   // before a word that begins with "ɹ"
    };
    struct PhraseEntry {
        std::optional<std::string> mid, midcap, final, vowel, start, startcap, rvar;
        bool atEndOnly = false;
        std::vector<std::string> flagWords;
    };

    // Limits on the data files, well above what the shipped ones hold.
    static constexpr std::uintmax_t kMaximumLexiconFileBytes = 64u << 20;
    static constexpr std::size_t kMaximumLexiconBytes = 256u << 20;  // decompressed
    static constexpr std::size_t kMaximumLexiconLines = 2'000'000;
    static constexpr std::uintmax_t kMaximumAuxFileBytes = 16u << 20;
    // Longest text phonemize() takes, in bytes; longer text is cut there.
    static constexpr std::size_t kMaximumTextBytes = 1u << 20;

    static constexpr const char* kLexiconResource = "luxtts_en_us_lexicon.tsv.zz";
    static constexpr const char* kAuxResource = "luxtts_en_us_g2p_aux.json";

    // From the two files of the package's resource bundle. Throws
    // LuxTtsError::tokenizerFailed("bundled G2P resources missing") when
    // either is absent, and the failures of the other constructor.
    LuxTtsG2p();
    // From a compressed lexicon and an auxiliary file. Read errors are the
    // file system's; a bad stream, non-UTF-8 text, an oversized file or a
    // malformed auxiliary document is LuxTtsError::tokenizerFailed.
    LuxTtsG2p(const std::filesystem::path& lexiconFile, const std::filesystem::path& auxFile);

    // normalize, then phonemizeNormalized. Never fails.
    std::string phonemize(std::string_view text) const;
    std::string phonemizeNormalized(std::string_view text) const;

    // The row of a word as written, else of its lower-case form.
    const Row* lookup(std::string_view word) const;
    // A word the lexicon lacks.
    std::string oovPron(std::string_view word) const;

    // The tables, as loaded.
    const std::map<std::string, Row, std::less<>>& entries() const noexcept { return entries_; }
    const std::map<std::string, PhraseEntry, std::less<>>& phrases() const noexcept { return phrases_; }
    int maxPhraseLength() const noexcept { return maxPhraseLength_; }
    const std::map<std::string, std::map<std::string, std::string>, std::less<>>& homographs() const noexcept {
        return homographs_;
    }
    const std::set<std::string, std::less<>>& pauseWords() const noexcept { return pauseWords_; }
    const std::set<std::string, std::less<>>& allcapsWords() const noexcept { return allcapsWords_; }
    const std::map<std::string, std::string, std::less<>>& letters() const noexcept { return letters_; }

    // Lexicon text (already decompressed) into rows: lines split at "\n"
    // (a "\r" before it belongs to the line end), fields at tabs.
    static std::map<std::string, Row, std::less<>> parseLexicon(std::string_view text);

    struct Clause;  // the resolver of one clause (implementation detail)

private:
    void loadAux(std::string_view json);

    std::map<std::string, Row, std::less<>> entries_;
    std::map<std::string, PhraseEntry, std::less<>> phrases_;
    int maxPhraseLength_ = 1;
    std::map<std::string, std::map<std::string, std::string>, std::less<>> homographs_;
    std::set<std::string, std::less<>> verbf_, verbsf_, nounf_, pastf_, verbextend_, pauseWords_, allcapsWords_;
    std::map<std::string, std::string, std::less<>> letters_;

    friend struct Clause;
};

}  // namespace ossavin
