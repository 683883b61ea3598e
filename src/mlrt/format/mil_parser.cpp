/*
 * Builds a Program from text by recursive descent, with roughly one method per grammar rule. Each
 * method starts with the lexer's current token as the first of its rule and leaves the token after
 * the rule as current. A set of visible variable names is passed down through operations, bindings
 * and blocks, so a name must be defined before it is used. The first error throws a ModelError
 * with line and column, and no partial result is returned. Depth and size limits bound recursion
 * and allocation. A few small helpers on the parsed types follow the parser.
 */
#include "mlrt/format/mil_parser.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_set>

#include "mlrt/array/model_error.h"
#include "mlrt/format/mil_lexer.h"

namespace mlrt::mil {

namespace {

// These limits stop deeply nested text with a ModelError before the recursion can use up the
// stack. Depths start at 0 and are compared with >, so a type may sit 32 levels below the
// outermost one.
constexpr int kMaxTypeDepth = 32;
constexpr int kMaxRawDepth = 64;
constexpr int kMaxBindingDepth = 8;
constexpr int kMaxBlockDepth = 16;
constexpr std::size_t kMaxBlocksPerOp = 4;

// Words that can open a type: the composite ones plus each scalar keyword.
bool isTypeWord(std::string_view w) {
    return w == "tensor" || w == "state" || w == "list" || w == "dict" || w == "tuple" ||
           dtypeFromKeyword(w).has_value();
}

class Parser {
public:
    explicit Parser(std::string_view text) : lex_(text) {}

    // Grammar: `program(VERSION) [attributes] { functions }`, with the attributes optional. The
    // version is kept as text and not interpreted. At least one function is required, and nothing
    // may follow the closing brace.
    Program program() {
        Program p;
        expectIdent("program");
        expect("(");
        Token v = lex_.next();
        if (v.kind != Token::Kind::Number) lex_.failAt(v, "expected a program version");
        p.version = std::string(v.text);
        expect(")");
        if (isPunct("[")) p.attributes = attributes();
        expect("{");
        std::unordered_set<std::string> names;
        while (!isPunct("}")) {
            Function f = function();
            if (!names.insert(f.name).second) lex_.fail("function '" + f.name + "' defined twice");
            p.functions.push_back(std::move(f));
        }
        expect("}");
        if (lex_.peek().kind != Token::Kind::End) lex_.fail("unexpected text after the program");
        if (p.functions.empty()) lex_.fail("the program has no function");
        return p;
    }

private:
    bool isPunct(std::string_view s) const {
        const Token& t = lex_.peek();
        // The kind has to be tested as well as the text, because a string token holding "(" has
        // the same text as the bracket.
        return t.kind == Token::Kind::Punct && t.text == s;
    }
    // Works for single punctuation characters only; `->` has its own token kind, so callers test
    // for it themselves.
    void expect(std::string_view s) {
        if (!isPunct(s)) lex_.fail("expected '" + std::string(s) + "'" + found());
        lex_.next();
    }
    std::string found() const {
        const Token& t = lex_.peek();
        if (t.kind == Token::Kind::End) return " but the text ended";
        // Cut to 40 characters so that a long string literal does not flood the message.
        std::string text(t.text.substr(0, 40));
        return " but found '" + text + "'";
    }
    void expectIdent(std::string_view s) {
        const Token& t = lex_.peek();
        if (t.kind != Token::Kind::Ident || t.text != s) lex_.fail("expected '" + std::string(s) + "'" + found());
        lex_.next();
    }
    // A typed literal starts with a type word followed by '<' or '('; a type
    // word on its own is a variable's name (`state` is a common input name).
    bool startsLiteral() const {
        const Token& t = lex_.peek();
        if (t.kind != Token::Kind::Ident || !isTypeWord(t.text)) return false;
        // Looks two tokens ahead on a copy of the lexer, which is cheap because it holds only
        // views and counters. The real lexer does not move, so `t` stays valid.
        Lexer ahead = lex_;
        ahead.next();
        const Token& n = ahead.peek();
        return n.kind == Token::Kind::Punct && (n.text == "<" || n.text == "(");
    }
    std::string ident(const char* what) {
        const Token& t = lex_.peek();
        if (t.kind != Token::Kind::Ident) lex_.fail(std::string("expected ") + what + found());
        return std::string(lex_.next().text);
    }

