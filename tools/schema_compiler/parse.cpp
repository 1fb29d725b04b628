#include "parse.hpp"

#include <map>

namespace orvex::tools {

using namespace orvex::schema;

double float_of(const Where& where, const Token& t, std::string_view what) {
    if (t.kind == Token::Kind::Word) {
        double v = 0;
        auto [p, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), v);
        if (ec == std::errc() && p == t.text.data() + t.text.size()) return v;
    }
    where.fail(fmt::format("{} must be a number, not {}", what, describe(t)));
}

std::string string_of(const Where& where, const Token& t, std::string_view what) {
    if (t.kind != Token::Kind::String) where.fail(fmt::format("{} must be a quoted string, not {}", what, describe(t)));
    return t.text;
}

SchemaSignature signature_of(const Where& where, const Token& t) {
    if (t.kind != Token::Kind::Word || t.text.size() != 4)
        where.fail(fmt::format("a signature is four characters, not {}", describe(t)));
    SchemaSignature s;
    for (std::size_t i = 0; i < 4; ++i) s.bytes[i] = std::uint8_t(t.text[i]);
    return s;
}

// ---- Node lines ----

Attribute* NodeLine::find(std::string_view attr) {
    for (Attribute& a : attributes)
        if (a.name == attr) {
            a.used = true;
            return &a;
        }
    return nullptr;
}
bool NodeLine::flag(std::string_view attr) {
    Attribute* a = find(attr);
    if (a && a->value) where.fail(fmt::format("`{}` takes no value", attr));
    return a != nullptr;
}
const Token* NodeLine::value(std::string_view attr) {
    Attribute* a = find(attr);
    if (!a) return nullptr;
    if (!a->value) where.fail(fmt::format("`{}` needs a value (`{}=...`)", attr, attr));
    return a->value;
}
const Token* NodeLine::attribute_argument(std::string_view attr) {
    Attribute* a = find(attr);
    return a ? a->argument : nullptr;
}
void NodeLine::finish() const {
    for (const Attribute& a : attributes)
        if (!a.used) where.fail(fmt::format("`{}` does not apply to `{}`", a.name, keyword));
}
NodeLine parse_node_line(const Where& where, const std::vector<Token>& tokens, std::size_t begin) {
    NodeLine n;
    n.where = where;
    std::size_t i = begin;
    if (i >= tokens.size() || tokens[i].kind != Token::Kind::Word)
        where.fail(i >= tokens.size() ? "a node is missing after `:`" : fmt::format("expected a node keyword, found {}", describe(tokens[i])));
    n.keyword = tokens[i++].text;
    if (i < tokens.size() && tokens[i].kind == Token::Kind::Group && tokens[i].glued) n.argument = &tokens[i++];
    for (; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (t.kind == Token::Kind::Colon) {
            n.inline_child = std::make_unique<NodeLine>(parse_node_line(where, tokens, i + 1));
            return n;
        }
        if (t.kind == Token::Kind::String) {
            if (n.name) where.fail("a node has one name; a second string follows it");
            n.name = t.text;
        } else if (t.kind == Token::Kind::Word) {
            if (i + 1 < tokens.size() && tokens[i + 1].kind == Token::Kind::Equals) {
                if (i + 2 >= tokens.size()) where.fail(fmt::format("`{}=` needs a value", t.text));
                for (const Attribute& a : n.attributes)
                    if (a.name == t.text) where.fail(fmt::format("`{}` is given twice", t.text));
                Attribute a{t.text, &tokens[i + 2]};
                i += 2;
                if (a.value->kind == Token::Kind::Word && i + 1 < tokens.size() && tokens[i + 1].kind == Token::Kind::Group &&
                    tokens[i + 1].glued)
                    a.argument = &tokens[++i];
                n.attributes.push_back(a);
            } else if (t.text == "required" || t.text == "big_endian" || t.text == "localized" ||
                       t.text == "zero_terminated" || t.text == "square") {
                n.attributes.push_back({t.text, nullptr});
            } else {
                n.positional.push_back(&t);
            }
        } else {
            where.fail(fmt::format("unexpected {}", describe(t)));
        }
    }
    return n;
}

