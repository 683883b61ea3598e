#pragma once
// Errors of the forms decision model. Two errors are equal when their case
// and payload are.

#include <string>

#include "base/error/error.h"

namespace ossavin {

class CuaS1FormsError : public base::Error {
public:
    enum class Kind { invalidOptionCount, emptyOption, invalidModel, invalidOutput, emptyContext };

    // "CUA-S1-FORMS requires 2–32 options; received <count>."
    static CuaS1FormsError invalidOptionCount(int count);
    // "CUA-S1-FORMS option <index> is empty."
    static CuaS1FormsError emptyOption(int index);
    // "Invalid CUA-S1-FORMS model: <reason>"
    static CuaS1FormsError invalidModel(const std::string& reason);
    // "Invalid CUA-S1-FORMS output: <reason>"
    static CuaS1FormsError invalidOutput(const std::string& reason);
    // "CUA-S1-FORMS requires a nonempty context."
    static CuaS1FormsError emptyContext();

    Kind kind() const noexcept { return kind_; }
    int number() const noexcept { return number_; }
    const std::string& reason() const noexcept { return reason_; }
    bool operator==(const CuaS1FormsError& other) const noexcept {
        return kind_ == other.kind_ && number_ == other.number_ && reason_ == other.reason_;
    }

private:
    CuaS1FormsError(Kind kind, const std::string& message, int number, std::string reason);
    Kind kind_;
    int number_;
    std::string reason_;
};

}  // namespace ossavin
