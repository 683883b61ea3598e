#pragma once
// Absolute URL parsing for the HTTP layer: scheme, host, port and the pieces
// that decide where credentials may go and which hosts may be reached over
// plain http.

#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct Url {
    std::string scheme;  // lower case: "http" or "https" (others parse too)
    std::string host;    // without brackets for IPv6 literals, lower case
    int port = -1;       // the explicit port, or -1 when the URL gives none
    std::string path;    // percent-encoded as given, "/" when empty
    std::string query;   // without the "?", empty when absent

    // The port in use: the explicit one, else 80 for http and 443 for https.
    int effectivePort() const;
    // "scheme://host:port" with the effective port, the unit credentials are bound to.
    std::string origin() const;

    bool operator==(const Url&) const = default;
};

// Parses an absolute URL. Returns nothing for relative references, text that is
// not a URL, or a URL without a host.
std::optional<Url> parseUrl(std::string_view text);

// Resolves a reference (absolute or relative, as in a Location header) against
// an absolute base URL. Returns the absolute URL text, or nothing.
std::optional<std::string> resolveUrl(std::string_view base, std::string_view reference);

// True for "localhost", names under ".localhost", 127.0.0.0/8 and ::1.
bool isLoopbackHost(std::string_view host);

// The origin of a URL text, or nothing when it does not parse.
std::optional<std::string> originOf(std::string_view urlText);

// Percent-encodes a "/"-separated path with the characters allowed in a URL
// path left as they are (unreserved, sub-delims, ":", "@" and "/"). Bytes
// outside ASCII are encoded byte by byte.
std::string percentEncodePath(std::string_view path);

// Decodes %XX escapes; malformed escapes are kept as they are.
std::string percentDecode(std::string_view text);

}  // namespace platform
