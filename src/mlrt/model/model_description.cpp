/*
 * Checks a given shape against a feature's constraint, looks features up by name and renders the
 * whole description as text. Nothing is cached or changed: each call reads the description's
 * vectors and maps as they are at that moment. A refused shape ends in a ModelError that names the
 * feature, the shape and the rule it broke, while an unknown name gives a null pointer instead.
 */
#include "mlrt/model/model_description.h"

#include "mlrt/array/model_error.h"

namespace mlrt {

namespace {
// An empty shape reads "scalar" here, while bracketed() below gives "[]" for it; {1, 80} reads "1
// × 80" here and "[1, 80]" there.
std::string shapeString(const Shape& s) {
    std::string t;
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? " \u00d7 " : "") + std::to_string(s[i]);
    return t.empty() ? "scalar" : t;
}
std::string bracketed(const Shape& s) {
    std::string t = "[";
    for (std::size_t i = 0; i < s.size(); ++i) t += (i ? ", " : "") + std::to_string(s[i]);
    return t + "]";
}
}  // namespace

void FeatureDescription::validateShape(const Shape& s) const {
    // Throws every time, so the code after a call to it may rely on the checked condition.
    auto reject = [&](const std::string& why) {
        throw ModelError(ModelError::Kind::featureType,
                         "feature '" + name + "' has shape " + bracketed(s) + ", " + why);
    };
    switch (shapeConstraint.kind) {
        case ShapeConstraint::Kind::enumerated:
            // One exact match is enough; an empty list therefore refuses every shape.
            for (auto& e : shapeConstraint.enumeratedShapes)
                if (e == s) return;
            reject("which is not one of the enumerated shapes");
            break;
        case ShapeConstraint::Kind::range:
            // The rank must be settled first, because the loop below indexes sizeRanges with the
            // dimensions of s.
            if (s.size() != shapeConstraint.sizeRanges.size())
                reject("expected rank " + std::to_string(shapeConstraint.sizeRanges.size()));
            for (std::size_t d = 0; d < s.size(); ++d) {
                auto [lo, hi] = shapeConstraint.sizeRanges[d];
                // Both ends are inclusive and a negative hi lifts the upper limit: with (1, -1) a
                // size of 4096 passes and 0 is refused as outside "1...".
                if (s[d] < lo || (hi >= 0 && s[d] > hi))
                    reject("dimension " + std::to_string(d) + " must lie in " + std::to_string(lo) + "..." +
                           (hi < 0 ? "" : std::to_string(hi)));
            }
            break;
        case ShapeConstraint::Kind::unspecified:
            // Without a constraint only the default shape itself is accepted.
            if (s != shape) reject("expected " + bracketed(shape));
            break;
    }
}

// The pointer leads into the inputs vector, so it is valid only while that vector is neither
// changed nor destroyed.
const FeatureDescription* ModelDescription::input(const std::string& name) const {
    for (auto& f : inputs)
        if (f.name == name) return &f;
    return nullptr;
}

const FeatureDescription* ModelDescription::output(const std::string& name) const {
    for (auto& f : outputs)
        if (f.name == name) return &f;
    return nullptr;
}

std::string ModelDescription::text() const {
    std::string t;
    auto features = [&](const char* title, const std::vector<FeatureDescription>& list) {
        t += title;
        t += ":\n";
        if (list.empty()) t += "  (none)\n";
        for (auto& f : list) {
            // These types have no array data type or shape worth printing, so their line ends
            // after the type name.
            if (f.type == FeatureType::string || f.type == FeatureType::int64 || f.type == FeatureType::dictionary) {
                t += "  " + f.name + ": " +
                     (f.type == FeatureType::string  ? "String"
                      : f.type == FeatureType::int64 ? "Int64"
                                                     : "Dictionary") +
                     "\n";
                continue;
            }
            t += "  " + f.name + ": " + (f.type == FeatureType::state ? "State" : "MultiArray") + " (" +
                 toString(f.dataType) + " " + shapeString(f.shape) + ")";
            if (f.shapeConstraint.kind == ShapeConstraint::Kind::range) {
                t += " flexible ";
                // A fixed dimension prints as one number and an unbounded one with an open end:
                // (1, 1), (1, -1), (1, 512) gives "1 × 1... × 1...512".
                for (std::size_t d = 0; d < f.shapeConstraint.sizeRanges.size(); ++d) {
                    auto [lo, hi] = f.shapeConstraint.sizeRanges[d];
                    t += (d ? " \u00d7 " : "") +
                         (lo == hi ? std::to_string(lo)
                                   : std::to_string(lo) + "..." + (hi < 0 ? "" : std::to_string(hi)));
                }
            } else if (f.shapeConstraint.kind == ShapeConstraint::Kind::enumerated) {
                t += " enumerated ";
                for (std::size_t i = 0; i < f.shapeConstraint.enumeratedShapes.size(); ++i)
                    t += (i ? " | " : "") + bracketed(f.shapeConstraint.enumeratedShapes[i]);
            }
            if (f.isOptional) t += " optional";
            t += "\n";
        }
    };
    t += "function: " + functionName + "\n";
    // With a single function the line above already says everything.
    if (functionNames.size() > 1) {
        t += "functions:";
        for (auto& n : functionNames) t += " " + n + (n == defaultFunctionName ? " (default)" : "");
        t += "\n";
    }
    features("inputs", inputs);
    features("outputs", outputs);
    features("states", states);
    if (!metadata.empty() || !userMetadata.empty()) {
        t += "metadata:\n";
        for (auto& [k, v] : metadata) t += "  " + k + " = " + v + "\n";
        for (auto& [k, v] : userMetadata) t += "  " + k + " = " + v + "\n";
    }
    return t;
}

}  // namespace mlrt
