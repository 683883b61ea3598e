#include "ossavin/tts/ssml_processor.h"

#include <algorithm>
#include <array>

#include "base/text/ascii.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/regex.h"
#include "base/text/utf8.h"
#include "ossavin/tts/say_as_interpreter.h"
#include "ossavin/tts/tts_error.h"

namespace ossavin {

namespace {

namespace text = base::text;

constexpr text::RegexOptions kCaseInsensitive{.caseInsensitive = true};

// Possessive quantifiers: none of the three parts of an element can give
// characters back to the next one in a match, so a failed match costs one
// scan instead of backtracking over a long run of blanks. The attribute text
// is bounded too, so many tag starts before a distant ">" cost each a short
// scan rather than one to the end of the text.

const text::Regex& phonemePattern() {
    static const text::Regex r("<phoneme\\s++([^>]{1,4096}+)>([^<]*+)</phoneme>", kCaseInsensitive);
    return r;
}
const text::Regex& subPattern() {
    static const text::Regex r("<sub\\s++([^>]{1,4096}+)>([^<]*+)</sub>", kCaseInsensitive);
    return r;
}
const text::Regex& sayAsPattern() {
    static const text::Regex r("<say-as\\s++([^>]{1,4096}+)>([^<]*+)</say-as>", kCaseInsensitive);
    return r;
}

enum class Attribute { ph, alphabet, alias, interpretAs, format };

// The value of the first match of name="value" (either quote) in the
// attribute text of an element.
std::optional<std::string> attribute(std::string_view attributes, Attribute which) {
    static const std::vector<text::Regex> kPatterns = [] {
        std::vector<text::Regex> patterns;
        for (const char* name : {"ph", "alphabet", "alias", "interpret-as", "format"}) {
            patterns.emplace_back("\\b" + std::string(name) + "\\s*=\\s*[\"']([^\"']*)[\"']", kCaseInsensitive);
        }
        return patterns;
    }();
    if (auto match = kPatterns[static_cast<std::size_t>(which)].firstMatch(attributes)) return (*match)[1].text;
    return std::nullopt;
}

// Start tags, end tags and self-closing tags of any name, for the limits.
void checkLimits(std::string_view input, const SsmlLimits& limits) {
    if (input.size() > limits.maxBytes) {
        throw TTSError::processingFailed("the SSML text has " + std::to_string(input.size()) + " bytes; the limit is " +
                                         std::to_string(limits.maxBytes) + ".");
    }
    std::size_t depth = 0;
    std::size_t elements = 0;
    for (std::size_t i = input.find('<'); i != std::string_view::npos && i + 1 < input.size();
         i = input.find('<', i + 1)) {
        const char next = input[i + 1];
        if (next == '/') {
            if (depth > 0) --depth;
            continue;
        }
        const bool startsName = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z');
        if (!startsName) continue;
        // A tag start without its ">" still costs the patterns a scan, so it
        // counts as an element too.
        if (++elements > limits.maxElements) {
            throw TTSError::processingFailed("the SSML text has more than " + std::to_string(limits.maxElements) +
                                             " elements.");
        }
        const std::size_t close = input.find('>', i);
        if (close == std::string_view::npos || input[close - 1] == '/') continue;
        if (++depth > limits.maxDepth) {
            throw TTSError::processingFailed("the SSML elements are nested more than " +
                                             std::to_string(limits.maxDepth) + " deep.");
        }
    }
}

// Counts words as text is appended: a word is a run of characters that are
// letters, numbers, apostrophes or emoji; a word still running at the end is
// not counted yet.
class WordCounter {
public:
    void feed(std::string_view piece) {
        for (std::string_view character : text::graphemes(piece)) {
            if (isWordCharacter(character)) {
                inWord_ = true;
            } else {
                if (inWord_) ++count_;
                inWord_ = false;
            }
        }
    }
    std::int64_t count() const noexcept { return count_; }

private:
    static bool isWordCharacter(std::string_view character) {
        const char32_t first = text::firstScalar(character).value_or(0);
        if (text::isLetter(first) || text::hasNumericType(first)) return true;
        static constexpr std::array<char32_t, 5> kApostrophes = {U'\u0027', U'\u02BC', U'\u201B', U'\u2035', U'\u2032'};
        if (character.size() == text::decodeScalar(character, 0).length &&
            std::find(kApostrophes.begin(), kApostrophes.end(), first) != kApostrophes.end())
            return true;
        bool emoji = false;
        text::forEachScalar(character,
                            [&](char32_t scalar, std::size_t, std::size_t) { emoji = emoji || text::isEmoji(scalar); });
        return emoji;
    }
    std::int64_t count_ = 0;
    bool inWord_ = false;
};

std::vector<std::string> phonemeTokens(std::string_view ph) {
    const std::string trimmed = text::trimmed(ph, text::CharacterSet::whitespaces());
    if (trimmed.find(' ') == std::string::npos) return {trimmed};
    std::vector<std::string> tokens;
    for (std::string_view piece : text::splitDroppingEmpty(trimmed, ' ')) tokens.emplace_back(piece);
    return tokens;
}

std::vector<std::string> scalarTokens(std::string_view ph) {
    std::vector<std::string> out;
    text::forEachScalar(ph, [&](char32_t scalar, std::size_t, std::size_t) {
        std::string one;
        text::appendScalar(one, scalar);
        out.push_back(std::move(one));
    });
    return out;
}

void collect(std::string_view input, const text::Regex& pattern, SSMLParsedTag::Type type,
             std::vector<SSMLParsedTag>& tags) {
    for (const auto& match : pattern.matches(input)) {
        const std::string& attributes = match[1].text;
        SSMLParsedTag tag;
        tag.type = type;
        tag.content = match[2].text;
        tag.begin = match.byteRange().begin;
        tag.end = match.byteRange().end;
        switch (type) {
            case SSMLParsedTag::Type::phoneme: {
                auto ph = attribute(attributes, Attribute::ph);
                if (!ph) continue;
                tag.ph = std::move(*ph);
                tag.alphabet = attribute(attributes, Attribute::alphabet).value_or("ipa");
                break;
            }
            case SSMLParsedTag::Type::sub: {
                auto alias = attribute(attributes, Attribute::alias);
                if (!alias) continue;
                tag.alias = std::move(*alias);
                break;
            }
            case SSMLParsedTag::Type::sayAs: {
                auto interpretAs = attribute(attributes, Attribute::interpretAs);
                if (!interpretAs) continue;
                tag.interpretAs = std::move(*interpretAs);
                tag.format = attribute(attributes, Attribute::format);
                break;
            }
        }
        tags.push_back(std::move(tag));
    }
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view input, const SsmlLimits& limits) {
    checkLimits(input, limits);
    std::vector<SSMLParsedTag> tags;
    collect(input, phonemePattern(), SSMLParsedTag::Type::phoneme, tags);
    collect(input, subPattern(), SSMLParsedTag::Type::sub, tags);
    collect(input, sayAsPattern(), SSMLParsedTag::Type::sayAs, tags);
    std::stable_sort(tags.begin(), tags.end(),
                     [](const SSMLParsedTag& a, const SSMLParsedTag& b) { return a.begin > b.begin; });
    return tags;
}

SSMLProcessingResult SSMLProcessor::process(std::string_view input, const SsmlLimits& limits) {
    if (input.find('<') == std::string_view::npos) {
        checkLimits(input, limits);
        return {std::string(input), {}};
    }
    std::vector<SSMLParsedTag> tags = SSMLTagParser::parse(input, limits);
    // Recognised elements never overlap, so building the output front to back
    // lets every override count the words of the output itself.
    std::reverse(tags.begin(), tags.end());
    SSMLProcessingResult result;
    WordCounter words;
    std::size_t copied = 0;
    auto append = [&](std::string_view piece) {
        result.text += piece;
        words.feed(piece);
    };
    for (const auto& tag : tags) {
        append(input.substr(copied, tag.begin - copied));
        copied = tag.end;
        switch (tag.type) {
            case SSMLParsedTag::Type::sub: append(tag.alias); break;
            case SSMLParsedTag::Type::sayAs:
                append(SayAsInterpreter::interpret(tag.content, tag.interpretAs, tag.format));
                break;
            case SSMLParsedTag::Type::phoneme:
                result.phoneticOverrides.push_back({words.count(), phonemeTokens(tag.ph), scalarTokens(tag.ph), tag.ph,
                                                    text::trimmed(tag.content, text::CharacterSet::whitespaces())});
                append(tag.content);
                break;
        }
    }
    append(input.substr(copied));
    return result;
}

}  // namespace ossavin
