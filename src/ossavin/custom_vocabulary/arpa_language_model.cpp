/*
 * Reads an ARPA file line by line into unigram and bigram tables and scores words from them.
 * ARPALineReader enforces the byte limits and UTF-8 validity, while load tracks the current
 * section, stores entries and counts lines for each order. The counts can be compared with the
 * header only after the end marker has been seen, so load returns its local model at the very end
 * and any earlier error discards it. Stored values are natural logarithms, converted from the
 * file's base 10, so score can simply add them.
 */
#include "ossavin/custom_vocabulary/arpa_language_model.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/text/utf8.h"
#include "ossavin/shared/app_logger.h"

namespace ossavin {

namespace {

const AppLogger& arpaLog() {
    static const AppLogger instance("ARPALanguageModel");
    return instance;
}

// Reads a file in chunks and hands out its lines, so a large model is never
// held in memory as a whole.
class ARPALineReader {
public:
    ARPALineReader(const std::filesystem::path& path, const ARPALimits& limits) : path_(path), limits_(limits) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) throw ARPAError::cannotOpen(path);
        struct stat info {};
        // The descriptor must be closed by hand here, because the destructor does not run when a
        // constructor throws. Opening a directory read-only can succeed, hence the separate check.
        if (::fstat(fd_, &info) != 0 || S_ISDIR(info.st_mode)) {
            ::close(fd_);
            throw ARPAError::cannotOpen(path);
        }
    }
    ~ARPALineReader() { ::close(fd_); }
    ARPALineReader(const ARPALineReader&) = delete;
    ARPALineReader& operator=(const ARPALineReader&) = delete;

    // The next line, without its line feed, or none at the end of the file.
    std::optional<std::string> readLine() {
        for (;;) {
            // The search resumes at scanned_, so a line spanning several chunks is not searched
            // from its start after each read.
            const auto feed = buffer_.find('\n', scanned_);
            if (feed != std::string::npos) {
                std::string line = buffer_.substr(0, feed);
                buffer_.erase(0, feed + 1);
                scanned_ = 0;
                return checked(std::move(line));
            }
            scanned_ = buffer_.size();
            // Stops a line without a feed from growing the buffer without bound; the buffer can
            // pass the limit by at most about one chunk before this throws.
            if (buffer_.size() > limits_.maxLineBytes) throw ARPAError::tooLarge(path_, "a line", limits_.maxLineBytes);
            if (eof_) break;
            fill();
        }
        // At the end of the file, leftover bytes form a last line that had no line feed. An empty
        // buffer means that the previous line feed was the last byte.
        if (buffer_.empty()) return std::nullopt;
        std::string line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return checked(std::move(line));
    }

private:
    static constexpr std::size_t chunkSize = 65536;

    void fill() {
        char chunk[chunkSize];
        ssize_t n;
        // A read interrupted by a signal has delivered nothing and is simply repeated.
        do {
            n = ::read(fd_, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n < 0) throw ARPAError::cannotOpen(path_);
        if (n == 0) {
            eof_ = true;
            return;
        }
        total_ += static_cast<std::uintmax_t>(n);
        // The total is checked as data arrives rather than from the file's reported size, so
        // growth during reading is covered, and the excess chunk is never appended.
        if (total_ > limits_.maxFileBytes) throw ARPAError::tooLarge(path_, "the file size", limits_.maxFileBytes);
        buffer_.append(chunk, static_cast<std::size_t>(n));
    }

    std::string checked(std::string line) {
        ++lineNumber_;
        // Needed in addition to the check in readLine, since a long line whose feed is already in
        // the buffer never reaches that one.
        if (line.size() > limits_.maxLineBytes) throw ARPAError::tooLarge(path_, "a line", limits_.maxLineBytes);
        if (!base::text::isValidUtf8(line)) throw ARPAError::invalidUtf8(path_, lineNumber_);
        return line;
    }

    std::filesystem::path path_;
    ARPALimits limits_;
    int fd_ = -1;
    std::string buffer_;
    std::size_t scanned_ = 0;  // bytes of buffer_ already searched for a line feed
    std::size_t lineNumber_ = 0;
    std::uintmax_t total_ = 0;
    bool eof_ = false;
};

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view space = " \t\r\n\v\f";
    const auto first = s.find_first_not_of(space);
    // Without this exit a blank line would pass npos to substr as the start position, which
    // throws.
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

std::vector<std::string_view> tabFields(std::string_view line) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    for (;;) {
        const auto tab = line.find('\t', start);
        // There is at least one field even for an empty line, so callers may read index 0.
        // Adjacent tabs give an empty field between them. The views point into the caller's line
        // and must not outlive it.
        fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
        if (tab == std::string_view::npos) return fields;
        start = tab + 1;
    }
}

