/*
 * Turns text settings into typed values and supplies the defaults built on them. A default asks an
 * env helper for its variable, the helper passes the raw string to a strict parser, and an empty
 * optional, whether from an absent variable or an unreadable value, ends in the same built-in
 * fallback. The C locale is the one piece of state kept between calls. The choice of preset by
 * vocabulary size stands apart and reads no environment.
 */
#include "ossavin/custom_vocabulary/context_biasing_constants.h"

#include <charconv>
#include <cstdlib>
#include <locale.h>

#include "base/text/case_folding.h"

namespace ossavin {

namespace {

// A C locale made once, so float parsing never depends on the process locale.
locale_t cLocale() {
    // Initialised once on first use, even with several threads, and never freed, so the handle
    // stays valid for every later parse.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

bool isCSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::int64_t> ContextBiasingConstants::parseInt(const std::string& value) {
    std::string_view digits(value);
    bool negative = false;
    // from_chars accepts a leading minus but no plus, so the sign comes off here and only a minus
    // is put back. Just one sign is removed: "+-7" fails the digit check below.
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    // Parse with the sign so that the most negative value fits.
    std::string text = (negative ? "-" : "") + std::string(digits);
    std::int64_t result = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), result);
    // Digits alone do not guarantee a fit: "9223372036854775808" is out of range and gives
    // nullopt, while the same digits with a minus parse.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return result;
}

std::optional<float> ContextBiasingConstants::parseFloat(const std::string& value) {
    // strtof_l skips leading white space itself, so " 1.5" would otherwise pass. An empty value
    // would also pass the end check below and read as 0.
    if (value.empty() || isCSpace(value.front())) return std::nullopt;
    // strtof_l accepts exactly the notations wanted (decimal, hexadecimal,
    // inf, infinity, nan); only the whole value counts.
    char* end = nullptr;
    const float result = strtof_l(value.c_str(), &end, cLocale());
    if (end != value.c_str() + value.size()) return std::nullopt;
    return result;
}

std::optional<bool> ContextBiasingConstants::parseBool(const std::string& value) {
    const std::string lower = base::text::lowercased(value);
    if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
    if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
    // An unknown word is not taken as false, so the caller's fallback applies.
    return std::nullopt;
}

std::optional<std::int64_t> ContextBiasingConstants::envInt(const base::fs::Environment& env, const std::string& name) {
    auto value = env.value(name);
    return value ? parseInt(*value) : std::nullopt;
}

std::optional<float> ContextBiasingConstants::envFloat(const base::fs::Environment& env, const std::string& name) {
    auto value = env.value(name);
    return value ? parseFloat(*value) : std::nullopt;
}

std::optional<bool> ContextBiasingConstants::envBool(const base::fs::Environment& env, const std::string& name) {
    auto value = env.value(name);
    return value ? parseBool(*value) : std::nullopt;
}

std::int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot(const base::fs::Environment& env) {
    return envInt(env, taperPivotVariable).value_or(1);
}

float ContextBiasingConstants::defaultShortTermCbwTaperExponent(const base::fs::Environment& env) {
    return envFloat(env, taperExponentVariable).value_or(2.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMinSimilarity(const base::fs::Environment& env) {
    return envFloat(env, spotterMinSimilarityVariable).value_or(0.0f);
}

float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(const base::fs::Environment& env) {
    return envFloat(env, spotterMultiWordMinSimilarityVariable).value_or(0.0f);
}

bool ContextBiasingConstants::defaultSpotterRescueEnabled(const base::fs::Environment& env) {
    return envBool(env, spotterRescueVariable).value_or(true);
}

VocabSizeConfig ContextBiasingConstants::rescorerConfig(int vocabSize) {
    float minSimilarity = 0.50f;
    // The larger limit is tested first because a size above 100 also exceeds 10; in the other
    // order 150 terms would get 0.55.
    if (vocabSize > extraLargeVocabThreshold)
        minSimilarity = 0.60f;
    else if (vocabSize > largeVocabThreshold)
        minSimilarity = 0.55f;
    return VocabSizeConfig{minSimilarity, 4.5f};
}

}  // namespace ossavin
