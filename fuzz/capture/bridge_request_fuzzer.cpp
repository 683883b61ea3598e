// Feeds arbitrary bytes to the capture bridge as the text of a request file:
// the JSON decoding of AppCaptureRequest, then the rules that decide what the
// request may record. Any crash, sanitizer report or exception other than
// base::Error is a bug, and so is an accepted output path that breaks a rule.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/json/json.h"
#include "capture/bridge/app_capture_bridge_files.h"
#include "capture/bridge/app_capture_request_rules.h"

namespace {

using namespace vantoril::capture;

void require(bool condition) {
    if (!condition) std::abort();
}

bool endsWithWavIgnoringCase(const std::string& text) {
    if (text.size() < 4) return false;
    std::string tail = text.substr(text.size() - 4);
    for (char& c : tail)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return tail == ".wav";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);  // exact-size copy so ASan sees overreads
    AppCaptureRequest request;
    try {
        request = base::json::decode<AppCaptureRequest>(text);
    } catch (const base::Error&) {
        return 0;
    }
    // What decodes must encode and decode to the same request.
    require(base::json::decode<AppCaptureRequest>(base::json::encode(request)) == request);

    if (const auto output = AppCaptureRequestRules::outputPath(request)) {
        const std::string used = output->string();
        // The path that is opened: absolute, whole (no NUL or other control
        // character to cut it short) and a ".wav" file.
        require(output->is_absolute());
        require(!AppCaptureRequestRules::hasControlCharacter(used));
        require(used.find('\0') == std::string::npos);
        require(endsWithWavIgnoringCase(used));
        require(output->filename().string().size() > 4);
    }
    const bool valid = AppCaptureRequestRules::hasValidDuration(request);
    require(valid == (request.duration >= 0.1 && request.duration <= 28800));
    return 0;
}
