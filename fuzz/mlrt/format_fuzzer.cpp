// Feeds arbitrary bytes to the model.mil parser, the weight blob reader and
// the metadata.json reader. Any crash, sanitizer report or exception other
// than ModelError is a bug: hostile files must fail with a clean error.
//
// The first byte picks the target; the rest is the file content.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "mlrt/array/model_error.h"
#include "mlrt/format/blob_decode.h"
#include "mlrt/format/mil_parser.h"
#include "mlrt/format/model_metadata.h"
#include "mlrt/format/weight_file.h"

namespace {

void fuzzProgram(std::string_view text) {
    try {
        mlrt::mil::Program p = mlrt::mil::parseProgram(text);
        for (auto& f : p.functions) (void)mlrt::mil::opsetNumber(f.opset);
    } catch (const mlrt::ModelError&) {}
}

void fuzzWeights(const std::uint8_t* data, std::size_t size) {
    // Ask for each record offset the file could hold, as every dtype with a
    // few element counts, and decode what the reader accepts.
    std::vector<std::uint8_t> copy(data, data + size);  // exact-size buffer so ASan sees overreads
    std::shared_ptr<const mlrt::WeightFile> file;
    try {
        file = mlrt::WeightFile::fromMemory(copy.data(), copy.size());
    } catch (const mlrt::ModelError&) {
        return;
    }
    for (std::uint64_t offset = 0; offset < size + 64; offset += 64) {
        for (std::uint32_t code = 1; code <= 15; ++code) {
            auto type = *mlrt::blobDTypeFromCode(code);
            for (std::int64_t count : {0, 1, 3, 4, 16, 64}) {
                try {
                    mlrt::BlobView v = file->blob(offset, type, count);
                    std::vector<float> f(static_cast<std::size_t>(count));
                    mlrt::decodeToFloat(v.data, v.dtype, count, f.data());
                    if (!mlrt::isFloat(type)) {
                        std::vector<std::int32_t> i(static_cast<std::size_t>(count));
                        mlrt::decodeToInt(v.data, v.dtype, count, i.data());
                    }
                } catch (const mlrt::ModelError&) {}
            }
        }
    }
}

void fuzzMetadata(std::string_view text) {
    try {
        (void)mlrt::parseModelMetadata(text);
    } catch (const mlrt::ModelError&) {}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::uint8_t mode = data[0] % 3;
    ++data;
    --size;
    std::string text(reinterpret_cast<const char*>(data), size);
    switch (mode) {
        case 0: fuzzProgram(text); break;
        case 1: fuzzWeights(data, size); break;
        default: fuzzMetadata(text); break;
    }
    return 0;
}
