// The formatters of stored codes and numbers: lookups, numeric, enumerated and time formatters,
// colours, dates, coordinates, angles, resource hashes and next object ids.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

#include "formatter_rows.hpp"
#include "handler_call.hpp"
#include "handlers/present/formatter.hpp"
#include "handlers/present/formatters.hpp"
#include "handlers/present/number_format.hpp"
#include "semantic/handler.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace formatter_families_cases {

using nlohmann::json;
using semantic::FieldValue;
using semantic::HandlerOutput;
using semantic::InvocationKind;
using semantic::SharedBytes;
using testing::describe;
using testing::HandlerCall;
using namespace formatter_rows;


// A function-local static builds the built-in registry once, on first use, and every test shares
// that instance.
const semantic::SemanticHandlerRegistry& registry() {
    static const auto reg = handlers::builtin_registry();
    return reg;
}
// Dereferences the lookup result directly, so callers pass only ids that the registry holds.
const semantic::SemanticHandler& handler(std::string_view id) { return *registry().find(id); }

// The three helpers wrap a double as a float value, copy a byte vector into shared bytes, and
// reinterpret a float's IEEE-754 bit pattern as an integer, as in bits(1.5f) == 0x3FC00000.
FieldValue f(double v) { return FieldValue::from_float(v); }
FieldValue bytes(std::vector<std::uint8_t> b) { return FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(b))); }
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Every formatter id is a built handler at version 1: an empty invocation gets the handler's own
// answer, never the stand-in's.
TEST(Formatters, EveryIdIsBuilt) {
    // The ids checked for registration at version 1 and for real display and summary output.
    const std::string_view ids[] = {
        "format.float_bits_integer_lookup", "format.cloud_speed", "format.hide_ffff", "format.climate_time",
        "format.climate_moons", "format.landscape_position", "format.resource_hash", "format.next_object_id",
        "format.vec3", "format.rgb", "format.npc_appearance_index", "format.item_summary", "format.faction_relation",
        "format.integer_lookup", "format.fixed_hex_integer", "format.scaled_int4", "format.weather_classification",
        "format.idle_animation_group", "format.aloc_time", "format.color_or_float", "format.timestamp_date",
        "format.geographic_coordinate", "format.angle_degrees", "format.object_mod_property", "format.combined_mesh_id",
        "format.star_id", "format.legendary_filter_mod", "format.crowd_property", "format.object_property",
        "format.script_summary"};
    // ASSERT stops the test at the first missing id, because looking the handler up afterwards
    // would dereference a missing entry.
    for (auto id : ids) {
        ASSERT_TRUE(registry().require(id, 1)) << id;
        for (auto kind : {kDisplay, kSummary}) {
            HandlerCall call;
            call.as(kind);
            // An empty call carries no value and no configuration, so only the absence of the
            // placeholder text is checked, not the answer itself.
            EXPECT_EQ(show(call.run(handler(id))).find("not built yet"), std::string::npos) << id;
        }
    }
}

// ---- integer lookups ----

json actor_values() {
    // The values are stored as float bit patterns, matching what the float-bits lookup receives.
    // "Wide" lies outside 32 bits, so parsing its name fails on the 32-bit limit.
    return json{{"values", json::array({json{{"name", "Absorb Chance"}, {"value", bits(83.0f)}},
                                        json{{"name", "Health"}, {"value", bits(24.0f)}},
                                        json{{"name", "Wide"}, {"value", -5000000000LL}}})},
                {"sort_hex_width", 8},
                {"unknown_display", "angle"},
                {"unknown_summary", "decimal"},
                {"unknown_validation", "angle"}};
}

// Each broken table fails an alternate call and a parse call with the same message, so the table
// is read before any kind-specific work. Values must be JSON integers within i64, not floats or
// 2^63. Names must be non-empty strings. A repeated value or a repeated name is rejected.
TEST(LookupFormatters, TableReaderFailuresHideEveryAnswer) {
    const std::string_view id = "format.integer_lookup";
    auto entry = [](json name, json value) { return json{{"name", std::move(name)}, {"value", std::move(value)}}; };
    const std::pair<json, std::string_view> cases[] = {
        {json(), "integer lookup requires a values array"},
        {json{{"values", json::object()}}, "integer lookup requires a values array"},
        {json{{"values", json::array()}}, "integer lookup values must not be empty"},
        {json{{"values", json::array({entry("A", 1.0)})}}, "integer lookup value must be an i64"},
        {json{{"values", json::array({entry("A", 9223372036854775808ull)})}}, "integer lookup value must be an i64"},
        {json{{"values", json::array({json{{"name", "A"}}})}}, "integer lookup value must be an i64"},
        {json{{"values", json::array({5})}}, "integer lookup value must be an i64"},
        {json{{"values", json::array({entry("", 1)})}}, "integer lookup name must not be empty"},
        {json{{"values", json::array({entry(7, 1)})}}, "integer lookup name must not be empty"},
        {json{{"values", json::array({entry("A", 1), entry("B", 1)})}}, "integer lookup contains duplicate values or names"},
        {json{{"values", json::array({entry("A", 1), entry("A", 2)})}}, "integer lookup contains duplicate values or names"},
    };
    for (const auto& [config, message] : cases) {
        HandlerCall call;
        call.config(config);
        check(handler(id), call, {{kAlternate, u(1), failure(id, message)}, {kParse, text("1"), failure(id, message)}});
    }
    // "a" and "A" are different names; -9223372036854775808 is an i64.
    HandlerCall ok;
    // Names are compared case-sensitively for duplicates, and INT64_MIN is the lowest accepted
    // value.
    ok.config(json{{"values", json::array({entry("a", INT64_MIN), entry("A", 2)})}});
    check(handler(id), ok, {{kDisplay, i(INT64_MIN), "text:a"}});
}

