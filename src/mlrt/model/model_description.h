#pragma once
// What a loaded model takes and returns: feature names, data types, default
// shapes and allowed shapes, states, user metadata and the function names of
// multifunction programs.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "mlrt/array/multi_array.h"
#include "mlrt/model/feature_provider.h"

namespace mlrt {

struct ShapeConstraint {
    enum class Kind { unspecified, enumerated, range };
    Kind kind = Kind::unspecified;
    std::vector<Shape> enumeratedShapes;
    // Per dimension, inclusive; upper -1 means unbounded.
    std::vector<std::pair<std::int64_t, std::int64_t>> sizeRanges;

    bool operator==(const ShapeConstraint&) const = default;
};

struct FeatureDescription {
    std::string name;
    FeatureType type = FeatureType::multiArray;
    MultiArrayDataType dataType = MultiArrayDataType::Float32;
    Shape shape;  // the default shape
    ShapeConstraint shapeConstraint;
    bool isOptional = false;
    std::string shortDescription;

    // Throws ModelError (featureType) when `shape` is not allowed.
    void validateShape(const Shape& shape) const;
};

struct ModelDescription {
    std::vector<FeatureDescription> inputs;
    std::vector<FeatureDescription> outputs;
    std::vector<FeatureDescription> states;
    // User-defined metadata (string to string).
    std::map<std::string, std::string> userMetadata;
    // author, license, shortDescription, version when the model gives them.
    std::map<std::string, std::string> metadata;
    std::vector<std::string> functionNames;  // every function of the program
    std::string functionName;                // the function this model runs
    std::string defaultFunctionName;

    const FeatureDescription* input(const std::string& name) const;
    const FeatureDescription* output(const std::string& name) const;
    // A readable multi-line summary (what `mlrt-run --describe` prints).
    std::string text() const;
};

}  // namespace mlrt