void no_children(NodeLine& n, const Lines& lines) {
    if (n.inline_child) n.where.fail(fmt::format("`{}` takes no inline child", n.keyword));
    if (!lines.empty()) lines[0]->where.fail(fmt::format("`{}` holds no lines", n.keyword));
}

// ---- Expressions ----

std::string resolve_relative_path(const Where& where, const std::string& path, const PathStack& stack,
                                  std::string_view what) {
    std::string_view rest = path;
    std::size_t up = 0;
    if (rest == ".") {
        rest = {};
    } else if (rest.starts_with("./")) {
        rest.remove_prefix(2);
    } else if (rest.starts_with("../")) {
        while (rest.starts_with("../")) {
            rest.remove_prefix(3);
            ++up;
        }
    } else {
        return path;
    }
    if (up >= stack.size()) where.fail(fmt::format("{} `{}` goes above the record", what, path));
    const std::string& base = stack[stack.size() - 1 - up];
    return rest.empty() ? base : base + "/" + std::string(rest);
}

namespace {

std::string resolve_field_path(const Where& where, const std::string& path, const PathStack& stack) {
    return resolve_relative_path(where, path, stack, "field path");
}

Box<Expression> operand(const Where& where, const Token& t, const PathStack& stack) {
    return Box<Expression>(parse_expression(where, t, stack));
}

}  // namespace

Expression parse_expression(const Where& where, const Token& t, const PathStack& stack) {
    if (t.kind == Token::Kind::Word) {
        if (t.text == "true" || t.text == "false") return Expression{expr::Bool{t.text == "true"}};
        if (auto v = parse_integer<std::int64_t>(t.text)) return Expression{expr::Int{*v}};
        where.fail(fmt::format("expected an expression, found {}", describe(t)));
    }
    if (t.kind != Token::Kind::Group || t.items.empty() || t.items[0].kind != Token::Kind::Word)
        where.fail(fmt::format("an expression is `true`, `false`, an integer or `(operation ...)`, not {}", describe(t)));
    const std::string& op = t.items[0].text;
    const std::vector<Token> args(t.items.begin() + 1, t.items.end());
    auto arity = [&](std::size_t n) {
        if (args.size() != n) where.fail(fmt::format("`{}` takes {} operand{}, not {}", op, n, n == 1 ? "" : "s", args.size()));
    };
    auto binary = [&]<class T>() {
        arity(2);
        T e;
        e.left = operand(where, args[0], stack);
        e.right = operand(where, args[1], stack);
        return Expression{std::move(e)};
    };
    if (op == "bool") {
        arity(1);
        if (!is_word(args[0], "true") && !is_word(args[0], "false")) where.fail("`bool` takes `true` or `false`");
        return Expression{expr::Bool{args[0].text == "true"}};
    }
    if (op == "int") {
        arity(1);
        return Expression{expr::Int{integer_of<std::int64_t>(where, args[0], "`int`")}};
    }
    if (op == "payload_length") {
        arity(0);
        return Expression{expr::PayloadLength{}};
    }
    if (op == "form_version") {
        arity(0);
        return Expression{expr::FormVersion{}};
    }
    if (op == "read_unsigned") {
        arity(2);
        return Expression{expr::ReadUnsigned{integer_of<std::uint32_t>(where, args[0], "the offset"),
                                             integer_of<std::uint8_t>(where, args[1], "the width")}};
    }
    if (op == "read_field") {
        arity(1);
        return Expression{expr::ReadField{resolve_field_path(where, string_of(where, args[0], "the field path"), stack)}};
    }
    if (op == "record_signature") {
        arity(1);
        return Expression{expr::RecordSignature{signature_of(where, args[0])}};
    }
    if (op == "equal") return binary.operator()<expr::Equal>();
    if (op == "not_equal") return binary.operator()<expr::NotEqual>();
    if (op == "less_than") return binary.operator()<expr::LessThan>();
    if (op == "add") return binary.operator()<expr::Add>();
    if (op == "subtract") return binary.operator()<expr::Subtract>();
    if (op == "multiply") return binary.operator()<expr::Multiply>();
    if (op == "divide") return binary.operator()<expr::Divide>();
    if (op == "bit_set") {
        arity(2);
        return Expression{expr::BitSet{operand(where, args[0], stack), integer_of<std::uint8_t>(where, args[1], "the bit")}};
    }
    if (op == "and" || op == "or") {
        std::vector<Expression> values;
        for (const Token& a : args) values.push_back(parse_expression(where, a, stack));
        if (op == "and") return Expression{expr::And{std::move(values)}};
        return Expression{expr::Or{std::move(values)}};
    }
    if (op == "not") {
        arity(1);
        return Expression{expr::Not{operand(where, args[0], stack)}};
    }
    if (op == "bit_count") {
        arity(1);
        return Expression{expr::BitCount{operand(where, args[0], stack)}};
    }
    if (op == "integer_lookup") {
        // (integer_lookup VALUE DEFAULT (IN OUT) ...)
        if (args.size() < 2) where.fail("`integer_lookup` takes a value, a default and (input output) cases");
        expr::IntegerLookup e;
        e.value = operand(where, args[0], stack);
        e.default_value = integer_of<std::int64_t>(where, args[1], "the lookup default");
        for (std::size_t i = 2; i < args.size(); ++i) {
            if (args[i].kind != Token::Kind::Group || args[i].items.size() != 2)
                where.fail("an `integer_lookup` case is `(input output)`");
            e.cases.push_back({integer_of<std::int64_t>(where, args[i].items[0], "a lookup input"),
                               integer_of<std::int64_t>(where, args[i].items[1], "a lookup output")});
        }
        return Expression{std::move(e)};
    }
    if (op == "select") {
        arity(3);
        return Expression{expr::Select{operand(where, args[0], stack), operand(where, args[1], stack), operand(where, args[2], stack)}};
    }
    where.fail(fmt::format("unknown expression operation `{}`", op));
}

