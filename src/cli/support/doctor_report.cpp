/*
 * Gathers the facts the doctor shows, from the system, the build and the environment, and converts
 * the report to and from JSON. Encoding and decoding must use the same five keys for a report to
 * survive the round trip.
 */
#include "cli/support/doctor_report.h"

#include "base/text/character_set.h"
#include "cli/support/engine_factory.h"
#include "cli/support/system_facts.h"

#ifndef VANTORIL_OSSAVIN_REVISION
#define VANTORIL_OSSAVIN_REVISION "0000000000000000000000000000000000000000"
#endif

namespace vantoril::cli {

const char* const kOssavinRevision = VANTORIL_OSSAVIN_REVISION;

DoctorReport DoctorReport::decode(const base::json::ObjectReader& r) {
    // The values fill the struct by member order, and all five are strings, so a swapped pair
    // would still compile.
    return {r.required<std::string>("hardware"), r.required<std::string>("operatingSystem"),
            r.required<std::string>("ossavinRevision"), r.required<std::string>("modelRoot"),
            r.required<std::string>("openAIKey")};
}

void DoctorReport::encode(base::json::ObjectWriter& w) const {
    w.encode("hardware", hardware);
    w.encode("operatingSystem", operatingSystem);
    w.encode("ossavinRevision", ossavinRevision);
    w.encode("modelRoot", modelRoot);
    w.encode("openAIKey", openAIKey);
}

DoctorReport DoctorDiagnostics::report(const base::fs::Environment& environment) {
    // Trimming makes a key of blanks count as not present; the text itself serves only the
    // emptiness test below.
    const std::string key = base::text::trimmed(environment.value("OPENAI_API_KEY").value_or(""));
    return {SystemFacts::hardware(), SystemFacts::operatingSystem(), kOssavinRevision,
            environment.value("VANTORIL_MODEL_ROOT") ? "environment override" : defaultModelRoot(environment).string(),
            key.empty() ? "not present" : "present in OPENAI_API_KEY; not validated"};
}

}  // namespace vantoril::cli
