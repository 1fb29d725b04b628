// The Wwise GUID formatter (with and without a host lookup) and the event function/member
// formatter.
#include <gtest/gtest.h>

#include "condition_values.hpp"
#include "handlers/present/wwise_guid.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace wwise_event_cases {

using namespace fixtures;
using semantic::InvocationKind;
using testing::HandlerCall;
using Call = InvocationKind;

// The first three text groups are stored byte-swapped and the last eight bytes in text order. For
// example, 00112233 is stored as 33 22 11 00 and 4455 as 55 44.
const std::string kGuidText = "{00112233-4455-6677-8899-AABBCCDDEEFF}";
const std::vector<std::uint8_t> kGuidBytes = {0x33, 0x22, 0x11, 0x00, 0x55, 0x44, 0x77, 0x66,
                                              0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};

FieldValue bytes(std::vector<std::uint8_t> b) { return FieldValue::from_bytes(SharedBytes::copy_of(b)); }

// A successful value output holding bytes is rendered as uppercase hex pairs. Anything else falls
// back to show, so failure texts stay comparable.
std::string hex(const semantic::SemanticResult<semantic::HandlerOutput>& r) {
    if (r)
        if (const auto* v = r->get_if<semantic::HandlerOutput::Value>())
            if (const auto* b = v->value.get_if<semantic::BytesValue>()) {
                std::string out;
                for (auto x : b->bytes.bytes()) out += fmt::format("{:02X}", x);
                return out;
            }
    return show(r);
}

std::string parse(std::string_view text) {
    return hex(HandlerCall().as(Call::ParseEditText).with_value(s(text)).run(WwiseGuidFormatter{}));
}

// Braces are optional, lowercase digits are accepted, and a GUID may sit between a name and a
// quoted path. Whitespace-only text, including U+3000, parses to sixteen zero bytes. Group lengths
// of 7 digits, an extra dash or a missing dash break the shape.
TEST(WwiseGuid, ParsesEditTexts) {
    const std::string want = "33221100554477668899AABBCCDDEEFF";
    const std::string fail = "failed:semantic handler format.wwise_guid failed: Wwise GUID ";
    struct Row {
        std::string_view text;
        std::string want;
    };
    // The last group is measured in bytes. "A€BCCDDEEF" is 1+3+8 = 12 bytes, so the shape passes
    // but a pair splits the three-byte character. The two-byte é fills exactly one pair, so that
    // row fails as a bad digit instead.
    const Row rows[] = {
        {"{00112233-4455-6677-8899-aabbccddeeff}", want},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", want},
        {"Footstep {00112233-4455-6677-8899-AABBCCDDEEFF} \"Events\\Default\\Foot\"", want},
        {"  \t\u3000", "00000000000000000000000000000000"},
        {"{+0112233-+455-6677-8899-AABBCCDDEEFF}", "33221100550477668899AABBCCDDEEFF"},  // "+" stands in for a digit
        {"0011223-4455-6677-8899-AABBCCDDEEFF", fail + "has an invalid shape"},
        {"00112233-4455-6677-8899-AABB-CCDDEEFF", fail + "has an invalid shape"},
        {"00112233-4455-6677-8899AABBCCDDEEFF", fail + "has an invalid shape"},
        {"{00112233-4455-6677-8899-AABBCCDDEEFG", fail + "is missing a closing brace"},
        {"{00112233-4455-6677-8899-AABBCCDDEEFG}", fail + "contains invalid hexadecimal digits"},
        {"{0011223G-4455-6677-8899-AABBCCDDEEFF}", fail + "contains invalid hexadecimal digits"},
        {"{00112233-4455-6677-8899-AABBCCDD+EFF}", fail + "contains invalid hexadecimal digits"},
        // A three-byte character split across two pairs of the last groups.
        {"{00112233-4455-6677-8899-A\u20ACBCCDDEEF}", fail + "contains invalid text"},
        {"{00112233-4455-6677-8899-\u00E9BBCCDDEEFF}", fail + "contains invalid hexadecimal digits"},
    };
    for (const auto& r : rows) EXPECT_EQ(parse(r.text), r.want) << r.text;
    // Parsing accepts only a string value, even when the bytes form a valid GUID.
    EXPECT_EQ(show(HandlerCall().as(Call::ParseEditText).with_value(bytes(kGuidBytes)).run(WwiseGuidFormatter{})),
              fail + "edit parsing requires a string value");
}

