/*
 * Loads a compiled model folder into an execution plan plus a description of its features, and
 * runs predictions through that plan. Loading reads the optional metadata first, parses the
 * program, picks one function and builds the plan, then describes the plan's inputs, outputs and
 * states in plan order. Each prediction goes through run(), which checks the inputs, turns them
 * into tensors, executes the plan and converts the results, relying on descriptions and plan
 * entries sharing the same index. Stateful predictions also hold the state's lock for the whole
 * run, because the plan is given the state's buffers directly.
 */
#include "mlrt/model/model.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <cstring>
#include <fstream>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <sstream>

#include "mlrt/array/model_error.h"
#include "mlrt/format/mil_parser.h"
#include "mlrt/format/model_folder_path.h"
#include "mlrt/format/model_metadata.h"
#include "mlrt/interpreter/function_plan.h"
#include "mlrt/model/state_buffers.h"
#include "mlrt/ops/thread_pool.h"

namespace mlrt {

namespace fs = std::filesystem;

const char* toString(ComputeUnits units) noexcept {
    switch (units) {
        case ComputeUnits::cpuOnly: return "cpuOnly";
        case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case ComputeUnits::all: return "all";
        case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached only by a value outside the enumerators, such as one cast from an integer.
    return "unknown";
}

namespace {

[[noreturn]] void invalid(const std::string& message) { throw ModelError(ModelError::Kind::invalidModel, message); }

// `limitName` names the setting that raises the limit, when one does.
std::string readFile(const fs::path& path, std::uintmax_t limit, const std::string& limitName = {}) {
    std::error_code ec;
    // The size is checked against the limit before any memory is reserved for the text.
    auto size = fs::file_size(path, ec);
    if (ec) throw ModelError(ModelError::Kind::io, "cannot read " + path.string() + ": " + ec.message());
    if (size > limit)
        invalid(path.filename().string() + " is too large (" + std::to_string(size) + " bytes, the limit is " +
                std::to_string(limit) + (limitName.empty() ? "" : " set by " + limitName) + ")");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ModelError(ModelError::Kind::io, "cannot open " + path.string());
    std::string text(static_cast<std::size_t>(size), '\0');
    in.read(text.data(), static_cast<std::streamsize>(size));
    // Catches a short read, for example when the file shrank after its size was taken.
    if (static_cast<std::uintmax_t>(in.gcount()) != size)
        throw ModelError(ModelError::Kind::io, "cannot read " + path.string());
    return text;
}

MultiArrayDataType arrayType(DType t) {
    switch (t) {
        case DType::F16: return MultiArrayDataType::Float16;
        case DType::F32:
        // The array types have no BF16 counterpart, so such values are shown as Float32; dtypes
        // not listed here, integers of other widths included, are shown as Int32.
        case DType::BF16: return MultiArrayDataType::Float32;
        case DType::F64: return MultiArrayDataType::Float64;
        default: return MultiArrayDataType::Int32;
    }
}

std::optional<MultiArrayDataType> arrayTypeFromName(const std::string& name) {
    if (name == "Float32") return MultiArrayDataType::Float32;
    if (name == "Float16") return MultiArrayDataType::Float16;
    if (name == "Int32") return MultiArrayDataType::Int32;
    if (name == "Double" || name == "Float64") return MultiArrayDataType::Float64;
    // An unknown or empty name leaves the type derived from the program in place.
    return std::nullopt;
}

// Description of one parameter or output: the MIL type, refined by metadata.json.
FeatureDescription describe(const mil::NamedType& p, const FeatureMetadata* meta, FeatureType type) {
    FeatureDescription f;
    f.name = p.name;
    f.type = type;
    f.dataType = arrayType(p.type.dtype);
    const auto& dims = p.type.dims;
    // The default shape must be concrete: a scalar becomes [1] and an unknown dimension becomes 1.
    // A declared [1, ?, 64] gives the shape [1, 1, 64] and the ranges (1, 1), (0, -1), (64, 64).
    f.shape = dims.empty() ? Shape{1} : dims;
    for (auto& d : f.shape)
        if (d < 0) d = 1;
    bool flexible = p.type.hasUnknownDims();
    if (flexible) {
        f.shapeConstraint.kind = ShapeConstraint::Kind::range;
        for (auto d : dims) f.shapeConstraint.sizeRanges.emplace_back(d < 0 ? 0 : d, d < 0 ? -1 : d);
    }
    if (meta) {
        if (auto t = arrayTypeFromName(meta->dataType)) f.dataType = *t;
        // A shape of another rank is ignored, so the described shape keeps the rank set above; for
        // a scalar, only a one-dimensional shape can replace [1].
        if (meta->shape.size() == f.shape.size()) f.shape = meta->shape;
        // Enumerated shapes win over a range when the metadata holds both. With neither, a range
        // derived from unknown dimensions above stays in force.
        if (!meta->enumeratedShapes.empty()) {
            f.shapeConstraint.kind = ShapeConstraint::Kind::enumerated;
            f.shapeConstraint.enumeratedShapes = meta->enumeratedShapes;
            f.shapeConstraint.sizeRanges.clear();
        } else if (!meta->shapeRange.empty() && meta->shapeRange.size() == f.shape.size()) {
            f.shapeConstraint.kind = ShapeConstraint::Kind::range;
            f.shapeConstraint.sizeRanges = meta->shapeRange;
        }
        f.isOptional = meta->isOptional;
        f.shortDescription = meta->shortDescription;
    }
    return f;
}

// What a function's result is to the caller: a classifier's label (text or
// an int64) and its probabilities (a dictionary) are features of their own
// kinds; everything else is a multi-array.
FeatureType outputFeatureType(const mil::Type& type) {
    // Only rank-0 text and rank-0 I64 count as labels; a rank-0 I32 result stays a multi-array and
    // is returned with shape [1].
    if (type.kind == mil::Type::Kind::Dict) return FeatureType::dictionary;
    if (type.isTensor() && type.rank() == 0 && type.dtype == DType::String) return FeatureType::string;
    if (type.isTensor() && type.rank() == 0 && type.dtype == DType::I64) return FeatureType::int64;
    return FeatureType::multiArray;
}

// A classifier's result as its feature value.
FeatureValue nonArrayFeature(const FeatureDescription& desc, const Tensor& t, const mil::Type& declared) {
    if (desc.type == FeatureType::string) {
        if (!t.strings || t.strings->size() != 1)
            throw ModelError(ModelError::Kind::generic, "output '" + desc.name + "' holds no single text");
        return FeatureValue::text(t.strings->front());
    }
    if (desc.type == FeatureType::int64) return FeatureValue::integer(t.intAt(0));
    // A dictionary arrives as two parallel lists, the keys in strings and the values in the
    // tensor's float storage, so both must have the same length.
    if (!t.strings || !t.storage || static_cast<std::int64_t>(t.strings->size()) != t.count())
        throw ModelError(ModelError::Kind::generic, "output '" + desc.name + "' is not a dictionary");
    // The first child of the declared type is the key type. It decides which map is built, since
    // the tensor holds its keys as text either way.
    if (declared.children.at(0).dtype == DType::String) {
        StringDictionary d;
        for (std::size_t k = 0; k < t.strings->size(); ++k) d[(*t.strings)[k]] = t.f()[k];
        return FeatureValue::dictionary(std::move(d));
    }
    Int64Dictionary d;
    // Integer keys are parsed back from their text, so key "7" with value 0.9 becomes 7 -> 0.9. If
    // a key repeats, the last value stays.
    for (std::size_t k = 0; k < t.strings->size(); ++k) d[std::stoll((*t.strings)[k])] = t.f()[k];
    return FeatureValue::dictionary(std::move(d));
}

// Integers of a raw list ([1, 64, 100]); false when it is not one.
bool rawInts(const mil::RawValue& v, Shape& out) {
    if (v.kind != mil::RawValue::Kind::List) return false;
    // Use out only when the result is true: for [1, 2.5] it returns false with 1 already stored.
    // An empty list succeeds and gives an empty shape.
    out.clear();
    for (auto& e : v.items) {
        // Accepts whole numbers from -1 to 1e15. A double represents every integer in that range
        // exactly, so the cast below loses nothing; NaN fails the floor comparison.
        if (e.kind != mil::RawValue::Kind::Number || e.number != std::floor(e.number) || e.number < -1 ||
            e.number > 1e15)
            return false;
        out.push_back(static_cast<std::int64_t>(e.number));
    }
    return true;
}

// Default shapes, ranges and enumerated shapes from the function's
// FlexibleShapeInformation attribute, for folders without metadata.json.
// Entries that do not have the expected form are ignored.
std::map<std::string, FeatureMetadata> flexibleShapes(const mil::Function& fn) {
    // Keyed by input name. The sections can come in any order, and each fills only its own field
    // of an input's entry, so an input may end up with a default shape as well as a range or a
    // list of shapes.
    std::map<std::string, FeatureMetadata> out;
    for (auto& [key, value] : fn.attributes) {
        if (key != "FlexibleShapeInformation" || !value.composite) continue;
        for (auto& section : value.composite->items) {
            // A section is a pair of a title and a dictionary whose entries are themselves key and
            // value pairs.
            if (section.kind != mil::RawValue::Kind::Tuple || section.items.size() != 2 ||
                section.items[0].kind != mil::RawValue::Kind::String ||
                section.items[1].kind != mil::RawValue::Kind::Dict)
                continue;
            const std::string& title = section.items[0].text;
            for (auto& entry : section.items[1].items) {
                const mil::RawValue& k = entry.items[0];
                const mil::RawValue& v = entry.items[1];
                if (k.kind != mil::RawValue::Kind::String) continue;
                Shape ints;
                if (title == "DefaultShapes" && rawInts(v, ints)) {
                    out[k.text].shape = ints;
                } else if (title == "RangeDims" && v.kind == mil::RawValue::Kind::List) {
                    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
                    for (auto& r : v.items)
                        if (rawInts(r, ints) && ints.size() == 2) ranges.emplace_back(ints[0], ints[1]);
                    // One malformed pair drops the whole range, because skipping it would shift
                    // the later pairs onto the wrong dimensions. [[1, 1], [1, 512]] gives (1, 1),
                    // (1, 512).
                    if (ranges.size() == v.items.size()) out[k.text].shapeRange = ranges;
                } else if (title == "EnumeratedShapes" && v.kind == mil::RawValue::Kind::Dict) {
                    // One combination per entry: {input name -> shape}.
                    for (auto& pair : v.items)
                        if (pair.items[0].kind == mil::RawValue::Kind::String && rawInts(pair.items[1], ints))
                            out[pair.items[0].text].enumeratedShapes.push_back(ints);
                }
            }
        }
    }
    return out;
}

// Returns a pointer into the list, which must outlive its use. A null list means that the chosen
// function has no metadata, and is treated like a name that was not found.
const FeatureMetadata* findMeta(const std::vector<FeatureMetadata>* list, const std::string& name) {
    if (!list) return nullptr;
    for (auto& m : *list)
        if (m.name == name) return &m;
    return nullptr;
}

// The signature's rank and fixed dimensions must hold for every input (a
// rank-0 parameter takes an array of shape [1]).
void checkAgainstSignature(const mil::NamedType& p, const Shape& shape) {
    const auto& dims = p.type.dims;
    if (dims.empty()) {
        // Counts elements rather than comparing shapes, so [1, 1] passes here as well as [1];
        // toTensor() then drops the dimensions.
        if (elementCount(shape) != 1)
            throw ModelError(ModelError::Kind::featureType, "input '" + p.name + "' is a scalar and needs one element");
        return;
    }
    bool ok = shape.size() == dims.size();
    // A negative declared dimension accepts any size: [1, ?, 64] takes [1, 7, 64] but refuses [1,
    // 64] for its rank and [1, 7, 32] for its last dimension.
    for (std::size_t d = 0; ok && d < dims.size(); ++d) ok = dims[d] < 0 || dims[d] == shape[d];
    if (!ok)
        throw ModelError(ModelError::Kind::featureType, "input '" + p.name + "' has shape " + shapeText(shape) +
                                                            " but the model declares " + p.type.toString());
}

bool overlaps(const MultiArray& a, const MultiArray& b) {
    auto begin = [](const MultiArray& m) { return reinterpret_cast<std::uintptr_t>(m.data()); };
    // Compares half-open byte ranges, so arrays that merely touch, such as bytes 0 to 16 and 16 to
    // 32, do not overlap. Two strided arrays interleaved in the same memory do count as
    // overlapping even if they share no element, which costs only an extra copy.
    return a.isValid() && b.isValid() && begin(a) < begin(b) + b.storageBytes() &&
           begin(b) < begin(a) + a.storageBytes();
}

// `inPlace` allows reading the caller's array without a copy; it must be
// false when a result will be written over that array before every result
// has been taken out.
Tensor toTensor(const MultiArray& a, const mil::NamedType& p, bool inPlace) {
    // A rank-0 parameter gets an empty shape whatever one-element shape the caller used; other
    // parameters keep the shape of the array, which has already been checked against the
    // signature.
    Shape shape = p.type.dims.empty() ? Shape{} : a.shape();
    bool dense = a.isContiguous();
    if (inPlace && dense &&
        ((a.dataType() == MultiArrayDataType::Float32 && p.type.dtype == DType::F32) ||
         (a.dataType() == MultiArrayDataType::Int32 && p.type.dtype == DType::I32))) {
        // Already in the tensor's layout: read the caller's array in place.
        // Kernels never write to their arguments, and a result that still
        // shares this storage is copied before it is returned.
        Tensor t;
        t.dtype = p.type.dtype;
        t.shape = std::move(shape);
        // The tensor takes the array's data handle instead of a bare pointer, so the storage lives
        // as long as the tensor does, even if the caller's feature value is gone by then.
        t.storage = a.dataHandle();
        return t;
    }
    Tensor t = Tensor::make(p.type.dtype, std::move(shape));
    std::int64_t n = a.count();
    // Tensors of every float dtype are filled through the same float storage here, so a Float64
    // array or a strided one is converted element by element in logical order.
    if (isFloat(t.dtype)) {
        a.readFloats(0, n, t.f());
    } else if (a.dataType() == MultiArrayDataType::Int32 && a.isContiguous()) {
        // Both sides hold 4-byte integers laid out without gaps, so one block copy is enough.
        std::memcpy(t.i(), a.data(), static_cast<std::size_t>(n) * 4);
    } else {
        // offsetOf() maps the logical index k to its place in a possibly strided array. Values go
        // through saturatingInt32() because a float or double may lie outside the range of the
        // integer storage.
        for (std::int64_t k = 0; k < n; ++k) t.i()[k] = saturatingInt32(a.valueAtOffset(a.offsetOf(k)));
    }
    // Brings the copied values to the precision of the declared dtype, which matters when, say,
    // Float32 data feeds an F16 parameter. The in-place path above needs no such step, since its
    // types already match.
    roundToDType(t);
    return t;
}

// Writes every element in logical order, converting to the destination's type. The destination
// must already have the tensor's element count; run() ensures this by comparing shapes or by
// allocating the array itself.
void writeInto(const Tensor& t, MultiArray& dest) {
    std::int64_t n = t.count();
    bool dense = dest.isContiguous();
    if (t.floatStorage()) {
        dest.writeFloats(0, n, t.f());
        return;
    }
    // The block copy is valid only for gapless Int32 memory; a strided or floating-point
    // destination takes the loop below, one element at a time.
    if (dense && dest.dataType() == MultiArrayDataType::Int32 && !t.floatStorage()) {
        std::memcpy(dest.data(), t.i(), static_cast<std::size_t>(n) * 4);
        return;
    }
    for (std::int64_t k = 0; k < n; ++k) dest.setValueAtOffset(dest.offsetOf(k), t.at(k));
}

}  // namespace

Model::~Model() = default;

std::shared_ptr<Model> Model::load(const fs::path& folderIn, const ModelConfiguration& configuration) {
    fs::path folder = folderIn;
    // A path such as "net.mlmodelc/" has an empty filename; without this step the extension check
    // below would not see the suffix and the error messages would show no name.
    if (folder.filename().empty()) folder = folder.parent_path();  // trailing slash
    std::error_code ec;
    if (folder.extension() == ".mlpackage")
        throw ModelError(ModelError::Kind::unsupported,
                         "cannot load " + folder.filename().string() +
                             ": .mlpackage models cannot be compiled here; load the compiled .mlmodelc folder instead");
    // These calls report failure through ec rather than by throwing, so a path that cannot be
    // examined also ends as a missing model.
    if (!fs::exists(folder, ec)) throw ModelError(ModelError::Kind::io, "no model at " + folder.string());
    if (!fs::is_directory(folder, ec))
        invalid(folder.string() + " is not a compiled model folder (expected a directory holding model.mil)");
    // Files are read through their resolved paths, which must stay inside
    // the resolved folder: a link cannot lead the loader elsewhere.
    const fs::path resolved = resolveModelFolder(folder);
    fs::path milPath = folder / "model.mil";
    fs::path metaPath = folder / "metadata.json";
    bool hasMeta = fs::is_regular_file(metaPath, ec);
    std::optional<ModelMetadata> meta;
    // Metadata is optional, but a file that is present must parse. Its size limit is fixed at 64
    // MiB, and no setting is passed as raising it.
    if (hasMeta) meta = parseModelMetadata(readFile(resolveInsideModelFolder(resolved, "metadata.json"), 64u << 20));
    // Checked after the metadata has been read, because a pipeline folder may lack model.mil and
    // deserves its own message rather than a report of a missing file.
    if (!fs::is_regular_file(milPath, ec)) {
        if (meta && meta->modelType == "MLModelType_pipeline")
            throw ModelError(ModelError::Kind::unsupported,
                             folder.filename().string() + " is a pipeline model, which is not supported");
        invalid(folder.filename().string() + " is not a usable compiled ML program: model.mil is missing" +
                (hasMeta ? "" : " (and so is metadata.json)"));
    }
    mil::Program program =
        mil::parseProgram(readFile(resolveInsideModelFolder(resolved, "model.mil"), configuration.maximumProgramBytes,
                                   "ModelConfiguration::maximumProgramBytes"));

    std::shared_ptr<Model> model(new Model());
    model->folder_ = folder;
    model->configuration_ = configuration;
    if (configuration.maximumThreads < 0)
        throw ModelError(ModelError::Kind::generic, "maximumThreads must not be negative");
    if (configuration.maximumLoopIterations < 0)
        throw ModelError(ModelError::Kind::generic, "maximumLoopIterations must not be negative");
    // More threads than cores would only take turns on them.
    int cores = ThreadPool::hardwareThreads();
    // Zero means one thread per core. With 8 cores, a setting of 0 gives 8 threads, 3 gives 3 and
    // 16 gives 8.
    int threads = configuration.maximumThreads == 0 ? cores : std::min(configuration.maximumThreads, cores);
    model->pool_ = std::make_unique<ThreadPool>(threads);
    ModelDescription& d = model->description_;
    for (auto& f : program.functions) d.functionNames.push_back(f.name);
    if (meta) d.defaultFunctionName = meta->defaultFunctionName;
    // The default function is the one named in the metadata, else "main", else the first in the
    // program. The configuration can still choose another one below.
    if (d.defaultFunctionName.empty())
        d.defaultFunctionName = program.function("main") ? "main" : program.functions[0].name;
    std::string chosen = configuration.functionName.value_or(d.defaultFunctionName);
    const mil::Function* fn = program.function(chosen);
    if (!fn) throw ModelError(ModelError::Kind::invalidModel, "the model has no function named '" + chosen + "'");
    d.functionName = chosen;

    // The loader and the parsed program are locals of this function, while the plan lives as long
    // as the model, so the plan must not keep references into either of them.
    ConstantLoader constants(folder, configuration.maximumFoldedConstantBytes);
    model->plan_ = std::make_unique<FunctionPlan>(*fn, constants, configuration.maximumLoopIterations,
                                                  configuration.matrixKernels, configuration.integerProducts);

    // Schema of the chosen function from metadata.json: its own entry in a
    // multifunction model, else the top level (which describes the default).
    const std::vector<FeatureMetadata>* inMeta = nullptr;
    // The three lists are set together, so inputs, outputs and states are described from the same
    // source.
    const std::vector<FeatureMetadata>* outMeta = nullptr;
    const std::vector<FeatureMetadata>* stateMeta = nullptr;
    if (meta) {
        for (auto& f : meta->functions)
            if (f.name == chosen) {
                inMeta = &f.inputs;
                outMeta = &f.outputs;
                stateMeta = &f.states;
            }
        // The top level is used only for the default function. Any other function without an entry
        // of its own keeps null lists and is described from the program alone, so it never picks
        // up another function's shapes.
        if (!inMeta && chosen == d.defaultFunctionName) {
            inMeta = &meta->inputs;
            outMeta = &meta->outputs;
            stateMeta = &meta->states;
        }
        d.userMetadata = meta->userDefined;
        d.metadata = meta->descriptive;
    }
    // The attribute serves as a fallback for each input separately: it is consulted whenever the
    // metadata has no entry for that name, even if metadata.json exists. The map must stay alive
    // through the loop, which keeps pointers into it.
    auto flexible = flexibleShapes(*fn);
    for (auto& p : model->plan_->inputs()) {
        const FeatureMetadata* m = findMeta(inMeta, p.name);
        if (!m) {
            auto it = flexible.find(p.name);
            if (it != flexible.end()) m = &it->second;
        }
        // Pushed for every plan input, in plan order, since run() pairs description_.inputs[i]
        // with the plan's input i. Filtering or sorting here would check arrays against the wrong
        // constraints.
        d.inputs.push_back(describe(p, m, FeatureType::multiArray));
    }
    // Output descriptions follow the plan's result order for the same reason: run() names and
    // converts result i by entry i.
    for (auto& p : model->plan_->outputs())
        d.outputs.push_back(describe(p, findMeta(outMeta, p.name), outputFeatureType(p.type)));
    for (auto& p : model->plan_->states()) {
        FeatureDescription f = describe(p, findMeta(stateMeta, p.name), FeatureType::state);
        // States are always described as Float16 with no shape constraint, whatever the program or
        // the metadata says about their type and flexibility.
        f.dataType = MultiArrayDataType::Float16;
        f.shapeConstraint = {};
        d.states.push_back(std::move(f));
    }
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__)
    // Loading decodes every weight through scratch several times its stored
    // size; the allocator keeps those freed pages between the weights it
    // keeps. Hand them back, so the model's footprint is what it holds.
    // (Under AddressSanitizer the heap is not glibc's: trimming its unused
    // arenas from two loading threads at once crashes.)
    ::malloc_trim(0);
#endif
    return model;
}

std::shared_ptr<State> Model::makeState() const { return makeState({}); }

std::shared_ptr<State> Model::makeState(const std::map<std::string, MultiArray>& initial) const {
    std::vector<std::pair<std::string, Shape>> states;
    std::vector<std::string> names;
    for (auto& s : plan_->states()) {
        states.emplace_back(s.name, s.type.dims);
        names.push_back(s.name);
    }
    // Names and buffers both follow the plan's state order, which prediction() relies on when it
    // compares states by position. The plan's address is passed along as a mark of ownership,
    // letting the usual case skip that comparison.
    return std::make_shared<State>(std::move(names), stateBuffers(states, initial), plan_.get());
}

std::shared_ptr<DictionaryFeatureProvider> Model::prediction(const FeatureProvider& input,
                                                             const PredictionOptions& options) const {
    // Refused here because run() would otherwise hand the plan a null state list although it has
    // states to read or write.
    if (!plan_->states().empty())
        throw ModelError(ModelError::Kind::featureType,
                         "this model is stateful: predict with a state from makeState()");
    return run(input, nullptr, options);
}

std::shared_ptr<DictionaryFeatureProvider> Model::prediction(const FeatureProvider& input, State& state,
                                                             const PredictionOptions& options) const {
    // Held until run() returns, so predictions that share a state run one after another, while
    // those with different states do not wait for each other here.
    std::lock_guard lock(state.mutex_);
    if (state.owner_ != plan_.get()) {
        // A state from another load of a compatible model is accepted when names and shapes agree.
        bool same = state.names_.size() == plan_->states().size();
        // The comparison goes by position, so the same states in another order are refused. The
        // size check comes first and keeps both indexes in range.
        for (std::size_t i = 0; same && i < state.names_.size(); ++i)
            same =
                state.names_[i] == plan_->states()[i].name && state.buffers_[i].shape() == plan_->states()[i].type.dims;
        if (!same) throw ModelError(ModelError::Kind::featureType, "the state does not belong to this model");
    }
    return run(input, &state.buffers_, options);
}

std::shared_ptr<ArrayBatchProvider> Model::predictions(const BatchProvider& batch,
                                                       const PredictionOptions& options) const {
    // Every item would write its result into the same backing, leaving only the last one.
    if (!options.outputBackings.empty())
        throw ModelError(ModelError::Kind::featureType, "output backings cannot be used with a batch prediction");
    std::vector<std::shared_ptr<const FeatureProvider>> results;
    results.reserve(batch.count());
    for (std::size_t i = 0; i < batch.count(); ++i) {
        try {
            // Items run one after another through the stateless prediction, so a stateful model
            // fails at the first item. An empty batch gives an empty result.
            results.push_back(prediction(batch.features(i), options));
        } catch (const ModelError& e) {
            // Keeps the error's kind and adds the item's index. The whole batch fails with it:
            // results of earlier items are dropped.
            throw ModelError(e.kind(), std::string(e.what()) + " (batch item " + std::to_string(i) + ")");
        }
    }
    return std::make_shared<ArrayBatchProvider>(std::move(results));
}

// Shared by both forms of prediction; states is null for a stateless model. All inputs are checked
// before the plan starts, whereas problems with output backings surface only afterwards, when
// earlier results may already have been written to theirs.
std::shared_ptr<DictionaryFeatureProvider> Model::run(const FeatureProvider& input, std::vector<MultiArray>* states,
                                                      const PredictionOptions& options) const {
    std::vector<Tensor> inputs;
    const auto& params = plan_->inputs();
    for (std::size_t i = 0; i < params.size(); ++i) {
        const FeatureDescription& desc = description_.inputs[i];
        auto value = input.featureValue(params[i].name);
        if (!value) throw ModelError(ModelError::Kind::featureType, "missing input '" + params[i].name + "'");
        if (value->type() != FeatureType::multiArray)
            throw ModelError(ModelError::Kind::featureType, "input '" + params[i].name + "' must be a multi-array");
        const MultiArray& a = value->multiArrayValue();
        if (!a.isValid()) throw ModelError(ModelError::Kind::featureType, "input '" + params[i].name + "' has no data");
        checkAgainstSignature(params[i], a.shape());
        // Checks the default shape, range or enumerated list from the description, on top of the
        // signature. A scalar is skipped because its element count has already settled it.
        if (!params[i].type.dims.empty()) desc.validateShape(a.shape());
        bool overwritten = false;  // an output backing over this input's memory
        // Any backing counts, not only that of a related output: a result may still share this
        // input's storage when another result is written over it. Passing one array as both input
        // and backing therefore forces a copy.
        for (auto& [name, backing] : options.outputBackings) overwritten = overwritten || overlaps(backing, a);
        inputs.push_back(toTensor(a, params[i], !overwritten));
    }
    // Inputs with enumerated shapes must all use the same entry (shapes are
    // enumerated jointly across inputs).
    std::vector<bool> common;
    for (std::size_t i = 0; i < params.size(); ++i) {
        const FeatureDescription& desc = description_.inputs[i];
        if (desc.shapeConstraint.kind != ShapeConstraint::Kind::enumerated) continue;
        const Shape shape = input.featureValue(params[i].name)->multiArrayValue().shape();
        const auto& list = desc.shapeConstraint.enumeratedShapes;
        // common[k] stays true while every enumerated input seen so far matches its own entry k.
        // With lists {[1, 64], [1, 128]} and {[1, 8], [1, 16]}, the shapes [1, 64] and [1, 16]
        // give [true, false] and then [false, false], which is refused, although each shape is
        // valid by itself.
        if (common.empty()) common.assign(list.size(), true);
        // The bound on k covers lists of different lengths: an entry missing from a shorter list
        // cannot be common.
        for (std::size_t k = 0; k < common.size(); ++k) common[k] = common[k] && k < list.size() && list[k] == shape;
        if (std::find(common.begin(), common.end(), true) == common.end())
            throw ModelError(
                ModelError::Kind::featureType,
                "input '" + desc.name + "' uses a different enumerated shape entry than the other enumerated inputs");
    }
    std::vector<Tensor> results;
    {
        // The workers keep watching between the prediction's split ops.
        ThreadPool::Watch watch(pool_.get());
        // The input tensors are moved in, so this function keeps no handles of its own to them
        // while the plan runs.
        results = plan_->run(std::move(inputs), states, pool_.get(), options.keepBuffers);
    }
    auto out = std::make_shared<DictionaryFeatureProvider>();
    for (std::size_t i = 0; i < results.size(); ++i) {
        const FeatureDescription& desc = description_.outputs[i];
        // Taken out of the list, a result converted into a new array is let
        // go before the next one is: a prefill's float cache is not held
        // beside every half-float copy.
        Tensor t = std::move(results[i]);
        auto backing = options.outputBackings.find(desc.name);
        // Labels and probabilities have no array form, so a backing given for one is an error
        // rather than being silently ignored.
        if (desc.type != FeatureType::multiArray) {
            if (backing != options.outputBackings.end())
                throw ModelError(ModelError::Kind::featureType,
                                 "output '" + desc.name + "' is not a multi-array and cannot use an output backing");
            out->set(desc.name, nonArrayFeature(desc, t, plan_->outputs()[i].type));
            continue;
        }
        // A rank-0 result is returned as [1], matching its description, and its backing must have
        // that shape too.
        Shape shape = t.shape.empty() ? Shape{1} : t.shape;
        if (backing != options.outputBackings.end()) {
            // Copies the handle, not the elements, so the write reaches the caller's memory and
            // the returned feature is that same array. Its data type may differ from the
            // description, since writeInto() converts.
            MultiArray dest = backing->second;
            if (dest.shape() != shape)
                throw ModelError(ModelError::Kind::featureType, "output backing for '" + desc.name + "' has shape " +
                                                                    shapeText(dest.shape()) + ", the output is " +
                                                                    shapeText(shape));
            writeInto(t, dest);
            out->set(desc.name, dest);
            continue;
        }
        // After the move out of the list, t is the only holder of storage that belongs to this
        // result alone. A higher count means someone else still refers to it, such as an input
        // read in place, and handing it over would let the caller change that data.
        bool unshared = t.storage && t.storage.use_count() == 1;  // not a constant of the model
        // The storage must already be in the described type; a Float16 output held as floats, for
        // instance, has to be converted below.
        if (unshared && ((desc.dataType == MultiArrayDataType::Float32 && t.floatStorage()) ||
                         (desc.dataType == MultiArrayDataType::Int32 && !t.floatStorage()))) {
            // Hand the result's own storage over: no copy.
            std::size_t bytes = static_cast<std::size_t>(t.count()) * 4;
            out->set(desc.name, MultiArray::wrap(t.storage, bytes, shape, desc.dataType, contiguousStrides(shape)));
            continue;
        }
        // Reached for shared storage or a differing type: the result is copied into a new array
        // that the caller alone holds.
        MultiArray dest(shape, desc.dataType);
        writeInto(t, dest);
        out->set(desc.name, dest);
    }
    return out;
}

}  // namespace mlrt
