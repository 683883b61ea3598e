/*
 * Compiles ICU patterns and runs them over a UTF-16 copy of the caller's text, reporting positions
 * in both encodings. Each search maps the text first, then gives scan() a callback whose result
 * says whether to go on. scan() creates a matcher of its own and has makeMatch() copy each hit
 * into a RegexMatch that no longer depends on the matcher. Replacement with a template is the
 * transform overload with expandTemplate() as its transform.
 */
#include "base/text/regex.h"

#include <unicode/parseerr.h>
#include <unicode/regex.h>

#include "base/text/icu_bridge.h"
#include "base/text/text_error.h"
#include "base/text/utf8.h"

namespace base::text {

// The copy constructor fills these fields by position, so a field added or moved here needs the
// same change there.
struct Regex::Impl {
    std::string pattern;
    std::unique_ptr<icu::RegexPattern> compiled;  // immutable; matcher() is thread-safe
    // Leaves out group 0, so a match holds one group more than this.
    std::size_t groupCount = 0;
};

namespace {

std::unique_ptr<Regex::Impl> compile(std::string_view pattern, RegexOptions options) {
    auto impl = std::make_unique<Regex::Impl>();
    impl->pattern = std::string(pattern);
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t flags = options.caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0;
    impl->compiled.reset(icu::RegexPattern::compile(detail::toUnicode(pattern), flags, parseError, status));
    if (U_FAILURE(status) || !impl->compiled) {
        std::string reason = u_errorName(status);
        if (parseError.offset >= 0) reason += " at offset " + std::to_string(parseError.offset);
        throw TextError::invalidPattern(impl->pattern, reason);
    }
    UErrorCode groupStatus = U_ZERO_ERROR;
    // ICU offers the group count on a matcher, not on the pattern, so one without input is made
    // just to ask for it.
    std::unique_ptr<icu::RegexMatcher> probe(impl->compiled->matcher(groupStatus));
    detail::check(groupStatus, "regular expression matcher");
    impl->groupCount = static_cast<std::size_t>(probe->groupCount());
    return impl;
}

// Reads the matcher's current match, so it has to run after a successful find() and before the
// next one.
RegexMatch makeMatch(const icu::RegexMatcher& matcher, const detail::MappedText& mapped, std::size_t groupCount) {
    RegexMatch match;
    match.groups.resize(groupCount + 1);
    for (std::size_t g = 0; g <= groupCount; ++g) {
        UErrorCode status = U_ZERO_ERROR;
        const int32_t start = matcher.start(static_cast<int32_t>(g), status);
        const int32_t end = matcher.end(static_cast<int32_t>(g), status);
        detail::check(status, "regular expression group");
        RegexGroup& group = match.groups[g];
        // ICU reports -1 here and the slot keeps its defaults: (a)|(b) on "b" leaves group 1
        // unmatched. A group that matched the empty string has start == end and still counts as
        // matched.
        if (start < 0) continue;  // the group took no part
        group.matched = true;
        group.utf16 = Utf16Range{static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)};
        // byteAt is indexed by UTF-16 offset. In "é1" it is {0, 2, 3}, so a match on the digit,
        // units 1 to 2, covers bytes 2 to 3.
        group.bytes =
            ByteRange{mapped.byteAt[static_cast<std::size_t>(start)], mapped.byteAt[static_cast<std::size_t>(end)]};
        // Taken from the UTF-16 copy, so invalid input shows up here as U+FFFD while bytes still
        // spans the original bytes.
        group.text = detail::toUtf8(icu::UnicodeString(mapped.text, start, end - start));
    }
    return match;
}

// Calls onMatch(matcher, match) for every match; stops early when it returns false.
template <class OnMatch>
void scan(const Regex::Impl& impl, const detail::MappedText& mapped, OnMatch&& onMatch) {
    UErrorCode status = U_ZERO_ERROR;
    // The matcher refers to mapped.text without copying it, so the caller's mapped text has to
    // stay alive and unchanged until the scan ends.
    std::unique_ptr<icu::RegexMatcher> matcher(impl.compiled->matcher(mapped.text, status));
    detail::check(status, "regular expression matcher");
    while (matcher->find(status)) {
        detail::check(status, "regular expression search");
        if (!onMatch(makeMatch(*matcher, mapped, impl.groupCount))) break;
    }
    // find() returns false on failure as well as at the end; without this check a search broken
    // off by an error would pass for one with no more matches.
    detail::check(status, "regular expression search");
}

std::string expandTemplate(std::string_view tmpl, const RegexMatch& match) {
    // makeMatch() fills in at least group 0, so this does not wrap.
    const std::size_t groupCount = match.groups.size() - 1;
    std::string out;
    for (std::size_t i = 0; i < tmpl.size(); ++i) {
        const char c = tmpl[i];
        // A backslash at the very end has nothing to escape and is copied as it is. Taking one
        // byte is enough for a multi-byte character: its remaining bytes are all 0x80 or above and
        // cannot be mistaken for "\" or "$".
        if (c == '\\' && i + 1 < tmpl.size()) {
            out.push_back(tmpl[++i]);
            continue;
        }
        if (c == '$' && i + 1 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') {
            std::size_t group = static_cast<std::size_t>(tmpl[++i] - '0');
            while (i + 1 < tmpl.size() && tmpl[i + 1] >= '0' && tmpl[i + 1] <= '9') {
                // With three groups, "$12" stops at group 1 and leaves "2" as literal text; with
                // twelve it means group 12.
                const std::size_t longer = group * 10 + static_cast<std::size_t>(tmpl[i + 1] - '0');
                if (longer > groupCount) break;
                group = longer;
                ++i;
            }
            // With three groups, "$7" has its digit consumed but adds nothing.
            if (group <= groupCount) out += match.groups[group].text;
            continue;
        }
        out.push_back(c);
    }
    return out;
}

}  // namespace

