#pragma once
// Errors of the PulseAudio layer: the failing step as the case label, the
// PulseAudio error code (pa_strerror text in the message) as the code.

#include <string>

#include "base/error/error.h"

namespace platform {

class PulseError : public base::Error {
public:
    // step names what failed ("connect", "listSources", "connectRecord", ...);
    // paCode is a PA_ERR_* value or 0 when the failure has no PulseAudio code.
    PulseError(const std::string& step, int paCode, const std::string& detail = {});

    // Whether the server answered and refused this client (no access, a
    // wrong cookie), as opposed to not answering at all.
    bool refusedAccess() const noexcept { return refusesAccess(code()); }
    static bool refusesAccess(int paCode) noexcept;
};

}  // namespace platform