    // ---- types ----
    Type type(int depth = 0) {
        // A scalar word on its own, such as `fp32`, gives a tensor with no dimensions, the same as
        // `tensor<fp32, []>`. All other types need a bracketed argument list and recurse with
        // depth + 1.
        if (depth > kMaxTypeDepth) lex_.fail("types nested too deeply");
        Token t = lex_.peek();
        if (t.kind != Token::Kind::Ident) lex_.fail("expected a type" + found());
        // This view points into the source text and not into the token, so it stays usable after
        // the lexer moves on.
        std::string_view w = t.text;
        Type ty;
        if (auto d = dtypeFromKeyword(w)) {
            lex_.next();
            ty.kind = Type::Kind::Tensor;
            ty.dtype = *d;
            return ty;
        }
        lex_.next();
        expect("<");
        if (w == "tensor") {
            ty.kind = Type::Kind::Tensor;
            Token d = lex_.next();
            auto dt = d.kind == Token::Kind::Ident ? dtypeFromKeyword(d.text) : std::nullopt;
            if (!dt) lex_.failAt(d, "expected a data type");
            ty.dtype = *dt;
            expect(",");
            expect("[");
            // Running element count of the known dimensions; unknown ones are left out of it.
            std::int64_t product = 1;
            if (!isPunct("]")) {
                while (true) {
                    if (isPunct("?")) {
                        lex_.next();
                        // -1 stands for an unknown dimension throughout; hasUnknownDims() and
                        // toString() test for any negative value.
                        ty.dims.push_back(-1);
                    } else {
                        std::int64_t n = integerToken("a dimension");
                        if (n < 0 || n > kMaxElements) lex_.fail("dimension out of range");
                        ty.dims.push_back(n);
                        // Dividing before multiplying keeps the product from overflowing. With a
                        // limit of 100, a product of 40 and n = 3, 40 > 33 rejects the type. The n
                        // != 0 test avoids a division by zero, and a zero dimension makes the
                        // product 0 from then on.
                        if (n != 0 && product > kMaxElements / n) lex_.fail("tensor type too large");
                        product *= n;
                    }
                    if (ty.dims.size() > 64) lex_.fail("tensor rank too large");
                    if (isPunct(",")) {
                        lex_.next();
                        continue;
                    }
                    break;
                }
            }
            expect("]");
        } else if (w == "state") {
            ty.kind = Type::Kind::State;
            ty.children.push_back(type(depth + 1));
            if (!ty.children[0].isTensor()) lex_.fail("a state must wrap a tensor");
            // Copies the wrapped tensor's dtype and dims up, so that value() and the payload code
            // can treat a state exactly like a tensor.
            ty.dtype = ty.children[0].dtype;
            ty.dims = ty.children[0].dims;
        } else if (w == "list") {
            ty.kind = Type::Kind::List;
            ty.children.push_back(type(depth + 1));
            expect(",");
            if (isPunct("?")) {
                lex_.next();
            } else {
                // A `?` instead of a number leaves listLength at its default.
                ty.listLength = integerToken("a list length");
            }
        } else if (w == "dict") {
            ty.kind = Type::Kind::Dict;
            ty.children.push_back(type(depth + 1));
            expect(",");
            ty.children.push_back(type(depth + 1));
        } else if (w == "tuple") {
            ty.kind = Type::Kind::Tuple;
            if (!isPunct(">")) {
                while (true) {
                    ty.children.push_back(type(depth + 1));
                    if (ty.children.size() > 4096) lex_.fail("tuple type too long");
                    if (!isPunct(",")) break;
                    lex_.next();
                }
            }
        } else {
            // Reached only when the unknown word was followed by '<'; without it, expect("<") has
            // already failed.
            lex_.failAt(t, "unknown type '" + std::string(w) + "'");
        }
        expect(">");
        return ty;
    }

