/*
 * Creates the vocabulary logger on the first call and returns that same object afterwards.
 */
#include "app/vocabulary/vocabulary_log.h"
#include "app/models/application_identity.h"

namespace vantoril::app {

const base::Logger& vocabularyLog() {
    static const base::Logger log(std::string(kApplicationID), "vocabulary");
    return log;
}

}  // namespace vantoril::app
