/*
 * Prepares requests to the hub and interprets its replies. On the way out, the user agent and a
 * token tied to the hub's origin are put on the request. On the way back, headers yield the next
 * page's address or a waiting time, and the first bytes of a body show whether markup came where
 * data was expected. The functions keep no state between calls; what they need comes from the
 * context, the environment or the response passed in.
 */
#include "ossavin/download/hf_client.h"

#include "base/text/case_folding.h"
#include "base/text/character_set.h"
#include "base/text/graphemes.h"
#include "base/text/utf8.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/model_registry.h"
#include "platform/http/url.h"
#include "base/text/ascii.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <ctime>
#include <mutex>

namespace ossavin {

namespace {

std::string_view head512(std::span<const std::uint8_t> data) {
    return {reinterpret_cast<const char*>(data.data()), std::min<std::size_t>(data.size(), 512)};
}

// Reads exactly the given number of digits, so "08" gives 8. A short string or any non-digit gives
// -1, which the range checks in parseHttpDate then reject.
int numberAt(std::string_view s, std::size_t pos, std::size_t digits) {
    if (pos + digits > s.size()) return -1;
    int value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        char c = s[pos + i];
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<std::time_t> parseHttpDate(std::string_view s) {
    static constexpr std::string_view days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length is tested first, so every fixed offset used here and below lies inside the
    // string.
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' ||
        s[22] != ':' || s.substr(25) != " GMT")
        return std::nullopt;
    if (std::find(std::begin(days), std::end(days), s.substr(0, 3)) == std::end(days)) return std::nullopt;
    auto month = std::find(std::begin(months), std::end(months), s.substr(8, 3));
    if (month == std::end(months)) return std::nullopt;
    std::tm tm{};
    tm.tm_mday = numberAt(s, 5, 2);
    tm.tm_mon = static_cast<int>(month - std::begin(months));
    // tm_year counts from 1900: "1994" gives 94. An unreadable year gives -1 - 1900 = -1901 and
    // fails the check for negative years below.
    tm.tm_year = numberAt(s, 12, 4) - 1900;
    tm.tm_hour = numberAt(s, 17, 2);
    tm.tm_min = numberAt(s, 20, 2);
    tm.tm_sec = numberAt(s, 23, 2);
    if (tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_year < 0 || tm.tm_hour < 0 || tm.tm_hour > 23 || tm.tm_min < 0 ||
        tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60)
        return std::nullopt;
    // timegm reads the fields as UTC, whereas mktime would shift the result by the machine's time
    // zone.
    return ::timegm(&tm);
}

}  // namespace

std::optional<std::string> HFClient::huggingFaceToken(const base::fs::Environment& env) {
    return env.firstSetValue({"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"});
}

void HFClient::authorize(const DownloadContext& context, platform::HttpRequest& request) {
    if (!context.userAgent.empty()) request.headers.set("User-Agent", context.userAgent);
    const auto& token = context.token;
    if (!token) return;
    auto origin = platform::originOf(context.baseURL);
    if (!origin) return;  // no usable hub origin: the token goes nowhere
    request.authorization = "Bearer " + *token;
    request.authorizationOrigin = *origin;
}

// Walks the header link by link, taking the target between the angle brackets and the parameters
// up to the next comma. For parameters `; rel="prev next"` the value after `rel=` loses its quotes
// and is split at spaces into `prev` and `next`, and the second one matches. A missing header, an
// unclosed bracket or no match gives nullopt.
std::optional<std::string> HFClient::nextPageURL(const platform::HttpResponseHead& response) {
    auto header = response.headers.get("Link");
    if (!header) return std::nullopt;
    std::string_view remainder(*header);
    while (true) {
        auto open = remainder.find('<');
        if (open == std::string_view::npos) return std::nullopt;
        auto close = remainder.find('>', open);
        if (close == std::string_view::npos) return std::nullopt;
        std::string target(remainder.substr(open + 1, close - open - 1));
        auto afterTarget = remainder.substr(close + 1);
        // The comma is looked for only after the closing bracket, so a comma inside the target
        // does not split the link.
        auto comma = afterTarget.find(',');
        std::string params = base::text::lowercased(afterTarget.substr(0, comma));
        if (auto rel = params.find("rel="); rel != std::string::npos) {
            std::string value = params.substr(rel + 4);
            value = value.substr(0, value.find(';'));
            value = base::text::asciiTrimmed(value, " \t");
            auto b = value.find_first_not_of('"');
            // A value made only of quotes has no other character to find and becomes empty;
            // without that test substr would be given npos and throw.
            value = b == std::string::npos ? std::string() : value.substr(b, value.find_last_not_of('"') - b + 1);
            std::size_t start = 0;
            while (start <= value.size()) {
                auto space = value.find(' ', start);
                if (space == std::string::npos) space = value.size();
                if (value.substr(start, space - start) == "next") {
                    // A matching target that does not parse ends the search; later links are not
                    // tried.
                    if (!platform::parseUrl(target)) return std::nullopt;
                    return target;
                }
                start = space + 1;
            }
        }
        if (comma == std::string_view::npos) return std::nullopt;
        remainder = afterTarget.substr(comma + 1);
    }
}

bool HFClient::looksLikeHTML(std::span<const std::uint8_t> data) {
    // Bytes are repaired before trimming and lower-casing because the 512-byte cut can fall inside
    // a multi-byte character.
    const std::string text = base::text::lowercased(base::text::trimmed(base::text::repairUtf8(head512(data))));
    return text.starts_with("<!doctype html") || text.starts_with("<html") || text.starts_with("<?xml");
}

void HFClient::validateJSONResponse(std::span<const std::uint8_t> data, const std::string& path) {
    const std::string_view head = head512(data);
    if (base::text::isValidUtf8(head)) {
        const std::string trimmedText = base::text::trimmed(head);
        // No JSON text starts with "<", so that character alone is enough to reject the body,
        // whatever tag follows.
        if (trimmedText.starts_with("<") || looksLikeHTML(data)) {
            const auto bounds = base::text::graphemeBoundaries(trimmedText);
            // The excerpt for the error ends on a grapheme boundary, so a long page is shortened
            // without splitting a visible character.
            const std::size_t end = bounds.size() > 100 ? bounds[100] : trimmedText.size();
            throw DownloadError::htmlErrorResponse(path, trimmedText.substr(0, end));
        }
    } else if (looksLikeHTML(data)) {
        throw DownloadError::htmlErrorResponse(path, "");
    }
}

std::optional<double> HFClient::retryAfter(const platform::HttpResponseHead& response,
                                           std::chrono::system_clock::time_point now) {
    auto value = response.headers.get("Retry-After");
    if (!value) return std::nullopt;
    // A whole decimal number, no surrounding space.
    {
        double seconds = 0;
        const char* begin = value->data();
        const char* end = begin + value->size();
        auto [ptr, ec] = std::from_chars(begin, end, seconds, std::chars_format::general);
        // The number must use up the whole value: "120" returns 120, while "120 " stops before the
        // space and goes on to the date parser. A negative number such as "-5" becomes 0.
        if (!value->empty() && ec == std::errc() && ptr == end) return std::max(seconds, 0.0);
    }
    // An HTTP date: "EEE, dd MMM yyyy HH:mm:ss zzz" in GMT (parsed by hand:
    // month and day names must not depend on the process locale).
    auto when = parseHttpDate(*value);
    if (!when) return std::nullopt;
    const double seconds = std::chrono::duration<double>(std::chrono::system_clock::from_time_t(*when) - now).count();
    // A date already past gives a negative difference, which becomes 0, meaning no wait.
    return std::max(seconds, 0.0);
}

}  // namespace ossavin