// Parsing matches names without regard to case and falls back to decimal. The leading space in "
// absorb chance" defeats the name match, and the quoted error shows the text without it. Unknown
// display and summary use the angle-bracket form. Sort pads to the hex width, and a negative value
// prints as 64-bit two's complement, 16 Fs for -1. Edit shows the name or the plain number.
TEST(LookupFormatters, IntegerLookupKinds) {
    const std::string_view id = "format.integer_lookup";
    HandlerCall call;
    call.config(json{{"values", json::array({json{{"name", "Absorb Chance"}, {"value", 3}}})},
                     {"unknown_display", "angle"},
                     {"unknown_summary", "angle"},
                     {"unknown_validation", "none"},
                     {"sort_hex_width", 4}});
    check(handler(id), call,
          {{kParse, text("absorb CHANCE"), "int:3"},
           {kParse, text("5"), "int:5"},
           {kParse, text(" absorb chance"), failure(id, "invalid integer edit value \"absorb chance\": invalid digit found in string")},
           {kParse, u(3), failure(id, "integer lookup edit parsing requires text")},
           {kDisplay, u(3), "text:Absorb Chance"},
           {kDisplay, i(-7), "text:<Unknown: -7>"},
           {kSummary, u(9), "text:<Unknown: 9>"},
           {kSort, i(-1), "text:FFFFFFFFFFFFFFFF"},
           {kSort, u(0x1F), "text:001F"},
           {kEdit, u(3), "text:Absorb Chance"},
           {kEdit, u(8), "text:8"},
           {kAlternate, u(3), "text:"},
           {kValidate, u(8), "text:"},
           {kSelect, u(8), "none"},
           {kDisplay, std::nullopt, failure(id, "integer lookup formatting requires an integer value")},
           {kDisplay, u(~0ull), failure(id, "integer lookup value exceeds i64")}});

    // Policies and widths are read only when needed.
    const std::pair<json, Row> policies[] = {
        {json{{"unknown_display", "decimal"}}, {kDisplay, u(9), failure(id, "unsupported unknown display policy \"decimal\"")}},
        {json{{"unknown_summary", "decimal"}}, {kSummary, u(9), "text:9"}},
        {json{{"unknown_summary", "none"}}, {kSummary, u(9), failure(id, "unsupported unknown summary policy \"none\"")}},
        {json{{"unknown_validation", "angle"}}, {kValidate, u(9), "text:<Unknown: 9>"}},
        {json{{"unknown_validation", "Angle\n"}}, {kValidate, u(9), failure(id, "unsupported unknown validation policy \"Angle\\n\"")}},
        {json::object(), {kValidate, u(9), failure(id, "integer lookup requires unknown_validation")}},
        {json::object(), {kValidate, u(1), "text:"}},
        {json::object(), {kSort, u(1), failure(id, "integer lookup requires sort_hex_width")}},
        {json{{"sort_hex_width", 0}}, {kSort, u(0x1F), "text:1F"}},
        {json{{"sort_hex_width", 65535}}, {kSort, u(0), "text:" + std::string(65535, '0')}},
        {json{{"sort_hex_width", 65536}}, {kSort, u(0), failure(id, "integer lookup requires sort_hex_width")}},
        {json{{"sort_hex_width", -1}}, {kSort, u(0), failure(id, "integer lookup requires sort_hex_width")}},
    };
    // Every policy row gets the single entry One = 1 added to its own keys. The rows show that
    // display rejects "decimal" while summary accepts it, that summary rejects "none", and that a
    // missing unknown_validation only fails for an unknown value. sort_hex_width runs from 0 (no
    // padding) to 65535.
    for (const auto& [extra, row] : policies) {
        json config = extra;
        config["values"] = json::array({json{{"name", "One"}, {"value", 1}}});
        HandlerCall c;
        c.config(config);
        check(handler(id), c, {row});
    }
}

// Display and validation turn the float bits into the nearest integer, ties to even, and then look
// that code up: 83.2 becomes 83, 24.5 becomes 24 (Health) and 25.5 becomes 26 (unknown). Parsing
// maps a name or a number back to float bits, so 16777217 lands on 16777216.0f, the nearest float.
// Infinity, NaN and values above 32 bits are rejected.
TEST(LookupFormatters, FloatBitsLookup) {
    const std::string_view id = "format.float_bits_integer_lookup";
    HandlerCall call;
    call.config(actor_values());
    check(handler(id), call,
          {{kParse, text("absorb chance"), "uint:" + std::to_string(bits(83.0f))},
           {kParse, text("83"), "uint:" + std::to_string(bits(83.0f))},
           {kParse, text("-1"), "uint:" + std::to_string(bits(-1.0f))},
           {kParse, text("16777217"), "uint:" + std::to_string(bits(16777216.0f))},
           {kParse, text("wide"), failure(id, "callback value exceeds 32 bits")},
           {kParse, i(1), failure(id, "float-bits integer lookup edit parsing requires text")},
           {kDisplay, u(bits(83.0f)), "text:Absorb Chance"},
           {kDisplay, u(bits(83.2f)), "text:Absorb Chance"},
           {kDisplay, i(std::bit_cast<std::int32_t>(bits(24.5f))), "text:Health"},  // 24.5 rounds to even
           {kDisplay, u(bits(25.5f)), "text:<Unknown: 26>"},
           {kSummary, u(bits(-3.0f)), "text:-3"},
           {kSort, u(bits(83.0f)), "text:00000053"},
           {kSort, u(bits(-1.0f)), "text:FFFFFFFFFFFFFFFF"},
           {kEdit, u(bits(7.0f)), "text:7"},
           {kValidate, u(bits(7.0f)), "text:<Unknown: 7>"},
           {kValidate, u(bits(24.0f)), "text:"},
           {kDisplay, u(bits(std::numeric_limits<float>::infinity())), failure(id, "float-bits integer lookup requires a finite float")},
           {kDisplay, u(0x7FC00000), failure(id, "float-bits integer lookup requires a finite float")},
           {kDisplay, u(0x1'0000'0000ull), failure(id, "callback value exceeds 32 bits")},
           {kDisplay, std::nullopt, failure(id, "float-bits integer lookup requires an integer value")},
           {kDisplay, text("1"), failure(id, "callback requires an integer value")}});
    HandlerCall narrow;
    narrow.config(json{{"values", json::array({json{{"name", "N"}, {"value", 0x7FC00000}}})}});
    // 0.25 rounds to code 0, so the display finds N.
    check(handler(id), narrow, {{kDisplay, u(bits(0.25f)), "text:N"}});  // a NaN entry is code 0
}

// ---- object-mod properties ----

json omod_tables(json extra = json::object()) {
    // The caller's keys are kept and tables is overwritten. Both tables use the value 2 under
    // different names, so the name shown tells which table was chosen.
    json config = std::move(extra);
    config["tables"] = json{{"WEAP", json{{"values", json::array({json{{"name", "Damage"}, {"value", 2}}})}}},
                            {"ARMO", json{{"values", json::array({json{{"name", "Rating"}, {"value", 2}}})}}}};
    return config;
}

