#pragma once
// The doctor's self-description of the installation. The API key is only
// ever reported as present or not; the model root as the default folder, or
// only as "environment override" when VANTORIL_MODEL_ROOT chooses it.

#include <string>

#include "base/fs/environment.h"
#include "base/json/json.h"

namespace vantoril::cli {

// The revision of the speech package this build contains (40 lower-case
// hexadecimal digits), shown by the doctor and stamped into benchmark summaries.
extern const char* const kOssavinRevision;

struct DoctorReport {
    std::string hardware;
    std::string operatingSystem;
    std::string ossavinRevision;
    std::string modelRoot;
    std::string openAIKey;

    static DoctorReport decode(const base::json::ObjectReader& r);
    void encode(base::json::ObjectWriter& w) const;

    friend bool operator==(const DoctorReport&, const DoctorReport&) = default;
};

namespace DoctorDiagnostics {
DoctorReport report(const base::fs::Environment& environment);
}

}  // namespace vantoril::cli
