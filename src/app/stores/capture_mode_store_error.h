#pragma once
// Failures of the custom mode store that are the user's to fix.
#include "base/error/error.h"

namespace vantoril::app {

class CaptureModeStoreError : public base::Error {
public:
    enum class Kind { protectedMode, emptyName };

    explicit CaptureModeStoreError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

}  // namespace vantoril::app
