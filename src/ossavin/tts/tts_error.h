#pragma once
// The error that shared synthesis code throws: failed downloads, damaged or
// missing models and failed processing. Each case carries one text, which
// appears unchanged in the message.

#include <string>

#include "base/error/error.h"

namespace ossavin {

class TTSError : public base::Error {
public:
    enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

    // "Download failed: <detail>"
    static TTSError downloadFailed(const std::string& detail);
    // "Model <name> is corrupted"
    static TTSError corruptedModel(const std::string& name);
    // "Model <name> not found"
    static TTSError modelNotFound(const std::string& name);
    // "Processing failed: <detail>"
    static TTSError processingFailed(const std::string& detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }

protected:
    // An error of another engine with the same cases and texts, under its
    // own domain.
    TTSError(std::string domain, Kind kind, std::string payload);

private:
    Kind kind_;
    std::string payload_;
};

}  // namespace ossavin
