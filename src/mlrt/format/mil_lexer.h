#pragma once
// Tokenizer of model.mil text. Tokens are punctuation, identifiers, numbers,
// strings and "?"; positions are tracked for error messages.

#include <cstdint>
#include <string>
#include <string_view>

namespace mlrt::mil {

struct Token {
    enum class Kind { End, Ident, Number, String, Punct, Arrow };
    Kind kind = Kind::End;
    std::string_view text;  // for String: the raw text between the quotes
    int line = 1;
    int column = 1;
};

class Lexer {
public:
    explicit Lexer(std::string_view source);

    const Token& peek() const noexcept { return current_; }
    Token next();
    // Throws ModelError naming the current position.
    [[noreturn]] void fail(const std::string& message) const;
    [[noreturn]] void failAt(const Token& token, const std::string& message) const;

private:
    void advance();
    std::string_view source_;
    std::size_t pos_ = 0;
    int line_ = 1;
    std::size_t lineStart_ = 0;
    Token current_;
};

// Unescapes a string token's raw text (\" \\ \n \t).
std::string unescape(std::string_view raw);

}  // namespace mlrt::mil
