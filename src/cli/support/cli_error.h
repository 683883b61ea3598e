#pragma once
// The error every command throws for bad input; what() is the message the
// user sees after "error: ".

#include <filesystem>
#include <string>

#include "base/error/error.h"

namespace vantoril::cli {

class CLIError : public base::Error {
public:
    enum class Kind { usage, invalidValue, missingFile, unsupportedModel };

    static constexpr const char* domainName = "VantorilCLI.CLIError";

    // The message itself.
    static CLIError usage(const std::string& message);
    // "Invalid value for <option>: <value>"
    static CLIError invalidValue(const std::string& option, const std::string& value);
    // "File does not exist: <path>"
    static CLIError missingFile(const std::filesystem::path& file);
    // "Model is not available in this build: <id>"
    static CLIError unsupportedModel(const std::string& modelID);

    Kind kind() const noexcept { return kind_; }

private:
    CLIError(Kind kind, const char* label, const std::string& message);
    Kind kind_;
};

}  // namespace vantoril::cli
