#pragma once
// A multipart/form-data body, built in memory, fresh for every upload. Names
// and values are written unchanged: callers pass fixed names, language codes
// and text that was already sanitised.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantoril::cloud {

class MultipartFormData {
public:
    explicit MultipartFormData(std::string boundary) : boundary_(std::move(boundary)) {}

    const std::string& boundary() const { return boundary_; }

    MultipartFormData& add(std::string_view name, std::string_view value);
    // One part per value, each named name + "[]"; an empty list adds nothing.
    MultipartFormData& addingArray(std::string_view name, const std::vector<std::string>& values);
    MultipartFormData& adding(std::string_view name, std::string_view filename, std::string_view mimeType,
                              std::string_view data);

    // Every part in order, then the closing delimiter.
    std::string encoded() const;

private:
    std::string boundary_;
    std::vector<std::string> parts_;
};

}  // namespace vantoril::cloud
