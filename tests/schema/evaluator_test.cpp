// The expression evaluator: values, the operation budget, checked arithmetic and every failure text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <limits>
#include <string>
#include <vector>

#include "schema/evaluator.hpp"

using namespace orvex::schema;

namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

Expression I(std::int64_t v) { return Expression{expr::Int{v}}; }
Expression B(bool v) { return Expression{expr::Bool{v}}; }
Expression field(std::string path) { return Expression{expr::ReadField{std::move(path)}}; }
Expression read_unsigned(std::uint32_t offset, std::uint8_t width) { return Expression{expr::ReadUnsigned{offset, width}}; }
template <class Op>
Expression bin(Expression l, Expression r) {
    Op op;
    op.left = std::move(l);
    op.right = std::move(r);
    return Expression{std::move(op)};
}
Expression bit_set(Expression v, std::uint8_t bit) { return Expression{expr::BitSet{std::move(v), bit}}; }
Expression not_(Expression v) { return Expression{expr::Not{std::move(v)}}; }
Expression bit_count(Expression v) { return Expression{expr::BitCount{std::move(v)}}; }
Expression and_(std::vector<Expression> v) { return Expression{expr::And{std::move(v)}}; }
Expression or_(std::vector<Expression> v) { return Expression{expr::Or{std::move(v)}}; }
Expression select(Expression c, Expression t, Expression f) {
    return Expression{expr::Select{std::move(c), std::move(t), std::move(f)}};
}
Expression lookup(Expression v, std::vector<IntegerLookupCase> cases, std::int64_t def) {
    return Expression{expr::IntegerLookup{std::move(v), std::move(cases), def}};
}

std::string show(const SchemaResult<EvalValue>& r) {
    if (!r) return r.error().to_string();
    return r->is_bool() ? fmt::format("bool {}", r->bool_value) : fmt::format("int {}", r->int_value);
}

std::string eval(const Expression& e, const ExpressionContext& ctx = {}) { return show(e.evaluate(ctx)); }

const std::string kNoBool = "schema expression failed: expected boolean expression result";
const std::string kNoInt = "schema expression failed: expected integer expression result";

