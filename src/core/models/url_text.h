#pragma once
// Checks address texts read from stored records: a URL reference made only of
// the characters a URL may hold (percent escapes well formed), with a valid
// scheme when it names one. Empty text is no URL.

#include <string_view>

namespace vantoril::core {

bool isValidURLText(std::string_view text) noexcept;

}  // namespace vantoril::core