    // ---- numbers ----
    static bool toDouble(std::string_view text, double& out) {
        bool neg = false;
        std::string_view s = text;
        // The sign is handled by hand because from_chars does not accept a leading plus.
        // Similarly, its hex format does not accept the 0x prefix, which is removed below. Thus
        // -0x1.8p+1 is parsed as 1.8p+1, giving 1.5 * 2 = 3, and then negated to -3.
        if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
            neg = s[0] == '-';
            s.remove_prefix(1);
        }
        if (s == "inf" || s == "infinity") {
            out = neg ? -INFINITY : INFINITY;
            return true;
        }
        if (s == "nan") {
            out = NAN;
            return true;
        }
        double v = 0;
        std::from_chars_result r;
        if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
            s.remove_prefix(2);
            r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::hex);
        } else {
            r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
        }
        // from_chars leaves the value unset when it is out of range, so the direction is worked
        // out from the text: 1e999 has a nonzero digit and no minus in the exponent and becomes
        // infinity, while 1e-999 becomes 0.
        if (r.ec == std::errc::result_out_of_range) {
            // Overflow saturates to infinity, underflow to zero, as strtod would.
            v = 0;
            bool big = false;
            for (char c : s) {
                if (c == 'e' || c == 'E' || c == 'p' || c == 'P') break;
                if (c >= '1' && c <= '9') big = true;
            }
            std::size_t e = s.find_first_of("eEpP");
            if (e != std::string_view::npos && e + 1 < s.size() && s[e + 1] == '-') big = false;
            v = big ? INFINITY : 0.0;
        } else if (r.ec != std::errc() || r.ptr != s.data() + s.size()) {
            // Text that is only partly consumed is an error. This is where loosely scanned tokens
            // such as 1.2.3 or 1e are turned down.
            return false;
        }
        out = neg ? -v : v;
        return true;
    }

    // Accepts plain decimal integers within int64. Since the whole token must be consumed, 3.0 and
    // 0x10 are refused, and so is a leading plus.
    std::int64_t integerToken(const char* what) {
        Token t = lex_.next();
        if (t.kind != Token::Kind::Number) lex_.failAt(t, std::string("expected ") + what);
        std::int64_t v = 0;
        auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        if (r.ec != std::errc() || r.ptr != t.text.data() + t.text.size())
            lex_.failAt(t, std::string("invalid ") + what);
        return v;
    }

    // One scalar of a tensor payload, checked against the dtype.
    void scalar(const Type& ty, Value& v) {
        Token t = lex_.next();
        if (ty.dtype == DType::String) {
            if (t.kind != Token::Kind::String) lex_.failAt(t, "expected a string");
            // The token holds raw text between the quotes, so escapes are resolved here, once.
            v.strings.push_back(unescape(t.text));
            return;
        }
        double d = 0;
        if (t.kind == Token::Kind::Ident && (t.text == "true" || t.text == "false")) {
            d = t.text == "true" ? 1 : 0;
        } else if (t.kind == Token::Kind::Number ||
                   (t.kind == Token::Kind::Ident && (t.text == "inf" || t.text == "nan"))) {
            if (!toDouble(t.text, d)) lex_.failAt(t, "invalid number '" + std::string(t.text.substr(0, 40)) + "'");
        } else {
            lex_.failAt(t, std::string("expected a value of type ") + keyword(ty.dtype));
        }
        if (isInteger(ty.dtype) || ty.dtype == DType::Bool) {
            // Written as !(d == floor(d)) so that NaN, which equals nothing, is rejected too.
            // Infinities pass that test but fail the range check. For int4, -8 and 7 are accepted
            // while 8 and 1.5 are not.
            if (!(d == std::floor(d)) || d < double(integerMin(ty.dtype)) || d > double(integerMax(ty.dtype)))
                lex_.failAt(t, std::string("value out of range for ") + keyword(ty.dtype));
        }
        v.numbers.push_back(d);
    }

    // Nested bracket lists mirroring the tensor's dimensions.
    void tensorPayload(const Type& ty, Value& v, std::size_t depth) {
        // At full depth one scalar is read, so a rank 0 tensor has no brackets. Elements are
        // appended in row-major order: [[1, 2], [3, 4]] is stored as 1, 2, 3, 4.
        if (depth == ty.dims.size()) {
            scalar(ty, v);
            return;
        }
        expect("[");
        std::int64_t want = ty.dims[depth];
        std::int64_t n = 0;
        if (!isPunct("]")) {
            while (true) {
                // Tested before the element is parsed, so a surplus value is reported where it
                // starts and is never stored. A dimension of 0 accepts only `[]`.
                if (n >= want) lex_.fail("more values than the tensor type holds");
                tensorPayload(ty, v, depth + 1);
                ++n;
                if (!isPunct(",")) break;
                lex_.next();
            }
        }
        if (n != want) lex_.fail("fewer values than the tensor type holds");
        expect("]");
    }

    // Reads a value without being guided by a declared type: the first token alone decides the
    // kind. Callers that need a particular shape must check the result themselves.
    RawValue raw(int depth) {
        if (depth > kMaxRawDepth) lex_.fail("values nested too deeply");
        RawValue r;
        const Token& t = lex_.peek();
        if (t.kind == Token::Kind::Punct && t.text == "{") {
            // Dict: {{k1, v1}, {k2, v2}}; each entry becomes a two-item list.
            r.kind = RawValue::Kind::Dict;
            // An empty `{}` is a dict with no items.
            lex_.next();
            if (!isPunct("}")) {
                while (true) {
                    expect("{");
                    RawValue entry;
                    entry.kind = RawValue::Kind::List;
                    entry.items.push_back(raw(depth + 1));
                    expect(",");
                    entry.items.push_back(raw(depth + 1));
                    expect("}");
                    r.items.push_back(std::move(entry));
                    if (r.items.size() > 1'000'000) lex_.fail("composite value too long");
                    if (!isPunct(",")) break;
                    lex_.next();
                }
            }
            expect("}");
            return r;
        }
        if (t.kind == Token::Kind::Punct && (t.text == "[" || t.text == "(")) {
            // `t` refers to the lexer's current token, so the closing bracket and the kind must be
            // read from it before next() replaces it.
            std::string close = t.text == "[" ? "]" : ")";
            r.kind = t.text == "[" ? RawValue::Kind::List : RawValue::Kind::Tuple;
            lex_.next();
            if (!isPunct(close)) {
                while (true) {
                    r.items.push_back(raw(depth + 1));
                    if (r.items.size() > 1'000'000) lex_.fail("composite value too long");
                    if (!isPunct(",")) break;
                    lex_.next();
                }
            }
            expect(close);
            return r;
        }
        // Taken by value, since the remaining cases all consume exactly one token and still need
        // it for error positions.
        Token s = lex_.next();
        if (s.kind == Token::Kind::String) {
            r.kind = RawValue::Kind::String;
            r.text = unescape(s.text);
        } else if (s.kind == Token::Kind::Ident && (s.text == "true" || s.text == "false")) {
            r.kind = RawValue::Kind::Bool;
            r.flag = s.text == "true";
        } else if (s.kind == Token::Kind::Number ||
                   (s.kind == Token::Kind::Ident && (s.text == "inf" || s.text == "nan"))) {
            r.kind = RawValue::Kind::Number;
            if (!toDouble(s.text, r.number)) lex_.failAt(s, "invalid number");
        } else {
            lex_.failAt(s, "expected a value");
        }
        return r;
    }

    std::uint64_t offsetValue() {
        // offset = uint64(N) or tensor<uint64, []>(N)
        Type ty = type();
        if (!ty.isTensor() || !ty.dims.empty() || !isInteger(ty.dtype))
            lex_.fail("BLOBFILE offset must be an integer scalar");
        expect("(");
        Token t = lex_.next();
        std::uint64_t v = 0;
        // Parsed directly as an unsigned 64-bit integer, so large offsets stay exact instead of
        // passing through a double. A minus sign is refused because from_chars accepts none for
        // unsigned types.
        auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        if (t.kind != Token::Kind::Number || r.ec != std::errc() || r.ptr != t.text.data() + t.text.size())
            lex_.failAt(t, "invalid BLOBFILE offset");
        expect(")");
        return v;
    }

    // Reads `(path = string("..."), offset = uint64(N))`. The two arguments must come in this
    // order. Only the reference is recorded; no file is opened here.
    BlobRef blobfile() {
        BlobRef b;
        expect("(");
        expectIdent("path");
        expect("=");
        Value p = value(0);
        // The count is checked along with the dtype, because a string tensor can hold any number
        // of strings, including none.
        if (p.type.dtype != DType::String || p.strings.size() != 1) lex_.fail("BLOBFILE path must be a string");
        b.path = p.strings[0];
        expect(",");
        expectIdent("offset");
        expect("=");
        b.offset = offsetValue();
        expect(")");
        return b;
    }

    // Reads `TYPE(payload)`. Tensors and states hold either a blob reference or literal elements,
    // which land in `strings` or `numbers` depending on the dtype. Lists, dicts and tuples go to
    // `composite` as written.
    Value value(int depth) {
        Value v;
        v.type = type(depth);
        expect("(");
        if (v.type.isTensor() || v.type.kind == Type::Kind::State) {
            if (lex_.peek().kind == Token::Kind::Ident && lex_.peek().text == "BLOBFILE") {
                lex_.next();
                // Without fixed dimensions the number of elements to read from the blob would be
                // unknown.
                if (v.type.hasUnknownDims()) lex_.fail("a BLOBFILE tensor needs a fixed shape");
                v.blob = blobfile();
            } else {
                if (v.type.hasUnknownDims()) lex_.fail("a literal tensor needs a fixed shape");
                std::int64_t count = 1;
                // Cannot overflow: type() has already bounded the product of known dimensions, and
                // unknown ones were refused just above.
                for (auto d : v.type.dims) count *= d;
                // The declared count may be far larger than what the text really holds, so the
                // reservation is capped at 65536 strings or 1048576 numbers; longer payloads
                // simply grow the vector.
                if (v.type.dtype == DType::String)
                    v.strings.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 16)));
                else
                    v.numbers.reserve(static_cast<std::size_t>(std::min<std::int64_t>(count, 1 << 20)));
                tensorPayload(v.type, v, 0);
            }
        } else if (isPunct(")")) {
            // Empty parentheses, as in `tuple<>()`, become an empty tuple whatever composite type
            // was declared, because raw() needs at least one token of its own.
            v.composite = RawValue{};
            v.composite->kind = RawValue::Kind::Tuple;
        } else {
            v.composite = raw(depth + 1);
        }
        expect(")");
        return v;
    }

    // Reads `[key = value, ...]` and keeps the order of the text. Repeated keys are all kept,
    // unlike argument names, which must be unique.
    std::vector<std::pair<std::string, Value>> attributes() {
        std::vector<std::pair<std::string, Value>> out;
        expect("[");
        if (!isPunct("]")) {
            while (true) {
                std::string key = ident("an attribute name");
                expect("=");
                out.emplace_back(std::move(key), value(0));
                if (!isPunct(",")) break;
                lex_.next();
            }
        }
        expect("]");
        return out;
    }

    // An argument is a parenthesized tuple of bindings, a typed literal or the name of a variable
    // in scope. Names are resolved against the scope at this point, so a reference to a later
    // result fails.
    Binding binding(int depth, const std::unordered_set<std::string>& scope) {
        if (depth > kMaxBindingDepth) lex_.fail("argument nested too deeply");
        Binding b;
        if (isPunct("(")) {
            lex_.next();
            b.kind = Binding::Kind::Tuple;
            if (!isPunct(")")) {
                while (true) {
                    b.items.push_back(binding(depth + 1, scope));
                    if (!isPunct(",")) break;
                    lex_.next();
                }
            }
            expect(")");
            return b;
        }
        const Token& t = lex_.peek();
        if (t.kind != Token::Kind::Ident) lex_.fail("expected a variable or a value" + found());
        // Must come before the name case: both start with an identifier, and only the token after
        // it tells `fp32(1)` from a variable.
        if (startsLiteral()) {
            b.kind = Binding::Kind::Literal;
            b.literal = std::make_shared<const Value>(value(0));
            return b;
        }
        Token n = lex_.next();
        b.kind = Binding::Kind::Name;
        b.name = std::string(n.text);
        if (!scope.count(b.name)) lex_.failAt(n, "unknown variable '" + b.name + "'");
        return b;
    }

    NamedType result() {
        NamedType r;
        r.type = type();
        r.name = ident("a result name");
        return r;
    }

    Function function() {
        Function f;
        f.line = lex_.peek().line;
        expectIdent("func");
        f.name = ident("a function name");
        expect("<");
        f.opset = ident("an opset");
        expect(">");
        expect("(");
        // Each function starts with an empty scope, so variables are not visible across functions
        // and different functions may reuse names.
        std::unordered_set<std::string> scope;
        if (!isPunct(")")) {
            while (true) {
                NamedType p;
                p.type = type();
                p.name = ident("a parameter name");
                if (!scope.insert(p.name).second) lex_.fail("parameter '" + p.name + "' declared twice");
                f.parameters.push_back(std::move(p));
                if (!isPunct(",")) break;
                lex_.next();
            }
        }
        expect(")");
        if (isPunct("[")) f.attributes = attributes();
        expect("{");
        while (!isPunct("}")) f.operations.push_back(operation(scope));
        expect("}");
        // The outputs come after the body so that they can be checked against everything the body
        // defined. Names local to nested blocks have been removed from the scope by then and
        // cannot be outputs.
        if (lex_.peek().kind != Token::Kind::Arrow) lex_.fail("expected '->'" + found());
        lex_.next();
        expect("(");
        if (!isPunct(")")) {
            while (true) {
                // Saved before ident() consumes it, so that an unknown name is reported at its own
                // position.
                Token t = lex_.peek();
                std::string name = ident("an output name");
                if (!scope.count(name)) lex_.failAt(t, "unknown output '" + name + "'");
                f.outputs.push_back(std::move(name));
                if (!isPunct(",")) break;
                lex_.next();
            }
        }
        expect(")");
        expect(";");
        return f;
    }

    // Tells whether another nested block follows an operation: an opening bracket, or a label
    // followed by one. The label case looks ahead on a copy, as startsLiteral() does.
    bool startsBlock() const {
        if (isPunct("{") || isPunct("(")) return true;
        if (lex_.peek().kind != Token::Kind::Ident) return false;
        Lexer ahead = lex_;
        ahead.next();
        const Token& n = ahead.peek();
        return n.kind == Token::Kind::Punct && (n.text == "{" || n.text == "(");
    }

    // A nested block: `[label] [(TYPE NAME, ...)] { statements } -> (names)`.
    // It sees the enclosing scope; what it defines stays inside it.
    Block block(std::unordered_set<std::string>& scope, int depth) {
        if (depth > kMaxBlockDepth) lex_.fail("blocks nested too deeply");
        Block b;
        b.line = lex_.peek().line;
        // The label is skipped and not stored.
        if (lex_.peek().kind == Token::Kind::Ident) lex_.next();  // an optional label such as `cond_true`
        if (isPunct("(")) {
            lex_.next();
            if (!isPunct(")")) {
                while (true) {
                    NamedType p;
                    p.type = type();
                    p.name = ident("a block input name");
                    // The set also contains the names of the enclosing scopes, so an inner name
                    // can never hide an outer one.
                    if (!scope.insert(p.name).second) lex_.fail("variable '" + p.name + "' defined twice");
                    b.inputs.push_back(std::move(p));
                    if (!isPunct(",")) break;
                    lex_.next();
                }
            }
            expect(")");
        }
        expect("{");
        while (!isPunct("}")) b.operations.push_back(operation(scope, depth));
        expect("}");
        if (lex_.peek().kind != Token::Kind::Arrow) lex_.fail("expected '->' after a block" + found());
        lex_.next();
        expect("(");
        if (!isPunct(")")) {
            while (true) {
                Token t = lex_.peek();
                std::string name = ident("a block output name");
                // Checked before the block's own names are removed. An output may also name a
                // variable of an enclosing scope.
                if (!scope.count(name)) lex_.failAt(t, "unknown block output '" + name + "'");
                b.outputs.push_back(std::move(name));
                if (!isPunct(",")) break;
                lex_.next();
            }
        }
        expect(")");
        // The block's own names go out of scope again.
        for (auto& p : b.inputs) scope.erase(p.name);
        // Erasing cannot remove an outer variable, because insertion would have failed on a name
        // already visible. Sibling blocks, such as the two branches of a condition, can therefore
        // both define `x`. Names from deeper blocks were removed when those blocks ended.
        for (auto& op : b.operations)
            for (auto& r : op.results) scope.erase(r.name);
        return b;
    }

    // Reads one statement, such as `tensor<fp32, [4]> y = add(x = a, y = b)[name = string("y")];`.
    // Results may be bare or in parentheses, or absent, in which case the statement starts with
    // the operation's name.
    Operation operation(std::unordered_set<std::string>& scope, int depth = 0) {
        Operation op;
        op.line = lex_.peek().line;
        // A reference to the current token: both tests on it are made before any next() changes
        // what it refers to.
        const Token& first = lex_.peek();
        if (first.kind == Token::Kind::Punct && first.text == "(") {
            lex_.next();
            while (true) {
                op.results.push_back(result());
                if (!isPunct(",")) break;
                lex_.next();
            }
            expect(")");
            expect("=");
        } else if (first.kind == Token::Kind::Ident && isTypeWord(first.text)) {
            while (true) {
                op.results.push_back(result());
                if (!isPunct(",")) break;
                lex_.next();
            }
            expect("=");
        }
        op.type = ident("an operation");
        expect("(");
        std::unordered_set<std::string> argNames;
        if (!isPunct(")")) {
            while (true) {
                Token at = lex_.peek();
                std::string name = ident("an argument name");
                // Argument names live in a set of their own, so an argument may share its name
                // with a variable.
                if (!argNames.insert(name).second) lex_.failAt(at, "argument '" + name + "' given twice");
                expect("=");
                op.arguments.emplace_back(std::move(name), binding(0, scope));
                if (!isPunct(",")) break;
                lex_.next();
            }
        }
        expect(")");
        if (isPunct("[")) op.attributes = attributes();
        while (startsBlock()) {
            // Tested before parsing, so a fifth block is refused at its start.
            if (op.blocks.size() == kMaxBlocksPerOp) lex_.fail("operation '" + op.type + "' has too many blocks");
            op.blocks.push_back(block(scope, depth + 1));
        }
        expect(";");
        // Results become visible only after the arguments and blocks have been parsed, so an
        // operation cannot refer to its own results. The same insertion catches a name repeated
        // within one result list.
        for (auto& r : op.results)
            if (!scope.insert(r.name).second) lex_.fail("variable '" + r.name + "' defined twice");
        return op;
    }

    Lexer lex_;
};

}  // namespace

