/*
 * Builds the exception text from the failing step, an optional PulseAudio code and an optional
 * detail, and tells refusals from other failures by code.
 */
#include "platform/pulse/pulse_error.h"

#include <pulse/def.h>
#include <pulse/error.h>

namespace platform {

namespace {
std::string messageFor(const std::string& step, int paCode, const std::string& detail) {
    std::string text = "PulseAudio " + step + " failed";
    // Code 0 is skipped because pa_strerror would describe it as success.
    if (paCode != 0) text += ": " + std::string(pa_strerror(paCode));
    if (!detail.empty()) text += " (" + detail + ")";
    return text;
}
}  // namespace

PulseError::PulseError(const std::string& step, int paCode, const std::string& detail)
    : base::Error("Platform.PulseError", step, paCode, messageFor(step, paCode, detail)) {}

bool PulseError::refusesAccess(int paCode) noexcept { return paCode == PA_ERR_ACCESS || paCode == PA_ERR_AUTHKEY; }

}  // namespace platform