// Fills `at` bytes with 0xEE and appends the signature, so data_with("WEAP", 4) is EE EE EE EE 57
// 45 41 50.
std::vector<std::uint8_t> data_with(std::string_view form_type, std::size_t at) {
    std::vector<std::uint8_t> d(at, 0xEE);
    d.insert(d.end(), form_type.begin(), form_type.end());
    return d;
}

// The record signature picks the table. Sort is empty for a known value, and name parsing is
// exact: "damage" and "abc" give 0, and "$10" is read as hex 16. A signature with no table, KYWD,
// shows plain decimals and validates every value.
TEST(LookupFormatters, ObjectModProperty) {
    const std::string_view id = "format.object_mod_property";
    const auto& h = handler(id);
    HandlerCall weapon("WEAP");
    weapon.config(omod_tables());
    check(h, weapon,
          {{kDisplay, i(2), "text:Damage"},
           {kSummary, i(7), "text:<Unknown: 7>"},
           {kSort, i(2), "text:"},
           {kEdit, i(7), "text:7"},
           {kValidate, i(7), "text:<Unknown: 7>"},
           {kParse, text("Damage"), "int:2"},
           {kParse, text("damage"), "int:0"},
           {kParse, text("abc"), "int:0"},
           {kParse, text("$10"), "int:16"},
           {kDisplay, std::nullopt, failure(id, "object-mod property requires an integer")},
           {kDisplay, u(~0ull), failure(id, "object-mod property exceeds i64")}});
    HandlerCall keyword("KYWD");
    keyword.config(omod_tables());
    check(h, keyword, {{kDisplay, i(2), "text:2"}, {kSort, i(2), "text:2"}, {kValidate, i(7), "text:"}});

    // OMOD: the form type sits in the last DATA at the configured offset.
    HandlerCall omod("OMOD");
    // The first DATA names ARMO at offset 0 and the last names WEAP at offset 4. Getting Damage
    // rather than Rating shows that the last DATA and the configured offset are the ones read.
    omod.config(omod_tables(json{{"form_type_offset", 4}})).sub("DATA", data_with("ARMO", 0)).sub("DATA", data_with("WEAP", 4));
    check(h, omod, {{kDisplay, i(2), "text:Damage"}});
    HandlerCall stored = omod;
    stored.stored();
    check(h, stored, {{kDisplay, i(2), "text:Damage"}});
    // At offset 5 the four signature bytes would end at byte 9 of an 8-byte DATA, so there is no
    // form type and the value shows as plain 2.
    HandlerCall short_data("OMOD");
    short_data.config(omod_tables(json{{"form_type_offset", 5}})).sub("DATA", data_with("WEAP", 4));
    check(h, short_data, {{kDisplay, i(2), "text:2"}});
    HandlerCall no_offset("OMOD");
    no_offset.config(omod_tables());
    // An OMOD needs form_type_offset, and a missing one fails even for parsing.
    check(h, no_offset, {{kParse, text("1"), failure(id, "configuration key form_type_offset is not an unsigned integer")}});
    // The validation pass gives no record: an OMOD then has no form type, and the value is valid.
    HandlerCall unrecorded = omod;
    unrecorded.no_record();
    check(h, unrecorded, {{kValidate, i(7), "text:"}, {kDisplay, i(2), "text:2"}});

    // The NONE table is an empty object and fails as a lookup table even though the record is
    // WEAP, so every table is read, not only the one in use.
    const std::pair<json, std::string_view> broken[] = {
        {json(), "object-mod property requires tables"},
        {json{{"tables", json::object()}}, "object-mod property requires tables"},
        {json{{"tables", json::array()}}, "object-mod property requires tables"},
        {json{{"tables", json{{"WEAP", json{{"values", json::array({json{{"name", "A"}, {"value", 1}}})}}}, {"NONE", json::object()}}}},
         "integer lookup requires a values array"},
    };
    for (const auto& [config, message] : broken) {
        HandlerCall c("WEAP");
        c.config(config);
        check(h, c, {{kAlternate, i(1), failure(id, message)}});
    }
}

// ---- numeric formatters ----

TEST(NumericFormatters, FixedHexInteger) {
    // Display pads to the width, but sort does not truncate a value that is wider: 0x123456789
    // keeps all nine digits. Edit puts the prefix before the padded hex, and alternate shows
    // decimal. Parsing trims spaces and drops the "$".
    const std::string_view id = "format.fixed_hex_integer";
    const auto& h = handler(id);
    HandlerCall call;
    call.config(json{{"width", 8}, {"edit_prefix", "$"}});
    check(h, call,
          {{kDisplay, u(0x1F), "text:0000001F"},
           {kSort, u(0x123456789ull), "text:123456789"},
           {kEdit, u(0x1F), "text:$0000001F"},
           {kAlternate, u(0x1F), "text:31"},
           {kValidate, u(0x1F), "text:"},
           {kSelect, u(0x1F), "none"},
           {kParse, text(" $1F "), "uint:31"},
           {kParse, u(1), failure(id, "fixed hexadecimal edit parsing requires text")},
           {kDisplay, i(-1), failure(id, "fixed hexadecimal value must be non-negative")},
           {kDisplay, std::nullopt, failure(id, "fixed hexadecimal formatting requires an integer")}});
    // A width outside 1 to 16, or one that is not an integer, fails formatting while parsing still
    // succeeds, so the parse path never reads the width.
    for (const json& width : {json(0), json(17), json("8"), json(nullptr)}) {
        HandlerCall bad;
        bad.config(json{{"width", width}});
        check(h, bad, {{kSelect, u(1), failure(id, "fixed hexadecimal width must be between 1 and 16")}, {kParse, text("2"), "uint:2"}});
    }
    HandlerCall odd_prefix;
    odd_prefix.config(json{{"width", 2}, {"edit_prefix", 5}});
    // A prefix that is not a string is ignored, so edit shows plain padded hex.
    check(h, odd_prefix, {{kEdit, u(10), "text:0A"}});

    // Plain hex parsing reads leading hex digits after an optional "+" and stops at the first
    // other character, so "0001A2B3 Name" gives 0x1A2B3 = 107187 and "1A:2B" gives 26. A leading
    // space, a "-", nothing at all, or a value at or above 2^63 gives 0.
    HandlerCall plain;
    plain.config(json{{"width", 8}, {"plain_hex_edit", true}});
    check(h, plain,
          {{kParse, text("0001A2B3 Name"), "uint:107187"},
           {kParse, text("1A:2B"), "uint:26"},
           {kParse, text("+ff"), "uint:255"},
           {kParse, text("-1"), "uint:0"},
           {kParse, text(""), "uint:0"},
           {kParse, text("+"), "uint:0"},
           {kParse, text("8000000000000000"), "uint:0"},
           {kParse, text("7FFFFFFFFFFFFFFF"), "uint:9223372036854775807"},
           {kParse, text("10000000000000000"), "uint:0"},
           {kParse, text(" 1F"), "uint:0"},
           {kParse, i(1), failure(id, "plain hexadecimal edit parsing requires text")}});
}

