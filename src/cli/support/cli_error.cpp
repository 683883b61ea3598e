/*
 * Builds the tool's errors through four named factories, which share one private constructor so
 * that kind, label and message wording stay paired.
 */
#include "cli/support/cli_error.h"

namespace vantoril::cli {

// The enum position becomes the numeric code, usage 0 up to unsupportedModel 3, so reordering Kind
// changes the codes.
CLIError::CLIError(Kind kind, const char* label, const std::string& message)
    : base::Error(domainName, label, static_cast<int>(kind), message), kind_(kind) {}

CLIError CLIError::usage(const std::string& message) { return CLIError(Kind::usage, "usage", message); }

CLIError CLIError::invalidValue(const std::string& option, const std::string& value) {
    return CLIError(Kind::invalidValue, "invalidValue", "Invalid value for " + option + ": " + value);
}

CLIError CLIError::missingFile(const std::filesystem::path& file) {
    return CLIError(Kind::missingFile, "missingFile", "File does not exist: " + file.string());
}

CLIError CLIError::unsupportedModel(const std::string& modelID) {
    return CLIError(Kind::unsupportedModel, "unsupportedModel", "Model is not available in this build: " + modelID);
}

}  // namespace vantoril::cli
