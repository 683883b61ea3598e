/*
 * Checks a decoded request's output path and duration by computation alone, without looking at the
 * file system. outputPath tests the raw text with hasControlCharacter before it builds a path from
 * it.
 */
#include "capture/bridge/app_capture_request_rules.h"

#include <algorithm>

#include "base/text/ascii.h"

namespace vantoril::capture::AppCaptureRequestRules {

bool hasControlCharacter(std::string_view text) noexcept {
    return std::any_of(text.begin(), text.end(), [](char ch) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be -61 and count as below 0x20;
        // the cast makes it 195.
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7f;
    });
}

std::optional<std::filesystem::path> outputPath(const AppCaptureRequest& request) {
    if (request.outputPath.empty() || hasControlCharacter(request.outputPath)) return std::nullopt;
    const std::filesystem::path requested(request.outputPath);
    if (!requested.is_absolute()) return std::nullopt;
    // Normalised before the extension is read: "/a/x.wav/.." becomes "/a/", which has none, and is
    // refused.
    std::filesystem::path output = requested.lexically_normal();
    if (base::text::asciiLowercased(output.extension().string()) != kOutputExtension) return std::nullopt;
    return output;
}

bool hasValidDuration(const AppCaptureRequest& request) noexcept {
    return request.duration >= kShortestDuration && request.duration <= kLongestDuration;
}

}  // namespace vantoril::capture::AppCaptureRequestRules