// The stored integer is the value times 10000, shown with four decimals: 12345 is 1.2345. Parsing
// multiplies by 10000 and rounds, so 1.23456 gives 12346. A negative result comes back as int and
// any other as uint. Infinity, NaN and 1e15 (which needs 1e19) exceed i64.
TEST(NumericFormatters, ScaledCloudSpeedAndFfff) {
    const std::string_view scaled = "format.scaled_int4";
    check(handler(scaled), HandlerCall(),
          {{kParse, text("1.23456"), "uint:12346"},
           {kParse, text("0.00005"), "uint:0"},
           {kParse, text("-0.0001"), "int:-1"},
           {kParse, text("-0.00005"), "uint:0"},
           {kParse, text("1e15"), failure(scaled, "scaled integer edit value exceeds i64")},
           {kParse, text("inf"), failure(scaled, "scaled integer edit value exceeds i64")},
           {kParse, text("nan"), failure(scaled, "scaled integer edit value exceeds i64")},
           {kParse, text("1.2.3"), failure(scaled, "invalid scaled integer edit value \"1.2.3\": invalid float literal")},
           {kParse, u(1), failure(scaled, "scaled integer edit parsing requires text")},
           {kDisplay, u(12345), "text:1.2345"},
           {kEdit, i(-5), "text:-0.0005"},
           {kSort, i(-5), "text:-000000000000000-0.0005"},
           {kSort, u(12345), "text:+00000000000000001.2345"},
           {kAlternate, i(-5), "text:-5"},
           {kValidate, i(-5), "text:"},
           {kDisplay, u(~0ull), failure(scaled, "scaled integer value exceeds i64")}});

    const std::string_view cloud = "format.cloud_speed";
    // The expected values fit display = (v - 127) / 1270: 254 is 0.1, 127 is 0 and 0 is -0.1.
    // Parsing computes v * 1270 + 127 but caps it at 254 only from above, so 1 gives 254 while -1
    // gives -1143. Sort and alternate give no text.
    check(handler(cloud), HandlerCall(),
          {{kParse, text("0.1"), "uint:254"},
           {kParse, text("1"), "uint:254"},
           {kParse, text("-0.1"), "uint:0"},
           {kParse, text("-1"), "int:-1143"},
           {kParse, text("-inf"), failure(cloud, "cloud speed edit value exceeds i64")},
           {kParse, text(""), failure(cloud, "invalid cloud speed edit value \"\": cannot parse float from empty string")},
           {kDisplay, u(254), "text:0.1000"},
           {kSummary, u(127), "text:0.0000"},
           {kEdit, u(0), "text:-0.1000"},
           {kSort, u(0), "none"},
           {kAlternate, u(0), "none"},
           {kValidate, u(0), "text:"},
           {kDisplay, std::nullopt, failure(cloud, "cloud speed formatting requires an integer")}});

    const std::string_view ffff = "format.hide_ffff";
    // 65535 displays as None and sorts as four hex digits. Validation gives no output, and a text
    // value is refused on parse.
    check(handler(ffff), HandlerCall(),
          {{kDisplay, u(65535), "text:None"},
           {kSummary, u(12), "text:12"},
           {kSort, u(65535), "text:FFFF"},
           {kSort, u(0x12), "text:0012"},
           {kValidate, u(65535), "none"},
           {kParse, text("1"), failure(ffff, "callback requires an integer value")},
           {kDisplay, i(-1), failure(ffff, "FFFF value must be non-negative")},
           {kValidate, std::nullopt, failure(ffff, "FFFF formatting requires an integer")}});
}

// ---- enumerated and time formatters ----

