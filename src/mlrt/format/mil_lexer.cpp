/*
 * Splits program text into tokens on demand, holding one token of lookahead. Each scan skips
 * blanks and comments, notes the line and column, then picks the token kind from the first
 * character or two. Token text is a view into the source, so the source must outlive the lexer and
 * its tokens. Numbers are only delimited here and strings stay escaped; converting them is left to
 * the parser. Errors are thrown as ModelError with the position in front of the message.
 */
#include "mlrt/format/mil_lexer.h"

#include "mlrt/array/model_error.h"

namespace mlrt::mil {

namespace {
bool isIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHexDigit(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
}  // namespace

// Scans the first token at once so that peek() is valid from the start; a malformed first token
// therefore throws from the constructor.
Lexer::Lexer(std::string_view source) : source_(source) { advance(); }

// The token is copied out because advance() overwrites current_. Since the following token is
// scanned here too, an error in that one surfaces from this call.
Token Lexer::next() {
    Token t = current_;
    advance();
    return t;
}

void Lexer::fail(const std::string& message) const { failAt(current_, message); }

void Lexer::failAt(const Token& token, const std::string& message) const {
    throw ModelError(ModelError::Kind::invalidModel,
                     "model.mil:" + std::to_string(token.line) + ":" + std::to_string(token.column) + ": " + message);
}

void Lexer::advance() {
    const std::size_t n = source_.size();
    // Skip white space and // comments (compiler output has none; hand-written files may).
    while (pos_ < n) {
        char c = source_[pos_];
        if (c == '\n') {
            ++line_;
            // Steps past the line break first, so lineStart_ is the offset of the new line's first
            // character.
            lineStart_ = ++pos_;
        } else if (c == ' ' || c == '\t' || c == '\r') {
            ++pos_;
        } else if (c == '/' && pos_ + 1 < n && source_[pos_ + 1] == '/') {
            while (pos_ < n && source_[pos_] != '\n') ++pos_;
        } else {
            break;
        }
    }
    Token t;
    t.line = line_;
    // Columns count bytes from 1: offset 12 on a line starting at offset 10 is column 3.
    t.column = static_cast<int>(pos_ - lineStart_) + 1;
    // pos_ stays at the end, so further calls keep producing End at the same position.
    if (pos_ >= n) {
        t.kind = Token::Kind::End;
        current_ = t;
        return;
    }
    std::size_t start = pos_;
    char c = source_[pos_];
    if (isIdentStart(c)) {
        while (pos_ < n && isIdentChar(source_[pos_])) ++pos_;
        t.kind = Token::Kind::Ident;
        t.text = source_.substr(start, pos_ - start);
    } else if (c == '"') {
        ++pos_;
        while (pos_ < n && source_[pos_] != '"') {
            // Steps over the backslash so that an escaped quote does not close the string. The
            // character after it still goes through the line break test below.
            if (source_[pos_] == '\\' && pos_ + 1 < n) ++pos_;
            if (source_[pos_] == '\n') {
                // fail() reports the position of current_, so it is set first; otherwise the
                // message would point at the previous token.
                current_ = t;
                fail("line break inside a string");
            }
            ++pos_;
        }
        if (pos_ >= n) {
            current_ = t;
            fail("unterminated string");
        }
        t.kind = Token::Kind::String;
        // Leaves out both quotes: for "abc" at offset 0, pos_ is 4 and the length is 4 - 0 - 1 =
        // 3.
        t.text = source_.substr(start + 1, pos_ - start - 1);
        ++pos_;
    } else if (c == '-' && pos_ + 1 < n && source_[pos_ + 1] == '>') {
        pos_ += 2;
        t.kind = Token::Kind::Arrow;
        t.text = source_.substr(start, 2);
    } else if (isDigit(c) || ((c == '-' || c == '+' || c == '.') && pos_ + 1 < n &&
                              (isDigit(source_[pos_ + 1]) || source_[pos_ + 1] == '.' || source_[pos_ + 1] == 'i' ||
                               source_[pos_ + 1] == 'n'))) {
        // Numbers: decimal integers/floats, hex floats (0x1.8p+1), and signed inf/nan.
        if (c == '-' || c == '+') ++pos_;
        // Takes the whole word after the sign, whatever it spells; the number conversion rejects
        // anything but inf, infinity or nan. Unsigned inf and nan come out as identifiers instead.
        if (pos_ < n && isIdentStart(source_[pos_])) {
            while (pos_ < n && isIdentChar(source_[pos_])) ++pos_;  // -inf, -nan
        } else if (pos_ + 1 < n && source_[pos_] == '0' && (source_[pos_ + 1] == 'x' || source_[pos_ + 1] == 'X')) {
            pos_ += 2;
            while (pos_ < n && (isHexDigit(source_[pos_]) || source_[pos_] == '.')) ++pos_;
            // Hex floats mark the exponent with p, since e is a hex digit; the exponent itself is
            // decimal.
            if (pos_ < n && (source_[pos_] == 'p' || source_[pos_] == 'P')) {
                ++pos_;
                if (pos_ < n && (source_[pos_] == '+' || source_[pos_] == '-')) ++pos_;
                while (pos_ < n && isDigit(source_[pos_])) ++pos_;
            }
        } else {
            while (pos_ < n && (isDigit(source_[pos_]) || source_[pos_] == '.')) ++pos_;
            // The scan is loose: 1.2.3 or a bare 1e passes as one Number token and fails only when
            // converted.
            if (pos_ < n && (source_[pos_] == 'e' || source_[pos_] == 'E')) {
                ++pos_;
                if (pos_ < n && (source_[pos_] == '+' || source_[pos_] == '-')) ++pos_;
                while (pos_ < n && isDigit(source_[pos_])) ++pos_;
            }
        }
        t.kind = Token::Kind::Number;
        t.text = source_.substr(start, pos_ - start);
    } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '{' || c == '}' || c == '<' || c == '>' ||
               c == ',' || c == '=' || c == ';' || c == '?') {
        ++pos_;
        t.kind = Token::Kind::Punct;
        t.text = source_.substr(start, 1);
    } else {
        current_ = t;
        fail(std::string("unexpected character '") + (c >= 32 && c < 127 ? std::string(1, c) : "?") + "'");
    }
    current_ = t;
}

// A backslash before anything but n or t is dropped and the character kept, which covers the
// escaped quote and backslash. A lone backslash at the end is kept as it is.
std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        char c = raw[i];
        if (c == '\\' && i + 1 < raw.size()) {
            char e = raw[++i];
            switch (e) {
                case 'n': out += '\n'; break;
                case 't': out += '\t'; break;
                default: out += e; break;
            }
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace mlrt::mil
