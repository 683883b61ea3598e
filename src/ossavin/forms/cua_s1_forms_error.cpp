/*
 * Builds each forms error from its kind, its message and a payload of one number or one reason.
 * The payload is stored beside the message because equality compares kind and payload, not text.
 */
#include "ossavin/forms/cua_s1_forms_error.h"

namespace ossavin {

namespace {

// There is no default case, so a compiler can warn when a new kind lacks a label. The return after
// the switch serves emptyContext and keeps every path returning a string.
const char* label(CuaS1FormsError::Kind kind) {
    switch (kind) {
        case CuaS1FormsError::Kind::invalidOptionCount: return "invalidOptionCount";
        case CuaS1FormsError::Kind::emptyOption: return "emptyOption";
        case CuaS1FormsError::Kind::invalidModel: return "invalidModel";
        case CuaS1FormsError::Kind::invalidOutput: return "invalidOutput";
        case CuaS1FormsError::Kind::emptyContext: break;
    }
    return "emptyContext";
}

}  // namespace

// The numeric code is the enumerator's position, from 0 for invalidOptionCount to 4 for
// emptyContext, so reordering Kind changes the codes.
CuaS1FormsError::CuaS1FormsError(Kind kind, const std::string& message, int number, std::string reason)
    : base::Error("Ossavin.CuaS1FormsError", label(kind), static_cast<int>(kind), message),
      kind_(kind),
      number_(number),
      reason_(std::move(reason)) {}

CuaS1FormsError CuaS1FormsError::invalidOptionCount(int count) {
    return {Kind::invalidOptionCount,
            "CUA-S1-FORMS requires 2\u201332 options; received " + std::to_string(count) + ".",
            count,
            {}};
}

// The index counts from 0: an empty second option reads "option 1 is empty".
CuaS1FormsError CuaS1FormsError::emptyOption(int index) {
    return {Kind::emptyOption, "CUA-S1-FORMS option " + std::to_string(index) + " is empty.", index, {}};
}

CuaS1FormsError CuaS1FormsError::invalidModel(const std::string& reason) {
    return {Kind::invalidModel, "Invalid CUA-S1-FORMS model: " + reason, 0, reason};
}

CuaS1FormsError CuaS1FormsError::invalidOutput(const std::string& reason) {
    return {Kind::invalidOutput, "Invalid CUA-S1-FORMS output: " + reason, 0, reason};
}

CuaS1FormsError CuaS1FormsError::emptyContext() {
    return {Kind::emptyContext, "CUA-S1-FORMS requires a nonempty context.", 0, {}};
}

}  // namespace ossavin