TEST(TimeFormatters, WeatherIdleAndTimes) {
    // The default call carries the game of the skyrim cases, and the others select game codes 8, 4
    // and 3.
    HandlerCall skyrim;
    HandlerCall oblivion;
    oblivion.for_game(8);
    HandlerCall fallout_nv;
    fallout_nv.for_game(4);
    HandlerCall fallout_3;
    fallout_3.for_game(3);

    const std::string_view weather = "format.weather_classification";
    // 0xC1 is named, edits as decimal 193 and sorts as two hex digits. An unknown 3 is bracketed
    // and fails validation in the default game but shows as "Unknown 3" and validates under game
    // 8; 0x48 is valid.
    check(handler(weather), skyrim,
          {{kDisplay, u(0xC1), "text:Pleasant"},
           {kSort, u(0xC1), "text:C1"},
           {kEdit, u(0xC1), "text:193"},
           {kDisplay, u(3), "text:<Unknown: 3>"},
           {kValidate, u(3), "text:<Unknown: 3>"},
           {kValidate, u(0x48), "text:"},
           {kParse, text("-5"), "int:-5"},
           {kParse, u(5), failure(weather, "weather classification edit parsing requires text")},
           {kDisplay, std::nullopt, failure(weather, "weather classification formatting requires an integer")},
           {kDisplay, u(~0ull), failure(weather, "weather classification value exceeds i64")}});
    check(handler(weather), oblivion, {{kDisplay, u(3), "text:Unknown 3"}, {kValidate, u(3), "text:"}});

    const std::string_view idle = "format.idle_animation_group";
    // The low seven bits are looked up in a per-game group table, and ", Must return a file" is
    // added when bit 0x80 is clear: 0x14 gets the suffix and 0x94 does not. Idle is 0x40 under
    // game 4 and 0 under game 3. In the default game 0x14 and 0x40 are unknown and 0x86 is Upper
    // Body.
    check(handler(idle), fallout_nv,
          {{kDisplay, u(0x14), "text:Whole Body, Must return a file"},
           {kDisplay, u(0x94), "text:Whole Body"},
           {kDisplay, u(0x40), "text:Idle, Must return a file"},
           {kValidate, u(0x14), "text:"}});
    check(handler(idle), fallout_3, {{kDisplay, u(0), "text:Idle, Must return a file"}, {kSummary, u(0x80), "text:Idle"}});
    check(handler(idle), skyrim,
          {{kDisplay, u(0x14), "text:<Unknown: 20>, Must return a file"},
           {kValidate, u(0x14), "text:<Unknown: 20>"},
           {kDisplay, u(0x86), "text:Upper Body"},
           {kDisplay, u(0x40), "text:<Unknown: 64>, Must return a file"},
           {kSort, u(0x86), "text:86"},
           {kAlternate, u(0x86), "text:134"}});

    const std::string_view aloc = "format.aloc_time";
    // Only the low byte counts, each unit 86400/256 = 337.5 seconds: 64 gives 21600 s = 06:00:00,
    // and 255 gives 86062.5 s, cut to 23:54:22. 0x140 and -1 reduce to 64 and 255. Edit gives no
    // text.
    check(handler(aloc), skyrim,
          {{kDisplay, u(64), "text:06:00:00"},
           {kDisplay, u(255), "text:23:54:22"},
           {kSummary, u(0x140), "text:06:00:00"},
           {kDisplay, i(-1), "text:23:54:22"},
           {kSort, u(0x140), "text:0140"},
           {kEdit, u(64), "text:"},
           {kValidate, u(64), "text:"},
           {kSelect, u(64), "none"}});

    const std::string_view climate = "format.climate_time";
    // Each unit is ten minutes, so 143 is 23:50:00. Values of 144 and above, or below 0, are shown
    // as raw numbers. Sort uses four hex digits, or 16 for -1, and "$10" parses as hex 16.
    check(handler(climate), skyrim,
          {{kDisplay, u(0), "text:00:00:00"},
           {kDisplay, u(143), "text:23:50:00"},
           {kDisplay, u(144), "text:144"},
           {kDisplay, i(-1), "text:-1"},
           {kSort, i(-1), "text:FFFFFFFFFFFFFFFF"},
           {kSort, u(144), "text:0090"},
           {kEdit, u(5), "text:"},
           {kValidate, u(1000), "text:"},
           {kParse, text("$10"), "uint:16"},
           {kDisplay, u(~0ull), failure(climate, "climate time value exceeds i64")}});

    const std::string_view moons = "format.climate_moons";
    // Bits 0x40 and 0x80 name the moons and the remaining low bits give the number after the
    // slash: 0xC5, 0x45 and 0x05 all show 5. Under game 3 the two bits name the moons the other
    // way round.
    check(handler(moons), skyrim,
          {{kDisplay, u(0xC5), "text:Masser, Secunda / 5"},
           {kDisplay, u(0x45), "text:Masser / 5"},
           {kDisplay, u(0x05), "text:No Moon / 5"},
           {kDisplay, i(-1), "text:Masser, Secunda / -1"},
           {kSort, u(0xC5), "text:C5"},
           {kEdit, u(0xC5), "text:197"},
           {kValidate, u(0xFF), "text:"},
           {kDisplay, u(~0ull), failure(moons, "climate moon value exceeds i64")}});
    check(handler(moons), fallout_3, {{kDisplay, u(0x45), "text:Secunda / 5"}, {kDisplay, u(0x85), "text:Masser / 5"}});

    const std::string_view landscape = "format.landscape_position";
    // The position is split by 17 with truncating division: 20 is 1:3 and -20 is -1:-3. Sort
    // prints each part as two hex digits, so 288 = 16*17 + 16 gives 1010. Validation accepts 0 to
    // 288.
    check(handler(landscape), skyrim,
          {{kDisplay, u(20), "text:20 -> 1:3"},
           {kSort, u(20), "text:0103"},
           {kSort, u(288), "text:1010"},
           {kEdit, u(20), "text:20"},
           {kValidate, u(288), "text:"},
           {kValidate, u(289), "text:<Out of range: 289>"},
           {kValidate, i(-1), "text:<Out of range: -1>"},
           {kDisplay, i(-20), "text:-20 -> -1:-3"},
           {kDisplay, u(~0ull), failure(landscape, "landscape position exceeds i64")},
           {kParse, std::nullopt, failure(landscape, "landscape position edit parsing requires text")}});
}

// ---- colour, date, coordinate and angle ----

json colour_config() { return json{{"uppercase_rgba", true}, {"flags_signature", "DNAM"}, {"remapping_mask", 0x100000002ull}}; }

