/*
 * Puts "Ossavin." before the reader's type to form the error domain and passes label and message
 * on unchanged.
 */
#include "ossavin/tts/kokoro/g2p/mandarin/mandarin_assets.h"

namespace ossavin {

MandarinAssetError::MandarinAssetError(const std::string& type, const std::string& caseLabel,
                                       const std::string& message)
    : base::Error("Ossavin." + type, caseLabel, 0, message) {}

}  // namespace ossavin
