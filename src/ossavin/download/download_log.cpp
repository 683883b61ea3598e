#include "ossavin/download/download_log.h"

namespace ossavin {

const AppLogger& downloadLogger() {
    static const AppLogger log("DownloadUtils");
    return log;
}

}  // namespace ossavin