// The DNAM flag value is tested against remapping_mask: DNAM 1 keeps colour mode and DNAM 2
// switches to float mode.
TEST(ValueFormatters, ColorOrFloat) {
    const std::string_view id = "format.color_or_float";
    const auto& h = handler(id);
    HandlerCall colour("LGTM");
    colour.config(colour_config()).sub("DNAM", {1, 0, 0, 0});
    // Red sits in the low byte, so the packed value is 0xFF0080FF, which is also the sort text.
    const std::uint32_t rgba = 255u | 128u << 8 | 0u << 16 | 255u << 24;
    // RGBA parsing ignores case, inner spaces and trailing text. A wrong component count or a
    // missing ")" gives 0. The 0xFF00 result fits components taken modulo 256, with a non-number
    // as 0. Other text parses as a float to its bits (1e39 becomes infinity), and anything else
    // gives 0.
    check(h, colour,
          {{kParse, text("RGBA(255, 128, 0, 255)"), "uint:" + std::to_string(rgba)},
           {kParse, text("rgba( 1 ,2,3, 4 ) trailing"), "uint:" + std::to_string(0x04030201u)},
           {kParse, text("rgba(1,2,3)"), "uint:0"},
           {kParse, text("rgba(1,2,3,4,5)"), "uint:0"},
           {kParse, text("rgba(1,2,3,4"), "uint:0"},
           {kParse, text("rgba(256, -1, x, 0)"), "uint:" + std::to_string(0xFF00u)},
           {kParse, text(" 1.5 "), "uint:" + std::to_string(bits(1.5f))},
           {kParse, text("0.1"), "uint:" + std::to_string(bits(0.1f))},
           {kParse, text("1e39"), "uint:" + std::to_string(bits(std::numeric_limits<float>::infinity()))},
           {kParse, text("nonsense"), "uint:0"},
           {kParse, u(1), failure(id, "color edit parsing requires text")},
           {kDisplay, u(rgba), "text:RGBA(255, 128, 0, 255)"},
           {kEdit, i(-1), "text:RGBA(255, 255, 255, 255)"},
           {kSort, u(rgba), "text:FF0080FF"},
           {kAlternate, u(rgba), "text:"},
           {kValidate, u(rgba), "text:"},
           {kSelect, u(rgba), "none"},
           {kDisplay, u(0x1'0000'0000ull), failure(id, "callback value exceeds 32 bits")},
           {kDisplay, std::nullopt, failure(id, "color requires an integer")}});

    HandlerCall float_mode("LGTM");
    // Float mode shows six decimals and prints infinities and NaN as INF, -INF and NAN.
    float_mode.config(colour_config()).sub("DNAM", {2, 0, 0, 0}).stored();
    check(h, float_mode,
          {{kDisplay, u(bits(1.5f)), "text:1.500000"},
           {kSummary, u(bits(-0.1f)), "text:-0.100000"},
           {kDisplay, u(0x7F800000), "text:INF"},
           {kDisplay, u(0xFF800000), "text:-INF"},
           {kDisplay, u(0x7FC00000), "text:NAN"}});
    HandlerCall lower("LGTM");
    json lower_config = colour_config();
    lower_config["uppercase_rgba"] = false;
    lower.config(lower_config).sub("DNAM", {2, 0});  // too short to select float mode
    check(h, lower, {{kDisplay, u(0x04030201), "text:rgba(1, 2, 3, 4)"}});

    // Without any record only the mode-dependent texts fail; the validation pass gives none.
    HandlerCall unrecorded = colour;
    // Without the record, sort still shows the raw hex because it does not depend on the mode.
    unrecorded.no_record();
    check(h, unrecorded,
          {{kValidate, u(rgba), "text:"},
           {kSort, u(rgba), "text:FF0080FF"},
           {kDisplay, u(rgba), failure(id, "color formatter requires its source record")}});

    // Configuration keys are checked in this order: uppercase_rgba must be a boolean,
    // flags_signature a string of exactly four ASCII bytes, and remapping_mask unsigned.
    const std::pair<json, std::string_view> configs[] = {
        {json(), "configuration key uppercase_rgba is not a boolean"},
        {json{{"uppercase_rgba", true}}, "record metadata callback requires string configuration `flags_signature`"},
        {json{{"uppercase_rgba", true}, {"flags_signature", "DNA"}}, "callback configuration `flags_signature` must be four ASCII bytes"},
        {json{{"uppercase_rgba", true}, {"flags_signature", "DNAM"}, {"remapping_mask", -1}},
         "configuration key remapping_mask is not an unsigned integer"},
    };
    for (const auto& [config, message] : configs) {
        HandlerCall c;
        c.config(config);
        check(h, c, {{kValidate, u(1), failure(id, message)}});
    }
}

TEST(ValueFormatters, TimestampDate) {
    const std::string_view id = "format.timestamp_date";
    // Parsing takes hex byte pairs separated by spaces, commas or semicolons and pads or cuts the
    // result to two bytes: "21" gives 2100, "" gives 0000, and a third pair is dropped. A lone
    // digit or a split pair fails. Display and validation need exactly two bytes, and validation
    // accepts any such pair.
    check(handler(id), HandlerCall(),
          {{kDisplay, bytes({0x21, 0x1A}), "text:2013-01-01"},
           {kSummary, bytes({0, 0}), "text:None"},
           {kEdit, bytes({0x21, 0x1A}), "text:21 1A"},
           {kSort, bytes({0x0A, 0xFF}), "text:0A FF"},
           {kSelect, bytes({0x0A, 0xFF}), "text:0A FF"},
           {kValidate, bytes({0x21, 0x1A}), "text:"},
           {kValidate, bytes({0xFF, 0xFF}), "text:"},
           {kParse, text("21 1A"), "bytes:211A"},
           {kParse, text("21,1a;33"), "bytes:211A"},
           {kParse, text("21"), "bytes:2100"},
           {kParse, text(""), "bytes:0000"},
           {kParse, text("2"), failure(id, "timestamp edit value must contain complete hexadecimal byte pairs")},
           {kParse, text("2 1\t1A"), failure(id, "timestamp edit value must contain complete hexadecimal byte pairs")},
           {kParse, u(1), failure(id, "timestamp edit parsing requires hexadecimal text")},
           {kDisplay, u(1), failure(id, "timestamp formatter requires a byte-array value")},
           {kValidate, bytes({1, 2, 3}), failure(id, "timestamp formatter requires exactly two bytes")}});
}

TEST(ValueFormatters, GeographicCoordinate) {
    const std::string_view id = "format.geographic_coordinate";
    const auto& h = handler(id);
    // Degrees to radians, pi/180.
    const double deg = 0.017453292519943295;
    HandlerCall lat;
    lat.at("WRLD/3:Location/0:Latitude");
    HandlerCall lon;
    lon.at("WRLD/3:Location/1:Longitude");
    auto radians = [](double d) { return shortest_positional(d * 0.017453292519943295); };
    // Latitude must be between 0 and 90 degrees with minutes under 60 and a direction of N or S,
    // with S giving a negative result. Each symbol must follow its number directly and the symbols
    // must come in order. Display rounds -10.9999999 degrees to 11°0'0"S, shows -0.0 as N, and
    // folds 100 degrees past the pole to 80°S. Validation accepts any float, NaN included.
    check(h, lat,
          {{kParse, text("12\u00B030'0\"N"), "float:" + radians(12.5)},
           {kParse, text("12\u00B030'0\" S"), "float:" + radians(-12.5)},
           {kParse, text("+90\u00B00'0\"N"), "float:" + radians(90)},
           {kParse, text("90\u00B00'1\"N"), failure(id, "coordinate edit value exceeds its geographic bounds")},
           {kParse, text("-1\u00B00'0\"N"), failure(id, "coordinate edit value exceeds its geographic bounds")},
           {kParse, text("12\u00B060'0\"N"), failure(id, "coordinate edit value exceeds its geographic bounds")},
           {kParse, text("12\u00B030'0\"E"), failure(id, "coordinate edit value has an invalid direction")},
           {kParse, text("12 \u00B030'0\"N"), failure(id, "coordinate edit value contains invalid degrees")},
           {kParse, text("12\u00B0 30'0\"N"), failure(id, "coordinate edit value contains invalid minutes")},
           {kParse, text("12\u00B030'\"NN"), failure(id, "coordinate edit value contains invalid seconds")},
           {kParse, text("1\u00B02'3\""), failure(id, "coordinate edit value is too short")},
           {kParse, text("12 30'0\"N"), failure(id, "coordinate edit value is missing the degree symbol")},
           {kParse, text("12\u00B030 0\"N"), failure(id, "coordinate edit value is missing the minute symbol")},
           {kParse, text("12\u00B030'0 N"), failure(id, "coordinate edit value is missing the second symbol")},
           {kParse, text("12'30\u00B00\"N"), failure(id, "coordinate edit value symbols are out of order")},
           {kParse, text("99999999999\u00B00'0\"N"), failure(id, "coordinate edit value contains invalid degrees")},
           {kParse, f(1), failure(id, "coordinate edit parsing requires text")},
           {kDisplay, f(-10.9999999 * deg), "text:11\u00B00'0\"S"},
           {kDisplay, f(12.5 * deg), "text:12\u00B030'0\"N"},
           {kDisplay, f(-0.0), "text:0\u00B00'0\"N"},
           {kDisplay, f(100 * deg), "text:80\u00B00'0\"S"},
           {kSort, f(0.5), "text:0.5"},
           {kEdit, f(-0.0), "text:0"},
           {kValidate, f(0.5), "text:"},
           {kValidate, f(std::numeric_limits<double>::quiet_NaN()), "text:"},
           {kDisplay, i(1), failure(id, "coordinate formatter requires a floating-point value")}});
    check(h, lon,
          {{kParse, text("180\u00B00'0\"E"), "float:" + radians(-180)},
           {kParse, text("180\u00B00'0\"W"), "float:" + radians(-180)},
           {kParse, text("179\u00B059'59\"W"), "float:" + shortest_positional(-(59 / 3600.0 + (179 + 59 / 60.0)) * deg)},
           {kParse, text("12\u00B030'0\"N"), failure(id, "coordinate edit value has an invalid direction")},
           {kDisplay, f(190 * deg), "text:170\u00B00'0\"W"},
           {kDisplay, f(-45.5 * deg), "text:45\u00B030'0\"W"}});
    // A missing binding path fails, and "Latitudes" fails too, so the last path segment must be
    // exactly Latitude or Longitude.
    HandlerCall unbound;
    check(h, unbound, {{kValidate, f(0), failure(id, "coordinate binding path must end with Latitude or Longitude")}});
    HandlerCall other;
    other.at("WRLD/3:Location/0:Latitudes");
    check(h, other, {{kParse, text("x"), failure(id, "coordinate binding path must end with Latitude or Longitude")}});
}

