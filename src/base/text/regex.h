#pragma once
// ICU regular expressions over UTF-8 strings, with the positions that
// NSRegularExpression reports: UTF-16 offsets into the text. Every match and
// group also carries its byte range in the caller's UTF-8 string.
//
// Semantics are ICU's (the syntax NSRegularExpression uses): \p{...} classes,
// lookbehind, inline flags such as (?i), \b with simple (not UAX #29) word
// boundaries, \s and \d in their Unicode sense. Invalid input bytes read as
// U+FFFD (see utf8.h).
//
// A Regex is immutable once built: one instance may be used from many threads
// at the same time (each call makes its own matcher).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text/utf8.h"

namespace base::text {

struct RegexOptions {
    bool caseInsensitive = false;
};

// One capture group of a match (group 0 is the whole match).
struct RegexGroup {
    bool matched = false;  // false: the group took no part in the match
    Utf16Range utf16;      // location notFound when not matched
    ByteRange bytes;       // {0, 0} when not matched
    std::string text;      // the captured text (valid UTF-8); empty when not matched
};

struct RegexMatch {
    std::vector<RegexGroup> groups;  // 1 + number of capture groups

    const RegexGroup& operator[](std::size_t group) const { return groups.at(group); }
    Utf16Range range() const { return groups.at(0).utf16; }
    ByteRange byteRange() const { return groups.at(0).bytes; }
    const std::string& text() const { return groups.at(0).text; }
};

class Regex {
public:
    // Compiles pattern (ICU syntax). Throws TextError(invalidPattern) when it
    // does not compile.
    explicit Regex(std::string_view pattern, RegexOptions options = {});
    ~Regex();
    Regex(const Regex&);
    Regex& operator=(const Regex&);
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    const std::string& pattern() const noexcept;
    std::size_t captureGroupCount() const noexcept;

    // All non-overlapping matches over the whole text, left to right. An empty
    // match is reported and the search goes on one character further.
    std::vector<RegexMatch> matches(std::string_view text) const;
    // The same matches handed over one at a time, so that a long text never
    // holds them all at once; an exception from onMatch ends the search.
    void forEachMatch(std::string_view text, const std::function<void(const RegexMatch&)>& onMatch) const;
    std::optional<RegexMatch> firstMatch(std::string_view text) const;
    bool isMatch(std::string_view text) const;  // some match exists

    // Replaces every match, left to right, without rescanning replaced text.
    // Template syntax of NSRegularExpression: "$n" is group n (the first digit
    // always belongs to the reference, further digits only while the number
    // still names an existing group); "\" makes the next character literal; a
    // "$" not followed by a digit is literal. A group that took no part in the
    // match, or that does not exist, is replaced by nothing.
    std::string replacingMatches(std::string_view text, std::string_view replacementTemplate) const;
    // Same, with the replacement computed from each match.
    std::string replacingMatches(std::string_view text,
                                 const std::function<std::string(const RegexMatch&)>& transform) const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace base::text