TEST(Evaluator, OperationsAndTheirFailures) {
    const std::vector<std::uint8_t> four{0x01, 0x02, 0x03, 0x04};
    const std::vector<std::uint8_t> max8{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    const std::vector<std::uint8_t> top8{0, 0, 0, 0, 0, 0, 0, 0x80};
    const std::vector<std::uint8_t> two{0xAA, 0xBB};
    ExpressionFieldMap fields{{"REC/0:Flags", 5}, {"REC/1:Type", -3}};
    ExpressionContext ctx;
    ctx.payload = four;
    ctx.fields = &fields;
    ctx.signature = SchemaSignature("WEAP");
    ctx.form_version = 44;
    ExpressionContext c8 = ctx;
    c8.payload = max8;
    ExpressionContext top = ctx;
    top.payload = top8;
    ExpressionContext c2 = ctx;
    c2.payload = two;
    const ExpressionContext empty;

    struct Row {
        const char* name;
        Expression e;
        const ExpressionContext* ctx;
        std::string want;
    };
    const Row rows[] = {
        {"payload_length", Expression{expr::PayloadLength{}}, &ctx, "int 4"},
        {"empty payload_length", Expression{expr::PayloadLength{}}, &empty, "int 0"},
        {"form_version", Expression{expr::FormVersion{}}, &ctx, "int 44"},
        {"read 2 at 2", read_unsigned(2, 2), &ctx, "int 1027"},
        {"read past end", read_unsigned(3, 2), &ctx, "schema expression failed: read range 3..5 exceeds payload length 4"},
        {"read empty", read_unsigned(0, 1), &empty, "schema expression failed: read range 0..1 exceeds payload length 0"},
        {"width 3", read_unsigned(0, 3), &c8, "schema expression failed: unsupported integer width 3"},
        {"width 3 range first", read_unsigned(0, 3), &c2, "schema expression failed: read range 0..3 exceeds payload length 2"},
        {"width 0", read_unsigned(4, 0), &ctx, "schema expression failed: unsupported integer width 0"},
        {"largest offset", read_unsigned(4294967295u, 255), &ctx,
         "schema expression failed: read range 4294967295..4294967550 exceeds payload length 4"},
        {"read 8 max", read_unsigned(0, 8), &c8, "int 9223372036854775807"},
        {"read 8 top bit", read_unsigned(0, 8), &top, "schema expression failed: unsigned value cannot be represented as i64"},
        {"read_field", field("REC/1:Type"), &ctx, "int -3"},
        {"read_field absent", field("REC/0:flags"), &ctx,
         "schema expression failed: field REC/0:flags is unavailable at this grammar position"},
        {"read_field no map", field("REC/0:Flags"), &empty,
         "schema expression failed: field REC/0:Flags is unavailable at this grammar position"},
        {"signature", Expression{expr::RecordSignature{SchemaSignature("WEAP")}}, &ctx, "bool true"},
        {"other signature", Expression{expr::RecordSignature{SchemaSignature("WEAp")}}, &ctx, "bool false"},
        {"equal kinds differ", bin<expr::Equal>(I(1), B(true)), &ctx, "bool false"},
        {"not_equal kinds differ", bin<expr::NotEqual>(I(1), B(true)), &ctx, "bool true"},
        {"equal bools", bin<expr::Equal>(B(false), B(false)), &ctx, "bool true"},
        {"less_than", bin<expr::LessThan>(I(-1), I(0)), &ctx, "bool true"},
        {"less_than left bool first", bin<expr::LessThan>(B(true), field("missing")), &ctx, kNoInt},
        {"less_than right bool", bin<expr::LessThan>(I(1), B(true)), &ctx, kNoInt},
        {"bit 63 of -1", bit_set(I(-1), 63), &ctx, "bool true"},
        {"bit 2 of field", bit_set(field("REC/0:Flags"), 2), &ctx, "bool true"},
        {"bit 1 of field", bit_set(field("REC/0:Flags"), 1), &ctx, "bool false"},
        {"bit 64 before value", bit_set(field("missing"), 64), &ctx, "schema expression failed: bit index must be below 64"},
        {"bit_set of bool", bit_set(B(true), 0), &ctx, kNoInt},
        {"and short circuit", and_({B(false), I(5)}), &ctx, "bool false"},
        {"and int element", and_({B(true), I(5)}), &ctx, kNoBool},
        {"and empty", and_({}), &ctx, "bool true"},
        {"or empty", or_({}), &ctx, "bool false"},
        {"or short circuit", or_({B(true), field("missing")}), &ctx, "bool true"},
        {"or int element", or_({B(false), I(0)}), &ctx, kNoBool},
        {"not", not_(B(false)), &ctx, "bool true"},
        {"not int", not_(I(0)), &ctx, kNoBool},
        {"add", bin<expr::Add>(I(40), I(2)), &ctx, "int 42"},
        {"add overflow", bin<expr::Add>(I(kMax), I(1)), &ctx, "schema expression failed: signed addition overflowed"},
        {"add underflow", bin<expr::Add>(I(kMin), I(-1)), &ctx, "schema expression failed: signed addition overflowed"},
        {"subtract", bin<expr::Subtract>(I(kMin + 1), I(1)), &ctx, "int -9223372036854775808"},
        {"subtract overflow", bin<expr::Subtract>(I(kMin), I(1)), &ctx,
         "schema expression failed: signed subtraction overflowed"},
        {"subtract overflow up", bin<expr::Subtract>(I(0), I(kMin)), &ctx,
         "schema expression failed: signed subtraction overflowed"},
        {"multiply", bin<expr::Multiply>(I(-3), I(7)), &ctx, "int -21"},
        {"multiply overflow", bin<expr::Multiply>(I(4294967296), I(4294967296)), &ctx,
         "schema expression failed: signed multiplication overflowed"},
        {"multiply min by -1", bin<expr::Multiply>(I(kMin), I(-1)), &ctx,
         "schema expression failed: signed multiplication overflowed"},
        {"divide truncates", bin<expr::Divide>(I(7), I(-2)), &ctx, "int -3"},
        {"divide negative", bin<expr::Divide>(I(-7), I(2)), &ctx, "int -3"},
        {"divide by zero", bin<expr::Divide>(I(1), I(0)), &ctx, "schema expression failed: signed division by zero or overflowed"},
        {"divide min by -1", bin<expr::Divide>(I(kMin), I(-1)), &ctx,
         "schema expression failed: signed division by zero or overflowed"},
        {"divide min by 1", bin<expr::Divide>(I(kMin), I(1)), &ctx, "int -9223372036854775808"},
        {"divide bool", bin<expr::Divide>(I(1), B(false)), &ctx, kNoInt},
        {"bit_count -1", bit_count(I(-1)), &ctx, "int 64"},
        {"bit_count 0", bit_count(I(0)), &ctx, "int 0"},
        {"lookup first equal input", lookup(I(2), {{1, 10}, {2, 20}, {2, 30}}, -1), &ctx, "int 20"},
        {"lookup unsorted", lookup(I(1), {{5, 50}, {1, 10}}, -1), &ctx, "int 10"},
        {"lookup default", lookup(I(9), {{1, 10}}, -1), &ctx, "int -1"},
        {"lookup no cases", lookup(I(9), {}, 7), &ctx, "int 7"},
        {"lookup bool value", lookup(B(true), {}, 7), &ctx, kNoInt},
        {"select untaken branch fails", select(B(true), I(1), field("missing")), &ctx, "int 1"},
        {"select false branch", select(B(false), field("missing"), B(true)), &ctx, "bool true"},
        {"select int condition", select(I(1), I(1), I(2)), &ctx, kNoBool},
        {"operand error passes up", bin<expr::Add>(field("missing"), bin<expr::Divide>(I(1), I(0))), &ctx,
         "schema expression failed: field missing is unavailable at this grammar position"},
    };
    for (const Row& r : rows) EXPECT_EQ(eval(r.e, *r.ctx), r.want) << r.name;
}

TEST(Evaluator, ValueConversions) {
    EXPECT_EQ(EvalValue::of_int(5).as_int().value(), 5);
    EXPECT_EQ(EvalValue::of_bool(true).as_int().error().to_string(), kNoInt);
    EXPECT_EQ(EvalValue::of_int(1).as_bool().error().to_string(), kNoBool);
    EXPECT_NE(EvalValue::of_int(1), EvalValue::of_bool(true));
    EXPECT_EQ(EvalValue::of_bool(true), EvalValue::of_bool(true));
}

// `n` nodes: a chain of n - 1 "not" over one constant.
Expression not_chain(std::size_t n) {
    Expression e = B(false);
    for (std::size_t i = 1; i < n; ++i) e = not_(std::move(e));
    return e;
}

TEST(Evaluator, BudgetOf1024Operations) {
    EXPECT_EQ(eval(not_chain(1024)), "bool true");
    EXPECT_EQ(eval(not_chain(1025)), "schema expression failed: operation budget exhausted");

    // An and over 1023 trues: 1024 nodes; a false first stops at 2 nodes whatever follows.
    std::vector<Expression> trues(1023, B(true));
    EXPECT_EQ(eval(and_(trues)), "bool true");
    trues.push_back(B(true));
    EXPECT_EQ(eval(and_(trues)), "schema expression failed: operation budget exhausted");
    trues.insert(trues.begin(), B(false));
    EXPECT_EQ(eval(and_(trues)), "bool false");

    // Lookup cases are charged: 1 + 1 + 1022 cases matching at the last = 1024.
    std::vector<IntegerLookupCase> cases;
    for (std::int64_t i = 0; i < 1022; ++i) cases.push_back({i, i * 2});
    EXPECT_EQ(eval(lookup(I(1021), cases, -1)), "int 2042");
    cases.push_back({1022, 0});
    EXPECT_EQ(eval(lookup(I(5000), cases, -1)), "schema expression failed: operation budget exhausted");
    // Cases after the match are not charged.
    EXPECT_EQ(eval(lookup(I(0), cases, -1)), "int 0");

    // The untaken branch of a select is not charged.
    EXPECT_EQ(eval(select(B(true), I(1), not_chain(2000))), "int 1");
    // Each top-level evaluation starts afresh; evaluate_inner charges the caller's budget.
    const Expression e = not_chain(1000);
    EXPECT_EQ(eval(e), "bool true");
    EXPECT_EQ(eval(e), "bool true");
    std::uint32_t budget = 999;
    EXPECT_EQ(show(e.evaluate_inner({}, budget)), "schema expression failed: operation budget exhausted");
    EXPECT_EQ(budget, 0u);
    budget = 1500;
    EXPECT_EQ(show(e.evaluate_inner({}, budget)), "bool true");
    EXPECT_EQ(budget, 500u);
}

}  // namespace

