#pragma once
// The error of both Chatterbox engines (multilingual and Nano): download,
// missing or malformed assets, languages the text front end cannot read yet,
// texts or generations over their budgets, and failed processing. The
// message is shown to the user unchanged.

#include <string>

#include "base/error/error.h"

namespace ossavin {

class ChatterboxError : public base::Error {
public:
    enum class Kind {
        downloadFailed,
        modelNotFound,
        malformedAsset,
        unsupportedLanguage,
        textTooLong,
        generationTooLong,
        processingFailed
    };

    // "Chatterbox download failed: <message>"
    static ChatterboxError downloadFailed(const std::string& message);
    // "Chatterbox model not found: <message>"
    static ChatterboxError modelNotFound(const std::string& message);
    // "Chatterbox asset is malformed: <message>"
    static ChatterboxError malformedAsset(const std::string& message);
    // Names the code and lists the supported codes in ascending order.
    static ChatterboxError unsupportedLanguage(const std::string& code);
    // Text tokens over the prefill window's usable budget. Tokenizing stops
    // one token past the budget, so the text's whole count is unknown: the
    // message says "more than" the budget and tokens() is max + 1, the least
    // count the text can have.
    static ChatterboxError textTooLong(int max);
    // Speech tokens over the flow bucket's usable budget, with the seconds of
    // audio that budget holds (25 tokens a second).
    static ChatterboxError generationTooLong(int tokens, int max);
    // "Chatterbox synthesis failed: <message>"
    static ChatterboxError processingFailed(const std::string& message);

    Kind kind() const noexcept { return kind_; }
    // The message, the language code, or empty for the two budget cases.
    const std::string& detail() const noexcept { return detail_; }
    int tokens() const noexcept { return tokens_; }
    int max() const noexcept { return max_; }

private:
    ChatterboxError(Kind kind, const std::string& message, std::string detail, int tokens = 0, int max = 0);
    Kind kind_;
    std::string detail_;
    int tokens_;
    int max_;
};

}  // namespace ossavin
