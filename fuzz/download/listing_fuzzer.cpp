// Feeds arbitrary bytes to the reader of the hub's tree-listing pages, as a
// hostile hub would send them, and the rest of what a listing passes on from
// the hub: its paths to the safe-path test and the log escaping, and its Link
// header to the next-page parser. A clean error (a DownloadError or the JSON
// reader's error) is fine; a crash, a sanitizer report, another exception or
// an accepted path that could leave its folder is a bug.
//
// The first byte picks the input: below 0xC0 the whole input is a page body;
// otherwise the rest is a Link header value.

#include "base/error/error.h"
#include "ossavin/download/download_log.h"
#include "ossavin/download/download_types.h"
#include "ossavin/download/hf_client.h"
#include "ossavin/download/hf_listing_page.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace {

// A path the listing accepts stays, joined to a folder, inside that folder.
void checkAcceptedPath(const std::string& path) {
    if (!ossavin::isSafeRepoPath(path)) return;
    const std::filesystem::path folder("/models/repo");
    const auto joined = (folder / path).lexically_normal();
    const auto relative = joined.lexically_relative(folder);
    if (relative.empty() || *relative.begin() == ".." || *relative.begin() == "." ||
        path.find('\0') != std::string::npos)
        std::abort();
}

void checkEscaped(std::string_view text) {
    const std::string escaped = ossavin::escapeControlCharacters(text);
    for (unsigned char c : escaped)
        if (c < 0x20 || c == 0x7F) std::abort();
}

void fuzzPage(std::span<const std::uint8_t> body) {
    try {
        for (const auto& entry : ossavin::parseListingPage(body, "fuzz")) {
            checkAcceptedPath(entry.path);
            checkEscaped(entry.path);
        }
    } catch (const base::Error&) {}
}

void fuzzLink(std::string_view value) {
    platform::HttpResponseHead head;
    head.headers.add("Link", std::string(value));
    (void)ossavin::HFClient::nextPageURL(head);
    checkEscaped(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0 && data[0] >= 0xC0)
        fuzzLink(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    else
        fuzzPage(std::span<const std::uint8_t>(data, size));
    return 0;
}
