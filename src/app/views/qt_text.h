#pragma once
// Our strings are UTF-8; Qt's are UTF-16.

#include <QString>
#include <string_view>

namespace vantoril::app {

inline QString toQString(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace vantoril::app
