/*
 * Turns weights and MIL text into a model folder on disk, then loads and runs it. Weights are
 * added to a WeightBlobWriter first, because each add returns the offset that blobTensor writes
 * into the program text. The writer keeps the blobs in memory until writeModelFolder asks for
 * bytes() and saves them beside model.mil. ProgramRunner joins these steps for a single program,
 * while makeArray and values convert between plain vectors and MultiArray on either side of a
 * prediction.
 */
#include "support/mlrt/model_folder.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>

#include "mlrt/array/half.h"

namespace mlrt::testing {

namespace fs = std::filesystem;

// Places the record at next_, then moves next_ past the 64-byte record and the data, rounded up to
// a multiple of 64. A first blob of 20 bytes sits at 64 and ends at 148, so the next record starts
// at 192. The returned offset is that of the record, not of the data 64 bytes later.
std::uint64_t WeightBlobWriter::addRaw(std::uint32_t code, const std::vector<std::uint8_t>& data,
                                       std::uint64_t padding) {
    Blob b{code, data, padding, next_};
    blobs_.push_back(b);
    std::uint64_t end = next_ + 64 + data.size();
    next_ = (end + 63) / 64 * 64;
    return b.recordOffset;
}

namespace {
// Copies the elements' bytes as they lie in memory, so the file takes the host's byte order. The
// empty check keeps memcpy away from the null pointers an empty vector may return.
template <typename T>
std::vector<std::uint8_t> raw(const std::vector<T>& v) {
    std::vector<std::uint8_t> out(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
    return out;
}
}  // namespace

std::uint64_t WeightBlobWriter::addFloat32(const std::vector<float>& v) { return addRaw(2, raw(v)); }
// Takes ordinary floats and converts each to its 16-bit pattern, so tests need no half type of
// their own.
std::uint64_t WeightBlobWriter::addFloat16(const std::vector<float>& v) {
    std::vector<std::uint16_t> h;
    for (float f : v) h.push_back(floatToHalf(f));
    return addRaw(1, raw(h));
}
std::uint64_t WeightBlobWriter::addInt8(const std::vector<std::int8_t>& v) { return addRaw(4, raw(v)); }
std::uint64_t WeightBlobWriter::addUInt8(const std::vector<std::uint8_t>& v) { return addRaw(3, raw(v)); }
std::uint64_t WeightBlobWriter::addInt32(const std::vector<std::int32_t>& v) { return addRaw(14, raw(v)); }

// Packs values back to back, so one value may span two bytes: with uint3, the third takes bits 6
// to 8. int4 values {1, -2, 3} fill 12 bits and become the bytes 0xE1, 0x03 with 4 padding bits.
std::uint64_t WeightBlobWriter::addPacked(const std::string& dtype, const std::vector<int>& values) {
    int bits;
    std::uint32_t code;
    if (dtype == "int4") {
        bits = 4;
        code = 8;
    } else if (dtype == "uint1") {
        bits = 1;
        code = 9;
    } else if (dtype == "uint2") {
        bits = 2;
        code = 10;
    } else if (dtype == "uint4") {
        bits = 4;
        code = 11;
    } else if (dtype == "uint3") {
        bits = 3;
        code = 12;
    } else if (dtype == "uint6") {
        bits = 6;
        code = 13;
    } else
        throw std::invalid_argument("not a sub-byte type: " + dtype);
    std::size_t totalBits = values.size() * static_cast<std::size_t>(bits);
    std::vector<std::uint8_t> data((totalBits + 7) / 8, 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Keeps the low bits only: negative values become two's complement (-2 is 14 in int4), and
        // values too large for the type wrap without an error.
        std::uint32_t v = static_cast<std::uint32_t>(values[i]) & ((1u << bits) - 1);
        for (int k = 0; k < bits; ++k) {
            std::size_t bit = i * static_cast<std::size_t>(bits) + static_cast<std::size_t>(k);
            if (v >> k & 1u) data[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
    }
    // Unused bits in the last byte; the outer modulo makes it 0, not 8, when the data ends on a
    // byte boundary.
    return addRaw(code, data, (8 - totalBits % 8) % 8);
}

// Starts from next_ zero bytes, so reserved fields and the gaps between blobs are zero. With no
// blobs the result is just the 64-byte header.
std::vector<std::uint8_t> WeightBlobWriter::bytes() const {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(next_), 0);
    auto put32 = [&](std::size_t at, std::uint32_t v) { std::memcpy(out.data() + at, &v, 4); };
    auto put64 = [&](std::size_t at, std::uint64_t v) { std::memcpy(out.data() + at, &v, 8); };
    put32(0, static_cast<std::uint32_t>(blobs_.size()));
    put32(4, 2);
    for (auto& b : blobs_) {
        std::size_t r = static_cast<std::size_t>(b.recordOffset);
        put32(r, 0xDEADBEEFu);
        put32(r + 4, b.code);
        put64(r + 8, b.data.size());
        put64(r + 16, b.recordOffset + 64);
        put64(r + 24, b.padding);
        if (!b.data.empty()) std::memcpy(out.data() + r + 64, b.data.data(), b.data.size());
    }
    return out;
}

// NaN and infinities are spelled out first, which also drops the sign a NaN might print with.
std::string hexFloat(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%a", value);
    return buf;
}

std::string blobTensor(const std::string& dtype, const std::vector<std::int64_t>& dims, std::uint64_t offset) {
    std::string s = "tensor<" + dtype + ", [";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    return s + "]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
           std::to_string(offset) + ")))";
}

std::string tensorLiteral(const std::string& dtype, const std::vector<std::int64_t>& dims,
                          const std::vector<double>& v) {
    bool isFloatType = dtype == "fp16" || dtype == "fp32" || dtype == "fp64";
    std::string s = "tensor<" + dtype + ", [";
    for (std::size_t i = 0; i < dims.size(); ++i) s += (i ? ", " : "") + std::to_string(dims[i]);
    s += "]>(";
    std::size_t pos = 0;
    auto scalar = [&](double x) {
        if (dtype == "bool") return std::string(x != 0 ? "true" : "false");
        if (isFloatType) return hexFloat(x);
        return std::to_string(static_cast<long long>(x));
    };
    // Recurses one dimension per level and takes the next value at the innermost one, giving
    // row-major order: dims {2, 2} yield [[a, b], [c, d]]. Empty dims give a bare scalar. Too few
    // values make at() throw std::out_of_range; extra ones are ignored.
    std::function<void(std::size_t)> emit = [&](std::size_t depth) {
        if (depth == dims.size()) {
            s += scalar(v.at(pos++));
            return;
        }
        s += "[";
        for (std::int64_t i = 0; i < dims[depth]; ++i) {
            if (i) s += ", ";
            emit(depth + 1);
        }
        s += "]";
    };
    emit(0);
    return s + ")";
}

fs::path writeModelFolder(const fs::path& folder, const std::string& mil, const WeightBlobWriter* weights,
                          const std::string& metadataJson) {
    fs::create_directories(folder);
    // The temporary stream closes at the end of the statement, so the file is flushed before the
    // folder is returned for loading.
    std::ofstream(folder / "model.mil", std::ios::binary) << mil;
    if (weights) {
        fs::create_directories(folder / "weights");
        auto bytes = weights->bytes();
        std::ofstream(folder / "weights" / "weight.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    if (!metadataJson.empty()) std::ofstream(folder / "metadata.json", std::ios::binary) << metadataJson;
    return folder;
}

std::string program(const std::string& params, const std::string& body, const std::string& outputs,
                    const std::string& opset) {
    return "program(1.3)\n{\n    func main<" + opset + ">(" + params + ") {\n" + body + "\n    } -> (" + outputs +
           ");\n}\n";
}

MultiArray makeArray(const std::vector<std::int64_t>& shape, const std::vector<double>& vals, MultiArrayDataType type) {
    MultiArray a(shape, type);
    // setValue and value use a flat index, so only the total count has to match, and vals are
    // listed in that flat order.
    if (static_cast<std::int64_t>(vals.size()) != a.count())
        throw std::invalid_argument("value count does not match the shape");
    for (std::int64_t i = 0; i < a.count(); ++i) a.setValue(i, vals[static_cast<std::size_t>(i)]);
    return a;
}

std::vector<double> values(const MultiArray& a) {
    std::vector<double> out;
    for (std::int64_t i = 0; i < a.count(); ++i) out.push_back(a.value(i));
    return out;
}

ProgramRunner::ProgramRunner(const std::string& mil, const WeightBlobWriter* weights, const std::string& metadataJson,
                             const ModelConfiguration& configuration) {
    // dir_ is declared before model_, so the folder is set up before the load and the model is
    // destroyed before it.
    auto folder = writeModelFolder(dir_.path() / "test.mlmodelc", mil, weights, metadataJson);
    model_ = Model::load(folder, configuration);
}

std::shared_ptr<DictionaryFeatureProvider> ProgramRunner::run(const DictionaryFeatureProvider& inputs) const {
    return model_->prediction(inputs);
}

// Values are drawn in order, so a shorter request with the same seed and scale is a prefix of a
// longer one.
std::vector<float> randomWeights(std::size_t n, unsigned seed, float scale) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

}  // namespace mlrt::testing