TEST(ValueFormatters, AngleDegrees) {
    const std::string_view id = "format.angle_degrees";
    const double pi = std::numbers::pi;
    // Parsing needs a number right at the start, a trailing degree symbol and a result between
    // -360 and 360; NaN is out of range. Display removes whole turns only beyond ±360, so 4π stays
    // 360° while -5π, which is -900°, becomes -540 and then -180°.
    check(handler(id), HandlerCall(),
          {{kParse, text("-90\u00B0"), "float:" + shortest_positional(-90 * 0.017453292519943295)},
           {kParse, text("360\u00B0"), "float:" + shortest_positional(360 * 0.017453292519943295)},
           {kParse, text("90"), failure(id, "angle edit value must end with a degree symbol")},
           {kParse, text(" 90\u00B0"), failure(id, "angle edit value must contain a number")},
           {kParse, text("\u00B0"), failure(id, "angle edit value must contain a number")},
           {kParse, text("400\u00B0"), failure(id, "angle edit value must be between -360 and 360 degrees")},
           {kParse, text("nan\u00B0"), failure(id, "angle edit value must be between -360 and 360 degrees")},
           {kParse, f(1), failure(id, "angle edit parsing requires text")},
           {kDisplay, f(0), "text:0\u00B0"},
           {kDisplay, f(-0.0), "text:0\u00B0"},
           {kDisplay, f(pi / 2), "text:90\u00B0"},
           {kDisplay, f(4 * pi), "text:360\u00B0"},
           {kSummary, f(-5 * pi), "text:-180\u00B0"},
           {kSort, f(0.25), "text:0.25"},
           {kValidate, f(100), "text:"},
           {kDisplay, text("1"), failure(id, "angle formatter requires a floating-point value")}});
}

// The loop that the turn removal stands for; bounded, for values within a million turns.
double turn_loop(double f, double turn, double upper) {
    while (f > upper) f -= turn;
    while (f < -upper) f += turn;
    return f;
}

// remove_turns must agree with the loop for three turn and bound pairs, on edge values and on
// random values. These include whole turns plus the bound, which sit exactly where the loop's
// strict comparison stops, and half units.
TEST(ValueFormatters, TurnRemovalMatchesTheLoopAndAlwaysFinishes) {
    // A fixed seed keeps the random values the same on every run.
    std::mt19937_64 rng(7);
    struct Mode {
        double turn, upper;
    };
    for (const Mode mode : {Mode{360, 180}, Mode{180, 90}, Mode{360, 360}}) {
        std::vector<double> values = {0, -0.0, mode.upper, -mode.upper, mode.turn, -mode.turn, 2 * mode.turn,
                                      -2 * mode.turn, mode.upper + mode.turn, 720.5, -720.5, 1e6 * mode.turn};
        std::uniform_real_distribution<double> wide(-1e6 * mode.turn, 1e6 * mode.turn);
        std::uniform_int_distribution<int> whole(-1'000'000, 1'000'000);
        for (int k = 0; k < 300; ++k) {
            values.push_back(wide(rng));
            values.push_back(whole(rng) * mode.turn + mode.upper);
            values.push_back(whole(rng) * 0.5);
        }
        // Comparing bit patterns makes a 0.0 versus -0.0 difference count as a mismatch.
        for (double v : values)
            EXPECT_EQ(std::bit_cast<std::uint64_t>(remove_turns(v, mode.turn, mode.upper)),
                      std::bit_cast<std::uint64_t>(turn_loop(v, mode.turn, mode.upper)))
                << v << " turn " << mode.turn;
    }

    // Values the loop never finishes (or takes ~10^12 rounds for) display at once.
    const double inf = std::numeric_limits<double>::infinity();
    HandlerCall lat;
    lat.at("WRLD/0:Latitude");
    // Infinities and NaN display at once. 1e307 radians overflows when converted to degrees and
    // shows as +Inf.
    const struct {
        double radians;
        std::string_view coordinate, angle;
    } cases[] = {
        {inf, "+Inf", "+Inf\u00B0"},
        {-inf, "-Inf", "-Inf\u00B0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN", "NaN\u00B0"},
        {1e307, "+Inf", "+Inf\u00B0"},  // the degrees overflow
    };
    for (const auto& c : cases) {
        check(handler("format.geographic_coordinate"), lat, {{kDisplay, f(c.radians), "text:" + std::string(c.coordinate)}});
        check(handler("format.angle_degrees"), HandlerCall(), {{kDisplay, f(c.radians), "text:" + std::string(c.angle)}});
    }
    // For these magnitudes only the shape of the coordinate is checked, a hemisphere letter at the
    // end. The angle must equal remove_turns of the degrees, with 57.29577951308232 as 180/pi.
    for (double big : {1e15, -1e15, 1e300}) {
        HandlerCall c = lat;
        c.as(kDisplay).with_value(f(big));
        const std::string shown = show(c.run(handler("format.geographic_coordinate")));
        EXPECT_TRUE(shown.ends_with("\"N") || shown.ends_with("\"S")) << shown;
        HandlerCall a;
        a.as(kDisplay).with_value(f(big));
        const double degrees = big * 57.29577951308232;
        EXPECT_EQ(show(a.run(handler("format.angle_degrees"))),
                  "text:" + shortest_positional(remove_turns(degrees, 360, 360)) + "\u00B0");
    }
}

