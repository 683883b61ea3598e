#include "app/store/store_logs.h"

namespace vantoril::app {

const base::Logger& captureLog() {
    static const base::Logger log("com.vantoril", "capture");
    return log;
}

const base::Logger& lifecycleLog() {
    static const base::Logger log("com.vantoril", "lifecycle");
    return log;
}

const base::Logger& transcriptionLog() {
    static const base::Logger log("com.vantoril", "transcription");
    return log;
}

}  // namespace vantoril::app
