#pragma once
// The parsed form of a model.mil program: functions, typed parameters,
// operations with named arguments and attributes, and typed literal values.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mlrt/format/dtype.h"

namespace mlrt::mil {

// A value type. Scalars are rank-0 tensors (both spellings parse to the same).
struct Type {
    enum class Kind { Tensor, State, List, Dict, Tuple };
    Kind kind = Kind::Tensor;
    DType dtype = DType::F32;
    // Tensor dimensions; -1 is an unknown ("?") dimension.
    std::vector<std::int64_t> dims;
    // State: the wrapped tensor; List: element; Dict: key, value; Tuple: items.
    std::vector<Type> children;
    std::int64_t listLength = -1;

    bool isTensor() const noexcept { return kind == Kind::Tensor; }
    std::size_t rank() const noexcept { return dims.size(); }
    bool hasUnknownDims() const noexcept;
    std::string toString() const;
    bool operator==(const Type&) const = default;
};

// An untyped payload inside a dict, list or tuple literal.
struct RawValue {
    enum class Kind { Number, String, Bool, List, Dict, Tuple };
    Kind kind = Kind::Number;
    double number = 0;
    std::string text;
    bool flag = false;
    std::vector<RawValue> items;  // Dict: pairs as two-item lists
};

struct BlobRef {
    std::string path;
    std::uint64_t offset = 0;
};

// A typed literal `TYPE(PAYLOAD)`.
struct Value {
    Type type;
    std::vector<double> numbers;        // numeric and bool tensors, row-major
    std::vector<std::string> strings;   // string tensors
    std::optional<BlobRef> blob;        // external data
    std::optional<RawValue> composite;  // list, dict and tuple values
};

// What an argument is bound to: a variable, an inline literal or a tuple.
struct Binding {
    enum class Kind { Name, Literal, Tuple };
    Kind kind = Kind::Name;
    std::string name;
    std::shared_ptr<const Value> literal;
    std::vector<Binding> items;
};

struct NamedType {
    Type type;
    std::string name;
};

struct Operation;

// A nested block of a control-flow op (cond: the true and the false branch;
// while_loop: the condition and the body). Its inputs are the loop
// variables; its statements see the enclosing scope; its outputs name
// variables visible inside it.
struct Block {
    std::vector<NamedType> inputs;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    int line = 0;
};

struct Operation {
    std::string type;
    std::vector<NamedType> results;
    std::vector<std::pair<std::string, Binding>> arguments;
    std::vector<std::pair<std::string, Value>> attributes;
    std::vector<Block> blocks;
    int line = 0;
};

struct Function {
    std::string name;
    std::string opset;  // as written: "ios17" or "CoreML7"
    std::vector<NamedType> parameters;
    std::vector<std::pair<std::string, Value>> attributes;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    int line = 0;
};

struct Program {
    std::string version;
    std::vector<std::pair<std::string, Value>> attributes;
    std::vector<Function> functions;

    const Function* function(const std::string& name) const;
};

// The opset number of a function: 15 for "ios15"/"CoreML5", ... 18 for
// "ios18"/"CoreML8"; nullopt when the tag is not recognised.
std::optional<int> opsetNumber(const std::string& tag);

}  // namespace mlrt::mil
