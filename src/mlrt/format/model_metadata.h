#pragma once
// The caller-facing description stored in a compiled model's metadata.json:
// a JSON array holding one object whose scalars are mostly strings (shapes
// like "[1, 4]", flags "0"/"1").

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mlrt {

struct FeatureMetadata {
    std::string name;
    std::string type;      // "MultiArray", "State", ...
    std::string dataType;  // "Float32", "Float16", "Int32", "Double", "Int8"
    std::vector<std::int64_t> shape;
    std::vector<std::pair<std::int64_t, std::int64_t>> shapeRange;  // per dimension, inclusive
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    bool isOptional = false;
    std::string shortDescription;
};

struct FunctionMetadata {
    std::string name;
    std::vector<FeatureMetadata> inputs;
    std::vector<FeatureMetadata> outputs;
    std::vector<FeatureMetadata> states;
};

struct ModelMetadata {
    std::string modelType;  // "MLModelType_mlProgram", "MLModelType_pipeline", ...
    int specificationVersion = 0;
    std::vector<FeatureMetadata> inputs;
    std::vector<FeatureMetadata> outputs;
    std::vector<FeatureMetadata> states;
    std::vector<FunctionMetadata> functions;
    std::string defaultFunctionName;
    std::map<std::string, std::string> userDefined;
    // Descriptive keys: author, license, shortDescription, version.
    std::map<std::string, std::string> descriptive;
};

// Throws ModelError (invalidModel) naming the problem when the text is not
// valid JSON or does not have the expected structure.
ModelMetadata parseModelMetadata(std::string_view json);

}  // namespace mlrt
