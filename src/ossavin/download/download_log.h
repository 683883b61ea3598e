#pragma once
// The log channel that the model cache, the hub facade and the file
// transfers share.

#include "ossavin/shared/app_logger.h"

namespace ossavin {

// Category "DownloadUtils", made on first use.
const AppLogger& downloadLogger();

}  // namespace ossavin
