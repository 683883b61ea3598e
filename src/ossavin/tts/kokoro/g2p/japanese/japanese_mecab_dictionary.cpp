/*
 * Maps the four binary MeCab files read-only and answers lookups straight from the mapped bytes. A
 * file's size must match what its own header implies before lookups rely on it, and the
 * constructor also requires both lexicons to agree with the matrix on the number of contexts. A
 * Lexicon lookup walks the trie to a value and unpacks that into token records, while feature
 * turns an offset into text. The string views point into the mappings, so the mapped file objects
 * must live as long as the views.
 */
#include "ossavin/tts/kokoro/g2p/japanese/japanese_mecab_dictionary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs/file_error.h"
#include "base/fs/files.h"
#include "base/text/utf8.h"
#include "ossavin/tts/kokoro/roveru_zed_error.h"

namespace ossavin {

namespace {

constexpr std::size_t kLexiconHeaderBytes = 72;
constexpr std::uint32_t kLexiconVersion = 102;
constexpr std::size_t kCategoryNameBytes = 32;
// One 32-bit entry for each of the code points 0 to 0xFFFE; rawCharEntry sends the rest to entry
// 0.
constexpr std::size_t kCharTableBytes = 4 * 65535;
constexpr std::size_t kTokenBytes = 16;

// Little-endian fields at a byte offset the caller has bounded.
std::uint32_t mecabU32(std::string_view bytes, std::size_t at) noexcept {
    std::uint32_t value = 0;
    // The cast to an unsigned byte stops sign extension; the hex bytes 66 00 00 00 give 102.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

std::uint16_t mecabU16(std::string_view bytes, std::size_t at) noexcept {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[at]) |
                                      (static_cast<std::uint8_t>(bytes[at + 1]) << 8));
}

std::int64_t mecabI16(std::string_view bytes, std::size_t at) noexcept {
    return static_cast<std::int16_t>(mecabU16(bytes, at));
}

std::int64_t mecabI32(std::string_view bytes, std::size_t at) noexcept {
    // Narrowed to 32 bits before widening, so FF FF FF FF is -1 and not 4294967295.
    return static_cast<std::int32_t>(mecabU32(bytes, at));
}

[[noreturn]] void refuse(const std::string& text) { throw RoveruZedError::modelNotLoaded(text); }

std::string decimal(std::uint64_t value) { return std::to_string(value); }

std::shared_ptr<const JapaneseMappedFile> mapChecked(const std::filesystem::path& path,
                                                     const JapaneseDictionaryLimits& limits) {
    return JapaneseMappedFile::open(path, limits.maximumFileBytes);
}

}  // namespace

std::shared_ptr<const JapaneseMappedFile> JapaneseMappedFile::open(const std::filesystem::path& path,
                                                                   std::uintmax_t limit) {
    // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
    // from waiting on a FIFO, which the regular-file test then rejects.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw base::fs::FileError::reading(path, errno);
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Saved first because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw base::fs::FileError::reading(path, error);
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        throw base::fs::FileError::reading(path, EINVAL);
    }
    const auto size = static_cast<std::uintmax_t>(info.st_size);
    if (size > limit) {
        ::close(fd);
        throw base::fs::FileTooLargeError(path, limit);
    }
    // mmap refuses a length of zero, so an empty file gets an object without a mapping, which the
    // destructor leaves alone.
    if (size == 0) {
        ::close(fd);
        return std::shared_ptr<const JapaneseMappedFile>(new JapaneseMappedFile(nullptr, 0));
    }
    void* address = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    const int error = errno;
    ::close(fd);
    if (address == MAP_FAILED) throw base::fs::FileError::reading(path, error);
    return std::shared_ptr<const JapaneseMappedFile>(
        new JapaneseMappedFile(static_cast<const char*>(address), static_cast<std::size_t>(size)));
}

JapaneseMappedFile::~JapaneseMappedFile() {
    if (data_ && size_ > 0) ::munmap(const_cast<char*>(data_), size_);
}

// ---- checks -------------------------------------------------------------

