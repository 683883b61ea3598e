/*
 * Turns the body of one listing page into entries and separately offers a rule for which listed
 * paths are acceptable. Parsing runs from the HTML check through JSON to a filtered list in page
 * order. Paths come out just as listed: parseListingPage does not apply isSafeRepoPath to them.
 */
#include "ossavin/download/hf_listing_page.h"

#include "base/json/parse.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/hf_client.h"

#include <cstdint>

namespace ossavin {

bool isSafeRepoPath(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    if (path.find('\\') != std::string_view::npos || path.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    // The bound includes the end of the string so that a trailing slash is caught: for "a/" the
    // second round starts at 2, finds an empty part and refuses the path.
    while (start <= path.size()) {
        auto slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        auto part = path.substr(start, slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = slash + 1;
    }
    return true;
}

std::vector<ListingEntry> parseListingPage(std::span<const std::uint8_t> body, const std::string& folder) {
    // Checked before parsing, so an HTML page is reported as such and not as malformed JSON.
    HFClient::validateJSONResponse(body, folder);
    const base::json::Value json = base::json::parse(body);
    if (!json.isArray()) throw DownloadError::invalidResponse();
    // One element that is not an object fails the whole page, whereas an object lacking a usable
    // type or path is merely skipped below.
    for (const auto& entry : json.asArray())
        if (!entry.isObject()) throw DownloadError::invalidResponse();
    std::vector<ListingEntry> entries;
    for (const auto& entry : json.asArray()) {
        const base::json::Value* type = entry.find("type");
        const base::json::Value* path = entry.find("path");
        if (!type || !path || !type->isString() || !path->isString()) continue;
        const std::string& entryType = type->asString();
        if (entryType != "directory" && entryType != "file") continue;
        ListingEntry e{path->asString(), entryType == "directory", -1};
        if (!e.isDirectory)
            if (const base::json::Value* s = entry.find("size"); s && s->isInteger()) {
                // An integer beyond 64 bits counts as no usable size, like any non-integer.
                if (s->kind() == base::json::Value::Kind::unsignedInteger)
                    e.size =
                        s->asUInt64() > std::uint64_t(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(s->asUInt64());
                else
                    e.size = s->asInt64();
            }
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace ossavin
