#pragma once
// One audio input device as the user sees it. On this platform the UID is the
// PulseAudio source name and the name its description.

#include <string>

#include "base/json/json.h"

namespace vantoril::capture {

struct AudioInputDevice {
    std::string uid;
    std::string name;
    bool isDefault = false;

    bool operator==(const AudioInputDevice&) const = default;
    const std::string& id() const noexcept { return uid; }

    // JSON: {"uid", "name", "isDefault"}, all required.
    static AudioInputDevice decode(const base::json::ObjectReader& r) {
        return {r.required<std::string>("uid"), r.required<std::string>("name"), r.required<bool>("isDefault")};
    }
    void encode(base::json::ObjectWriter& w) const {
        w.encode("uid", uid);
        w.encode("name", name);
        w.encode("isDefault", isDefault);
    }
};

}  // namespace vantoril::capture
