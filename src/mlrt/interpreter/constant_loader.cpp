/*
 * Turns a parsed mil::Value into a Tensor by one of three routes: strings are copied, BLOBFILE
 * references are decoded out of a weight file, and inline numbers are converted one by one. A list
 * literal is first rewritten as a 1-D value and then takes the same routes. Apart from that, the
 * loader keeps a running byte total for computed constants: the caller asks checkFoldedBudget
 * before computing an op and passes the results to chargeFolded afterwards. load() itself does not
 * count against that total.
 */
#include "mlrt/interpreter/constant_loader.h"

#include "mlrt/array/model_error.h"
#include "mlrt/format/blob_decode.h"
#include "mlrt/format/model_folder_path.h"

namespace mlrt {

namespace {
[[noreturn]] void fail(const std::string& message) { throw ModelError(ModelError::Kind::invalidModel, message); }
}  // namespace

// The cache key is the path as written in the program, so two spellings of one file are opened
// separately. The returned reference stays good as long as the loader, because files_ keeps the
// shared_ptr.
const WeightFile& ConstantLoader::weightFile(const std::string& blobPath) {
    auto it = files_.find(blobPath);
    if (it != files_.end()) return *it->second;
    std::string rel = blobPath;
    const std::string prefix = "@model_path/";
    // "@model_path/weights/weight.bin" becomes "weights/weight.bin"; a path without the prefix is
    // taken as relative to the model folder too.
    if (rel.rfind(prefix, 0) == 0) rel = rel.substr(prefix.size());
    std::filesystem::path p(rel);
    // An absolute path must be stopped here, since joining it with operator/ would discard
    // modelDir_.
    if (rel.empty() || p.is_absolute()) fail("BLOBFILE path '" + blobPath + "' must name a file inside the model");
    // Compares whole path components, so a file name such as "a..b" is still accepted.
    for (auto& part : p)
        if (part == "..") fail("BLOBFILE path '" + blobPath + "' leaves the model folder");
    std::filesystem::path full = modelDir_ / p;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(full, ec))
        throw ModelError(ModelError::Kind::io, "the model references the missing weight file " + rel);
    // The checks on the text above cannot notice symbolic links, so the file is opened by its
    // resolved path.
    auto file = WeightFile::open(resolveInsideModelFolder(resolveModelFolder(modelDir_), p));
    // The map entry is made only after open() has succeeded; a throw therefore leaves no null
    // pointer for a later lookup to dereference.
    auto& slot = files_[blobPath];
    slot = std::move(file);
    return *slot;
}

namespace {
std::int64_t bytesOf(const Tensor& t) {
    if (!t.isString()) return t.count() * 4;  // every element is stored in 4 bytes
    std::int64_t bytes = 0;
    if (t.strings)
        for (const auto& s : *t.strings) bytes += static_cast<std::int64_t>(s.size());
    return bytes;
}
}  // namespace

void ConstantLoader::foldedBudgetExceeded() const {
    fail("constants computed while loading need more than the " + std::to_string(foldedBudget_) +
         " bytes the configuration allows (ModelConfiguration::maximumFoldedConstantBytes)");
}

void ConstantLoader::checkFoldedBudget(const std::vector<mil::Type>& declaredResults) const {
    std::int64_t bytes = 0;
    for (const auto& type : declaredResults) {
        // Sizes not known from the declaration are left for chargeFolded to count.
        if (!type.isTensor() || type.hasUnknownDims()) continue;
        std::int64_t n = elementCount(type.dims);
        // Dividing the remaining budget avoids overflow in n * 4. With a budget of 100, 40 bytes
        // charged and 20 declared so far, 40 remain: 10 elements fit, 11 throw.
        if (n > (foldedBudget_ - foldedBytes_ - bytes) / 4) foldedBudgetExceeded();
        bytes += n * 4;
    }
}

void ConstantLoader::chargeFolded(const std::vector<Tensor>& results) {
    for (const auto& t : results) {
        foldedBytes_ += bytesOf(t);
        // Reaching the budget exactly is allowed; only going past it throws.
        if (foldedBytes_ > foldedBudget_) foldedBudgetExceeded();
    }
}

namespace {
// A list literal of scalars (a classifier's classes) as the 1-D tensor of
// its elements.
mil::Value listAsTensor(const mil::Value& value) {
    const mil::Type& element = value.type.children.at(0);
    if (!element.isTensor() || element.rank() != 0 || !value.composite ||
        value.composite->kind != mil::RawValue::Kind::List)
        fail("constant of type " + value.type.toString() + " is not a tensor or a list of scalars");
    const auto& items = value.composite->items;
    // A negative listLength means the type gives no length, so any number of items is accepted.
    if (value.type.listLength >= 0 && value.type.listLength != static_cast<std::int64_t>(items.size()))
        fail("list constant holds " + std::to_string(items.size()) + " values, its type says " +
             std::to_string(value.type.listLength));
    mil::Value t;
    t.type.dtype = element.dtype;
    t.type.dims = {static_cast<std::int64_t>(items.size())};
    for (const auto& item : items) {
        if (element.dtype == DType::String) {
            if (item.kind != mil::RawValue::Kind::String) fail("list of strings holds a value that is not a string");
            t.strings.push_back(item.text);
        } else if (item.kind == mil::RawValue::Kind::Number) {
            t.numbers.push_back(item.number);
        } else if (item.kind == mil::RawValue::Kind::Bool) {
            // Booleans join the numbers as 1 or 0, so load() can convert them like any other
            // inline value.
            t.numbers.push_back(item.flag ? 1 : 0);
        } else {
            fail("list of numbers holds a value that is not a number");
        }
    }
    return t;
}
}  // namespace

Tensor ConstantLoader::load(const mil::Value& value) {
    if (value.type.kind == mil::Type::Kind::List) return load(listAsTensor(value));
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
        // blob() has matched the stored type and byte size against n, which is what lets the
        // decoders below read n elements from blob.data.
        BlobView blob = file.blob(value.blob->offset, value.type.dtype, n);
        t = Tensor::make(value.type.dtype, value.type.dims);
        if (isFloat(t.dtype))
            decodeToFloat(blob.data, blob.dtype, n, t.f());
        else
            decodeToInt(blob.data, blob.dtype, n, t.i());
        // Only after decoding: t holds its own copy by now, and the view is not read again.
        file.release(blob);
        return t;
    }
    // The loops below index numbers up to n without a further check.
    if (static_cast<std::int64_t>(value.numbers.size()) != n) fail("constant has the wrong number of values");
    t = Tensor::make(value.type.dtype, value.type.dims);
    if (isFloat(t.dtype)) {
        for (std::int64_t k = 0; k < n; ++k) t.f()[k] = static_cast<float>(value.numbers[static_cast<std::size_t>(k)]);
        // Values are held as 32-bit floats whatever the declared type, so they are rounded to what
        // that type can represent.
        roundToDType(t);
    } else {
        for (std::int64_t k = 0; k < n; ++k) {
            double v = value.numbers[static_cast<std::size_t>(k)];
            // The int32 limits apply to every integer type, as elements are stored in 32 bits:
            // 3000000000 is refused even for U32. The test precedes the cast because converting a
            // double beyond the range is undefined. Fractions are cut off, 2.7 giving 2.
            if (v > 2147483647.0 || v < -2147483648.0) fail("integer constant beyond the int32 range");
            t.i()[k] = static_cast<std::int32_t>(v);
        }
    }
    return t;
}

}  // namespace mlrt
