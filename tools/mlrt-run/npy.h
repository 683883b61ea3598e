#pragma once
// NumPy .npy files: little-endian float32, float16, float64 or int32 arrays
// in C order (format versions 1, 2 and 3 are read; version 1 is written).

#include <filesystem>
#include <string>

#include "mlrt/array/multi_array.h"

namespace mlrt::tool {

// Throws std::runtime_error with a message naming the file and the problem.
MultiArray readNpy(const std::filesystem::path& path);
// Writes the array's elements in row-major order in its own data type.
void writeNpy(const std::filesystem::path& path, const MultiArray& array);

}  // namespace mlrt::tool
