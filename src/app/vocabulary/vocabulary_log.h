#pragma once

#include "base/log/logger.h"

namespace vantoril::app {

// The vocabulary model's and store's log category.
const base::Logger& vocabularyLog();

}  // namespace vantoril::app
