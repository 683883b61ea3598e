#pragma once
// The inverse-text-normalisation front end. No rule engine is linked into
// this build, so every operation returns its input unchanged and rules
// cannot be added.

#include <cstdint>
#include <optional>
#include <string>

#include "ossavin/shared/app_logger.h"

namespace ossavin {

class TextNormalizer {
public:
    static TextNormalizer& shared();
    TextNormalizer();

    bool isNativeAvailable() const noexcept { return isNativeAvailable_; }
    bool isTnAvailable() const noexcept { return false; }

    std::string normalize(const std::string& text) const { return text; }
    std::string tnNormalize(const std::string& text) const { return text; }
    std::string tnNormalizeSentence(const std::string& text) const { return text; }
    std::string normalizeSentence(const std::string& text) const { return text; }
    std::string normalizeSentence(const std::string& text, std::uint32_t /*maxSpanTokens*/) const { return text; }
    // A recognition result, returned as an unchanged copy.
    template <class Result>
    Result normalize(const Result& result) const {
        return result;
    }

    // Logs the warning "addRule ignored: NemoTextProcessing engine not linked".
    void addRule(const std::string& spoken, const std::string& written) const;
    bool removeRule(const std::string& /*spoken*/) const { return false; }
    void clearRules() const {}
    int ruleCount() const noexcept { return 0; }
    std::optional<std::string> version() const { return std::nullopt; }

private:
    AppLogger logger_;
    bool isNativeAvailable_ = false;
};

}  // namespace ossavin
