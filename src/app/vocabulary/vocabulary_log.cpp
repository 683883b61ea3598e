#include "app/vocabulary/vocabulary_log.h"

namespace vantoril::app {

const base::Logger& vocabularyLog() {
    static const base::Logger log("org.vantoril", "vocabulary");
    return log;
}

}  // namespace vantoril::app
