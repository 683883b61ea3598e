#include "mlrt/format/model_metadata.h"

#include <nlohmann/json.hpp>

#include "mlrt/array/model_error.h"

namespace mlrt {

namespace {
using nlohmann::json;

[[noreturn]] void fail(const std::string& message) {
    throw ModelError(ModelError::Kind::invalidModel, "metadata.json: " + message);
}

std::string text(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return {};
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
    if (it->is_boolean()) return it->get<bool>() ? "1" : "0";
    fail(std::string("'") + key + "' has the wrong type");
}

// "[1, 4]" (or a JSON array) to integers.
json nested(const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return json();
    if (it->is_array()) return *it;
    if (!it->is_string()) fail(std::string("'") + key + "' has the wrong type");
    json parsed = json::parse(it->get<std::string>(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) fail(std::string("'") + key + "' is not a list");
    return parsed;
}

std::int64_t integer(const json& v, const char* key) {
    if (!v.is_number_integer()) fail(std::string("'") + key + "' holds a non-integer");
    return v.get<std::int64_t>();
}

std::vector<std::int64_t> intList(const json& v, const char* key) {
    if (!v.is_array()) fail(std::string("'") + key + "' is not a list");
    std::vector<std::int64_t> out;
    for (auto& e : v) out.push_back(integer(e, key));
    return out;
}

FeatureMetadata feature(const json& obj) {
    if (!obj.is_object()) fail("a feature entry is not an object");
    FeatureMetadata f;
    f.name = text(obj, "name");
    if (f.name.empty()) fail("a feature entry has no name");
    f.type = text(obj, "type");
    f.dataType = text(obj, "dataType");
    json shape = nested(obj, "shape");
    if (!shape.is_null()) f.shape = intList(shape, "shape");
    json range = nested(obj, "shapeRange");
    if (!range.is_null()) {
        for (auto& r : range) {
            auto pair = intList(r, "shapeRange");
            if (pair.size() != 2) fail("'shapeRange' of '" + f.name + "' needs [lower, upper] pairs");
            f.shapeRange.emplace_back(pair[0], pair[1]);
        }
    }
    json enumerated = nested(obj, "enumeratedShapes");
    if (!enumerated.is_null())
        for (auto& s : enumerated) f.enumeratedShapes.push_back(intList(s, "enumeratedShapes"));
    std::string optional = text(obj, "isOptional");
    f.isOptional = optional == "1" || optional == "true";
    f.shortDescription = text(obj, "shortDescription");
    return f;
}

std::vector<FeatureMetadata> features(const json& obj, const char* key) {
    std::vector<FeatureMetadata> out;
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return out;
    if (!it->is_array()) fail(std::string("'") + key + "' is not a list");
    for (auto& e : *it) out.push_back(feature(e));
    return out;
}
}  // namespace

ModelMetadata parseModelMetadata(std::string_view source) {
    json doc = json::parse(source.begin(), source.end(), nullptr, false);
    if (doc.is_discarded()) fail("not valid JSON");
    if (doc.is_array()) {
        if (doc.empty()) fail("empty list");
        doc = doc[0];
    }
    if (!doc.is_object()) fail("expected an object");
    ModelMetadata m;
    if (auto it = doc.find("modelType"); it != doc.end() && it->is_object()) m.modelType = text(*it, "name");
    if (auto it = doc.find("specificationVersion"); it != doc.end() && it->is_number_integer())
        m.specificationVersion = static_cast<int>(it->get<std::int64_t>());
    m.inputs = features(doc, "inputSchema");
    m.outputs = features(doc, "outputSchema");
    m.states = features(doc, "stateSchema");
    if (auto it = doc.find("functions"); it != doc.end() && !it->is_null()) {
        if (!it->is_array()) fail("'functions' is not a list");
        for (auto& f : *it) {
            if (!f.is_object()) fail("a function entry is not an object");
            FunctionMetadata fm;
            fm.name = text(f, "name");
            fm.inputs = features(f, "inputSchema");
            fm.outputs = features(f, "outputSchema");
            fm.states = features(f, "stateSchema");
            m.functions.push_back(std::move(fm));
        }
    }
    m.defaultFunctionName = text(doc, "defaultFunctionName");
    if (auto it = doc.find("userDefinedMetadata"); it != doc.end() && it->is_object())
        for (auto& [k, v] : it->items())
            if (v.is_string()) m.userDefined[k] = v.get<std::string>();
    for (const char* key : {"author", "license", "shortDescription", "version"})
        if (auto it = doc.find(key); it != doc.end() && it->is_string()) m.descriptive[key] = it->get<std::string>();
    return m;
}

}  // namespace mlrt
