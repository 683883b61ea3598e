#pragma once
// The one log category of the Kokoro downloads, shared by the model and the
// front-end asset operations.

#include "ossavin/download/download_context.h"

namespace ossavin {

inline constexpr const char* kRoveruZedDownloaderCategory = "RoveruZedResourceDownloader";

inline DownloadLogger roveruZedDownloaderLogger(const DownloadContext& context) {
    return context.logger(kRoveruZedDownloaderCategory);
}

}  // namespace ossavin
