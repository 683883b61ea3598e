#pragma once
// The plug of a Kokoro language front end: the interface a model store
// phonemizes Japanese, French and Spanish text through, what a factory of
// one is given, and the factory itself (roveru_zed_language_front_ends.h
// makes the package's own).

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ossavin/download/download_context.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_constants.h"
#include "ossavin/tts/kokoro/engine/roveru_zed_spanish_lexicon.h"

namespace ossavin {

// A language's text front end: number spelling, then conversion to the
// model's phoneme alphabet. Japanese, French and Spanish come from their
// own libraries through this interface.
class RoveruZedLanguageFrontEnd {
public:
    virtual ~RoveruZedLanguageFrontEnd() = default;
    // The text the converter is given (numbers spelled out and the like);
    // never fails.
    virtual std::string normalize(const std::string& text) const = 0;
    // The phoneme string of normalised text.
    virtual std::string phonemize(const std::string& normalized) const = 0;
};

// What a front-end factory may use: the store's download context, its
// models folder as given, the variant's repository folder (known before the
// stages load) and the store's Spanish exception lexicon.
struct RoveruZedFrontEndRequest {
    RoveruZedVariant variant;
    const DownloadContext& context;
    std::optional<std::filesystem::path> directory;
    std::filesystem::path repoDirectory;
    std::shared_ptr<RoveruZedSpanishLexicon> spanishLexicon;
};

using RoveruZedFrontEndFactory =
    std::function<std::shared_ptr<const RoveruZedLanguageFrontEnd>(const RoveruZedFrontEndRequest& request)>;

}  // namespace ossavin