bool Type::hasUnknownDims() const noexcept {
    for (auto d : dims)
        if (d < 0) return true;
    return false;
}

// Tensors are written in the syntax the parser reads, for example `tensor<fp32, [1, ?]>` for dims
// 1 and -1. Lists, dicts and tuples are abbreviated, so the text suits messages and not parsing
// back.
std::string Type::toString() const {
    switch (kind) {
        case Kind::Tensor: {
            std::string s = "tensor<";
            s += keyword(dtype);
            s += ", [";
            for (std::size_t i = 0; i < dims.size(); ++i) {
                if (i) s += ", ";
                s += dims[i] < 0 ? "?" : std::to_string(dims[i]);
            }
            return s + "]>";
        }
        // at() throws if a state has no child; type() always gives it exactly one.
        case Kind::State: return "state<" + children.at(0).toString() + ">";
        case Kind::List: return "list<...>";
        case Kind::Dict: return "dict<...>";
        case Kind::Tuple: return "tuple<...>";
    }
    return "?";
}

// Returns a pointer into `functions`, valid only as long as the program lives and that vector is
// not changed; null when no function has the name.
const Function* Program::function(const std::string& name) const {
    for (auto& f : functions)
        if (f.name == name) return &f;
    return nullptr;
}

// Maps an opset tag to a number on the iOS scale: "ios18" gives 10 + 8 = 18 and "CoreML7" gives
// 17. The length tests make the match exact, so "ios180" yields nullopt, as does any other unknown
// tag.
std::optional<int> opsetNumber(const std::string& tag) {
    if (tag.size() == 5 && tag.rfind("ios", 0) == 0 && tag[3] == '1' && tag[4] >= '5' && tag[4] <= '9')
        return 10 + (tag[4] - '0');
    if (tag.size() == 7 && tag.rfind("CoreML", 0) == 0 && tag[6] >= '5' && tag[6] <= '9') return 10 + (tag[6] - '0');
    // The tag ios26 does not fit the digit arithmetic and is mapped by hand to 19, the number
    // CoreML9 has.
    if (tag == "ios26" || tag == "CoreML9") return 19;
    return std::nullopt;
}

// The parser lives only for this call, and its tokens are views into `text`, which must stay valid
// until the call returns.
Program parseProgram(std::string_view text) { return Parser(text).program(); }

}  // namespace mlrt::mil
