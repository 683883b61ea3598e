#pragma once
// Errors of JSON decoding and encoding. Each carries the coding path: the
// keys and array indices from the document root to the value at fault,
// e.g. entries[2].createdAt. what() is the debug description followed by
// the path, so a log line says what was wrong and where.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error/error.h"

namespace base::json {

// One step of a coding path: an object key or an array index.
using CodingPathElement = std::variant<std::string, std::size_t>;
using CodingPath = std::vector<CodingPathElement>;

// "entries[2].createdAt"; the empty path is "".
std::string describeCodingPath(const CodingPath& path);

class DecodingError : public base::Error {
public:
    enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

    DecodingError(Kind kind, CodingPath codingPath, std::string debugDescription, std::exception_ptr cause = nullptr);

    Kind kind() const noexcept { return kind_; }
    const CodingPath& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }

    // The same error seen from one level further out: `element` is put in
    // front of the path.
    DecodingError prefixed(CodingPathElement element) const;

private:
    Kind kind_;
    CodingPath codingPath_;
    std::string debugDescription_;
};

std::string_view toString(DecodingError::Kind kind) noexcept;

class EncodingError : public base::Error {
public:
    enum class Kind { invalidValue };

    EncodingError(Kind kind, CodingPath codingPath, std::string debugDescription);

    Kind kind() const noexcept { return kind_; }
    const CodingPath& codingPath() const noexcept { return codingPath_; }
    const std::string& debugDescription() const noexcept { return debugDescription_; }

    EncodingError prefixed(CodingPathElement element) const;

private:
    Kind kind_;
    CodingPath codingPath_;
    std::string debugDescription_;
};

}  // namespace base::json
