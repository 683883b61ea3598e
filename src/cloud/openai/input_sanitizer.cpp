/*
 * Builds the prompt text and keyword list from user input, trimming each part and leaving out what
 * is empty. Lengths are counted in grapheme clusters, not bytes, so a cut does not split a visible
 * character. When the prompt is too long, the earlier transcript has priority and the other text
 * gives way.
 */
#include "cloud/openai/input_sanitizer.h"

#include "base/text/character_set.h"
#include "base/text/graphemes.h"

namespace vantoril::cloud::input_sanitizer {

namespace {

std::string trimmedOrEmpty(const std::optional<std::string>& text) {
    return text ? base::text::trimmed(*text) : std::string();
}

// The first `count` grapheme clusters of text.
std::string prefixClusters(const std::string& text, std::size_t count) {
    const auto bounds = base::text::graphemeBoundaries(text);
    // bounds holds every cluster start and the end offset.
    if (bounds.size() <= count + 1) return text;
    return text.substr(0, bounds[count]);
}

std::string suffixClusters(const std::string& text, std::size_t count) {
    const auto bounds = base::text::graphemeBoundaries(text);
    if (bounds.size() <= count + 1) return text;
    // With boundaries {0, 1, 3, 4} and a count of 2, the index is 4 - 1 - 2 = 1, so the text from
    // byte 1 on, its last two clusters, is kept.
    return text.substr(bounds[bounds.size() - 1 - count]);
}

}  // namespace

std::optional<std::string> prompt(const std::optional<std::string>& baseText,
                                  const std::optional<std::string>& selectedText,
                                  const std::optional<std::string>& previousTranscript) {
    const std::string base = trimmedOrEmpty(baseText);
    const std::string selection = trimmedOrEmpty(selectedText);
    const std::string previous = trimmedOrEmpty(previousTranscript);

    std::string body;
    if (!base.empty()) body = base;
    if (!selection.empty()) {
        if (!body.empty()) body += "\n\n";
        body += "Relevant selected text:\n" + selection;
    }
    std::string context;
    if (!previous.empty()) {
        // The end of the transcript is kept because it is the part nearest to what is spoken next.
        // The limit covers the transcript alone, not the heading.
        context = "Previous transcript context; do not repeat it:\n" + suffixClusters(previous, kContextTailLimit);
    }
    if (body.empty() && context.empty()) return std::nullopt;
    if (context.empty()) return prefixClusters(body, kPromptLimit);

    const std::string separator = body.empty() ? "" : "\n\n";
    const std::size_t used = base::text::graphemeCount(separator) + base::text::graphemeCount(context);
    // The check avoids unsigned wraparound when the context alone fills the limit. The body is cut
    // from its end, so selected text is lost before the base text.
    const std::size_t budget = used >= kPromptLimit ? 0 : kPromptLimit - used;
    return prefixClusters(body, budget) + separator + context;
}

std::vector<std::string> keywords(const std::vector<std::string>& input) {
    std::vector<std::string> out;
    for (const auto& keyword : input) {
        std::string trimmed = base::text::trimmed(keyword);
        // One forbidden character drops the whole keyword instead of being stripped from it. Order
        // and duplicates are kept.
        if (trimmed.empty() || trimmed.find_first_of("<>\r\n") != std::string::npos) continue;
        out.push_back(std::move(trimmed));
    }
    return out;
}

}  // namespace vantoril::cloud::input_sanitizer