// A decimal number covering the whole field.
std::optional<float> parseNumber(std::string_view field) {
    float value = 0;
    const auto* end = field.data() + field.size();
    const auto [ptr, ec] = std::from_chars(field.data(), end, value);
    // Requiring ptr to reach the end rejects trailing text such as "1.5x". A leading plus sign or
    // space is refused as well, because from_chars does not skip them.
    if (ec != std::errc() || ptr != end || field.empty()) return std::nullopt;
    return value;
}

// The order N of a "\N-grams:" section, or 0 for any other section.
int sectionOrder(std::string_view section) {
    if (section.size() < 3 || section.front() != '\\' || !section.ends_with("-grams:")) return 0;
    int order = 0;
    // Drops the backslash and the 7 characters of "-grams:". For "\2-grams:" the size is 9, so 9 -
    // 1 - 7 leaves the single digit "2".
    const auto digits = section.substr(1, section.size() - 1 - 7);
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), order);
    return (ec == std::errc() && ptr == digits.data() + digits.size() && order > 0) ? order : 0;
}

// "ngram N=C" of the header: (N, C).
std::optional<std::pair<int, std::uint64_t>> headerCount(std::string_view line) {
    // The caller has already matched the 6 characters of "ngram ". Spaces around the equals sign
    // are allowed, so "ngram 2 = 15" gives (2, 15).
    const auto rest = trimmed(line.substr(6));
    const auto equals = rest.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const auto orderText = trimmed(rest.substr(0, equals));
    const auto countText = trimmed(rest.substr(equals + 1));
    int order = 0;
    std::uint64_t count = 0;
    const auto a = std::from_chars(orderText.data(), orderText.data() + orderText.size(), order);
    const auto b = std::from_chars(countText.data(), countText.data() + countText.size(), count);
    if (a.ec != std::errc() || a.ptr != orderText.data() + orderText.size() || b.ec != std::errc() ||
        b.ptr != countText.data() + countText.size() || order <= 0)
        return std::nullopt;
    return std::make_pair(order, count);
}

}  // namespace

ARPAError::ARPAError(Kind kind, const char* label, const std::string& message)
    : base::Error("Ossavin.ARPAError", label, static_cast<int>(kind), message), kind_(kind) {}

ARPAError ARPAError::cannotOpen(const std::filesystem::path& path) {
    return ARPAError(Kind::cannotOpen, "cannotOpen", "Cannot open ARPA file: " + path.string());
}

ARPAError ARPAError::invalidUtf8(const std::filesystem::path& path, std::size_t line) {
    return ARPAError(Kind::invalidUtf8, "invalidUtf8",
                     "ARPA file " + path.string() + " has invalid UTF-8 on line " + std::to_string(line));
}

ARPAError ARPAError::truncated(const std::filesystem::path& path) {
    return ARPAError(Kind::truncated, "truncated", "ARPA file " + path.string() + " ends before \\end\\");
}

ARPAError ARPAError::countMismatch(const std::filesystem::path& path, int order, std::uint64_t declared,
                                   std::uint64_t found) {
    return ARPAError(Kind::countMismatch, "countMismatch",
                     "ARPA file " + path.string() + " declares " + std::to_string(declared) + " " +
                         std::to_string(order) + "-grams but holds " + std::to_string(found));
}

ARPAError ARPAError::tooLarge(const std::filesystem::path& path, const std::string& what, std::uint64_t limit) {
    return ARPAError(Kind::tooLarge, "tooLarge",
                     "ARPA file " + path.string() + ": " + what + " exceeds the limit of " + std::to_string(limit));
}