void JapaneseMecabDictionary::validateLexicon(std::string_view bytes, const std::string& name) {
    const std::string prefix = "MeCab dictionary " + name;
    if (bytes.size() < kLexiconHeaderBytes) refuse(prefix + " is truncated");
    const auto version = mecabU32(bytes, 4);
    if (version != kLexiconVersion) refuse(prefix + " has version " + decimal(version) + ", expected 102");
    const auto tokens = mecabU32(bytes, 12);
    const auto left = mecabU32(bytes, 16);
    const auto right = mecabU32(bytes, 20);
    // Kept in 64 bits so that the sum of the three section lengths cannot wrap.
    const std::uint64_t trie = mecabU32(bytes, 24);
    const std::uint64_t tokenSection = mecabU32(bytes, 28);
    const std::uint64_t features = mecabU32(bytes, 32);
    // A trie unit takes 8 bytes and a token 16, so other lengths would leave a partial record at
    // the end.
    if (tokens == 0 || left == 0 || right == 0 || trie == 0 || tokenSection == 0 || features == 0 || trie % 8 != 0 ||
        tokenSection % kTokenBytes != 0)
        refuse(prefix + " has an empty section");
    // With 16 bytes of trie, 32 of tokens and 10 of features the file must have 130. The exact
    // match keeps the section offsets that Lexicon derives within the file.
    const std::uint64_t expected = kLexiconHeaderBytes + trie + tokenSection + features;
    if (bytes.size() != expected)
        refuse(prefix + " is " + decimal(bytes.size()) + " bytes, header implies " + decimal(expected));
}

void JapaneseMecabDictionary::validateCharCategories(std::string_view bytes) {
    if (bytes.size() < 4) refuse("MeCab char.bin is truncated");
    const std::uint64_t count = mecabU32(bytes, 0);
    if (count == 0 || bytes.size() != kCategoryNameBytes * count + 4 + kCharTableBytes)
        refuse("MeCab char.bin is " + decimal(bytes.size()) + " bytes with " + decimal(count) + " categories");
}

void JapaneseMecabDictionary::validateConnectionMatrix(std::string_view bytes) {
    if (bytes.size() < 4) refuse("MeCab matrix.bin is truncated");
    const std::uint64_t left = mecabU16(bytes, 0);
    const std::uint64_t right = mecabU16(bytes, 2);
    if (left == 0 || right == 0 || bytes.size() != 4 + 2 * left * right)
        refuse("MeCab matrix.bin is " + decimal(bytes.size()) + " bytes for " + decimal(left) + "\u00D7" +
               decimal(right) + " contexts");
}

void JapaneseMecabDictionary::validateAsset(const std::string& name, const std::filesystem::path& url,
                                            const JapaneseDictionaryLimits& limits) {
    // The mapping lasts for this call. A file that passes returns normally, and a name without a
    // check of its own just must not be empty.
    const auto file = mapChecked(url, limits);
    const auto bytes = file->bytes();
    if (name == "sys.dic" || name == "unk.dic")
        validateLexicon(bytes, name);
    else if (name == "char.bin")
        validateCharCategories(bytes);
    else if (name == "matrix.bin")
        validateConnectionMatrix(bytes);
    else if (bytes.empty())
        refuse("Japanese G2P asset " + name + " is empty");
}

// ---- lexicon ------------------------------------------------------------

JapaneseMecabDictionary::Lexicon::Lexicon(const std::filesystem::path& url, const JapaneseDictionaryLimits& limits)
    : file_(mapChecked(url, limits)), data_(file_->bytes()) {
    validateLexicon(data_, url.filename().string());
    leftSize_ = mecabU32(data_, 16);
    rightSize_ = mecabU32(data_, 20);
    const std::int64_t trie = mecabU32(data_, 24);
    const std::int64_t tokenSection = mecabU32(data_, 28);
    dartsUnits_ = trie / 8;
    // The sections lie back to back: with 16 bytes of trie and 32 of tokens, the tokens start 16
    // bytes after the trie does and the features 48.
    tokensOffset_ = dartsOffset_ + trie;
    tokenCount_ = tokenSection / static_cast<std::int64_t>(kTokenBytes);
    featuresOffset_ = tokensOffset_ + tokenSection;
    featuresLength_ = mecabU32(data_, 32);
}

