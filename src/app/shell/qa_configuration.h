#pragma once
// QA isolation: two environment variables move the preferences into their
// own suite and every file the application writes under one root folder,
// so a test run never touches the user's data. Present but invalid
// variables stop the start-up; the application never falls back to the
// user's own configuration then.

#include <filesystem>
#include <optional>
#include <string>

#include "app/delivery/dictation_delivery_metrics.h"
#include "base/error/error.h"
#include "base/fs/environment.h"

namespace vantoril::app {

inline constexpr const char* kQARootVariable = "VANTORIL_RUNTIME_QA_ROOT";
inline constexpr const char* kQADefaultsSuiteVariable = "VANTORIL_RUNTIME_QA_DEFAULTS_SUITE";
inline constexpr const char* kQADefaultsSuitePrefix = "app.vantoril.qa.";
inline constexpr const char* kQAMetricsFileName = "latest-dictation-metrics.json";

struct QAConfiguration {
    std::filesystem::path root;  // absolute, lexically normal
    std::string defaultsSuiteName;
    friend bool operator==(const QAConfiguration&, const QAConfiguration&) = default;
};

class RuntimeConfigurationError : public base::Error {
public:
    RuntimeConfigurationError();
};

// Absent when neither variable is set (an empty value counts as set).
// Throws RuntimeConfigurationError when the root is missing, relative or
// "/", or the suite name is missing, lacks the QA prefix, or is not a plain
// file name the preferences can be kept under.
std::optional<QAConfiguration> qaConfiguration(const base::fs::Environment& environment);

// The one-instance lock's name: per QA suite in isolation.
std::string instanceName(const std::optional<QAConfiguration>& qa);

// Whether either variable is present: the update controller is not started.
bool qaVariablesPresent(const base::fs::Environment& environment);

// Replaces `file` with the metrics as pretty JSON with sorted keys and ISO
// 8601 dates. Failures are dropped: the dictation is not affected.
void writeDictationMetrics(const std::filesystem::path& file, const DictationDeliveryMetrics& metrics) noexcept;

}  // namespace vantoril::app
