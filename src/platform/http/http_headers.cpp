/*
 * Stores header fields in a flat list that is scanned from the front, matching names without
 * regard to ASCII case.
 */
#include "platform/http/http_headers.h"
#include "base/text/ascii.h"

#include <algorithm>
#include <cctype>

namespace platform {

bool equalsIgnoringCase(std::string_view a, std::string_view b) { return base::text::equalsIgnoringASCIICase(a, b); }

void HttpHeaders::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void HttpHeaders::set(std::string name, std::string value) {
    // Removing first drops every spelling of the name; the new field then goes to the end, not to
    // the old position.
    remove(name);
    add(std::move(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
    std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringCase(f.first, name); });
}

std::optional<std::string> HttpHeaders::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (equalsIgnoringCase(f.first, name)) return f.second;
    return std::nullopt;
}

}  // namespace platform
