/*
 * Turns the QA variables into a checked configuration, derives the instance name from it and
 * writes the metrics file. For the variables there are three outcomes: none set gives no
 * configuration, a valid pair gives one, and a bad value found by the checks here throws
 * RuntimeConfigurationError. No state is kept between calls.
 */
#include "app/shell/qa_configuration.h"

#include <stdexcept>

#include "base/fs/files.h"
#include "base/json/json.h"
#include "capture/bridge/app_capture_bridge_files.h"
#include "platform/defaults/user_defaults.h"

namespace vantoril::app {

RuntimeConfigurationError::RuntimeConfigurationError()
    : base::Error("Vantoril.RuntimeConfiguration", "invalidQAIsolation", 0,
                  "The QA isolation variables are invalid: " + std::string(kQARootVariable) +
                      " must be an absolute folder other than \"/\" and " + kQADefaultsSuiteVariable +
                      " a plain name beginning with \"" + kQADefaultsSuitePrefix + "\".") {}

bool qaVariablesPresent(const base::fs::Environment& environment) {
    return environment.value(kQARootVariable).has_value() || environment.value(kQADefaultsSuiteVariable).has_value();
}

// With the suite "app.vantoril.qa.one" the result is the normal name followed by
// "-app.vantoril.qa.one", so runs under different suites get different names.
std::string instanceName(const std::optional<QAConfiguration>& qa) {
    const std::string name = capture::AppCaptureBridgeFiles::kApplicationInstanceName;
    return qa ? name + "-" + qa->defaultsSuiteName : name;
}

std::optional<QAConfiguration> qaConfiguration(const base::fs::Environment& environment) {
    // One variable alone passes this line and then throws below, because the other is missing.
    if (!qaVariablesPresent(environment)) return std::nullopt;
    const auto root = environment.value(kQARootVariable);
    const auto suite = environment.value(kQADefaultsSuiteVariable);
    if (!root || root->empty() || root->front() != '/') throw RuntimeConfigurationError();
    // Normalising first lets the test below catch other spellings of the root: "/tmp/.." becomes
    // "/". It works on the text alone, so symbolic links are not resolved.
    std::filesystem::path normal = std::filesystem::path(*root).lexically_normal();
    // A trailing slash leaves an empty file name, so "/tmp/qa/" is cut to "/tmp/qa"; "/" stays
    // "/".
    if (normal.has_parent_path() && normal.filename().empty()) normal = normal.parent_path();
    if (normal == "/") throw RuntimeConfigurationError();
    // A search limited to position 0 is a starts-with test.
    if (!suite || suite->rfind(kQADefaultsSuitePrefix, 0) != 0) throw RuntimeConfigurationError();
    // The suite becomes one file name beside the standard preferences: the
    // same rule the preferences apply (no "/", no leading dot, so no "..").
    try {
        (void)platform::UserDefaults::suiteFile(*suite, environment);
    } catch (const std::invalid_argument&) {
        throw RuntimeConfigurationError();
    }
    return QAConfiguration{std::move(normal), *suite};
}

void writeDictationMetrics(const std::filesystem::path& file, const DictationDeliveryMetrics& metrics) noexcept {
    try {
        const std::string text = base::json::encode(
            metrics,
            {.prettyPrinted = true, .sortedKeys = true, .dateEncoding = base::json::DateEncodingStrategy::iso8601});
        base::fs::writeAtomically(file, text, {.permissions = std::filesystem::perms(0600), .durable = false});
    } catch (...) {
        // Metrics are a test aid; a failed write changes nothing else.
    }
}

}  // namespace vantoril::app
