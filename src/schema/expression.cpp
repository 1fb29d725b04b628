#include "schema/expression.hpp"

#include <fmt/format.h>

#include "schema/typed_reader.hpp"
#include "schema/expression_reader.hpp"
#include "schema/read_util.hpp"
#include "schema/types_reader.hpp"

namespace orvex::schema {

using cbor::DecodeResult;
using cbor::Item;
using typed::Member;
using detail::assign;
using Op = Expression::Op;

namespace {

constexpr std::string_view kExpecting = "internally tagged enum Expression";
constexpr typed::UnionShape kShape{"op", kExpecting, kExpressionOpNames};

constexpr std::array<std::string_view, 21> kVariantExpecting{
    "struct variant Expression::Bool",          "struct variant Expression::Int",
    "struct variant Expression::PayloadLength", "struct variant Expression::FormVersion",
    "struct variant Expression::ReadUnsigned",  "struct variant Expression::ReadField",
    "struct variant Expression::RecordSignature", "struct variant Expression::Equal",
    "struct variant Expression::NotEqual",      "struct variant Expression::LessThan",
    "struct variant Expression::BitSet",        "struct variant Expression::And",
    "struct variant Expression::Or",            "struct variant Expression::Not",
    "struct variant Expression::Add",           "struct variant Expression::Subtract",
    "struct variant Expression::Multiply",      "struct variant Expression::Divide",
    "struct variant Expression::BitCount",      "struct variant Expression::IntegerLookup",
    "struct variant Expression::Select"};

// Reads an operand into the box's own storage.
DecodeResult<void> read_boxed(Box<Expression>& dst, const Item& item) {
    auto e = read_expression(item);
    if (!e) return std::unexpected(std::move(e.error()));
    *dst = std::move(*e);
    return {};
}

DecodeResult<IntegerLookupCase> read_case(const Item& item) {
    static constexpr Member kMembers[] = {{"input"}, {"output"}};
    IntegerLookupCase c;
    auto r = typed::read_record(item, "struct IntegerLookupCase", kMembers, [&](std::size_t i, const Item& v) {
        return i == 0 ? assign(c.input, typed::read_i64(v)) : assign(c.output, typed::read_i64(v));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return c;
}

const auto no_members = [](std::size_t, const Item&) -> DecodeResult<void> { return {}; };

template <class T>
DecodeResult<Expression> read_binary(const typed::Tagged& t, std::string_view expecting) {
    static constexpr Member kMembers[] = {{"left"}, {"right"}};
    T v;
    auto r = typed::read_variant(t, expecting, kMembers, [&](std::size_t i, const Item& x) {
        return i == 0 ? read_boxed(v.left, x) : read_boxed(v.right, x);
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return Expression{std::move(v)};
}

template <class T>
DecodeResult<Expression> read_unary(const typed::Tagged& t, std::string_view expecting) {
    static constexpr Member kMembers[] = {{"value"}};
    T v;
    auto r = typed::read_variant(t, expecting, kMembers, [&](std::size_t, const Item& x) { return read_boxed(v.value, x); });
    if (!r) return std::unexpected(std::move(r.error()));
    return Expression{std::move(v)};
}

template <class T>
DecodeResult<Expression> read_list_op(const typed::Tagged& t, std::string_view expecting) {
    static constexpr Member kMembers[] = {{"values"}};
    T v;
    auto r = typed::read_variant(t, expecting, kMembers, [&](std::size_t, const Item& x) {
        return assign(v.values, typed::read_list(x, [](const Item& e) { return read_expression(e); }));
    });
    if (!r) return std::unexpected(std::move(r.error()));
    return Expression{std::move(v)};
}

// Reads the operands of the operation a Tagged names.
DecodeResult<Expression> read_operands(const typed::Tagged& t) {
    const std::string_view expecting = kVariantExpecting[t.variant];
    DecodeResult<void> r;
    switch (Op(t.variant)) {
        case Op::Bool: {
            static constexpr Member kMembers[] = {{"value"}};
            expr::Bool v;
            r = typed::read_variant(t, expecting, kMembers, [&](std::size_t, const Item& x) { return assign(v.value, typed::read_bool(x)); });
            if (!r) break;
            return Expression{v};
        }
        case Op::Int: {
            static constexpr Member kMembers[] = {{"value"}};
            expr::Int v;
            r = typed::read_variant(t, expecting, kMembers, [&](std::size_t, const Item& x) { return assign(v.value, typed::read_i64(x)); });
            if (!r) break;
            return Expression{v};
        }
        case Op::PayloadLength:
            r = typed::read_variant(t, expecting, {}, no_members);
            if (!r) break;
            return Expression{expr::PayloadLength{}};
        case Op::FormVersion:
            r = typed::read_variant(t, expecting, {}, no_members);
            if (!r) break;
            return Expression{expr::FormVersion{}};
        case Op::ReadUnsigned: {
            static constexpr Member kMembers[] = {{"offset"}, {"width"}};
            expr::ReadUnsigned v;
            r = typed::read_variant(t, expecting, kMembers, [&](std::size_t i, const Item& x) {
                return i == 0 ? assign(v.offset, typed::read_u32(x)) : assign(v.width, typed::read_u8(x));
            });
            if (!r) break;
            return Expression{v};
        }
        case Op::ReadField: {
            static constexpr Member kMembers[] = {{"path"}};
            expr::ReadField v;
            r = typed::read_variant(t, expecting, kMembers, [&](std::size_t, const Item& x) { return assign(v.path, typed::read_text(x)); });
            if (!r) break;
            return Expression{std::move(v)};
        }
        case Op::RecordSignature: {
            static constexpr Member kMembers[] = {{"signature"}};
            expr::RecordSignature v;
            r = typed::read_variant(t, expecting, kMembers, [&](std::size_t, const Item& x) {
                return assign(v.signature, read_signature(x));
            });
            if (!r) break;
            return Expression{v};
        }
        case Op::Equal: return read_binary<expr::Equal>(t, expecting);
        case Op::NotEqual: return read_binary<expr::NotEqual>(t, expecting);
        case Op::LessThan: return read_binary<expr::LessThan>(t, expecting);
        case Op::BitSet: {
            static constexpr Member kMembers[] = {{"value"}, {"bit"}};
            expr::BitSet v;
            r = typed::read_variant(t, expecting, kMembers, [&](std::size_t i, const Item& x) {
                return i == 0 ? read_boxed(v.value, x) : assign(v.bit, typed::read_u8(x));
            });
            if (!r) break;
            return Expression{std::move(v)};
        }
        case Op::And: return read_list_op<expr::And>(t, expecting);
        case Op::Or: return read_list_op<expr::Or>(t, expecting);
        case Op::Not: return read_unary<expr::Not>(t, expecting);
        case Op::Add: return read_binary<expr::Add>(t, expecting);
        case Op::Subtract: return read_binary<expr::Subtract>(t, expecting);
        case Op::Multiply: return read_binary<expr::Multiply>(t, expecting);
        case Op::Divide: return read_binary<expr::Divide>(t, expecting);
        case Op::BitCount: return read_unary<expr::BitCount>(t, expecting);
        case Op::IntegerLookup: {
            static constexpr Member kMembers[] = {{"value"}, {"cases"}, {"default"}};
            expr::IntegerLookup v;
            r = typed::read_variant(t, expecting, kMembers, [&](std::size_t i, const Item& x) -> DecodeResult<void> {
                switch (i) {
                    case 0: return read_boxed(v.value, x);
                    case 1: return assign(v.cases, typed::read_list(x, read_case));
                    default: return assign(v.default_value, typed::read_i64(x));
                }
            });
            if (!r) break;
            return Expression{std::move(v)};
        }
        case Op::Select: {
            static constexpr Member kMembers[] = {{"condition"}, {"if_true"}, {"if_false"}};
            expr::Select v;
            r = typed::read_variant(t, expecting, kMembers, [&](std::size_t i, const Item& x) -> DecodeResult<void> {
                switch (i) {
                    case 0: return read_boxed(v.condition, x);
                    case 1: return read_boxed(v.if_true, x);
                    default: return read_boxed(v.if_false, x);
                }
            });
            if (!r) break;
            return Expression{std::move(v)};
        }
    }
    return std::unexpected(std::move(r.error()));
}

// Names the operation from a tag read through the key buffer (names only).
DecodeResult<std::size_t> identify_op(const cbor::Identifier& id) {
    for (std::size_t i = 0; i < kExpressionOpNames.size(); ++i) {
        if (id.name == kExpressionOpNames[i]) return i;
    }
    return std::unexpected(typed::unknown_variant(id.is_bytes ? typed::lossy_utf8(id.name) : std::string(id.name), kExpressionOpNames));
}

DecodeResult<std::size_t> read_stream_op(cbor::Reader& reader) {
    auto id = reader.read_identifier();
    if (!id) return std::unexpected(std::move(id.error()));
    return identify_op(*id);
}

}  // namespace

DecodeResult<Expression> read_expression(const Item& item) {
    auto tagged = typed::read_tagged(item, kShape);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    return read_operands(*tagged);
}

namespace {

DecodeResult<Expression> read_stream_expression(cbor::Reader& reader) {
    using Major = cbor::Header::Major;
    auto h = reader.pull();
    if (!h) return std::unexpected(std::move(h.error()));
    typed::Tagged t;
    std::vector<Item> held;  // map form: alternating keys and values; array form: the operands
    switch (h->major) {
        case Major::Map: {
            if (auto e = reader.enter(); !e) return std::unexpected(std::move(e.error()));
            cbor::Container c{h->definite ? std::optional<std::uint64_t>(h->value) : std::nullopt};
            bool found = false;
            for (;;) {
                auto more = reader.next(c);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                auto key = reader.buffer_view("a type tag `op` or any other value");
                if (!key) return std::unexpected(std::move(key.error()));
                if (key->is_name("op")) {
                    if (found) return std::unexpected(typed::duplicate_field("op"));
                    auto op = read_stream_op(reader);
                    if (!op) return std::unexpected(std::move(op.error()));
                    t.variant = *op;
                    found = true;
                    continue;
                }
                auto value = reader.buffer_view();
                if (!value) return std::unexpected(std::move(value.error()));
                held.push_back(std::move(*key));
                held.push_back(std::move(*value));
            }
            reader.leave();
            if (!found) return std::unexpected(typed::missing_field("op"));
            t.entries.reserve(held.size() / 2);
            for (std::size_t i = 0; i + 1 < held.size(); i += 2) t.entries.push_back({&held[i], &held[i + 1]});
            return read_operands(t);
        }
        case Major::Array: {
            if (auto e = reader.enter(); !e) return std::unexpected(std::move(e.error()));
            cbor::Container c{h->definite ? std::optional<std::uint64_t>(h->value) : std::nullopt};
            auto first = reader.next(c);
            if (!first) return std::unexpected(std::move(first.error()));
            if (!*first) return std::unexpected(typed::missing_field("op"));
            auto op = read_stream_op(reader);
            if (!op) return std::unexpected(std::move(op.error()));
            for (;;) {
                auto more = reader.next(c);
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                auto value = reader.buffer_view();
                if (!value) return std::unexpected(std::move(value.error()));
                held.push_back(std::move(*value));
            }
            reader.leave();
            t.variant = *op;
            t.is_array = true;
            t.rest = held;
            return read_operands(t);
        }
        case Major::Tag: {
            auto inner = reader.pull();
            if (!inner) return std::unexpected(std::move(inner.error()));
            reader.push(*inner);
            const bool big_number = (h->value == 2 || h->value == 3) && inner->major == Major::Bytes &&
                                    inner->definite && inner->value <= 16;
            if (big_number) {
                // Let the buffering report the big number against this expectation.
                reader.push(*h);
                auto item = reader.buffer_view(kExpecting);
                if (!item) return std::unexpected(std::move(item.error()));
                return std::unexpected(typed::invalid_type(*item, kExpecting));
            }
            if (auto e = reader.enter(); !e) return std::unexpected(std::move(e.error()));
            reader.leave();
            return std::unexpected(typed::invalid_type("enum", kExpecting));
        }
        default: {
            reader.push(*h);
            auto item = reader.buffer_view(kExpecting);
            if (!item) return std::unexpected(std::move(item.error()));
            return std::unexpected(typed::invalid_type(*item, kExpecting));
        }
    }
}

}  // namespace

DecodeResult<Expression> read_expression(cbor::Reader& reader) {
    // Operands are read from borrowed buffers, given back once the expression is formed.
    const auto mark = reader.buffer_mark();
    auto e = read_stream_expression(reader);
    reader.rewind_buffers(mark);
    return e;
}

}  // namespace orvex::schema
