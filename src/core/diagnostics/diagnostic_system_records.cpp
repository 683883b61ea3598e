/*
 * Writes and reads the two records as JSON objects. Each encode() and its decode() use the same
 * key strings, so a key changed in one must change in the other. The machine sample asks for its
 * five keys as required, while the stage times are read as optional.
 */
#include "core/diagnostics/diagnostic_system_records.h"

namespace vantoril::core {

void DiagnosticSystemState::encode(base::json::ObjectWriter& w) const {
    w.encode("thermal", thermal);
    w.encode("lowPowerMode", lowPowerMode);
    w.encode("freeDiskGB", freeDiskGB);
    w.encode("freeMemoryMB", freeMemoryMB);
    w.encode("swapUsedMB", swapUsedMB);
}

DiagnosticSystemState DiagnosticSystemState::decode(const base::json::ObjectReader& r) {
    // Designated initialisers must follow the declaration order of the fields, so reordering the
    // struct means reordering this list.
    return DiagnosticSystemState{.thermal = r.required<DiagnosticThermalState>("thermal"),
                                 .lowPowerMode = r.required<bool>("lowPowerMode"),
                                 .freeDiskGB = r.required<std::int64_t>("freeDiskGB"),
                                 .freeMemoryMB = r.required<std::int64_t>("freeMemoryMB"),
                                 .swapUsedMB = r.required<std::int64_t>("swapUsedMB")};
}

void ModelPrepareStages::encode(base::json::ObjectWriter& w) const {
    w.encode("installMs", installMs);
    w.encode("loadMs", loadMs);
    w.encode("warmupMs", warmupMs);
}

ModelPrepareStages ModelPrepareStages::decode(const base::json::ObjectReader& r) {
    return ModelPrepareStages{.installMs = r.optional<std::int64_t>("installMs"),
                              .loadMs = r.optional<std::int64_t>("loadMs"),
                              .warmupMs = r.optional<std::int64_t>("warmupMs")};
}

}  // namespace vantoril::core
