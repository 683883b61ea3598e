/*
 * Turns the JSON text of a model description into a ModelMetadata. parseModelMetadata picks the
 * top-level object and hands each schema list to features, which builds the entries through
 * feature. The helpers below them accept a value either as plain JSON or as a string holding it,
 * so the result has one form for both. Structural errors go through fail and abort the whole
 * parse, while some optional keys of an unexpected type are skipped.
 */
#include "mlrt/format/model_metadata.h"

#include "base/json/coding_error.h"
#include "base/json/parse.h"
#include "mlrt/array/model_error.h"
#include "mlrt/format/mil_parser.h"

namespace mlrt {

namespace {
using base::json::Value;

[[noreturn]] void fail(const std::string& message) {
    throw ModelError(ModelError::Kind::invalidModel, "metadata.json: " + message);
}

// Parses with the one depth limit every JSON reader shares, so a document
// nested too deeply is refused before anything walks or copies it.
Value parseJSON(std::string_view source, const std::string& what) {
    try {
        return base::json::parse(source);
    } catch (const base::json::DecodingError& e) {
        // Rethrown as ModelError, with `what` telling the whole file from a list embedded in a
        // string.
        fail(what + " is not valid JSON (" + e.debugDescription() + ")");
    }
}

// A missing or null key gives an empty string, so callers cannot tell it from "". Integers keep
// their digits and true becomes "1", which lets flags and numbers be read like their string
// spellings.
std::string text(const Value& obj, const char* key) {
    const Value* v = obj.find(key);
    if (!v || v->isNull()) return {};
    if (v->isString()) return v->asString();
    if (v->isInteger()) return v->numberText();
    if (v->isBool()) return v->asBool() ? "1" : "0";
    fail(std::string("'") + key + "' has the wrong type");
}

// "[1, 4]" (or a JSON array) to a list; null when the key is absent.
Value nested(const Value& obj, const char* key) {
    const Value* v = obj.find(key);
    if (!v || v->isNull()) return Value();
    if (v->isArray()) return *v;
    if (!v->isString()) fail(std::string("'") + key + "' has the wrong type");
    // The string is itself JSON and is parsed a second time: "[1, 4]" becomes an array of two
    // integers.
    Value parsed = parseJSON(v->asString(), std::string("'") + key + "'");
    if (!parsed.isArray()) fail(std::string("'") + key + "' is not a list");
    return parsed;
}

// One dimension or range bound: 0 up to the largest tensor the runtime
// describes; `allowUnbounded` admits -1, a range's "no upper bound".
std::int64_t dimension(const Value& v, const char* key, bool allowUnbounded = false) {
    if (v.kind() != Value::Kind::integer && v.kind() != Value::Kind::unsignedInteger)
        fail(std::string("'") + key + "' holds a non-integer");
    // Unsigned values are compared before the cast. 2^64-1 would otherwise turn into -1 and pass
    // as "no upper bound" when allowUnbounded is set.
    if (v.kind() == Value::Kind::unsignedInteger) {
        if (v.asUInt64() > static_cast<std::uint64_t>(mil::kMaxElements))
            fail(std::string("'") + key + "' holds the dimension " + v.numberText() + ", which is out of range");
        return static_cast<std::int64_t>(v.asUInt64());
    }
    std::int64_t d = v.asInt64();
    if ((d < 0 && !(allowUnbounded && d == -1)) || d > mil::kMaxElements)
        fail(std::string("'") + key + "' holds the dimension " + v.numberText() + ", which is out of range");
    return d;
}

std::vector<std::int64_t> dimensions(const Value& v, const char* key, bool allowUnbounded = false) {
    if (!v.isArray()) fail(std::string("'") + key + "' is not a list");
    std::vector<std::int64_t> out;
    for (const auto& e : v.asArray()) out.push_back(dimension(e, key, allowUnbounded));
    return out;
}

// Only the name is required; the other keys may be absent and then leave their fields empty or
// false.
FeatureMetadata feature(const Value& obj) {
    if (!obj.isObject()) fail("a feature entry is not an object");
    FeatureMetadata f;
    f.name = text(obj, "name");
    if (f.name.empty()) fail("a feature entry has no name");
    f.type = text(obj, "type");
    f.dataType = text(obj, "dataType");
    Value shape = nested(obj, "shape");
    if (!shape.isNull()) f.shape = dimensions(shape, "shape");
    Value range = nested(obj, "shapeRange");
    if (!range.isNull()) {
        for (const auto& r : range.asArray()) {
            auto pair = dimensions(r, "shapeRange", true);
            // The size is tested first because the later tests index both items. dimensions lets
            // -1 through in either position, so the lower bound is checked here: [1, -1] and [4,
            // 4] pass, [-1, 4] and [8, 4] fail.
            if (pair.size() != 2 || pair[0] == -1 || (pair[1] != -1 && pair[1] < pair[0]))
                fail("'shapeRange' of '" + f.name + "' needs [lower, upper] pairs");
            f.shapeRange.emplace_back(pair[0], pair[1]);
        }
    }
    Value enumerated = nested(obj, "enumeratedShapes");
    if (!enumerated.isNull())
        for (const auto& s : enumerated.asArray()) f.enumeratedShapes.push_back(dimensions(s, "enumeratedShapes"));
    // text has already turned a JSON true into "1", so this covers the boolean, the integer 1 and
    // the strings "1" and "true". Other accepted values, and a missing key, mean not optional.
    std::string optional = text(obj, "isOptional");
    f.isOptional = optional == "1" || optional == "true";
    f.shortDescription = text(obj, "shortDescription");
    return f;
}

// A missing or null list counts as empty, but one bad entry fails the whole document.
std::vector<FeatureMetadata> features(const Value& obj, const char* key) {
    std::vector<FeatureMetadata> out;
    const Value* v = obj.find(key);
    if (!v || v->isNull()) return out;
    if (!v->isArray()) fail(std::string("'") + key + "' is not a list");
    for (const auto& e : v->asArray()) out.push_back(feature(e));
    return out;
}
}  // namespace

ModelMetadata parseModelMetadata(std::string_view source) {
    Value document = parseJSON(source, "the file");
    // doc points into document, which must stay alive and unchanged until the function returns.
    const Value* doc = &document;
    // Both a bare object and a list are accepted; of a list, only the first element is read.
    if (doc->isArray()) {
        if (doc->asArray().empty()) fail("empty list");
        doc = &doc->asArray().front();
    }
    if (!doc->isObject()) fail("expected an object");
    ModelMetadata m;
    if (const Value* v = doc->find("modelType"); v && v->isObject()) m.modelType = text(*v, "name");
    // The bounds keep the cast within int, since converting an out-of-range double is undefined. A
    // value such as 3000000000 is ignored and the version stays 0.
    if (const Value* v = doc->find("specificationVersion");
        v && v->isInteger() && v->asDouble() >= -1e9 && v->asDouble() <= 1e9)
        m.specificationVersion = static_cast<int>(v->asDouble());
    m.inputs = features(*doc, "inputSchema");
    m.outputs = features(*doc, "outputSchema");
    m.states = features(*doc, "stateSchema");
    if (const Value* v = doc->find("functions"); v && !v->isNull()) {
        if (!v->isArray()) fail("'functions' is not a list");
        for (const auto& f : v->asArray()) {
            if (!f.isObject()) fail("a function entry is not an object");
            FunctionMetadata fm;
            // Unlike a feature, a function may have an empty name here.
            fm.name = text(f, "name");
            fm.inputs = features(f, "inputSchema");
            fm.outputs = features(f, "outputSchema");
            fm.states = features(f, "stateSchema");
            m.functions.push_back(std::move(fm));
        }
    }
    m.defaultFunctionName = text(*doc, "defaultFunctionName");
    // Entries that are not strings are skipped rather than refused.
    if (const Value* v = doc->find("userDefinedMetadata"); v && v->isObject())
        for (const auto& [k, value] : v->asObject())
            if (value.isString()) m.userDefined[k] = value.asString();
    // A key that is absent or not a string gets no map entry, so a lookup can tell it from an
    // empty text.
    for (const char* key : {"author", "license", "shortDescription", "version"})
        if (const Value* v = doc->find(key); v && v->isString()) m.descriptive[key] = v->asString();
    return m;
}

}  // namespace mlrt