// ---- Field types ----

IntegerType integer_type_of(const Where& where, std::string_view word, bool big_endian) {
    static const std::map<std::string_view, std::pair<std::uint8_t, bool>> kTypes = {
        {"uint8", {1, false}}, {"uint16", {2, false}}, {"uint32", {4, false}}, {"uint64", {8, false}},
        {"int8", {1, true}},   {"int16", {2, true}},   {"int32", {4, true}},   {"int64", {8, true}},
    };
    auto it = kTypes.find(word);
    if (it == kTypes.end()) where.fail(fmt::format("`{}` is not an integer type (uint8 ... int64)", word));
    return IntegerType{it->second.first, it->second.second, big_endian ? ByteOrder::BigEndian : ByteOrder::LittleEndian};
}

namespace {

// The single word inside a glued group: `enum(uint32)`.
const Token& single_argument(NodeLine& n) {
    if (!n.argument || n.argument->items.size() != 1)
        n.where.fail(fmt::format("`{}` needs one argument in parentheses, e.g. `{}(uint32)`", n.keyword, n.keyword));
    return n.argument->items[0];
}

}  // namespace

nlohmann::json json_of(const Where& where, const Token& t) {
    if (is_word(t, "null")) return nullptr;
    if (t.kind != Token::Kind::Json) where.fail(fmt::format("expected a JSON object, found {}", describe(t)));
    try {
        return nlohmann::json::parse(t.text);
    } catch (const nlohmann::json::exception& e) {
        where.fail(fmt::format("invalid JSON: {}", e.what()));
    }
}