// ---- resource hashes and next object ids ----

struct Names : ResourceNameLookup {
    // 0x1234 has a name, 0x5678 has an empty name, and every other hash has none; the formatter
    // falls back to hex in both of the last two cases.
    std::optional<std::string> file_name_for_hash(std::uint64_t h) const override {
        if (h == 0x1234) return "meshes\\a.nif";
        if (h == 0x5678) return "";
        return std::nullopt;
    }
    std::optional<std::string> folder_name_for_hash(std::uint64_t h) const override {
        return h == 0x1234 ? std::optional<std::string>("meshes") : std::nullopt;
    }
};

// A form id of 0 gets no next id, so the formatter falls back to its own default.
struct Ids : NextObjectIdSource {
    std::optional<std::uint32_t> next_object_id(const semantic::RecordIdentity& identity) const override {
        return identity.form_id == 0 ? std::nullopt : std::optional<std::uint32_t>(0xABC);
    }
};

TEST(ResourceFormatters, ResourceHash) {
    const std::string_view id = "format.resource_hash";
    const auto& h = handler(id);
    HandlerCall file;
    file.config(json{{"kind", "file"}});
    // Display shows 16 hex digits in braces. Summary uses 8 digits when the value fits 32 bits and
    // 16 otherwise. Edit shows the value as signed, so ~0 is -1. Enumerated values are accepted,
    // and text is refused.
    check(h, file,
          {{kDisplay, u(0x1234), "text:{0000000000001234}"},
           {kSummary, u(0x1234), "text:{00001234}"},
           {kSummary, u(0x100000000ull), "text:{0000000100000000}"},
           {kSort, u(0x1234), "text:0000000000001234"},
           {kEdit, u(~0ull), "text:-1"},
           {kDisplay, i(-1), "text:{FFFFFFFFFFFFFFFF}"},
           {kDisplay, FieldValue(semantic::EnumValue{5, std::nullopt}), "text:{0000000000000005}"},
           {kValidate, u(1), "text:"},
           {kSelect, u(1), "text:"},
           {kParse, text("1"), failure(id, "resource-hash formatter requires an integer value")},
           {kValidate, std::nullopt, failure(id, "resource-hash formatter requires an integer value")}});
    HandlerCall texture;
    texture.config(json{{"kind", "texture"}});
    // An unknown kind fails display and sort only. Edit and validation succeed.
    check(h, texture,
          {{kDisplay, u(1), failure(id, "unsupported resource-hash kind \"texture\"")},
           {kSort, u(1), failure(id, "unsupported resource-hash kind \"texture\"")},
           {kEdit, u(1), "text:1"},
           {kValidate, u(1), "text:"}});
    for (const json& config : {json(), json{{"kind", 1}}}) {
        HandlerCall c;
        c.config(config);
        check(h, c, {{kValidate, u(1), failure(id, "resource-hash formatter requires a kind setting")}});
    }

    // With a name lookup, a known hash shows its name in display and sort. An empty name or an
    // unknown hash falls back to the braced hex.
    const ResourceHashFormatter named(std::make_shared<const Names>());
    check(named, file,
          {{kDisplay, u(0x1234), "text:meshes\\a.nif"},
           {kSort, u(0x1234), "text:meshes\\a.nif"},
           {kSummary, u(0x5678), "text:{00005678}"},
           {kDisplay, u(0x9), "text:{0000000000000009}"}});
    HandlerCall folder;
    folder.config(json{{"kind", "folder"}});
    check(named, folder, {{kSummary, u(0x1234), "text:meshes"}});
}

TEST(ResourceFormatters, NextObjectId) {
    const std::string_view id = "format.next_object_id";
    // Parsing trims "?" and gives the default 2048 when there is no source. "$" means hex, and a
    // value must fit 32 bits unsigned. Display and sort show eight hex digits, edit adds "$", and
    // summary gives no text.
    check(handler(id), HandlerCall(),
          {{kParse, text(" ? "), "uint:2048"},
           {kParse, text("$800"), "uint:2048"},
           {kParse, text("4294967295"), "uint:4294967295"},
           {kParse, text("-1"), failure(id, "next object ID edit value must fit an unsigned 32-bit integer")},
           {kParse, text("4294967296"), failure(id, "next object ID edit value must fit an unsigned 32-bit integer")},
           {kParse, text("??"), failure(id, "invalid integer edit value \"??\": invalid digit found in string")},
           {kParse, u(1), failure(id, "next object ID edit parsing requires text")},
           {kDisplay, u(2048), "text:00000800"},
           {kSort, u(2048), "text:00000800"},
           {kEdit, u(2048), "text:$00000800"},
           {kSummary, u(2048), "text:"},
           {kValidate, u(2048), "text:"},
           {kSelect, u(2048), "none"},
           {kDisplay, i(-1), failure(id, "next object ID value must fit an unsigned 32-bit integer")},
           {kDisplay, std::nullopt, failure(id, "next object ID formatting requires an integer")}});
    // The source answers 0xABC = 2748 for the default call's identity; with form_id 0 it answers
    // nothing, and "?" falls back to 2048.
    const NextObjectIdFormatter sourced(std::make_shared<const Ids>());
    HandlerCall some;
    check(sourced, some, {{kParse, text("?"), "uint:2748"}});
    HandlerCall none;
    none.form_id = 0;
    check(sourced, none, {{kParse, text("?"), "uint:2048"}});
}

}  // namespace formatter_families_cases
}  // namespace
}  // namespace orvex::handlers
