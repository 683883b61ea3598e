#pragma once
// The compiled MeCab dictionary the Japanese front end tokenizes with: the
// system and unknown-word lexicons ("sys.dic", "unk.dic", format version
// 102), the character category table ("char.bin") and the connection-cost
// matrix ("matrix.bin"), all little-endian. Every file is mapped read-only
// and checked as a whole before any field is used; every offset a lookup
// follows is compared with the mapped size first, so a damaged file ends a
// lookup early instead of reading past its end.
//
// Compiled lexicon: a 72-byte header (version at 4, token count at 12,
// left and right context counts at 16 and 20, trie, token and feature
// section sizes D, T, F at 24, 28, 32), then the double-array trie (D / 8
// units of base i32, check u32), the tokens (T / 16 of leftID u16, rightID
// u16, -, cost i16, featureOffset u32, -) and the NUL-terminated feature
// texts; exactly 72 + D + T + F bytes.
// char.bin: category count C (u32), C names of 32 bytes, then one u32 per
// code point U+0000..U+FFFE (bits 0-17 category mask, 18-25 default
// category, 26-29 length, 30 group, 31 invoke).
// matrix.bin: L (u16), R (u16), then L x R i16 costs; the cost of right id
// r before left id l sits at index r + L x l.
//
// Immutable after construction: lookups may run from any thread at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ossavin {

// Size limits of the downloaded dictionary files; a larger file is refused
// with base::fs::FileTooLargeError before it is mapped.
struct JapaneseDictionaryLimits {
    std::uintmax_t maximumFileBytes = std::uintmax_t{512} << 20;
};

// A whole file mapped read-only, opened without following a link at its
// place; unmapped when the last holder lets go.
class JapaneseMappedFile {
public:
    // A missing or unreadable file is base::fs::FileError, one over the
    // limit base::fs::FileTooLargeError, anything but a regular file (a
    // link included) FileError with ELOOP or EINVAL.
    static std::shared_ptr<const JapaneseMappedFile> open(const std::filesystem::path& path, std::uintmax_t limit);
    ~JapaneseMappedFile();
    JapaneseMappedFile(const JapaneseMappedFile&) = delete;
    JapaneseMappedFile& operator=(const JapaneseMappedFile&) = delete;

    std::string_view bytes() const noexcept { return {data_, size_}; }

private:
    JapaneseMappedFile(const char* data, std::size_t size) : data_(data), size_(size) {}
    const char* data_;
    std::size_t size_;
};

class JapaneseMecabDictionary {
public:
    struct Entry {
        std::int64_t byteLength = 0;  // matched key length in UTF-8 bytes
        std::int64_t leftID = 0;
        std::int64_t rightID = 0;
        std::int64_t cost = 0;
        std::int64_t featureOffset = 0;  // inside the feature section
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // The first three fields of a feature text; "*" reads as empty.
    struct Feature {
        std::string leading;
        std::string pron;
        std::string kana;
        friend bool operator==(const Feature&, const Feature&) = default;
    };

    struct CharInfo {
        std::uint32_t categoryMask = 0;     // 18 bits, one per category index
        std::uint32_t defaultCategory = 0;  // category index
        std::uint32_t length = 0;           // longest unknown word, in characters
        bool group = false;
        bool invoke = false;
        friend bool operator==(const CharInfo&, const CharInfo&) = default;
    };

    class Lexicon {
    public:
        // Prefix searches follow keys of at most this many bytes, which
        // bounds the work per position whatever a damaged trie holds.
        static constexpr std::size_t kMaximumKeyBytes = 1024;

        // Maps the file and checks it as validateLexicon does, named by the
        // file's last path component.
        explicit Lexicon(const std::filesystem::path& url, const JapaneseDictionaryLimits& limits = {});

        // (value, byte length) of every key equal to bytes[from, from + length),
        // in increasing length.
        std::vector<std::pair<std::int64_t, std::int64_t>> commonPrefixSearch(std::string_view bytes,
                                                                              std::size_t from) const;
        // The token runs of those keys, in match order and table order.
        std::vector<Entry> entries(std::string_view bytes, std::size_t from) const;
        std::vector<Entry> entries(const std::string& exactKey) const;
        Feature feature(std::int64_t offset) const;

        std::int64_t leftSize() const noexcept { return leftSize_; }
        std::int64_t rightSize() const noexcept { return rightSize_; }
        std::int64_t tokenCount() const noexcept { return tokenCount_; }
        std::int64_t featuresLength() const noexcept { return featuresLength_; }

    private:
        std::shared_ptr<const JapaneseMappedFile> file_;
        std::string_view data_;
        std::int64_t dartsOffset_ = 72;
        std::int64_t dartsUnits_ = 0;
        std::int64_t tokensOffset_ = 0;
        std::int64_t tokenCount_ = 0;
        std::int64_t featuresOffset_ = 0;
        std::int64_t featuresLength_ = 0;
        std::int64_t leftSize_ = 0;
        std::int64_t rightSize_ = 0;
    };

    // Loads "sys.dic", "unk.dic", "char.bin" and "matrix.bin" from the
    // folder in this order, stopping at the first error, then checks that
    // both lexicons' context counts equal the matrix's. Damaged content is
    // RoveruZedError.modelNotLoaded with the check's text; a file that cannot
    // be read is the file system's error.
    explicit JapaneseMecabDictionary(const std::filesystem::path& directory,
                                     const JapaneseDictionaryLimits& limits = {});

    const Lexicon& system() const noexcept { return system_; }
    const Lexicon& unknown() const noexcept { return unknown_; }
    const std::vector<std::string>& categoryNames() const noexcept { return categoryNames_; }
    std::int64_t leftSize() const noexcept { return leftSize_; }
    std::int64_t rightSize() const noexcept { return rightSize_; }

    // The table entry of a scalar; U+FFFF and everything above read the
    // entry of U+0000.
    CharInfo charInfo(char32_t scalar) const noexcept;
    std::uint32_t rawCharEntry(char32_t scalar) const noexcept;
    // The cost of joining right id `right` to a following left id `left`;
    // 0 when either id is outside the matrix.
    std::int64_t connectionCost(std::int64_t right, std::int64_t left) const noexcept;

    // The downloader's check of one asset by its file name: the lexicon,
    // char.bin and matrix.bin checks, and for any other name a non-empty
    // file. Throws what the constructor would throw for the same content.
    static void validateAsset(const std::string& name, const std::filesystem::path& url,
                              const JapaneseDictionaryLimits& limits = {});
    static void validateLexicon(std::string_view bytes, const std::string& name);
    static void validateCharCategories(std::string_view bytes);
    static void validateConnectionMatrix(std::string_view bytes);

private:
    Lexicon system_;
    Lexicon unknown_;
    std::shared_ptr<const JapaneseMappedFile> charFile_;
    std::string_view charData_;
    std::vector<std::string> categoryNames_;
    std::int64_t charMapOffset_ = 0;
    std::shared_ptr<const JapaneseMappedFile> matrixFile_;
    std::string_view matrix_;
    std::int64_t leftSize_ = 0;
    std::int64_t rightSize_ = 0;
};

}  // namespace ossavin
