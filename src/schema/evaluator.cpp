// The expression evaluator: budgeted, checked, side-effect free.
#include "schema/evaluator.hpp"

#include <bit>
#include <limits>

#include <fmt/format.h>

namespace orvex::schema {
namespace {

using Result = SchemaResult<EvalValue>;

constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();

std::unexpected<SchemaError> fail(std::string message) {
    return std::unexpected(SchemaError::expression_failed(std::move(message)));
}

// Charges one operation, failing when none is left.
bool charge(std::uint32_t& budget) noexcept {
    if (budget == 0) return false;
    --budget;
    return true;
}

// Each step that recurses is a function of its own, kept out of line, so that a deeply nested
// expression costs a small frame per level whatever the compiler inlines (a host's thread may
// have a small stack).

// Evaluates an operand and converts it to an integer at once.
[[gnu::noinline]] SchemaResult<std::int64_t> int_operand(const Expression& e, const ExpressionContext& ctx, std::uint32_t& budget) {
    auto v = e.evaluate_inner(ctx, budget);
    if (!v) return std::unexpected(std::move(v.error()));
    return v->as_int();
}

[[gnu::noinline]] SchemaResult<bool> bool_operand(const Expression& e, const ExpressionContext& ctx, std::uint32_t& budget) {
    auto v = e.evaluate_inner(ctx, budget);
    if (!v) return std::unexpected(std::move(v.error()));
    return v->as_bool();
}

[[gnu::noinline]] Result read_unsigned(const expr::ReadUnsigned& op, const ExpressionContext& ctx) {
    const std::uint64_t end = std::uint64_t(op.offset) + op.width;  // cannot overflow: u32 + u8
    const std::uint64_t len = ctx.payload.size();
    if (end > len) return fail(fmt::format("read range {}..{} exceeds payload length {}", op.offset, end, len));
    if (op.width != 1 && op.width != 2 && op.width != 4 && op.width != 8)
        return fail(fmt::format("unsupported integer width {}", op.width));
    std::uint64_t value = 0;
    for (std::uint8_t i = op.width; i-- > 0;) value = (value << 8) | ctx.payload[op.offset + i];
    if (value > std::uint64_t(kI64Max)) return fail("unsigned value cannot be represented as i64");
    return EvalValue::of_int(std::int64_t(value));
}

// and/or: walk the values in order, stopping at the first that decides the result.
[[gnu::noinline]] Result short_circuit(const std::vector<Expression>& values, bool stop_on, const ExpressionContext& ctx,
                     std::uint32_t& budget) {
    for (const Expression& e : values) {
        auto b = bool_operand(e, ctx, budget);
        if (!b) return std::unexpected(std::move(b.error()));
        if (*b == stop_on) return EvalValue::of_bool(stop_on);
    }
    return EvalValue::of_bool(!stop_on);
}

template <class Combine>
[[gnu::noinline]] Result arithmetic(const expr::Binary& op, const ExpressionContext& ctx, std::uint32_t& budget, Combine combine) {
    auto l = int_operand(*op.left, ctx, budget);
    if (!l) return std::unexpected(std::move(l.error()));
    auto r = int_operand(*op.right, ctx, budget);
    if (!r) return std::unexpected(std::move(r.error()));
    return combine(*l, *r);
}

[[gnu::noinline]] Result equality(const expr::Binary& op, bool want_equal, const ExpressionContext& ctx,
                                   std::uint32_t& budget) {
    auto l = op.left->evaluate_inner(ctx, budget);
    if (!l) return l;
    auto r = op.right->evaluate_inner(ctx, budget);
    if (!r) return r;
    return EvalValue::of_bool((*l == *r) == want_equal);
}

[[gnu::noinline]] Result read_field(const expr::ReadField& op, const ExpressionContext& ctx) {
    if (ctx.fields) {
        if (auto it = ctx.fields->find(op.path); it != ctx.fields->end()) return EvalValue::of_int(it->second);
    }
    return fail(fmt::format("field {} is unavailable at this grammar position", op.path));
}

[[gnu::noinline]] Result bit_set(const expr::BitSet& op, const ExpressionContext& ctx, std::uint32_t& budget) {
    if (op.bit >= 64) return fail("bit index must be below 64");
    auto v = int_operand(*op.value, ctx, budget);
    if (!v) return std::unexpected(std::move(v.error()));
    return EvalValue::of_bool(((std::uint64_t(*v) >> op.bit) & 1u) != 0);
}

[[gnu::noinline]] Result negation(const expr::Not& op, const ExpressionContext& ctx, std::uint32_t& budget) {
    auto b = bool_operand(*op.value, ctx, budget);
    if (!b) return std::unexpected(std::move(b.error()));
    return EvalValue::of_bool(!*b);
}

[[gnu::noinline]] Result bit_count(const expr::BitCount& op, const ExpressionContext& ctx, std::uint32_t& budget) {
    auto v = int_operand(*op.value, ctx, budget);
    if (!v) return std::unexpected(std::move(v.error()));
    return EvalValue::of_int(std::popcount(std::uint64_t(*v)));
}

[[gnu::noinline]] Result integer_lookup(const expr::IntegerLookup& op, const ExpressionContext& ctx,
                                        std::uint32_t& budget) {
    auto v = int_operand(*op.value, ctx, budget);
    if (!v) return std::unexpected(std::move(v.error()));
    for (const IntegerLookupCase& c : op.cases) {
        if (!charge(budget)) return fail("operation budget exhausted");
        if (c.input == *v) return EvalValue::of_int(c.output);
    }
    return EvalValue::of_int(op.default_value);
}

[[gnu::noinline]] Result choose(const expr::Select& op, const ExpressionContext& ctx, std::uint32_t& budget) {
    auto c = bool_operand(*op.condition, ctx, budget);
    if (!c) return std::unexpected(std::move(c.error()));
    return (*c ? op.if_true : op.if_false)->evaluate_inner(ctx, budget);
}

}  // namespace

SchemaResult<std::int64_t> EvalValue::as_int() const {
    if (kind != Kind::Int) return fail("expected integer expression result");
    return int_value;
}

SchemaResult<bool> EvalValue::as_bool() const {
    if (kind != Kind::Bool) return fail("expected boolean expression result");
    return bool_value;
}

SchemaResult<EvalValue> Expression::evaluate(const ExpressionContext& context) const {
    std::uint32_t budget = kExpressionBudget;
    return evaluate_inner(context, budget);
}

SchemaResult<EvalValue> Expression::evaluate_inner(const ExpressionContext& ctx, std::uint32_t& budget) const {
    if (!charge(budget)) return fail("operation budget exhausted");
    switch (op()) {
        case Op::Bool: return EvalValue::of_bool(std::get<expr::Bool>(node).value);
        case Op::Int: return EvalValue::of_int(std::get<expr::Int>(node).value);
        case Op::PayloadLength:
            if (ctx.payload.size() > std::uint64_t(kI64Max)) return fail("payload length exceeds i64");
            return EvalValue::of_int(std::int64_t(ctx.payload.size()));
        case Op::FormVersion: return EvalValue::of_int(ctx.form_version);
        case Op::ReadUnsigned: return read_unsigned(std::get<expr::ReadUnsigned>(node), ctx);
        case Op::ReadField: return read_field(std::get<expr::ReadField>(node), ctx);
        case Op::RecordSignature:
            return EvalValue::of_bool(ctx.signature == std::get<expr::RecordSignature>(node).signature);
        case Op::Equal: return equality(std::get<expr::Equal>(node), true, ctx, budget);
        case Op::NotEqual: return equality(std::get<expr::NotEqual>(node), false, ctx, budget);
        case Op::LessThan:
            return arithmetic(std::get<expr::LessThan>(node), ctx, budget,
                              [](std::int64_t l, std::int64_t r) -> Result { return EvalValue::of_bool(l < r); });
        case Op::BitSet: return bit_set(std::get<expr::BitSet>(node), ctx, budget);
        case Op::And: return short_circuit(std::get<expr::And>(node).values, false, ctx, budget);
        case Op::Or: return short_circuit(std::get<expr::Or>(node).values, true, ctx, budget);
        case Op::Not: return negation(std::get<expr::Not>(node), ctx, budget);
        case Op::Add:
            return arithmetic(std::get<expr::Add>(node), ctx, budget, [](std::int64_t l, std::int64_t r) -> Result {
                std::int64_t out;
                if (__builtin_add_overflow(l, r, &out)) return fail("signed addition overflowed");
                return EvalValue::of_int(out);
            });
        case Op::Subtract:
            return arithmetic(std::get<expr::Subtract>(node), ctx, budget, [](std::int64_t l, std::int64_t r) -> Result {
                std::int64_t out;
                if (__builtin_sub_overflow(l, r, &out)) return fail("signed subtraction overflowed");
                return EvalValue::of_int(out);
            });
        case Op::Multiply:
            return arithmetic(std::get<expr::Multiply>(node), ctx, budget, [](std::int64_t l, std::int64_t r) -> Result {
                std::int64_t out;
                if (__builtin_mul_overflow(l, r, &out)) return fail("signed multiplication overflowed");
                return EvalValue::of_int(out);
            });
        case Op::Divide:
            return arithmetic(std::get<expr::Divide>(node), ctx, budget, [](std::int64_t l, std::int64_t r) -> Result {
                if (r == 0 || (l == kI64Min && r == -1)) return fail("signed division by zero or overflowed");
                return EvalValue::of_int(l / r);  // truncates toward zero
            });
        case Op::BitCount: return bit_count(std::get<expr::BitCount>(node), ctx, budget);
        case Op::IntegerLookup: return integer_lookup(std::get<expr::IntegerLookup>(node), ctx, budget);
        case Op::Select: return choose(std::get<expr::Select>(node), ctx, budget);
    }
    return fail("unknown expression operation");
}

}  // namespace orvex::schema
