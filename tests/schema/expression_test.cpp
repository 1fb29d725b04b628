// Reading expressions (map and array forms, buffered and from the stream) and array counts.
#include <gtest/gtest.h>

#include "schema/array_count.hpp"
#include "schema/array_count_reader.hpp"
#include "schema/typed_reader.hpp"
#include "schema/expression.hpp"
#include "schema/expression_reader.hpp"
#include "schema_test_util.hpp"

namespace orvex::schema {
namespace {

using namespace orvex::test;
using testing::item_of;
using testing::message;

const std::string kOps =
    "one of `bool`, `int`, `payload_length`, `form_version`, `read_unsigned`, `read_field`, `record_signature`, `equal`, "
    "`not_equal`, `less_than`, `bit_set`, `and`, `or`, `not`, `add`, `subtract`, `multiply`, `divide`, `bit_count`, "
    "`integer_lookup`, `select`";

Expression num(std::int64_t v) { return {expr::Int{v}}; }
Expression field(std::string p) { return {expr::ReadField{std::move(p)}}; }
template <class T>
Expression binary(Expression l, Expression r) {
    T t;
    t.left = std::move(l);
    t.right = std::move(r);
    return {std::move(t)};
}
template <class T>
Expression unary(Expression v) {
    T t;
    t.value = std::move(v);
    return {std::move(t)};
}

cbor::DecodeResult<Expression> buffered(const Cbor& c) { return read_expression(item_of(c)); }
cbor::DecodeResult<Expression> streamed(const Cbor& c) {
    const Bytes b = c.encode();
    cbor::Reader r(b);
    return read_expression(r);
}

const Cbor kOne = op("int", {{"value", 1}});
const Cbor kPath = op("read_field", {{"path", "A/0:Flags"}});

struct OpCase {
    Cbor map_form;
    Cbor array_form;
    Expression expected;
};

std::vector<OpCase> every_operation() {
    expr::IntegerLookup lookup;
    lookup.value = field("A/0:Flags");
    lookup.cases = {{1, 10}, {-2, 20}};
    lookup.default_value = -7;
    expr::Select select;
    select.condition = Expression{expr::Bool{true}};
    select.if_true = num(1);
    select.if_false = field("A/0:Flags");
    expr::BitSet bit_set;
    bit_set.value = field("A/0:Flags");
    bit_set.bit = 64;
    expr::And and_op;
    and_op.values = {Expression{expr::Bool{false}}, num(1)};
    const Cbor two_values = Cbor::array({op("bool", {{"value", false}}), kOne});
    const Cbor cases = Cbor::array({Cbor::map({{"input", 1}, {"output", 10}}), Cbor::array({-2, 20})});

    return {
        {op("bool", {{"value", true}}), Cbor::array({"bool", true}), Expression{expr::Bool{true}}},
        {op("int", {{"value", -9223372036854775807ll - 1}}), Cbor::array({"int", -9223372036854775807ll - 1}),
         num(-9223372036854775807ll - 1)},
        {op("payload_length", {{"value", 1}, {"left", "x"}, {-1, 0}, {Cbor::array({}), 1}}), Cbor::array({"payload_length"}), Expression{expr::PayloadLength{}}},
        {op("form_version"), Cbor::array({3}), Expression{expr::FormVersion{}}},
        {op("read_unsigned", {{"width", 3}, {"offset", 4294967295u}}), Cbor::array({"read_unsigned", 4294967295u, 3}),
         Expression{expr::ReadUnsigned{4294967295u, 3}}},
        {kPath, Cbor::array({"read_field", Cbor::bytes("A/0:Flags")}), field("A/0:Flags")},
        {op("record_signature", {{"signature", sig("NPC_")}}), Cbor::array({6, sig("NPC_")}),
         Expression{expr::RecordSignature{SchemaSignature("NPC_")}}},
        {op("equal", {{"right", kPath}, {"left", kOne}}), Cbor::array({"equal", kOne, kPath}), binary<expr::Equal>(num(1), field("A/0:Flags"))},
        {op("not_equal", {{"left", kOne}, {"right", kOne}}), Cbor::array({"not_equal", kOne, kOne}), binary<expr::NotEqual>(num(1), num(1))},
        {op("less_than", {{"left", kOne}, {"right", kOne}}), Cbor::array({"less_than", kOne, kOne}), binary<expr::LessThan>(num(1), num(1))},
        {op("bit_set", {{"value", kPath}, {"bit", 64}}), Cbor::array({"bit_set", kPath, 64}), Expression{bit_set}},
        {op("and", {{"left", kOne}, {"values", two_values}}), Cbor::array({"and", two_values}), Expression{and_op}},
        {op("or", {{"values", Cbor::array({})}}), Cbor::array({"or", Cbor::array({})}), Expression{expr::Or{}}},
        {op("not", {{"value", kOne}}), Cbor::array({"not", kOne}), unary<expr::Not>(num(1))},
        {op("add", {{"left", kOne}, {"right", kOne}}), Cbor::array({"add", kOne, kOne}), binary<expr::Add>(num(1), num(1))},
        {op("subtract", {{"left", kOne}, {"right", kOne}}), Cbor::array({"subtract", kOne, kOne}), binary<expr::Subtract>(num(1), num(1))},
        {op("multiply", {{"left", kOne}, {"right", kOne}}), Cbor::array({"multiply", kOne, kOne}), binary<expr::Multiply>(num(1), num(1))},
        {op("divide", {{"left", kOne}, {"right", kOne}}), Cbor::array({"divide", kOne, kOne}), binary<expr::Divide>(num(1), num(1))},
        {op("bit_count", {{"value", kPath}}), Cbor::array({"bit_count", kPath}), unary<expr::BitCount>(field("A/0:Flags"))},
        {op("integer_lookup", {{"value", kPath}, {"cases", cases}, {"default", -7}}),
         Cbor::array({"integer_lookup", kPath, cases, -7}), Expression{lookup}},
        {op("select", {{"condition", op("bool", {{"value", true}})}, {"if_true", kOne}, {"if_false", kPath}}),
         Cbor::array({"select", Cbor::array({"bool", true}), Cbor::array({1, 1}), kPath}), Expression{select}},
    };
}

TEST(Expression, EveryOperationInBothForms) {
    const auto cases = every_operation();
    ASSERT_EQ(cases.size(), kExpressionOpNames.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(std::size_t(c.expected.op()), i);
        for (const Cbor* form : {&c.map_form, &c.array_form}) {
            auto b = buffered(*form);
            ASSERT_TRUE(b) << kExpressionOpNames[i] << ": " << b.error().diagnostic();
            EXPECT_EQ(*b, c.expected) << kExpressionOpNames[i];
        }
        // From the stream, the outermost operation is named by its name.
        auto s = streamed(c.map_form);
        ASSERT_TRUE(s) << kExpressionOpNames[i] << ": " << s.error().diagnostic();
        EXPECT_EQ(*s, c.expected) << kExpressionOpNames[i];
        if (i != 3 && i != 6) {
            auto sa = streamed(c.array_form);
            ASSERT_TRUE(sa) << kExpressionOpNames[i] << ": " << sa.error().diagnostic();
            EXPECT_EQ(*sa, c.expected);
        }
    }
    // Operation indexes, in any operand, and a deep copy that compares equal.
    auto by_index = buffered(Cbor::map({{"op", 19}, {"value", op(5, {{"path", "p"}})}, {"cases", Cbor::array({})}, {"default", 3}}));
    ASSERT_TRUE(by_index);
    EXPECT_EQ(by_index->op(), Expression::Op::IntegerLookup);
    const Expression copy = *by_index;
    EXPECT_EQ(copy, *by_index);
    EXPECT_EQ(copy.get_if<expr::IntegerLookup>()->value->name(), "read_field");
}

TEST(Expression, FailureMessages) {
    struct Case {
        Cbor in;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {5, "invalid type: integer `5`, expected internally tagged enum Expression"},
        {Cbor::null(), "invalid type: Option value, expected internally tagged enum Expression"},
        {Cbor::map({{"value", 1}}), "missing field `op`"},
        {Cbor::array({}), "missing field `op`"},
        {Cbor::map({{"op", "int"}, {"value", 1}, {Cbor::bytes("op"), "int"}}), "duplicate field `op`"},
        {op("Equal"), "unknown variant `Equal`, expected " + kOps},
        {op(21), "invalid value: integer `21`, expected variant index 0 <= i < 21"},
        {op(1.0), "invalid type: floating point `1.0`, expected variant identifier"},
        {op("int"), "missing field `value`"},
        {op("int", {{"value", 9223372036854775808ull}}), "invalid value: integer `9223372036854775808`, expected i64"},
        {op("int", {{"value", 1}, {"value", 2}}), "duplicate field `value`"},
        {op("int", {{"value", 1}, {0, 2}}), "duplicate field `value`"},
        {op("read_unsigned", {{"offset", 4294967296ull}, {"width", 1}}), "invalid value: integer `4294967296`, expected u32"},
        {op("read_unsigned"), "missing field `offset`"},
        {op("read_unsigned", {{"offset", 1}}), "missing field `width`"},
        {op("bit_set", {{"value", kOne}, {"bit", 256}}), "invalid value: integer `256`, expected u8"},
        {op("not", {{"value", Cbor::null()}}), "invalid type: Option value, expected internally tagged enum Expression"},
        {op("and", {{"values", kOne}}), "invalid type: map, expected a sequence"},
        {op("and", {{"values", Cbor::array({kOne, op("nope")})}}), "unknown variant `nope`, expected " + kOps},
        {op("equal", {{"left", kOne}, {"right", Cbor::map({})}}), "missing field `op`"},
        {op("integer_lookup", {{"value", kOne}, {"cases", Cbor::array({Cbor::map({{"input", 1}})})}, {"default", 0}}),
         "missing field `output`"},
        {op("integer_lookup", {{"value", kOne}, {"cases", Cbor::array({Cbor::array({1})})}, {"default", 0}}),
         "invalid length 1, expected struct IntegerLookupCase with 2 elements"},
        {op("integer_lookup", {{"value", kOne}, {"cases", Cbor::array({7})}, {"default", 0}}),
         "invalid type: integer `7`, expected struct IntegerLookupCase"},
        {op("record_signature", {{"signature", sig("NPC")}}), "invalid length 3, expected an array of length 4"},
        {op("read_field", {{"path", Cbor::bytes("\xFF")}}), "invalid value: byte array, expected a string"},
        {Cbor::array({"read_unsigned", 1}), "invalid length 1, expected struct variant Expression::ReadUnsigned with 2 elements"},
        {Cbor::array({"int", 1, 2}), "invalid length 2, expected 1 element in sequence"},
        {Cbor::array({"payload_length", 1}), "invalid length 1, expected 0 elements in sequence"},
        {op("select", {{"condition", kOne}, {"if_true", kOne}}), "missing field `if_false`"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(buffered(c.in)), c.expected);
}

TEST(Expression, StreamFormOfARootCondition) {
    struct Case {
        Cbor in;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {op(19, {{"value", kOne}, {"cases", Cbor::array({})}, {"default", 0}}), "invalid type: integer `19`, expected str or bytes"},
        {Cbor::array({19, kOne, Cbor::array({}), 0}), "invalid type: integer `19`, expected str or bytes"},
        {op(Cbor::bytes("Equal")), "unknown variant `Equal`, expected " + kOps},
        {op(std::string(4097, 'x')), "invalid type: string, expected str or bytes"},
        {op("not", {{"value", op(13, {{"value", op("bool", {{"value", true}})}})}}), "ok"},
        {op("not", {{"value", Cbor::tag(1, kOne)}}), "untagged and internally tagged enums do not support enum input"},
        {op("not", {{"value", Cbor::tag(2, Cbor::bytes("\x01"))}}), "invalid type: integer `1` as u128, expected any value"},
        {Cbor::tag(1, kOne), "invalid type: enum, expected internally tagged enum Expression"},
        {Cbor::tag(3, Cbor::bytes("\x01")), "invalid type: integer `-2` as i128, expected internally tagged enum Expression"},
        {"int", "invalid type: string \"int\", expected internally tagged enum Expression"},
        {Cbor::bytes("int"), "invalid type: byte array, expected internally tagged enum Expression"},
        {Cbor::map({{"value", 1}}).indefinite(), "missing field `op`"},
        {Cbor::array({}).indefinite(), "missing field `op`"},
        {op("int", {{"value", 1}}).indefinite(), "ok"},
        {Cbor::map({{"op", "int"}, {"op", "int"}}), "duplicate field `op`"},
        {Cbor::map({{"op", "int"}}).declared(2), R"(Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }))"},
    };
    for (const auto& c : cases) EXPECT_EQ(message(streamed(c.in)), c.expected);

    // Nesting counts against the decoder's limit while reading from the stream.
    Bytes deep;
    for (int i = 0; i < 300; ++i) append(deep, Cbor::map({{"op", "not"}}).declared(2).encode()), append(deep, Cbor("value").encode());
    append(deep, kOne.encode());
    cbor::Reader r(deep);
    EXPECT_EQ(testing::outcome(read_expression(r)), "RecursionLimitExceeded");
}

std::string count(const Cbor& c) { return message(read_array_count(item_of(c))); }
ArrayCount count_value(const Cbor& c) {
    auto r = read_array_count(item_of(c));
    if (!r) throw std::runtime_error(r.error().diagnostic());
    return *r;
}

TEST(ArrayCount, EveryKind) {
    const IntegerType u32{4, false, ByteOrder::LittleEndian};
    struct Case {
        Cbor in;
        ArrayCount expected;
    };
    const std::vector<Case> cases = {
        {tagged("kind", "fixed", {{"count", 4}}), {count::Fixed{4}}},
        {Cbor::array({"fixed", 3}), {count::Fixed{3}}},
        {tagged("kind", 0, {{"count", 2}}), {count::Fixed{2}}},
        {tagged("kind", "prefixed", {{"integer", integer_type(4)}}), {count::Prefixed{u32, std::nullopt}}},
        {tagged("kind", "prefixed", {{"integer", integer_type(4)}, {"terminator", Cbor::null()}, {"square", true}}),
         {count::Prefixed{u32, std::nullopt}}},
        {tagged("kind", "prefixed", {{"integer", integer_type(3, true)}, {"terminator", 0}}),
         {count::Prefixed{{3, true, ByteOrder::LittleEndian}, 0}}},
        {tagged("kind", "packed_prefixed", {{"square", false}}), {count::PackedPrefixed{false, std::nullopt}}},
        {Cbor::array({"packed_prefixed", true, 255}), {count::PackedPrefixed{true, 255}}},
        {tagged("kind", "squared_prefixed", {{"integer", integer_type(2)}}),
         {count::SquaredPrefixed{{2, false, ByteOrder::LittleEndian}, std::nullopt}}},
        {tagged("kind", "expression", {{"expression", op("int", {{"value", -1}})}}), {count::ExpressionCount{num(-1)}}},
        {Cbor::array({4, Cbor::array({18, kPath})}), {count::ExpressionCount{unary<expr::BitCount>(field("A/0:Flags"))}}},
        {tagged("kind", "callback", {{"callback_id", ""}}), {count::Callback{""}}},
        {tagged("kind", Cbor::bytes("callback"), {{Cbor::bytes("callback_id"), "array.count"}}), {count::Callback{"array.count"}}},
        {tagged("kind", "remainder", {{"count", 3}}), {count::Remainder{}}},
        {tagged("kind", "remainder", {{-1, 3}, {1.5, Cbor::map({})}}), {count::Remainder{}}},
        {Cbor::map({{"kind", 6}}), {count::Remainder{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(count_value(c.in), c.expected) << c.expected.name();
}

TEST(ArrayCount, FailureMessages) {
    const std::string kinds =
        "one of `fixed`, `prefixed`, `packed_prefixed`, `squared_prefixed`, `expression`, `callback`, `remainder`";
    struct Case {
        Cbor in;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"fixed", "invalid type: string \"fixed\", expected internally tagged enum ArrayCount"},
        {Cbor::map({{"count", 1}}), "missing field `kind`"},
        {Cbor::map({{"kind", "fixed"}, {"kind", "fixed"}, {"count", 1}}), "duplicate field `kind`"},
        {Cbor::map({{"kind", 7}}), "invalid value: integer `7`, expected variant index 0 <= i < 7"},
        {Cbor::map({{"kind", "Fixed"}}), "unknown variant `Fixed`, expected " + kinds},
        {Cbor::map({{"kind", true}}), "invalid type: boolean `true`, expected variant identifier"},
        {tagged("kind", "fixed", {{"count", 4294967296ull}}), "invalid value: integer `4294967296`, expected u32"},
        {tagged("kind", "fixed", {{"count", -1}}), "invalid value: integer `-1`, expected u32"},
        {tagged("kind", "fixed"), "missing field `count`"},
        {tagged("kind", "prefixed", {{"integer", integer_type(4)}, {"terminator", 256}}), "invalid value: integer `256`, expected u8"},
        {tagged("kind", "prefixed", {{"terminator", 0}}), "missing field `integer`"},
        {tagged("kind", "squared_prefixed"), "missing field `integer`"},
        {tagged("kind", "packed_prefixed"), "missing field `square`"},
        {tagged("kind", "expression"), "missing field `expression`"},
        {tagged("kind", "expression", {{"expression", op(21)}}), "invalid value: integer `21`, expected variant index 0 <= i < 21"},
        {tagged("kind", "callback"), "missing field `callback_id`"},
        {tagged("kind", "callback", {{"callback_id", 1}}), "invalid type: integer `1`, expected a string"},
        {Cbor::array({"fixed"}), "invalid length 0, expected struct variant ArrayCount::Fixed with 1 element"},
        {Cbor::array({"prefixed", integer_type(4)}), "invalid length 1, expected struct variant ArrayCount::Prefixed with 2 elements"},
        {Cbor::array({"remainder", 1}), "invalid length 1, expected 0 elements in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(count(c.in), c.expected);
}

}  // namespace
}  // namespace orvex::schema
