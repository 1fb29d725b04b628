// Reading the condition-function table.
#include <gtest/gtest.h>

#include "model_fixtures.hpp"
#include "schema/condition_table.hpp"
#include "schema/condition_table_reader.hpp"

namespace orvex::schema {
namespace {

using namespace orvex::test;
using testing::Entries;
using testing::message;
using testing::replaced;

cbor::DecodeResult<ConditionFunctionTable> decode_table(const Cbor& c) {
    return testing::read_stream_map(
        c, [](cbor::Reader& r, cbor::Container& m) { return read_condition_function_table(r, m); });
}

Entries function_entries() {
    return {{"index", 14},
            {"name", "GetActorValue"},
            {"description", ""},
            {"parameter_variants", Cbor::array({5, 1, 1})},
            {"aliasable_parameters", Cbor::array({true, false, false})}};
}

Cbor table_with(Cbor function) {
    return Cbor::map(
        {{"alias_variant", 47}, {"packdata_variant", 48}, {"functions", Cbor::array({std::move(function)})}});
}

std::string read_function(const Entries& e) { return message(decode_table(table_with(Cbor::map(e)))); }

TEST(ConditionTableReader, ReadsTable) {
    auto t = decode_table(
        Cbor::map({{"alias_variant", 47},
                   {"packdata_variant", 48},
                   {"functions", Cbor::array({Cbor::map(function_entries()),
                                              Cbor::map({{"aliasable_parameters", Cbor::array({false, false, true})},
                                                         {"parameter_variants", Cbor::bytes("\x01\x02\x03\x04")},
                                                         {"description", "d"},
                                                         {"name", "GetLocked"},
                                                         {"index", 5},
                                                         {"extra", Cbor::map({{"x", 1}})}})})}}));
    ASSERT_TRUE(t) << message(t);
    EXPECT_EQ(t->alias_variant, std::optional<std::uint16_t>(47));
    EXPECT_EQ(t->packdata_variant, std::optional<std::uint16_t>(48));
    ASSERT_EQ(t->functions.size(), 2u);
    // Out of index order, as given: the order is checked by validation, not here.
    EXPECT_EQ(t->functions[0], (ConditionFunction{14, "GetActorValue", "", {5, 1, 1}, {true, false, false}}));
    EXPECT_EQ(t->functions[1], (ConditionFunction{5, "GetLocked", "d", {1, 2, 3}, {false, false, true}}));

    auto empty = decode_table(Cbor::map({{"alias_variant", Cbor::null()}, {"functions", Cbor::array({})}}));
    ASSERT_TRUE(empty) << message(empty);
    EXPECT_FALSE(empty->alias_variant.has_value());
    EXPECT_FALSE(empty->packdata_variant.has_value());
    EXPECT_TRUE(empty->functions.empty());
    EXPECT_TRUE(decode_table(Cbor::map({{"functions", Cbor::bytes("")}}))->functions.empty());
}

TEST(ConditionTableReader, TableFailures) {
    struct Row {
        Cbor table;
        std::string want;
    };
    const Row rows[] = {
        {Cbor::map({{"alias_variant", 47}}), "missing field `functions`"},
        {Cbor::map({{"functions", Cbor::array({})}, {"functions", Cbor::array({})}}), "duplicate field `functions`"},
        {Cbor::map({{"alias_variant", Cbor::null()}, {"alias_variant", 1}, {"functions", Cbor::array({})}}),
         "duplicate field `alias_variant`"},
        {Cbor::map({{"alias_variant", 65535}, {"functions", Cbor::array({})}}), "ok"},
        {Cbor::map({{"alias_variant", 65536}, {"functions", Cbor::array({})}}), "integer too large"},
        {Cbor::map({{"packdata_variant", -1}, {"functions", Cbor::array({})}}), "unexpected negative integer"},
        {Cbor::map({{"packdata_variant", "x"}, {"functions", Cbor::array({})}}),
         "invalid type: string, expected integer"},
        {Cbor::map({{"functions", Cbor::bytes("\x03")}}),
         "invalid type: integer `3`, expected struct ConditionFunction"},
        {Cbor::map({{"functions", Cbor::array({5})}}), "invalid type: integer `5`, expected map"},
        {Cbor::map({{"functions", 5}}), "invalid type: integer `5`, expected array"},
        {Cbor::map({{Cbor::array({}), 5}}), "invalid type: sequence, expected str or bytes"},
    };
    for (const Row& row : rows) EXPECT_EQ(message(decode_table(row.table)), row.want);
}

TEST(ConditionTableReader, FunctionFailures) {
    struct Row {
        const char* key;
        std::optional<Cbor> value;  // absent: the key left out
        std::string want;
    };
    const Row rows[] = {
        {"index", -1, "ok"},
        {"index", 2147483647, "ok"},
        {"index", 2147483648ll, "invalid value: integer `2147483648`, expected i32"},
        {"index", -2147483649ll, "invalid value: integer `-2147483649`, expected i32"},
        {"index", Cbor::tag(2, Cbor::bytes(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00", 9))),
         "integer too large"},
        {"index", 1.0, "invalid type: floating point `1.0`, expected integer"},
        {"index", std::nullopt, "missing field `index`"},
        {"description", std::nullopt, "missing field `description`"},
        {"name", 1, "invalid type: integer `1`, expected string"},
        {"parameter_variants", Cbor::array({1, 1}), "invalid length 2, expected an array of length 3"},
        {"parameter_variants", Cbor::array({1, 1, 1, 1}), "invalid length 4, expected an array of length 3"},
        {"parameter_variants", Cbor::array({1, 1, 1, 1}).indefinite(),
         "invalid length 4, expected an array of length 3"},
        {"parameter_variants", Cbor::array({1, 65536, 1}), "integer too large"},
        {"parameter_variants", Cbor::array({1, Cbor::null(), 1}), "invalid type: null, expected integer"},
        {"parameter_variants", Cbor::bytes("\x01\x02"), "invalid length 2, expected an array of length 3"},
        {"parameter_variants", Cbor::tag(4, Cbor::array({Cbor::tag(5, 1), 2, 3})), "ok"},
        {"aliasable_parameters", Cbor::array({false, true}), "invalid length 2, expected an array of length 3"},
        {"aliasable_parameters", Cbor::array({0, 1, 0}), "expected bool"},
        {"aliasable_parameters", Cbor::bytes(""), "invalid length 0, expected an array of length 3"},
        {"aliasable_parameters", Cbor::bytes("\x01\x00\x00"), "invalid type: integer `1`, expected a boolean"},
        {"aliasable_parameters", "x", "invalid type: string, expected array"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(read_function(replaced(function_entries(), row.key, row.value)), row.want) << row.key;

    EXPECT_EQ(read_function({{"name", "a"}}), "missing field `index`");
    Entries twice = function_entries();
    twice.emplace_back("name", "again");
    EXPECT_EQ(read_function(twice), "duplicate field `name`");
    EXPECT_EQ(decode_table(table_with(Cbor::map(replaced(function_entries(), "index", -1))))->functions[0].index, -1);
}

}  // namespace
}  // namespace orvex::schema