UnionSelector parse_selector(NodeLine& n, const PathStack& stack) {
    const Token* s = n.value("selector");
    if (!s) n.where.fail(fmt::format("`{}` needs `selector=(expression)` or `selector=callback(\"id\")`", n.keyword));
    if (s->kind == Token::Kind::Word && s->text == "callback") {
        const Token* g = n.attribute_argument("selector");
        if (!g || g->items.size() != 1) n.where.fail("expected `selector=callback(\"callback id\")`");
        return UnionSelector{UnionSelector::Callback{string_of(n.where, g->items[0], "the callback id")}};
    }
    return UnionSelector{parse_expression(n.where, *s, stack)};
}

ArrayCount parse_count(NodeLine& n, const PathStack& stack) {
    const Token* c = n.value("count");
    if (!c) n.where.fail("`array` needs `count=...` (N, remainder, prefix(uint32), packed, packed(square), squared(uint16), callback(\"id\") or (expression))");
    std::optional<std::uint8_t> terminator;
    if (const Token* t = n.value("terminator")) terminator = integer_of<std::uint8_t>(n.where, *t, "`terminator`");
    auto no_terminator = [&] {
        if (terminator) n.where.fail("this count takes no `terminator`");
    };
    if (c->kind == Token::Kind::Group) {
        no_terminator();
        return ArrayCount{count::ExpressionCount{parse_expression(n.where, *c, stack)}};
    }
    if (c->kind != Token::Kind::Word) n.where.fail(fmt::format("unknown count {}", describe(*c)));
    const Token* arg = n.attribute_argument("count");
    auto one_arg = [&]() -> const Token& {
        if (!arg || arg->items.size() != 1) n.where.fail(fmt::format("expected `count={}(...)` with one argument", c->text));
        return arg->items[0];
    };
    if (auto v = parse_integer<std::uint32_t>(c->text)) {
        no_terminator();
        return ArrayCount{count::Fixed{*v}};
    }
    if (c->text == "remainder") {
        no_terminator();
        return ArrayCount{count::Remainder{}};
    }
    const bool big = n.flag("big_endian");
    if (c->text == "prefix") {
        const Token& t = one_arg();
        return ArrayCount{count::Prefixed{integer_type_of(n.where, t.text, big), terminator}};
    }
    if (c->text == "squared") {
        const Token& t = one_arg();
        return ArrayCount{count::SquaredPrefixed{integer_type_of(n.where, t.text, big), terminator}};
    }
    if (c->text == "packed") {
        bool square = false;
        if (arg) {
            if (!is_word(one_arg(), "square")) n.where.fail("expected `count=packed` or `count=packed(square)`");
            square = true;
        }
        return ArrayCount{count::PackedPrefixed{square, terminator}};
    }
    if (c->text == "callback") {
        no_terminator();
        return ArrayCount{count::Callback{string_of(n.where, one_arg(), "the callback id")}};
    }
    n.where.fail(fmt::format("unknown count `{}`", c->text));
}

