#include "mlrt/interpreter/constant_loader.h"

#include "mlrt/array/model_error.h"
#include "mlrt/format/blob_decode.h"

namespace mlrt {

namespace {
[[noreturn]] void fail(const std::string& message) { throw ModelError(ModelError::Kind::invalidModel, message); }
}  // namespace

const WeightFile& ConstantLoader::weightFile(const std::string& blobPath) {
    auto it = files_.find(blobPath);
    if (it != files_.end()) return *it->second;
    std::string rel = blobPath;
    const std::string prefix = "@model_path/";
    if (rel.rfind(prefix, 0) == 0) rel = rel.substr(prefix.size());
    std::filesystem::path p(rel);
    if (rel.empty() || p.is_absolute()) fail("BLOBFILE path '" + blobPath + "' must name a file inside the model");
    for (auto& part : p)
        if (part == "..") fail("BLOBFILE path '" + blobPath + "' leaves the model folder");
    std::filesystem::path full = modelDir_ / p;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec))
        throw ModelError(ModelError::Kind::io, "the model references the missing weight file " + rel);
    auto file = WeightFile::open(full);
    auto& slot = files_[blobPath];
    slot = std::move(file);
    return *slot;
}

Tensor ConstantLoader::load(const mil::Value& value) {
    if (!value.type.isTensor()) fail("constant of type " + value.type.toString() + " is not a tensor");
    Tensor t;
    t.dtype = value.type.dtype;
    t.shape = value.type.dims;
    std::int64_t n = elementCount(t.shape);
    if (t.dtype == DType::String) {
        if (value.blob) fail("string constants cannot live in a weight file");
        if (static_cast<std::int64_t>(value.strings.size()) != n)
            fail("string constant has the wrong number of values");
        t.strings = std::make_shared<const std::vector<std::string>>(value.strings);
        return t;
    }
    if (value.blob) {
        const WeightFile& file = weightFile(value.blob->path);
        BlobView blob = file.blob(value.blob->offset, value.type.dtype, n);
        t = Tensor::make(value.type.dtype, value.type.dims);
        if (isFloat(t.dtype))
            decodeToFloat(blob.data, blob.dtype, n, t.f());
        else
            decodeToInt(blob.data, blob.dtype, n, t.i());
        return t;
    }
    if (static_cast<std::int64_t>(value.numbers.size()) != n) fail("constant has the wrong number of values");
    t = Tensor::make(value.type.dtype, value.type.dims);
    if (isFloat(t.dtype)) {
        for (std::int64_t k = 0; k < n; ++k) t.f()[k] = static_cast<float>(value.numbers[static_cast<std::size_t>(k)]);
        roundToDType(t);
    } else {
        for (std::int64_t k = 0; k < n; ++k) {
            double v = value.numbers[static_cast<std::size_t>(k)];
            if (v > 2147483647.0 || v < -2147483648.0) fail("integer constant beyond the int32 range");
            t.i()[k] = static_cast<std::int32_t>(v);
        }
    }
    return t;
}

}  // namespace mlrt
