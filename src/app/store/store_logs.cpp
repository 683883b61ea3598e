/*
 * Gives each log category one logger for the whole process, built on first call as a
 * function-local static, so a returned reference stays valid between calls.
 */
#include "app/store/store_logs.h"
#include "app/models/application_identity.h"

namespace vantoril::app {

const base::Logger& captureLog() {
    static const base::Logger log(std::string(kApplicationID), "capture");
    return log;
}

const base::Logger& lifecycleLog() {
    static const base::Logger log(std::string(kApplicationID), "lifecycle");
    return log;
}

const base::Logger& transcriptionLog() {
    static const base::Logger log(std::string(kApplicationID), "transcription");
    return log;
}

}  // namespace vantoril::app
