#pragma once
// A byte count as the platform's file-size formatter writes it (decimal
// units, 1 KB = 1000 bytes, English unit names): "Zero KB", "1 byte",
// "999 bytes", "1 KB", "512 KB", "102.8 MB", "16 GB", "1.23 TB". Kilobytes
// have no fraction digits, megabytes one and larger units two; trailing
// zeros are dropped, and a value that rounds up to 1000 of a unit moves to
// the next one ("1 MB" for 999,999 bytes).
//
// ByteCountStyle::memory counts in binary units (1 KB = 1024 bytes) with
// the same unit names and digits, as the platform writes memory sizes
// ("16 GB" for 16 GiB of RAM).

#include <cstdint>
#include <string>

namespace base::format {

enum class ByteCountStyle { file, memory };

std::string byteCount(std::int64_t bytes, ByteCountStyle style = ByteCountStyle::file);

}  // namespace base::format
