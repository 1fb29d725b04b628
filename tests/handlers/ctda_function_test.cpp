/*
 * Builds a three-function condition table with alias variant 47 and packdata variant 48 and runs
 * the shared formatter and selector cases over it. It then checks how both handlers behave when
 * built with no table: the formatter fails on display, and the selector still answers Normalize
 * but fails on UnionSelect.
 */
#include <gtest/gtest.h>

#include "ctda_function_cases.hpp"

namespace orvex::handlers::fixtures {
namespace {
namespace ctda_function_cases {

// Each entry gives index, name, an empty string, the variant of each of the three parameters, and
// per parameter whether it is aliasable; only the first parameter of 1 and 161 is aliasable.
semantic::SharedConditionTable table() {
    auto t = std::make_shared<schema::ConditionFunctionTable>();
    t->alias_variant = 47;
    t->packdata_variant = 48;
    t->functions = {{1, "GetDistance", "", {3, 1, 1}, {true, false, false}},
                    {72, "GetIsID", "", {5, 1, 1}, {false, false, false}},
                    {161, "GetIsCurrentPackage", "", {29, 1, 1}, {true, false, false}}};
    return t;
}

TEST(CtdaFunctionFormatter, TextsByKind) {
    expect_function_formatter_cases(table());
    const auto n1 = FieldValue::from_int(1);
    // With no table, display fails instead of falling back to the unknown text.
    CtdaFunctionFormatter bare(nullptr);
    EXPECT_EQ(run(bare, InvocationKind::DisplayText, &n1),
              "semantic handler format.ctda_function failed: schema package has no condition-function table");
}

TEST(SelectCtdaParameter, VariantsByFunctionTypeAndRunOn) {
    expect_parameter_selector_cases(table());
    const nlohmann::json config = {{"parameter", 1}};
    const auto v = FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(std::vector<std::uint8_t>(32, 0))));
    // Normalize needs no table and answers none; only UnionSelect reports the missing table.
    SelectCtdaParameter bare(nullptr);
    EXPECT_EQ(run(bare, InvocationKind::Normalize, &v, 1, config), "none");
    EXPECT_EQ(run(bare, InvocationKind::UnionSelect, &v, 1, config),
              "semantic handler select.ctda_parameter failed: schema package has no condition-function table");
}

}  // namespace ctda_function_cases
}  // namespace
}  // namespace orvex::handlers::fixtures
