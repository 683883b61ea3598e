#pragma once
// One page of the hub's tree listing as it arrives: a JSON array of entry
// objects. Read apart from the listing's requests so it can be fuzzed alone.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ossavin {

// The speech package's rule for a repository-relative path it may join to a
// local folder: not empty, not absolute, no "." or ".." component, no empty
// component, no backslash and no NUL.
bool isSafeRepoPath(std::string_view path);

// One entry of a listing page, as the hub gave it.
struct ListingEntry {
    std::string path;
    bool isDirectory = false;
    std::int64_t size = -1;  // files: -1 when the entry has no integer size
    bool operator==(const ListingEntry&) const = default;
};

// The entries of one page: HTML check, JSON array of objects (the JSON
// reader's own depth and size limits apply), entries of type "file" or
// "directory" with a string path; other entries are dropped. A size beyond
// 64 bits reads as the largest 64-bit size. `folder` names the page in errors.
std::vector<ListingEntry> parseListingPage(std::span<const std::uint8_t> body, const std::string& folder);

}  // namespace ossavin
