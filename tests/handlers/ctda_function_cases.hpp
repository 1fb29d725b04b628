// The behaviour of the condition-function handlers over a table holding the Skyrim SE functions
// 1 (GetDistance, parameter 1 aliasable), 72 (GetIsID, not aliasable) and 161
// (GetIsCurrentPackage, parameter 1 a package, aliasable) with the alias variant 47 and the packdata
// variant 48: checked over a small table of those three and over the built-in package's own.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "handlers/conditions/ctda_function.hpp"

namespace orvex::handlers::fixtures {

using semantic::FieldValue;
using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::SharedBytes;

// The handler's answer as text: "text:...", "int:N", the integer, "none", or the failure.
inline std::string run(const semantic::SemanticHandler& h, InvocationKind kind, const FieldValue* value, std::uint8_t game = 1,
                const nlohmann::json& config = nullptr) {
    // Fills only kind, value, configuration and game, leaving the other invocation fields at their
    // defaults. The configuration is held by address, so the json must outlive invoke; the default
    // is a null json.
    HandlerInvocation inv;
    inv.kind = kind;
    inv.value = value;
    inv.configuration = &config;
    inv.identity.game = game;
    auto r = h.invoke(inv);
    // Failures come back as their message text, so cases compare error strings and successes in
    // one EXPECT_EQ.
    if (!r) return r.error().to_string();
    // Output variants are tried in a fixed order; a Value output is printed as its int64 with an
    // "int:" prefix, and a bare Integer without one.
    if (const auto* t = r->get_if<HandlerOutput::Text>()) return "text:" + t->text;
    if (const auto* v = r->get_if<HandlerOutput::Value>()) return "int:" + std::to_string(*v->value.get_if<std::int64_t>());
    if (const auto* i = r->get_if<HandlerOutput::Integer>()) return std::to_string(i->value);
    return "none";
}

// The function formatter's texts, edit parsing and range failure.
inline void expect_function_formatter_cases(const semantic::SharedConditionTable& table) {
    // Every case below reads names and validity from the given table, so the results assume
    // functions 1, 72 and 161 are present and 5000 is not.
    CtdaFunctionFormatter f(table);
    // big is 2^32, past any 32-bit function index but still within i64, so it is shown as unknown
    // rather than refused.
    const auto n1 = FieldValue::from_int(1), n161 = FieldValue::from_uint(161), n5000 = FieldValue::from_int(5000),
               big = FieldValue::from_int(4294967296), neg = FieldValue::from_int(-1), n72 = FieldValue::from_int(72);
    EXPECT_EQ(run(f, InvocationKind::DisplayText, &n1), "text:GetDistance");
    EXPECT_EQ(run(f, InvocationKind::DisplayText, &n161), "text:GetIsCurrentPackage");
    EXPECT_EQ(run(f, InvocationKind::DisplayText, &n5000), "text:<Unknown: 5000>");
    EXPECT_EQ(run(f, InvocationKind::DisplayText, &big), "text:<Unknown: 4294967296>");
    // SummaryText depends on the game: in game 1 an unknown function is the bare number, in game 4
    // it is the "<Unknown: N>" text.
    EXPECT_EQ(run(f, InvocationKind::SummaryText, &n5000), "text:5000");
    EXPECT_EQ(run(f, InvocationKind::SummaryText, &n5000, 4), "text:<Unknown: 5000>");
    // Sort keys are uppercase hex padded to eight digits (72 = 0x48), and a negative value prints
    // as its 64-bit two's complement, sixteen F's.
    EXPECT_EQ(run(f, InvocationKind::SortKey, &n72), "text:00000048");
    EXPECT_EQ(run(f, InvocationKind::SortKey, &neg), "text:FFFFFFFFFFFFFFFF");
    // Validate answers empty text for a known function and the unknown text otherwise; Normalize
    // produces nothing.
    EXPECT_EQ(run(f, InvocationKind::Validate, &n72), "text:");
    EXPECT_EQ(run(f, InvocationKind::Validate, &n5000), "text:<Unknown: 5000>");
    EXPECT_EQ(run(f, InvocationKind::Normalize, &n72), "none");

    // Edit text is matched against function names without regard to case, and a "$" prefix reads
    // hex, so "$10" is 16.
    const auto lower = FieldValue::from_string(SharedBytes::borrowed(std::string_view("GETDISTANCE")));
    const auto hex = FieldValue::from_string(SharedBytes::borrowed(std::string_view("$10")));
    const auto spaced = FieldValue::from_string(SharedBytes::borrowed(std::string_view(" GetDistance")));
    EXPECT_EQ(run(f, InvocationKind::ParseEditText, &lower), "int:1");
    EXPECT_EQ(run(f, InvocationKind::ParseEditText, &hex), "int:16");
    // A leading space stops the name match, and the integer parse then fails; the message quotes
    // the text without the space.
    EXPECT_EQ(run(f, InvocationKind::ParseEditText, &spaced),
              "semantic handler format.ctda_function failed: invalid integer edit value \"GetDistance\": invalid digit found in string");
    // The largest uint64 cannot be held as i64, so it is refused rather than shown as unknown.
    const auto huge = FieldValue::from_uint(18446744073709551615ull);
    EXPECT_EQ(run(f, InvocationKind::DisplayText, &huge), "semantic handler format.ctda_function failed: condition-function value exceeds i64");
}

// The parameter selector's variants by function, Type, Run On and game, and its failures.
inline void expect_parameter_selector_cases(const semantic::SharedConditionTable& table) {
    // The selector decodes Function, Type and Run On from the raw payload at the configured
    // offsets and widths, all unsigned little-endian.
    SelectCtdaParameter s(table);
    const nlohmann::json config = {{"parameter", 1},         {"function_offset", 8}, {"function_width", 2},
                                   {"function_signed", false}, {"function_byte_order", "little"},
                                   {"type_offset", 0},         {"type_width", 1},      {"type_signed", false},
                                   {"type_byte_order", "little"}, {"run_on_offset", 20}, {"run_on_width", 4},
                                   {"run_on_signed", false},   {"run_on_byte_order", "little"}};
    // Builds a 32-byte payload with Type at byte 0, Function at bytes 8 to 9 and Run On at bytes
    // 20 to 23, the positions the config names.
    auto ctda = [](std::uint8_t type, std::uint16_t function, std::uint32_t run_on) {
        std::vector<std::uint8_t> b(32, 0);
        b[0] = type;
        b[8] = std::uint8_t(function);
        b[9] = std::uint8_t(function >> 8);
        for (int i = 0; i < 4; ++i) b[20 + i] = std::uint8_t(run_on >> (8 * i));
        return FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(b)));
    };
    struct Case {
        std::uint8_t type;
        std::uint16_t function;
        std::uint32_t run_on;
        std::uint8_t game;
        std::string expected;
    };
    // A function's own variant of parameter 1.
    const auto own = [&](std::int32_t index) { return std::to_string(table->find(index)->parameter_variants[0]); };
    // In game 1, Type 0x02 on aliasable 161 gives the alias variant 47 and 0x08 on function 1
    // gives the packdata variant 48. Function 72 is not aliasable, so 0x0A still gives its own
    // variant. In game 5, Run On 5 gives 161's own 29 and Run On 4 gives 47. Unknown 999 gives 0.
    for (const Case& c : {Case{0x02, 161, 0, 1, "47"}, Case{0x02, 161, 5, 5, "29"}, Case{0x02, 161, 4, 5, "47"},
                          Case{0x0A, 72, 0, 1, own(72)}, Case{0x08, 1, 0, 1, "48"}, Case{0x00, 1, 0, 1, own(1)},
                          Case{0x00, 999, 0, 1, "0"}}) {
        const auto v = ctda(c.type, c.function, c.run_on);
        EXPECT_EQ(run(s, InvocationKind::UnionSelect, &v, c.game, config), c.expected) << c.function;
    }
    // Only UnionSelect is answered; Normalize yields none.
    const auto v = ctda(0, 1, 0);
    EXPECT_EQ(run(s, InvocationKind::Normalize, &v, 1, config), "none");
    // Parameter numbers outside 1 to 3 are refused before the payload is read.
    for (int p : {0, 4}) {
        nlohmann::json bad = config;
        bad["parameter"] = p;
        EXPECT_EQ(run(s, InvocationKind::UnionSelect, &v, 1, bad), "semantic handler select.ctda_parameter failed: parameter must be 1, 2, or 3");
    }
    // An 8-byte payload ends before the 2-byte Function at offset 8, so reading the range fails.
    const auto short_payload = FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(std::vector<std::uint8_t>(8, 0))));
    EXPECT_EQ(run(s, InvocationKind::UnionSelect, &short_payload, 1, config),
              "semantic handler select.ctda_parameter failed: function integer range exceeds the callback payload");
}

}  // namespace orvex::handlers::fixtures
