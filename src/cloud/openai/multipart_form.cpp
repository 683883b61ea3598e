/*
 * Collects finished parts and joins them into one body. Each adding call formats a complete part,
 * opening delimiter included, and appends it to parts_; encoded() then concatenates them and
 * writes the closing delimiter. The adding calls return the object itself so they can be chained,
 * and encoded() changes nothing, so it can be called again.
 */
#include "cloud/openai/multipart_form.h"

namespace vantoril::cloud {

namespace {
constexpr std::string_view kCRLF = "\r\n";
}

MultipartFormData& MultipartFormData::add(std::string_view name, std::string_view value) {
    std::string part;
    part.append("--").append(boundary_).append(kCRLF);
    part.append("Content-Disposition: form-data; name=\"").append(name).append("\"").append(kCRLF).append(kCRLF);
    part.append(value).append(kCRLF);
    parts_.push_back(std::move(part));
    return *this;
}

MultipartFormData& MultipartFormData::addingArray(std::string_view name, const std::vector<std::string>& values) {
    const std::string arrayName = std::string(name) + "[]";
    for (const auto& value : values) add(arrayName, value);
    return *this;
}

MultipartFormData& MultipartFormData::adding(std::string_view name, std::string_view filename,
                                             std::string_view mimeType, std::string_view data) {
    std::string part;
    // The 256 spare bytes are for the delimiter and headers, so large data is normally copied in
    // without regrowing the string.
    part.reserve(data.size() + 256);
    part.append("--").append(boundary_).append(kCRLF);
    part.append("Content-Disposition: form-data; name=\"")
        .append(name)
        .append("\"; filename=\"")
        .append(filename)
        .append("\"")
        .append(kCRLF);
    part.append("Content-Type: ").append(mimeType).append(kCRLF).append(kCRLF);
    part.append(data).append(kCRLF);
    parts_.push_back(std::move(part));
    return *this;
}

std::string MultipartFormData::encoded() const {
    std::string body;
    // The closing line takes the boundary plus 6 bytes (two pairs of dashes and CRLF), so 8 is
    // enough.
    std::size_t size = boundary_.size() + 8;
    for (const auto& part : parts_) size += part.size();
    body.reserve(size);
    for (const auto& part : parts_) body += part;
    body.append("--").append(boundary_).append("--").append(kCRLF);
    return body;
}

}  // namespace vantoril::cloud