TEST(ExpressionFieldMap, SetFindEraseAndReuseAfterClear) {
    ExpressionFieldMap map;
    EXPECT_TRUE(map.emplace("A/0:x", 1).second);
    EXPECT_FALSE(map.emplace("A/0:x", 9).second);  // present: unchanged
    map.insert_or_assign("A/1:y", 2);
    map.insert_or_assign("A/2:z", 3);
    map.insert_or_assign("A/1:y", 20);
    EXPECT_EQ(map, (ExpressionFieldMap{{"A/2:z", 3}, {"A/0:x", 1}, {"A/1:y", 20}}));  // any order
    EXPECT_NE(map, (ExpressionFieldMap{{"A/2:z", 3}, {"A/0:x", 1}}));
    EXPECT_FALSE(map.contains("A/1"));  // a prefix is another key

    // Erasing moves the last entry into the gap; the others keep their values.
    map.erase(map.find("A/0:x"));
    EXPECT_EQ(map, (ExpressionFieldMap{{"A/1:y", 20}, {"A/2:z", 3}}));

    // After clear() the kept entries are reused without their old keys or values showing.
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find("A/1:y"), map.end());
    map["B/0:w"] += 5;
    EXPECT_EQ(map, (ExpressionFieldMap{{"B/0:w", 5}}));

    // A moved-from map is empty; a copy is equal and independent.
    ExpressionFieldMap copy = map;
    ExpressionFieldMap moved = std::move(map);
    EXPECT_TRUE(map.empty());  // NOLINT(bugprone-use-after-move): moving leaves it empty
    copy.insert_or_assign("B/0:w", 6);
    EXPECT_EQ(moved, (ExpressionFieldMap{{"B/0:w", 5}}));
}