// Follows the bytes through a double-array trie and collects the keys that begin at from, shortest
// first, each as its value and byte length. With keys a and abc, the text abcd yields lengths 1
// and 3. The walk ends at the first byte without a transition or after kMaximumKeyBytes.
std::vector<std::pair<std::int64_t, std::int64_t>> JapaneseMecabDictionary::Lexicon::commonPrefixSearch(
    std::string_view bytes, std::size_t from) const {
    std::vector<std::pair<std::int64_t, std::int64_t>> found;
    if (dartsUnits_ < 1) return found;
    const auto unitBase = [&](std::int64_t unit) { return mecabI32(data_, dartsOffset_ + 8 * unit); };
    const auto unitCheck = [&](std::int64_t unit) { return mecabU32(data_, dartsOffset_ + 8 * unit + 4); };
    // The terminal of node b, when it has one: unit b itself, checked
    // against b and holding a negative base.
    const auto terminal = [&](std::int64_t node, std::size_t end) {
        if (node < 0 || node >= dartsUnits_) return;
        if (unitCheck(node) != static_cast<std::uint32_t>(node)) return;
        const auto base = unitBase(node);
        // A value v is stored as -v - 1, so that zero becomes negative too: -516 stands for 515.
        if (base < 0) found.emplace_back(-base - 1, static_cast<std::int64_t>(end - from));
    };
    const auto end = from >= bytes.size() ? bytes.size() : std::min(bytes.size(), from + kMaximumKeyBytes);
    std::int64_t node = unitBase(0);
    std::size_t i = from;
    for (; i < end; ++i) {
        terminal(node, i);
        // A negative base on a transition only occurs in a damaged trie.
        if (node < 0) return found;
        // The added 1 keeps the unit at node itself free for the terminal, even for a zero byte:
        // from node 10, byte 97 leads to unit 108.
        const auto next = node + static_cast<std::uint8_t>(bytes[i]) + 1;
        if (next >= dartsUnits_) return found;
        // Units of different nodes share one array; a check that does not name this node means
        // there is no such transition.
        if (unitCheck(next) != static_cast<std::uint32_t>(node)) return found;
        node = unitBase(next);
    }
    // The loop tests a node before reading its next byte, so a key that ends with the last byte is
    // found here.
    terminal(node, i);
    return found;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(std::string_view bytes,
                                                                                      std::size_t from) const {
    std::vector<Entry> out;
    for (const auto& [value, length] : commonPrefixSearch(bytes, from)) {
        // The low 8 bits hold the token count and the rest the first index: 515 gives 3 tokens
        // from index 2.
        const std::int64_t count = value & 0xFF;
        const std::int64_t first = value >> 8;
        for (std::int64_t k = 0; k < count; ++k) {
            const auto index = first + k;
            // The size checks do not look inside the trie, so an index outside the token section
            // is skipped here.
            if (index < 0 || index >= tokenCount_) continue;
            const auto at = static_cast<std::size_t>(tokensOffset_ + static_cast<std::int64_t>(kTokenBytes) * index);
            out.push_back({length, mecabU16(data_, at), mecabU16(data_, at + 2), mecabI16(data_, at + 6),
                           mecabU32(data_, at + 8)});
        }
    }
    return out;
}

std::vector<JapaneseMecabDictionary::Entry> JapaneseMecabDictionary::Lexicon::entries(
    const std::string& exactKey) const {
    // The search also finds shorter prefixes, which are then removed; a key longer than
    // kMaximumKeyBytes yields nothing.
    auto all = entries(std::string_view(exactKey), 0);
    std::erase_if(all,
                  [&](const Entry& entry) { return entry.byteLength != static_cast<std::int64_t>(exactKey.size()); });
    return all;
}

JapaneseMecabDictionary::Feature JapaneseMecabDictionary::Lexicon::feature(std::int64_t offset) const {
    if (offset < 0 || offset >= featuresLength_) return {};
    auto text = data_.substr(static_cast<std::size_t>(featuresOffset_ + offset),
                             static_cast<std::size_t>(featuresLength_ - offset));
    text = text.substr(0, text.find('\0'));
    std::string fields[3];
    std::size_t field = 0;
    std::size_t start = 0;
    // Takes the first three comma-separated fields: a,*,b,c gives a, an empty string and b. Absent
    // fields stay empty.
    while (field < 3) {
        const auto comma = text.find(',', start);
        const auto piece = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        fields[field++] = piece == "*" ? std::string() : base::text::repairUtf8(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return {std::move(fields[0]), std::move(fields[1]), std::move(fields[2])};
}

// ---- dictionary ---------------------------------------------------------

JapaneseMecabDictionary::JapaneseMecabDictionary(const std::filesystem::path& directory,
                                                 const JapaneseDictionaryLimits& limits)
    : system_(directory / "sys.dic", limits), unknown_(directory / "unk.dic", limits) {
    charFile_ = mapChecked(directory / "char.bin", limits);
    charData_ = charFile_->bytes();
    validateCharCategories(charData_);
    // The check above tied this count to the file size, which also bounds the reserve.
    const std::size_t categories = mecabU32(charData_, 0);
    categoryNames_.reserve(categories);
    for (std::size_t k = 0; k < categories; ++k) {
        auto name = charData_.substr(4 + kCategoryNameBytes * k, kCategoryNameBytes);
        categoryNames_.push_back(base::text::repairUtf8(name.substr(0, name.find('\0'))));
    }
    charMapOffset_ = static_cast<std::int64_t>(4 + kCategoryNameBytes * categories);

    matrixFile_ = mapChecked(directory / "matrix.bin", limits);
    matrix_ = matrixFile_->bytes();
    validateConnectionMatrix(matrix_);
    leftSize_ = mecabU16(matrix_, 0);
    rightSize_ = mecabU16(matrix_, 2);

    // connectionCost takes its bounds from the matrix alone, so a lexicon built for other context
    // counts is refused here.
    for (const Lexicon* lexicon : {&system_, &unknown_}) {
        if (lexicon->leftSize() != leftSize_ || lexicon->rightSize() != rightSize_)
            refuse("MeCab dictionary contexts " + decimal(lexicon->leftSize()) + "\u00D7" +
                   decimal(lexicon->rightSize()) + " do not match matrix.bin " + decimal(leftSize_) + "\u00D7" +
                   decimal(rightSize_));
    }
}

std::uint32_t JapaneseMecabDictionary::rawCharEntry(char32_t scalar) const noexcept {
    const std::size_t index = scalar < 0xFFFF ? scalar : 0;
    return mecabU32(charData_, static_cast<std::size_t>(charMapOffset_) + 4 * index);
}

JapaneseMecabDictionary::CharInfo JapaneseMecabDictionary::charInfo(char32_t scalar) const noexcept {
    const auto entry = rawCharEntry(scalar);
    // The 32 bits split into 18, 8, 4, 1 and 1 from the low end: 0x84040001 gives 1, 1, 1, false
    // and true.
    return {entry & 0x3FFFF, (entry >> 18) & 0xFF, (entry >> 26) & 0xF, ((entry >> 30) & 1) != 0,
            ((entry >> 31) & 1) != 0};
}

std::int64_t JapaneseMecabDictionary::connectionCost(std::int64_t right, std::int64_t left) const noexcept {
    // Here right runs over the matrix's first dimension and left over its second; outside them the
    // cost is 0. With leftSize_ 3, right 2 and left 1 give cell 5, at byte 14.
    if (right < 0 || left < 0 || right >= leftSize_ || left >= rightSize_) return 0;
    return mecabI16(matrix_, static_cast<std::size_t>(4 + 2 * (right + leftSize_ * left)));
}

}  // namespace ossavin
