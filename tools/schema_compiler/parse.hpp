#pragma once
// The source parser: turns the tokens of source lines into the pieces of the package model that
// a line states by itself (node lines with their attributes, expressions, field types, array
// counts, union selectors). Paths, ids, definitions and bindings are the compiler's
// (compile.cpp); the messages name the file and line through `Where`.
#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "schema/package.hpp"
#include "source.hpp"

namespace orvex::tools {

// ---- Small token helpers ----

inline bool is_word(const Token& t, std::string_view w) { return t.kind == Token::Kind::Word && t.text == w; }

// A decimal or 0x-hexadecimal integer, optionally negative; nothing when the text is not one or
// does not fit T.
template <class T>
std::optional<T> parse_integer(std::string_view s) {
    T v{};
    int base = 10;
    bool negative = false;
    std::string digits(s);
    if (!digits.empty() && digits[0] == '-') {
        negative = true;
        digits.erase(0, 1);
    }
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.erase(0, 2);
    }
    if (digits.empty()) return std::nullopt;
    if (negative) digits.insert(0, "-");
    const char* end = digits.data() + digits.size();
    auto [p, ec] = std::from_chars(digits.data(), end, v, base);
    if (ec != std::errc() || p != end) return std::nullopt;
    return v;
}

template <class T>
T integer_of(const Where& where, const Token& t, std::string_view what) {
    if (t.kind == Token::Kind::Word)
        if (auto v = parse_integer<T>(t.text)) return *v;
    where.fail(fmt::format("{} must be an integer from {} to {}, not {}", what, std::numeric_limits<T>::min(),
                           std::numeric_limits<T>::max(), describe(t)));
}

double float_of(const Where& where, const Token& t, std::string_view what);
std::string string_of(const Where& where, const Token& t, std::string_view what);
schema::SchemaSignature signature_of(const Where& where, const Token& t);

// ---- Node lines ----

struct Attribute {
    std::string name;
    const Token* value = nullptr;     // null for a bare flag
    const Token* argument = nullptr;  // a group glued to a word value: `count=prefix(uint32)`
    bool used = false;
};

// One node as written on a line: keyword, its glued argument group, bare words, a name,
// attributes, and possibly an inline child after `:`.
struct NodeLine {
    Where where;
    std::string keyword;
    const Token* argument = nullptr;
    std::vector<const Token*> positional;
    std::optional<std::string> name;
    std::vector<Attribute> attributes;
    std::unique_ptr<NodeLine> inline_child;

    Attribute* find(std::string_view attr);
    bool flag(std::string_view attr);
    const Token* value(std::string_view attr);
    // The group glued to the attribute's value, if any.
    const Token* attribute_argument(std::string_view attr);
    // Fails on an attribute that nothing asked for.
    void finish() const;
};

// The node written from token `begin` on (a line's first token, or the one after `:`).
NodeLine parse_node_line(const Where& where, const std::vector<Token>& tokens, std::size_t begin);

// The lines under a node line.
using Lines = std::vector<const Line*>;

// Fails when the node has an inline child or lines under it.
void no_children(NodeLine& n, const Lines& lines);

// ---- Expressions ----

// Where an expression stands: the paths of the node that carries it and of its ancestors (the
// node last), against which relative field paths ("./x", "../x") are resolved.
using PathStack = std::vector<std::string>;

schema::Expression parse_expression(const Where& where, const Token& t, const PathStack& stack);

// A path written relative to the node on top of `stack`: "." is that node, "./x" is below it,
// "../x" below its parent, "../../x" below the grandparent, and so on. Other paths are whole
// paths and come back unchanged. `what` names the path in the failure text.
std::string resolve_relative_path(const Where& where, const std::string& path, const PathStack& stack,
                                  std::string_view what);

// ---- Field types, counts, selectors ----

schema::IntegerType integer_type_of(const Where& where, std::string_view word, bool big_endian);

nlohmann::json json_of(const Where& where, const Token& t);

// The primitive type of a leaf node line (`uint32`, `zstring`, `enum(uint16)` with its value lines
// below, ...); an unknown keyword fails.
schema::PrimitiveType parse_primitive(NodeLine& n, const Lines& lines);

// An array's `count=...`.
schema::ArrayCount parse_count(NodeLine& n, const PathStack& stack);

// A union's or selected choice's `selector=(expression)` or `selector=callback("id")`.
schema::UnionSelector parse_selector(NodeLine& n, const PathStack& stack);

}  // namespace orvex::tools