// Without a lookup, every text kind gives the canonical braced uppercase form, and lowercase text
// input is normalized to it. Validate gives none on good bytes.
TEST(WwiseGuid, TextsWithoutALookup) {
    const WwiseGuidFormatter h;
    auto run = [&](Call kind, FieldValue v) { return show(HandlerCall().as(kind).with_value(std::move(v)).run(h)); };
    for (auto kind : {Call::DisplayText, Call::SummaryText, Call::SortKey, Call::EditText, Call::AlternateText}) {
        EXPECT_EQ(run(kind, bytes(kGuidBytes)), "text:" + kGuidText);
        EXPECT_EQ(run(kind, s("00112233-4455-6677-8899-aabbccddeeff")), "text:" + kGuidText);
    }
    EXPECT_EQ(run(Call::DisplayText, bytes(std::vector<std::uint8_t>(16, 0))), "text:{00000000-0000-0000-0000-000000000000}");
    EXPECT_EQ(run(Call::Validate, bytes(kGuidBytes)), "none");
    const std::string fail = "failed:semantic handler format.wwise_guid failed: Wwise GUID ";
    // Fifteen bytes fail the length check for display, union selection, validation and
    // normalization alike.
    for (auto kind : {Call::DisplayText, Call::UnionSelect, Call::Validate, Call::Normalize})
        EXPECT_EQ(run(kind, bytes(std::vector<std::uint8_t>(15, 1))), fail + "requires exactly 16 bytes");
    EXPECT_EQ(run(Call::DisplayText, i(1)), fail + "formatting requires bytes or canonical text");
    EXPECT_EQ(run(Call::DisplayText, s("x")), fail + "has an invalid shape");
    EXPECT_EQ(show(HandlerCall().as(Call::DisplayText).run(h)), fail + "formatting requires a value");
}

// Keys on the first stored byte, which is the last byte of the first text group. The 0x33 entry
// has a name only, 0x34 a 70-character path only, 0x35 both, and any other byte has no entry.
class Lookup : public WwiseGuidLookup {
public:
    std::optional<WwiseGuidInfo> info_for_guid(const WwiseGuid& guid) const override {
        if (guid[0] == 0x33) return WwiseGuidInfo{"Footstep", ""};
        if (guid[0] == 0x34) return WwiseGuidInfo{"", std::string(70, 'p')};
        if (guid[0] == 0x35) return WwiseGuidInfo{"Door", "Events\\Door"};
        return std::nullopt;
    }
};

// With a name, display and edit texts give "name GUID", the summary gives the name alone, and the
// sort key gives the GUID alone. A path is appended quoted after the GUID.
TEST(WwiseGuid, TextsWithALookup) {
    const WwiseGuidFormatter h(std::make_shared<Lookup>());
    auto run = [&](Call kind, std::uint8_t first) {
        auto b = kGuidBytes;
        b[0] = first;
        return show(HandlerCall().as(kind).with_value(bytes(b)).run(h));
    };
    EXPECT_EQ(run(Call::DisplayText, 0x33), "text:Footstep " + kGuidText);
    EXPECT_EQ(run(Call::SummaryText, 0x33), "text:Footstep");
    EXPECT_EQ(run(Call::EditText, 0x33), "text:Footstep " + kGuidText);
    EXPECT_EQ(run(Call::SortKey, 0x33), "text:" + kGuidText);
    const std::string guid34 = "{00112234-4455-6677-8899-AABBCCDDEEFF}";
    EXPECT_EQ(run(Call::DisplayText, 0x34), "text:" + guid34 + " \"" + std::string(70, 'p') + "\"");
    EXPECT_EQ(run(Call::SummaryText, 0x34), "text:" + guid34 + " \"" + std::string(70, 'p') + "\"");
    // The edit text truncates the 70-character path to 61 characters plus "...", 64 in all, while
    // display and summary keep it whole.
    EXPECT_EQ(run(Call::EditText, 0x34), "text:" + guid34 + " \"" + std::string(61, 'p') + "...\"");
    EXPECT_EQ(run(Call::DisplayText, 0x35), "text:Door {00112235-4455-6677-8899-AABBCCDDEEFF} \"Events\\Door\"");
    EXPECT_EQ(run(Call::DisplayText, 0x36), "text:{00112236-4455-6677-8899-AABBCCDDEEFF}");
    // A call with no kind set, given all-zero bytes, yields empty text.
    EXPECT_EQ(show(HandlerCall().with_value(bytes(std::vector<std::uint8_t>(16, 0))).run(h)), "text:");

    // The limit counts characters, not bytes. 64 'a' pass unchanged, while 65 two-byte é (130
    // bytes) are cut to 61 é plus "...".
    EXPECT_EQ(truncate_wwise_object_path(std::string(64, 'a')), std::string(64, 'a'));
    std::string wide;
    for (int n = 0; n < 65; ++n) wide += "\u00E9";
    std::string cut;
    for (int n = 0; n < 61; ++n) cut += "\u00E9";
    EXPECT_EQ(truncate_wwise_object_path(wide), cut + "...");
}