PrimitiveType parse_primitive(NodeLine& n, const Lines& lines) {
    const std::string& kw = n.keyword;
    const bool big = n.flag("big_endian");
    const ByteOrder order = big ? ByteOrder::BigEndian : ByteOrder::LittleEndian;
    auto no_positional = [&] {
        if (!n.positional.empty()) n.where.fail(fmt::format("unexpected {} after `{}`", describe(*n.positional[0]), kw));
    };
    auto leaf = [&] {
        no_positional();
        no_children(n, lines);
    };
    if (kw.starts_with("uint") || kw.starts_with("int")) {
        leaf();
        return PrimitiveType{primitive::Integer{integer_type_of(n.where, kw, big)}};
    }
    if (kw == "float16" || kw == "float32" || kw == "float64") {
        leaf();
        primitive::Float f;
        f.width = kw == "float16" ? 2 : kw == "float32" ? 4 : 8;
        f.byte_order = order;
        f.digits = 6;
        if (const Token* s = n.value("scale")) f.scale = float_of(n.where, *s, "`scale`");
        if (const Token* d = n.value("digits")) {
            f.digits = is_word(*d, "none") ? primitive::kNoRounding : integer_of<std::int32_t>(n.where, *d, "`digits`");
        }
        return PrimitiveType{f};
    }
    if (kw == "packed_unsigned") {
        leaf();
        return PrimitiveType{primitive::PackedUnsigned{}};
    }
    if (kw == "zstring" || kw == "lstring" || kw == "string") {
        leaf();
        StringType s;
        s.encoding = "windows_1252";
        s.zero_terminated = kw != "string" || n.flag("zero_terminated");
        s.localized = kw == "lstring" || n.flag("localized");
        if (const Token* e = n.value("encoding")) s.encoding = string_of(n.where, *e, "`encoding`");
        if (const Token* f = n.value("fixed")) s.fixed_length = integer_of<std::uint32_t>(n.where, *f, "`fixed`");
        if (const Token* p = n.value("prefix")) {
            StringLengthPrefix lp;
            lp.width = integer_of<std::uint8_t>(n.where, *p, "`prefix`");
            lp.offset = lp.width;
            if (const Token* o = n.value("prefix_offset")) lp.offset = integer_of<std::uint8_t>(n.where, *o, "`prefix_offset`");
            s.length_prefix = lp;
        }
        if (const Token* t = n.value("trailing")) s.trailing_terminator = integer_of<std::uint8_t>(n.where, *t, "`trailing`");
        if (const Token* a = n.value("allowed")) {
            if (a->kind != Token::Kind::Group) n.where.fail("expected `allowed=(\"a\" \"b\" ...)`");
            for (const Token& v : a->items) s.allowed_values.push_back(string_of(n.where, v, "an allowed value"));
        }
        return PrimitiveType{primitive::String{std::move(s)}};
    }
    if (kw == "bytes" || kw == "unused") {
        no_children(n, lines);
        if (n.positional.size() > 1) n.where.fail(fmt::format("expected `{} [LENGTH]`", kw));
        std::optional<std::uint32_t> length;
        if (!n.positional.empty()) length = integer_of<std::uint32_t>(n.where, *n.positional[0], "the length");
        if (kw == "bytes") return PrimitiveType{primitive::Bytes{length}};
        if (!length) n.where.fail("expected `unused LENGTH`");
        return PrimitiveType{primitive::Unused{*length}};
    }
    if (kw == "formid") {
        leaf();
        primitive::FormId f;
        if (n.argument)
            for (const Token& t : n.argument->items) f.targets.push_back(signature_of(n.where, t));
        return PrimitiveType{std::move(f)};
    }
    if (kw == "enum" || kw == "flags") {
        no_positional();
        if (n.inline_child) n.where.fail(fmt::format("`{}` takes its values on the lines below", kw));
        const Token& t = single_argument(n);
        const IntegerType it = integer_type_of(n.where, t.text, big);
        std::vector<std::pair<std::int64_t, std::string>> values;
        for (const Line* l : lines) {
            if (l->tokens.size() != 2 || l->tokens[1].kind != Token::Kind::String || !l->children.empty())
                l->where.fail(kw == "enum" ? "expected `VALUE \"Name\"`" : "expected `BIT \"Name\"`");
            values.emplace_back(integer_of<std::int64_t>(l->where, l->tokens[0], kw == "enum" ? "the value" : "the bit"),
                                l->tokens[1].text);
        }
        if (kw == "enum") return PrimitiveType{primitive::Enumeration{it, std::move(values)}};
        primitive::Flags f{it, {}};
        for (auto& [bit, label] : values) {
            if (bit < 0 || bit >= it.width * 8) n.where.fail(fmt::format("bit {} does not fit {}", bit, t.text));
            f.bits.emplace_back(std::uint8_t(bit), std::move(label));
        }
        return PrimitiveType{std::move(f)};
    }
    n.where.fail(fmt::format("unknown node keyword `{}`", kw));
}

}  // namespace orvex::tools
