/*
 * Splits, resolves and compares URLs, leaving the grammar to libcurl's URL parser. parseUrl()
 * yields a lowercased scheme and host, and origin() turns them into a comparable string with the
 * port filled in; originOf() chains the two. resolveUrl() joins a reference to a base and checks
 * the result with parseUrl() before returning it. Input that can't be parsed gives an empty
 * optional. The loopback test and the percent coding work on plain strings without libcurl.
 */
#include "platform/http/url.h"
#include "base/text/ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace platform {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// libcurl allocates the string, so it is copied and then released with curl_free. An absent part,
// such as a port the URL doesn't spell out, gives nullopt.
std::optional<std::string> part(CURLU* h, CURLUPart which, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(h, which, &value, flags) != CURLUE_OK || !value) return std::nullopt;
    std::string result(value);
    curl_free(value);
    return result;
}

// Rejects control characters and spaces, which libcurl would otherwise accept
// in some positions.
bool hasForbiddenCharacters(std::string_view text) {
    // The unsigned parameter matters: where char is signed, UTF-8 bytes would be negative and
    // count as <= 0x20.
    return std::any_of(text.begin(), text.end(), [](unsigned char c) { return c <= 0x20 || c == 0x7f; });
}

}  // namespace

int Url::effectivePort() const {
    if (port >= 0) return port;
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return -1;
}

std::string Url::origin() const {
    std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return scheme + "://" + h + ":" + std::to_string(effectivePort());
}

std::optional<Url> parseUrl(std::string_view text) {
    if (text.empty() || hasForbiddenCharacters(text)) return std::nullopt;
    UrlHandle h(curl_url());
    if (!h) return std::nullopt;
    std::string owned(text);
    // The flag lets schemes unknown to libcurl parse too, so a successful result doesn't mean that
    // the scheme may be requested.
    if (curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    Url url;
    auto scheme = part(h.get(), CURLUPART_SCHEME);
    auto host = part(h.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    url.scheme = base::text::asciiLowercased(*scheme);
    url.host = base::text::asciiLowercased(*host);
    if (url.host.size() >= 2 && url.host.front() == '[' && url.host.back() == ']')
        url.host = url.host.substr(1, url.host.size() - 2);
    if (auto port = part(h.get(), CURLUPART_PORT)) {
        try {
            url.port = std::stoi(*port);
        } catch (...) {
            return std::nullopt;
        }
    }
    url.path = part(h.get(), CURLUPART_PATH).value_or("/");
    if (url.path.empty()) url.path = "/";
    url.query = part(h.get(), CURLUPART_QUERY).value_or("");
    return url;
}

std::optional<std::string> resolveUrl(std::string_view base, std::string_view reference) {
    if (hasForbiddenCharacters(reference)) return std::nullopt;
    UrlHandle h(curl_url());
    if (!h) return std::nullopt;
    std::string b(base), r(reference);
    if (curl_url_set(h.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    // With a base already set, libcurl resolves a relative reference against it.
    if (curl_url_set(h.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto full = part(h.get(), CURLUPART_URL);
    if (!full || !parseUrl(*full)) return std::nullopt;
    return full;
}

bool isLoopbackHost(std::string_view hostIn) {
    std::string host = base::text::asciiLowercased(hostIn);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // ".localhost" has 10 characters, so the size test demands at least one more in front of it.
    if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
    if (host == "::1" || host == "0:0:0:0:0:0:0:1") return true;
    // 127.0.0.0/8 in dotted decimal.
    int parts = 0;
    std::size_t i = 0;
    int first = -1;
    while (i <= host.size()) {
        std::size_t dot = host.find('.', i);
        if (dot == std::string::npos) dot = host.size();
        std::string_view piece(host.data() + i, dot - i);
        if (piece.empty() || piece.size() > 3 ||
            !std::all_of(piece.begin(), piece.end(), [](unsigned char c) { return std::isdigit(c); }))
            return false;
        int value = std::stoi(std::string(piece));
        if (value > 255) return false;
        if (parts == 0) first = value;
        ++parts;
        i = dot + 1;
        if (dot == host.size()) break;
    }
    return parts == 4 && first == 127;
}

std::optional<std::string> originOf(std::string_view urlText) {
    auto url = parseUrl(urlText);
    if (!url) return std::nullopt;
    return url->origin();
}

// Expects an unencoded path: '%' is escaped as well, so "a%20b" becomes "a%2520b". '/' stays as
// the separator, while '?' and '#' are escaped and can't start a query or fragment.
std::string percentEncodePath(std::string_view path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        bool keep = std::isalnum(c) ||
                    std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
        // isalnum depends on the locale and might accept high bytes; this forces them to be
        // escaped, so UTF-8 C3 A9 becomes "%C3%A9".
        if (c >= 0x80) keep = false;
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xf]);
        }
    }
    return out;
}

std::string percentDecode(std::string_view text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two hex digits after the '%'; "%4" at the end or "%zz" is copied
        // unchanged. Decoded output isn't scanned again, so "%2541" yields "%41", not "A".
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexValue(text[i + 1]), lo = hexValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace platform