Regex::Regex(std::string_view pattern, RegexOptions options) : impl_(compile(pattern, options)) {}
// Defined here, where Impl is complete, because unique_ptr needs the full type to delete it.
Regex::~Regex() = default;
Regex::Regex(const Regex& other)
    : impl_(std::make_unique<Impl>(Impl{other.impl_->pattern,
                                        std::unique_ptr<icu::RegexPattern>(other.impl_->compiled->clone()),
                                        other.impl_->groupCount})) {}
Regex& Regex::operator=(const Regex& other) {
    // The copy is finished before it is moved in, so an exception while copying leaves this object
    // as it was.
    if (this != &other) *this = Regex(other);
    return *this;
}
// A move leaves the source's impl_ null; until it is assigned again it must not be copied, queried
// or used to search.
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

const std::string& Regex::pattern() const noexcept { return impl_->pattern; }
std::size_t Regex::captureGroupCount() const noexcept { return impl_->groupCount; }

std::vector<RegexMatch> Regex::matches(std::string_view text) const {
    detail::MappedText mapped = detail::toUnicodeMapped(text);
    std::vector<RegexMatch> out;
    scan(*impl_, mapped, [&](RegexMatch&& m) {
        out.push_back(std::move(m));
        return true;
    });
    return out;
}

void Regex::forEachMatch(std::string_view text, const std::function<void(const RegexMatch&)>& onMatch) const {
    const detail::MappedText mapped = detail::toUnicodeMapped(text);
    scan(*impl_, mapped, [&](RegexMatch&& m) {
        // m is gone once the callback returns, so onMatch has to copy whatever it wants to keep.
        onMatch(m);
        return true;
    });
}

std::optional<RegexMatch> Regex::firstMatch(std::string_view text) const {
    detail::MappedText mapped = detail::toUnicodeMapped(text);
    std::optional<RegexMatch> out;
    scan(*impl_, mapped, [&](RegexMatch&& m) {
        out = std::move(m);
        // Ends the scan, so the rest of the text is not searched.
        return false;
    });
    return out;
}

bool Regex::isMatch(std::string_view text) const { return firstMatch(text).has_value(); }

std::string Regex::replacingMatches(std::string_view text, std::string_view replacementTemplate) const {
    return replacingMatches(text, [&](const RegexMatch& m) { return expandTemplate(replacementTemplate, m); });
}

std::string Regex::replacingMatches(std::string_view text,
                                    const std::function<std::string(const RegexMatch&)>& transform) const {
    detail::MappedText mapped = detail::toUnicodeMapped(text);
    // Valid UTF-8 is copied as it stands, which spares two conversions of a
    // long text or a long replacement; anything else goes through UTF-16,
    // which puts U+FFFD in place of bytes that are no character.
    const bool textIsValid = isValidUtf8(text);
    std::string out;
    out.reserve(text.size());
    // UTF-16 offset up to which the source has been dealt with, either copied or replaced.
    // Replacing \d+ by "#" in "a1b22" writes "a", "#", sets it to 2, writes "b", "#", sets it to
    // 5, and gives "a#b#".
    int32_t copied = 0;
    const auto copyUpTo = [&](int32_t end) {
        if (textIsValid)
            out.append(text, mapped.byteAt[static_cast<std::size_t>(copied)],
                       mapped.byteAt[static_cast<std::size_t>(end)] - mapped.byteAt[static_cast<std::size_t>(copied)]);
        else
            out += detail::toUtf8(icu::UnicodeString(mapped.text, copied, end - copied));
    };
    scan(*impl_, mapped, [&](RegexMatch&& m) {
        copyUpTo(static_cast<int32_t>(m.range().location));
        const std::string replacement = transform(m);
        // A transform may return any bytes; repairing them here keeps the whole result valid
        // UTF-8.
        out += isValidUtf8(replacement) ? replacement : detail::toUtf8(detail::toUnicode(replacement));
        copied = static_cast<int32_t>(m.range().end());
        return true;
    });
    // Adds the tail after the last match, or the whole text when nothing matched.
    copyUpTo(mapped.text.length());
    return out;
}

}  // namespace base::text