// ---------------------------------------------------------------------------------------------

const nlohmann::json kOnHit = {{"values", {{{"value", 65537}, {"name", "OnHit:Actor"}}}}};

// The default table maps 65537 to "OnHit:Actor". The function code is the low 16 bits and the
// member code the high 16 bits, so 65537 = 0x00010001 is function 1, member 1.
std::string event(Call kind, FieldValue v, const nlohmann::json& config = kOnHit) {
    return show(HandlerCall().as(kind).config(config).with_value(std::move(v)).run(EventFunctionMemberFormatter{}));
}

TEST(EventFunctionMember, TextsAndParsing) {
    // 131073 = 0x00020001 keeps function 1 (OnHit) but has an unknown member 2, shown as a number.
    // Validate reports only the unknown components, so a fully known value gives empty text.
    EXPECT_EQ(event(Call::DisplayText, u(65537)), "text:OnHit:Actor");
    EXPECT_EQ(event(Call::EditText, i(65537)), "text:OnHit:Actor");
    EXPECT_EQ(event(Call::SortKey, u(65537)), "text:00010001");
    EXPECT_EQ(event(Call::Validate, u(65537)), "text:");
    EXPECT_EQ(event(Call::DisplayText, u(131073)), "text:OnHit:2");
    EXPECT_EQ(event(Call::Validate, u(131073)), "text::EventMember<Unknown: 2>");
    EXPECT_EQ(event(Call::Validate, u(2)), "text:EventFunction<Unknown: 2>:EventMember<Unknown: 0>");
    EXPECT_EQ(event(Call::AlternateText, u(12345)), "text:");
    EXPECT_EQ(event(Call::Normalize, u(12345)), "none");
    // The sort key is the 32-bit value as eight uppercase hex digits, so -1 gives FFFFFFFF.
    EXPECT_EQ(event(Call::SortKey, i(-1)), "text:FFFFFFFF");
    EXPECT_EQ(event(Call::AlternateText, u(1ull << 32)),
              "failed:semantic handler format.event_function_member failed: callback value exceeds 32 bits");
    EXPECT_EQ(event(Call::DisplayText, s("1")),
              "failed:semantic handler format.event_function_member failed: callback requires an integer value");

    // Names match case-insensitively, and a numeric member is shifted up 16 bits, so "onhit:3" =
    // 3<<16 + 1 = 196609.
    EXPECT_EQ(event(Call::ParseEditText, s("onhit:ACTOR")), "uint:65537");
    EXPECT_EQ(event(Call::ParseEditText, s("onhit:3")), "uint:196609");
    EXPECT_EQ(event(Call::ParseEditText, s("OnHit")), "uint:0");
    // 2^48 shifted left 16 leaves the 64-bit range entirely, so only function 1 remains.
    EXPECT_EQ(event(Call::ParseEditText, s("OnHit:281474976710656")), "uint:1");  // the member shifts out entirely
    EXPECT_EQ(event(Call::ParseEditText, s("-5:0")), "int:-5");
    // A "$" prefix marks a hexadecimal member.
    EXPECT_EQ(event(Call::ParseEditText, s("OnHit:$7FFFFFFFFFFF")), "uint:" + std::to_string((0x7FFFFFFFFFFFull << 16) + 1));
    // The i64 maximum fits with member 0, but adding member 1 overflows i64.
    EXPECT_EQ(event(Call::ParseEditText, s("9223372036854775807:0")), "uint:9223372036854775807");
    EXPECT_EQ(event(Call::ParseEditText, s("9223372036854775807:1")),
              "failed:semantic handler format.event_function_member failed: event function/member edit value overflowed i64");
    EXPECT_EQ(event(Call::ParseEditText, s("Nope:Actor")),
              "failed:semantic handler format.event_function_member failed: invalid integer edit value \"Nope\": invalid digit found in string");
    EXPECT_EQ(event(Call::ParseEditText, i(1)),
              "failed:semantic handler format.event_function_member failed: event function/member parsing requires text");
    EXPECT_EQ(show(HandlerCall().as(Call::DisplayText).config(kOnHit).run(EventFunctionMemberFormatter{})),
              "failed:semantic handler format.event_function_member failed: event function/member formatting requires an integer");
}

