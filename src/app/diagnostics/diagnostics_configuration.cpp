/*
 * Turns build metadata held as a JSON object into the settings for remote diagnostics. A file is
 * read under a size bound, parsed and handed to fromInfo; a file that can't be read, is too large
 * or doesn't parse goes to fromInfo as an empty value, which leaves the remote features off. Each
 * member then passes through a helper that answers nullopt or 0 for a value it can't use. The
 * channel has to be settled before the app info, which is built from it.
 */
#include "app/diagnostics/diagnostics_configuration.h"

#include <charconv>

#include "base/json/parse.h"
#include "core/diagnostics/diagnostic_file_log.h"
#include "platform/http/url.h"

namespace vantoril::app {

namespace {

using vantoril::core::DiagnosticChannel;

// Null stands both for a missing key and for info that is not an object, so the helpers below need
// only one null test.
const base::json::Value* member(const base::json::Value& info, std::string_view key) {
    return info.isObject() ? info.find(key) : nullptr;
}

std::optional<std::string> configuredString(const base::json::Value* value) {
    if (!value || !value->isString()) return std::nullopt;
    const std::string& text = value->asString();
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::nullopt;
    const auto last = text.find_last_not_of(" \t\r\n");
    std::string trimmed = text.substr(first, last - first + 1);
    // An unexpanded build-setting reference.
    if (trimmed.find("VANTORIL_") != std::string::npos) return std::nullopt;
    return trimmed;
}

std::optional<std::string> configuredURL(const base::json::Value* value) {
    auto text = configuredString(value);
    if (!text) return std::nullopt;
    auto url = platform::parseUrl(*text);
    if (!url) return std::nullopt;
    // The trimmed text is returned as written; the parsed URL serves only for the check.
    if (url->scheme == "https" || (url->scheme == "http" && platform::isLoopbackHost(url->host))) return text;
    return std::nullopt;
}

// Suffixes are tested before the exact match, so the release identifier followed by ".qa" gives qa
// and only the bare one gives beta. An empty or unknown identifier falls through to development.
DiagnosticChannel channelFor(std::string_view identifier) {
    if (identifier.ends_with(".qa")) return DiagnosticChannel::qa;
    if (identifier.ends_with(".development")) return DiagnosticChannel::development;
    if (identifier == DiagnosticsConfiguration::kReleaseIdentifier) return DiagnosticChannel::beta;
    return DiagnosticChannel::development;
}

std::int64_t buildNumber(const base::json::Value* value) {
    if (!value || !value->isString()) return 0;
    std::string_view text = value->asString();
    // std::from_chars takes a minus sign but no plus, so a leading plus is removed first.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t build = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), build);
    // The whole string has to be a number in range: "412" gives 412, while "412b", "4.1" and an
    // empty string give 0.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) return 0;
    return build;
}

}  // namespace

DiagnosticsConfiguration DiagnosticsConfiguration::fromInfo(const base::json::Value& info) {
    DiagnosticsConfiguration configuration;
    const base::json::Value* identifier = member(info, "CFBundleIdentifier");
    configuration.channel =
        channelFor(identifier && identifier->isString() ? std::string_view(identifier->asString()) : "");
    configuration.eventsURL = configuredURL(member(info, kEventsURLKey));
    configuration.ingestKey = configuredString(member(info, kIngestKeyKey));
    configuration.crashReportingDSN = configuredString(member(info, kCrashReportingKey));
    const base::json::Value* version = member(info, "CFBundleShortVersionString");
    configuration.app = vantoril::core::DiagnosticAppInfo(
        buildNumber(member(info, "CFBundleVersion")),
        version && version->isString() ? version->asString() : std::string("0"), configuration.channel);
    return configuration;
}

DiagnosticsConfiguration DiagnosticsConfiguration::fromFile(const std::filesystem::path& infoJson) {
    auto text = vantoril::core::readBoundedRegularFile(infoJson, kMaximumInfoBytes + 1);
    // A text of exactly 65,536 bytes is accepted and one of 65,537 counts as empty. The read is
    // bounded one byte above the limit so that the two can be told apart.
    if (!text || text->size() > kMaximumInfoBytes) return fromInfo(base::json::Value());
    try {
        return fromInfo(base::json::parse(*text));
    } catch (const std::exception&) {
        return fromInfo(base::json::Value());
    }
}

}  // namespace vantoril::app
