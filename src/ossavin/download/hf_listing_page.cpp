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
    HFClient::validateJSONResponse(body, folder);
    const base::json::Value json = base::json::parse(body);
    if (!json.is_array()) throw DownloadError::invalidResponse();
    for (const auto& entry : json)
        if (!entry.is_object()) throw DownloadError::invalidResponse();
    std::vector<ListingEntry> entries;
    for (const auto& entry : json) {
        auto type = entry.find("type");
        auto path = entry.find("path");
        if (type == entry.end() || path == entry.end() || !type->is_string() || !path->is_string()) continue;
        const std::string& entryType = type->get_ref<const std::string&>();
        if (entryType != "directory" && entryType != "file") continue;
        ListingEntry e{path->get<std::string>(), entryType == "directory", -1};
        if (!e.isDirectory)
            if (auto s = entry.find("size"); s != entry.end() && s->is_number_integer()) {
                // An integer beyond 64 bits counts as no usable size, like any non-integer.
                if (s->is_number_unsigned() && s->get<std::uint64_t>() > std::uint64_t(INT64_MAX))
                    e.size = INT64_MAX;
                else
                    e.size = s->get<std::int64_t>();
            }
        entries.push_back(std::move(e));
    }
    return entries;
}

}  // namespace ossavin