// Every configuration error is reported before the value is formatted. Values must be i64 within
// 32 bits, names must be text containing a separator, and a component may not carry two names or
// two codes.
TEST(EventFunctionMember, ConfigurationTables) {
    using J = nlohmann::json;
    auto values = [](J elements) { return J{{"values", std::move(elements)}}; };
    const std::string fail = "failed:semantic handler format.event_function_member failed: ";
    // -1 enters code 65535 for both components.
    EXPECT_EQ(event(Call::DisplayText, u(0xFFFFFFFF), values({{{"value", -1}, {"name", "All:Every"}}})), "text:All:Every");
    struct Row {
        J config;
        std::string want;
    };
    // Component 1 named "OnHit" and "onhit" conflicts, so name conflicts ignore case. The last
    // table is valid: 65538 is function 2 ("OnHit2") with member 1 ("A").
    const Row rows[] = {
        {J(nullptr), fail + "event function/member formatter requires a values array"},
        {J{{"values", 3}}, fail + "event function/member formatter requires a values array"},
        {values(J::array()), fail + "event function/member values must not be empty"},
        {values({{{"value", 327681}, {"name", "5:Actor"}}}), fail + "event function/member values must not be empty"},
        {values({{{"value", 1.0}, {"name", "A:B"}}}), fail + "event function/member value must be an i64"},
        {values({{{"value", 18446744073709551615ull}, {"name", "A:B"}}}), fail + "event function/member value must be an i64"},
        {values({{{"name", "A:B"}}}), fail + "event function/member value must be an i64"},
        {values({7}), fail + "event function/member value must be an i64"},
        {values({{{"value", 4294967296ll}, {"name", "A:B"}}}), fail + "event function/member value exceeds 32 bits"},
        {values({{{"value", -2147483649ll}, {"name", "A:B"}}}), fail + "event function/member value exceeds 32 bits"},
        {values({{{"value", 1}, {"name", 5}}}), fail + "event function/member name must be text"},
        {values({{{"value", 1}, {"name", "A\"B"}}}), fail + "event function/member name \"A\\\"B\" has no separator"},
        {values({{{"value", 1}, {"name", "OnHit:A"}}, {{"value", 1}, {"name", "onhit:A"}}}),
         fail + "event component 1 has conflicting names \"OnHit\" and \"onhit\""},
        {values({{{"value", 1}, {"name", "OnHit:A"}}, {{"value", 2}, {"name", "OnHit:A"}}}),
         fail + "event component \"OnHit\" has conflicting values 1 and 2"},
        {values({{{"value", 65537}, {"name", "OnHit:A"}}, {{"value", 65538}, {"name", "OnHit2:A"}}}), "text:OnHit2:A"},
    };
    // Each configuration is checked with a display call on 65538. The failing ones are repeated
    // with Normalize to show the table is read first, whatever the kind.
    for (const auto& r : rows) {
        EXPECT_EQ(event(Call::DisplayText, u(65538), r.config), r.want) << r.config.dump();
        // The configuration is read first, whatever the kind.
        if (r.want.starts_with("failed")) {
            EXPECT_EQ(event(Call::Normalize, u(65538), r.config), r.want) << r.config.dump();
        }
    }
}

// Both formatters are reachable through the built-in registry under their ids.
TEST(EventFunctionMember, RegisteredWithTheWwiseFormatter) {
    const auto reg = handlers::builtin_registry();
    EXPECT_EQ(show(HandlerCall().as(Call::DisplayText).config(kOnHit).with_value(u(65537)).run(*reg.find("format.event_function_member"))),
              "text:OnHit:Actor");
    EXPECT_EQ(show(HandlerCall().with_value(bytes(kGuidBytes)).run(*reg.find("format.wwise_guid"))), "text:" + kGuidText);
}

}  // namespace wwise_event_cases
}  // namespace
}  // namespace orvex::handlers
