/*
 * Checks handler_values_equal on pairs of FieldValues, each pair in both orders so the relation
 * must also hold reversed. The table shows that int, uint, enum and flags values compare by
 * number, so int -1 and the uint maximum differ. Floats compare by bit pattern: 0.0 and -0.0
 * differ, one NaN equals itself and a NaN with other payload bits does not. Strings compare by
 * content whatever their storage but never equal bytes, and form ids equal only form ids. Structs
 * compare by member node id and value, and arrays element by element.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "semantic/value_equality.hpp"

namespace orvex::semantic {
namespace {
namespace value_equality_cases {

using semantic::FieldValue;
using semantic::SharedBytes;

// An enum with no name, so only its number takes part.
FieldValue enum_of(std::int64_t v) { return FieldValue(semantic::EnumValue{v, std::nullopt}); }
FieldValue flags_of(std::uint64_t v) { return FieldValue(semantic::FlagsValue{v, {}}); }
FieldValue form_id(std::uint32_t v) { return FieldValue(semantic::FormIdValue{v, {}}); }
// A struct with one member, node_id giving both the member's node and its span end, so two structs
// with the same node also share the span.
FieldValue member_struct(std::uint32_t node_id, FieldValue v) {
    semantic::StructValue s;
    auto& m = s.members.emplace_back();
    m.node_id = node_id;
    m.value = std::move(v);
    m.span_end = node_id;  // spans are not compared
    return FieldValue(std::move(s));
}
// Wraps an element list as an array value.
FieldValue array_of(semantic::ElementList items) { return FieldValue(semantic::ArrayValue{std::move(items)}); }

TEST(HandlerValuesEqual, ComparesAsTheAfterSetPassesDo) {
    // Two NaNs that differ only in their low payload bits.
    const double nan_a = std::bit_cast<double>(0x7FF8000000000001ull);
    const double nan_b = std::bit_cast<double>(0x7FF8000000000002ull);
    struct Case {
        const char* what;
        FieldValue a, b;
        bool equal;
    };
    const Case cases[] = {
        {"enum 3 and uint 3", enum_of(3), FieldValue::from_uint(3), true},
        {"flags and int", flags_of(5), FieldValue::from_int(5), true},
        {"int -1 and uint max", FieldValue::from_int(-1), FieldValue::from_uint(std::numeric_limits<std::uint64_t>::max()), false},
        {"int and float", FieldValue::from_int(1), FieldValue::from_float(1.0), false},
        {"0.0 and -0.0", FieldValue::from_float(0.0), FieldValue::from_float(-0.0), false},
        {"same NaN", FieldValue::from_float(nan_a), FieldValue::from_float(nan_a), true},
        {"other NaN payload", FieldValue::from_float(nan_a), FieldValue::from_float(nan_b), false},
        {"texts", FieldValue::from_string(SharedBytes::copy_of("ab")), FieldValue::from_string(SharedBytes::borrowed("ab")), true},
        {"text and bytes", FieldValue::from_string(SharedBytes::copy_of("ab")), FieldValue::from_bytes(SharedBytes::copy_of("ab")), false},
        {"form ids", form_id(7), form_id(7), true},
        {"form id and uint", form_id(7), FieldValue::from_uint(7), false},
        {"structs by node and value", member_struct(4, FieldValue::from_int(1)), member_struct(4, FieldValue::from_uint(1)), true},
        {"structs of other nodes", member_struct(4, FieldValue::from_int(1)), member_struct(5, FieldValue::from_int(1)), false},
        {"arrays", array_of({FieldValue::from_int(1)}), array_of({enum_of(1)}), true},
        {"arrays of other lengths", array_of({FieldValue::from_int(1)}), array_of({}), false},
        {"absent", FieldValue::absent(), FieldValue::absent(), true},
        {"absent and int", FieldValue::absent(), FieldValue::from_int(0), false},
    };
    for (const auto& c : cases) {
        // Each case also runs reversed, so a one-sided comparison would fail here.
        EXPECT_EQ(handler_values_equal(c.a, c.b), c.equal) << c.what;
        EXPECT_EQ(handler_values_equal(c.b, c.a), c.equal) << c.what << " (reversed)";
    }
}

}  // namespace value_equality_cases
}  // namespace
}  // namespace orvex::semantic