ARPALanguageModel ARPALanguageModel::load(const std::filesystem::path& path, const ARPALimits& limits) {
    ARPALineReader reader(path, limits);
    ARPALanguageModel model;
    std::string section;
    std::map<int, std::uint64_t> declared;
    std::map<int, std::uint64_t> found;
    std::size_t entries = 0;
    bool sawContent = false;
    bool ended = false;

    // A back-off that does not parse counts as 0, which leaves the score unchanged, instead of
    // discarding the entry.
    const auto natural = [](std::string_view field) -> float {
        const auto value = parseNumber(field);
        return value ? *value * log10ToNat : 0.0f;
    };

    while (auto raw = reader.readLine()) {
        // The view points into raw, which the next round replaces. Trimming also removes the
        // carriage return of CRLF files and any trailing tab, so an empty last column disappears.
        const auto line = trimmed(*raw);
        if (line.empty()) continue;
        sawContent = true;
        // Tested before the general backslash case, so this marker does not become the current
        // section.
        if (line.starts_with("\\data\\")) continue;
        if (line == "\\end\\") {
            ended = true;
            break;
        }
        if (line.front() == '\\') {
            // Copied into a string because the section must survive the line it was read from.
            section = std::string(line);
            continue;
        }
        if (line.starts_with("ngram ")) {
            // A header line that does not parse leaves its order undeclared, which the final
            // comparison treats as a count of 0. A repeated order keeps the last count.
            if (const auto count = headerCount(line)) declared[count->first] = count->second;
            continue;
        }
        const int order = sectionOrder(section);
        // Counted before the line is parsed, so malformed lines and repeated entries still count
        // towards the header's total, and orders above 2 are counted although nothing is stored
        // for them.
        if (order > 0) ++found[order];

        const auto fields = tabFields(line);
        const auto value = parseNumber(fields[0]);
        if (!value) {
            arpaLog().warning("Skipping malformed ARPA line: " + std::string(line));
            continue;
        }
        // Multiplying by ln 10 changes the base: a file value of -2 becomes about -4.605.
        const float logProb = *value * log10ToNat;
        if (section == "\\1-grams:" && fields.size() >= 2) {
            const float backoff = fields.size() >= 3 ? natural(fields[2]) : 0.0f;
            // A repeated word replaces the earlier entry and does not use up the limit, since only
            // new keys raise entries.
            const auto [it, added] = model.unigrams_.insert_or_assign(std::string(fields[1]), Entry{logProb, backoff});
            if (added && ++entries > limits.maxEntries)
                throw ARPAError::tooLarge(path, "the number of entries", limits.maxEntries);
        } else if (section == "\\2-grams:" && fields.size() >= 3) {
            const float backoff = fields.size() >= 4 ? natural(fields[3]) : 0.0f;
            // The outer key is the preceding word and the inner key the word that follows, the
            // order in which score looks them up.
            auto& row = model.bigrams_[std::string(fields[1])];
            const auto [it, added] = row.insert_or_assign(std::string(fields[2]), Entry{logProb, backoff});
            if (added && ++entries > limits.maxEntries)
                throw ARPAError::tooLarge(path, "the number of entries", limits.maxEntries);
        }
    }

    // A file with nothing in it is an empty model; anything else must be
    // complete and agree with its own header.
    if (!sawContent) return model;
    // Reported before any count mismatch, as a file cut short would usually fail the comparison
    // too and the missing end marker is the clearer cause.
    if (!ended) throw ARPAError::truncated(path);
    std::map<int, std::uint64_t> orders = declared;
    // Only the keys matter here: orders with lines but no header count are added, so both
    // directions are compared. A header with "ngram 3=10" and no 3-gram lines fails as 10 against
    // 0.
    for (const auto& [order, count] : found) orders.try_emplace(order, 0);
    for (const auto& [order, unused] : orders) {
        const auto d = declared.contains(order) ? declared.at(order) : 0;
        const auto f = found.contains(order) ? found.at(order) : 0;
        if (d != f) throw ARPAError::countMismatch(path, order, d, f);
    }
    return model;
}

float ARPALanguageModel::score(const std::string& word, const std::optional<std::string>& prev) const {
    float backoff = 0;
    if (prev) {
        if (const auto row = bigrams_.find(*prev); row != bigrams_.end()) {
            // A bigram hit is the full conditional value, so no back-off is added to it.
            if (const auto entry = row->second.find(word); entry != row->second.end()) return entry->second.logProb;
        }
        if (const auto unigram = unigrams_.find(*prev); unigram != unigrams_.end()) backoff = unigram->second.backoff;
    }
    const auto unigram = unigrams_.find(word);
    // With a back-off of -0.5 for prev and a unigram of -4.0 for word, the result is -4.5. Without
    // prev, or when prev is unknown, the back-off stays 0.
    return backoff + (unigram != unigrams_.end() ? unigram->second.logProb : unkLogProb);
}

}  // namespace ossavin
