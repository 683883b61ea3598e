/*
 * Keeps the user's own capture mode profiles in memory and in one JSON file, and refuses to store
 * or delete built-in ones. Arguments are checked first, then the file is loaded if that has not
 * happened yet, then a copy of modes_ is changed and passed to persist(). The built-in rule is
 * applied on the way in from disk as well, in decode().
 */
#include "app/stores/capture_mode_store.h"

#include <algorithm>

#include "app/stores/capture_mode_store_error.h"
#include "base/fs/xdg.h"
#include "base/text/character_set.h"
#include "base/text/collation.h"
#include "base/text/normalization.h"

namespace vantoril::app {

namespace {
std::filesystem::path modesFile(const std::optional<std::filesystem::path>& root) {
    return root.value_or(base::fs::dataHome() / "Vantoril") / "modes.json";
}
}  // namespace

CaptureModeStore::CaptureModeStore(std::optional<std::filesystem::path> root) : file_(modesFile(root)) {}

void CaptureModeStore::decode(const base::json::Value& value) {
    // Decoded into a local list, so a decode that throws leaves modes_ untouched. Built-in entries
    // found in the file are dropped here, and the next write leaves them out of the file too.
    auto profiles = base::json::decodeFrom<std::vector<CaptureModeProfile>>(value);
    std::erase_if(profiles, [](const CaptureModeProfile& p) { return p.isBuiltIn(); });
    modes_ = std::move(profiles);
}

std::vector<CaptureModeProfile> CaptureModeStore::all() {
    file_.load([this](const base::json::Value& v) { decode(v); });
    return sorted();
}

std::vector<CaptureModeProfile> CaptureModeStore::save(CaptureModeProfile profile) {
    // Checked before the load so that a rejected change never moves an
    // unreadable file aside.
    if (profile.isBuiltIn()) throw CaptureModeStoreError(CaptureModeStoreError::Kind::protectedMode);
    profile.name = base::text::trimmed(profile.name);
    profile.prompt = base::text::trimmed(profile.prompt);
    // Tested after trimming, so a name made of blanks alone is refused. An empty prompt is
    // accepted.
    if (profile.name.empty()) throw CaptureModeStoreError(CaptureModeStoreError::Kind::emptyName);
    file_.loadForWrite([this](const base::json::Value& v) { decode(v); });
    std::vector<CaptureModeProfile> next = modes_;
    // Ids match by canonical equivalence: an é stored as one code point equals an e followed by a
    // combining accent, so both spellings replace the same profile.
    auto existing = std::find_if(next.begin(), next.end(), [&](const CaptureModeProfile& p) {
        return base::text::canonicallyEqual(p.id, profile.id);
    });
    if (existing != next.end())
        *existing = std::move(profile);
    else
        next.push_back(std::move(profile));
    persist(std::move(next));
    return sorted();
}

std::vector<CaptureModeProfile> CaptureModeStore::remove(std::string_view id) {
    if (CaptureModeProfile::isBuiltInID(id)) throw CaptureModeStoreError(CaptureModeStoreError::Kind::protectedMode);
    file_.loadForWrite([this](const base::json::Value& v) { decode(v); });
    std::vector<CaptureModeProfile> next = modes_;
    // An id that matches nothing is no error; the unchanged list is still written.
    std::erase_if(next, [&](const CaptureModeProfile& p) { return base::text::canonicallyEqual(p.id, id); });
    persist(std::move(next));
    return sorted();
}

void CaptureModeStore::persist(std::vector<CaptureModeProfile> next) {
    // The text is made and written while `next` still holds the profiles; the move below empties
    // it.
    file_.write(base::json::encode(next, {.prettyPrinted = true, .sortedKeys = true}));
    modes_ = std::move(next);
}

std::vector<CaptureModeProfile> CaptureModeStore::sorted() const {
    std::vector<CaptureModeProfile> list = modes_;
    std::stable_sort(list.begin(), list.end(), [](const CaptureModeProfile& a, const CaptureModeProfile& b) {
        return base::text::localizedCaseInsensitiveCompare(a.name, b.name) < 0;
    });
    return list;
}

}  // namespace vantoril::app
