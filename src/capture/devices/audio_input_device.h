#pragma once
// One audio input device as the user sees it. On this platform the UID is the
// PulseAudio source name and the name its description.

#include <string>

namespace vantoril::capture {

struct AudioInputDevice {
    std::string uid;
    std::string name;
    bool isDefault = false;

    bool operator==(const AudioInputDevice&) const = default;
    const std::string& id() const noexcept { return uid; }
};

}  // namespace vantoril::capture
