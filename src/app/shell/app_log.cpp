#include "app/shell/app_log.h"

namespace vantoril::app::AppLog {

// Function-local statics: made once on first use, safe from any thread.
#define VANTORIL_APP_LOG(name)                                            \
    const base::Logger& name() {                                          \
        static const base::Logger logger(std::string(kSubsystem), #name); \
        return logger;                                                    \
    }

VANTORIL_APP_LOG(lifecycle)
VANTORIL_APP_LOG(capture)
VANTORIL_APP_LOG(transcription)
VANTORIL_APP_LOG(models)
VANTORIL_APP_LOG(insertion)
VANTORIL_APP_LOG(vocabulary)
VANTORIL_APP_LOG(diagnostics)

#undef VANTORIL_APP_LOG

}  // namespace vantoril::app::AppLog
