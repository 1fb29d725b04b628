// The condition Type formatter in both layouts, and the Type and Run On after-set handlers.
#include <gtest/gtest.h>

#include "condition_values.hpp"
#include "handlers/conditions/ctda_type.hpp"
#include "handlers/conditions/messages.hpp"

namespace orvex::handlers {
namespace {
namespace ctda_type_cases {

using namespace fixtures;
using semantic::InvocationKind;
using testing::HandlerCall;
namespace msg = condition_messages;

// Game identifiers put into the invocation identity; they choose which Type layout the formatter
// uses.
constexpr std::uint8_t kSkyrim = 1, kFo3 = 3, kFnv = 4, kFo4 = 5, kOblivion = 8, kStarfield = 10, kMorrowind = 9;

// Runs the formatter for a single kind and value under one game and renders the result as text.
std::string type_text(std::uint8_t game, InvocationKind kind, FieldValue value) {
    return show(HandlerCall().for_game(game).as(kind).with_value(std::move(value)).run(CtdaTypeFormatter{}));
}

// In the modern layout, the operator is the top three bits: 0x20 is Not equal to, 0x60 Greater
// than or equal to, 0xA0 Less than or equal to. Codes 6 and 7 (0xC0 and up) are unknown. The low
// bits are Or, Use aliases, Use global, Use packdata, and Swap Subject and Target. Other games
// name fewer flags, and unnamed bits show as "<Unknown: bit>".
TEST(CtdaTypeFormatter, TextsInTheModernAndLegacyLayouts) {
    using Call = InvocationKind;
    struct Row {
        std::uint8_t game;
        Call kind;
        std::uint64_t type;
        std::string want;
    };
    // Edit texts are eight characters in the modern and Fnv layouts, six in the Fo3 layout, and
    // the plain number for Oblivion. Example: 0x64 gives operator "110", Or "0", then flags "0100"
    // with only Use global set. Sort keys are uppercase hex padded to at least two digits, and
    // alternate text is decimal.
    const Row rows[] = {
        {kSkyrim, Call::DisplayText, 0x00, "text:Equal to"},
        {kSkyrim, Call::DisplayText, 0x21, "text:Not equal to / Or"},
        {kSkyrim, Call::SummaryText, 0x64, "text:Greater than or equal to / Use global"},
        {kSkyrim, Call::DisplayText, 0x1F, "text:Equal to / Or, Use aliases, Use global, Use packdata, Swap Subject and Target"},
        {kSkyrim, Call::DisplayText, 0xC1, "text:<Unknown Compare operator> / Or"},
        {kSkyrim, Call::DisplayText, 0xA0, "text:Less than or equal to"},
        {kStarfield, Call::DisplayText, 0x82, "text:Less than / Use aliases"},
        {kMorrowind, Call::DisplayText, 0x08, "text:Equal to / Use packdata"},
        {kSkyrim, Call::Validate, 0x1F, "text:"},
        {kSkyrim, Call::Validate, 0xC0, "text:<Unknown Compare operator>"},
        {kSkyrim, Call::Validate, 0x1E0, "text:<Unknown Compare operator>"},  // only the low byte counts
        {kFnv, Call::DisplayText, 0x02, "text:Equal to / Run on target"},
        {kFo3, Call::DisplayText, 0x08, "text:Equal to / <Unknown: 3>"},
        {kOblivion, Call::DisplayText, 0x10, "text:<Unknown Compare operator>"},
        {kOblivion, Call::DisplayText, 0x15, "text:<Unknown Compare operator> / Or, Use global"},
        {kFnv, Call::Validate, 0x18, "text:<Unknown Compare operator> / <Unknown: 3>"},
        {kFnv, Call::Validate, 0x08, "text: / <Unknown: 3>"},
        {kFo4, Call::Validate, 0x10, "text:"},
        // Edit texts: operator code, Or, then the layout's flags.
        {kSkyrim, Call::EditText, 0x00, "text:10000000"},
        {kSkyrim, Call::EditText, 0x21, "text:00010000"},
        {kSkyrim, Call::EditText, 0x64, "text:11000100"},
        {kSkyrim, Call::EditText, 0x1F, "text:10011111"},
        {kSkyrim, Call::EditText, 0xC3, "text:00011000"},  // operators 6 and 7 leave "000"
        {kFo3, Call::EditText, 0x06, "text:100011"},
        {kFnv, Call::EditText, 0x06, "text:10001100"},
        {kOblivion, Call::EditText, 6, "text:6"},
        {kSkyrim, Call::SortKey, 5, "text:05"},
        {kSkyrim, Call::SortKey, 300, "text:12C"},
        {kSkyrim, Call::AlternateText, 0x21, "text:33"},
        {kSkyrim, Call::Normalize, 0x21, "none"},
        {kSkyrim, Call::AfterSet, 0x21, "none"},
    };
    // The game, kind and value are streamed into the failure message so a failing row can be
    // identified.
    for (const auto& r : rows)
        EXPECT_EQ(type_text(r.game, r.kind, u(r.type)), r.want) << int(r.game) << " kind " << int(r.kind) << " " << r.type;
}

TEST(CtdaTypeFormatter, ParsesEditTexts) {
    struct Row {
        std::uint8_t game;
        std::string_view edit;
        std::string want;
    };
    // Parsing is the inverse of the edit text: "00010000" is Not equal to with Or, giving 33. Any
    // character other than '1' counts as unset, so "0000x1" gives 0x20 plus Use global, which is
    // 36. Short or empty text yields 32. Oblivion takes a number, decimal or "$" hex, and refuses
    // negatives.
    const Row rows[] = {
        {kSkyrim, "10011111", "uint:31"},
        {kSkyrim, "00010000", "uint:33"},
        {kSkyrim, "1", "uint:0"},
        {kSkyrim, "11", "uint:96"},
        {kSkyrim, "111", "uint:0"},
        {kSkyrim, "011", "uint:32"},
        {kSkyrim, "0", "uint:32"},
        {kSkyrim, "", "uint:32"},
        {kSkyrim, "0000x1", "uint:36"},
        {kSkyrim, "100000001111", "uint:0"},  // positions past the eighth are ignored
        {kStarfield, "10001", "uint:2"},
        {kFo3, "100011", "uint:6"},
        {kFnv, "10000100", "uint:2"},
        {kOblivion, "33", "uint:33"},
        {kOblivion, "$21", "uint:33"},
        {kOblivion, "-1", failed("format.ctda_type", msg::kTypeOblivionNegative)},
        {kOblivion, "x", failed("format.ctda_type", "invalid integer edit value \"x\": invalid digit found in string")},
    };
    for (const auto& r : rows)
        EXPECT_EQ(type_text(r.game, InvocationKind::ParseEditText, s(r.edit)), r.want) << int(r.game) << " " << r.edit;
}

// A negative integer, a float, a non-string edit value and a missing value are each refused with
// their own message.
TEST(CtdaTypeFormatter, RefusesValuesItCannotRead) {
    EXPECT_EQ(type_text(kSkyrim, InvocationKind::DisplayText, i(-1)), failed("format.ctda_type", msg::kTypeNegative));
    EXPECT_EQ(type_text(kSkyrim, InvocationKind::DisplayText, f(1.0)),
              failed("format.ctda_type", "callback requires an integer value"));
    EXPECT_EQ(type_text(kSkyrim, InvocationKind::ParseEditText, i(3)), failed("format.ctda_type", msg::kTypeParseText));
    EXPECT_EQ(show(HandlerCall().as(InvocationKind::Validate).run(CtdaTypeFormatter{})),
              failed("format.ctda_type", msg::kTypeFormatInteger));
    EXPECT_EQ(show(HandlerCall().as(InvocationKind::ParseEditText).run(CtdaTypeFormatter{})),
              failed("format.ctda_type", msg::kTypeParseText));
}

// ---- after-set handlers ----

const char* kType = "INFO/4:Conditions/repeat/0:Condition/0:CTDA/payload/0:Type";
// These paths only have to agree with the configuration and with the path the call is made at; no
// record is decoded here.
const char* kComparison = "INFO/4:Conditions/repeat/0:Condition/0:CTDA/payload/2:Comparison Value";
const char* kRunOn = "INFO/4:Conditions/repeat/0:Condition/0:CTDA/payload/6:Run On";
const char* kReference = "INFO/4:Conditions/repeat/0:Condition/0:CTDA/payload/7:Reference";

// The legacy variant also moves the global bit (mask 4) out of Type into Run On, setting Run On to
// subject_run_on 0.
nlohmann::json type_config(bool legacy = false) {
    nlohmann::json c = {{"type_path", kType},
                        {"global_value_mask", 4},
                        {"comparison_path", kComparison},
                        {"comparison_default", 0},
                        {"legacy_use_global", legacy}};
    if (legacy) {
        c["legacy_use_global_mask"] = 4;
        c["run_on_path"] = kRunOn;
        c["subject_run_on"] = 0;
    }
    return c;
}

// With no previous value the call looks like a condition just inserted, not an edit of an existing
// Type.
std::string type_after_set(nlohmann::json config, std::optional<std::uint64_t> before, std::uint64_t now,
                           std::string path = kType) {
    HandlerCall call;
    call.config(std::move(config)).at(std::move(path), "def.after_set").as(InvocationKind::AfterSet).with_value(u(now));
    if (before) call.with_previous(u(*before));
    return show(call.run(CtdaTypeAfterSet{}));
}

// A reset happens only when bit 4 flips between the previous and new Type. 0x00 to 0x04 sets it,
// 0x64 to 0x60 clears it, and 0x04 to 0x05 leaves it, so that edit answers none.
TEST(CtdaTypeAfterSet, ResetsTheComparisonValueWhenTheGlobalBitChanges) {
    const std::string reset = std::string("mutations:assign ") + kComparison + "=uint:0@0";
    EXPECT_EQ(type_after_set(type_config(), 0x00, 0x04), reset);
    EXPECT_EQ(type_after_set(type_config(), 0x64, 0x60), reset);
    EXPECT_EQ(type_after_set(type_config(), 0x04, 0x05), "none");
    EXPECT_EQ(type_after_set(type_config(), std::nullopt, 0x21), "none");
    // An inserted condition (no previous Type) keeps the comparison value it came with, also a
    // global's FormID under "use global".
    EXPECT_EQ(type_after_set(type_config(), std::nullopt, 0x24), "none");
    // An unchanged Type answers before any further key is read.
    EXPECT_EQ(type_after_set({{"type_path", kType}}, 0x24, 0x24), "none");

    // Under legacy, turning the global bit on yields three assignments: comparison reset, Run On
    // set to 0, and Type rewritten with bit 4 cleared, here 0.
    const std::string three = std::string("mutations:assign ") + kComparison + "=uint:0@0; assign " + kRunOn +
                              "=uint:0@0; assign " + kType + "=uint:0@0";
    EXPECT_EQ(type_after_set(type_config(true), 0x00, 0x04), three);
    // Inserted with the legacy bit: the bit still moves to Run On, the comparison value stays.
    EXPECT_EQ(type_after_set(type_config(true), std::nullopt, 0x65),
              std::string("mutations:assign ") + kRunOn + "=uint:0@0; assign " + kType + "=uint:97@0");
}

// Failures are checked in handler order: path mismatch with type_path, missing type_path, and a
// non-boolean legacy_use_global.
TEST(CtdaTypeAfterSet, Failures) {
    const std::string id = "edit.ctda_type";
    EXPECT_EQ(type_after_set(type_config(), 0, 4, kComparison), failed(id, msg::kTypeBindingMismatch));
    EXPECT_EQ(type_after_set({}, 0, 4), failed(id, "record metadata callback requires string configuration `type_path`"));
    auto no_legacy = type_config();
    no_legacy.erase("legacy_use_global");
    EXPECT_EQ(type_after_set(no_legacy, 0, 1), failed(id, "configuration key legacy_use_global is not a boolean"));

    // The same call is reused and one field altered at a time: no value, a negative value, a
    // negative previous value, and a non-integer previous value.
    HandlerCall call;
    call.config(type_config()).at(kType).as(InvocationKind::AfterSet);
    EXPECT_EQ(show(call.run(CtdaTypeAfterSet{})), failed(id, msg::kTypeUpdateInteger));
    call.with_value(i(-1));
    EXPECT_EQ(show(call.run(CtdaTypeAfterSet{})), failed(id, msg::kTypeNegative));
    call.value.emplace(u(4));
    call.with_previous(i(-4));
    EXPECT_EQ(show(call.run(CtdaTypeAfterSet{})), failed(id, msg::kPreviousTypeNegative));
    call.previous.emplace(s("x"));
    EXPECT_EQ(show(call.run(CtdaTypeAfterSet{})), failed(id, "callback requires an integer value"));
    // Other kinds are not looked at.
    call.as(InvocationKind::Validate);
    EXPECT_EQ(show(call.run(CtdaTypeAfterSet{})), "none");
}

// Fixed configuration: Run On 2 keeps Reference, and every other change writes 0 to it.
std::string run_on_after_set(std::optional<std::int64_t> before, std::int64_t now, std::string path = kRunOn) {
    HandlerCall call;
    call.config({{"run_on_path", kRunOn}, {"reference_run_on", 2}, {"reference_path", kReference}, {"null_reference", 0}})
        .at(std::move(path), "def.after_set")
        .as(InvocationKind::AfterSet)
        .with_value(i(now));
    if (before) call.with_previous(i(*before));
    return show(call.run(CtdaRunOnAfterSet{}));
}

// Reference is reset whenever Run On changes to anything but 2, including insertion with no
// previous value; an unchanged value answers none. A negative Run On is not refused and also
// resets.
TEST(CtdaRunOnAfterSet, ResetsTheReferenceUnlessRunOnIsTheReference) {
    const std::string reset = std::string("mutations:assign ") + kReference + "=uint:0@0";
    EXPECT_EQ(run_on_after_set(0, 2), "none");
    EXPECT_EQ(run_on_after_set(2, 0), reset);
    EXPECT_EQ(run_on_after_set(0, 1), reset);
    EXPECT_EQ(run_on_after_set(std::nullopt, 1), reset);
    EXPECT_EQ(run_on_after_set(std::nullopt, 2), "none");
    EXPECT_EQ(run_on_after_set(1, 1), "none");
    EXPECT_EQ(run_on_after_set(0, -1), reset);
    EXPECT_EQ(run_on_after_set(0, 1, kReference), failed("edit.ctda_run_on", msg::kRunOnBindingMismatch));

    // The value is checked before the configuration keys: first no value fails, then a value of 1
    // exposes the missing reference_run_on.
    HandlerCall call;
    call.config({{"run_on_path", kRunOn}}).at(kRunOn).as(InvocationKind::AfterSet);
    EXPECT_EQ(show(call.run(CtdaRunOnAfterSet{})), failed("edit.ctda_run_on", msg::kRunOnUpdateInteger));
    call.with_value(i(1));
    EXPECT_EQ(show(call.run(CtdaRunOnAfterSet{})),
              failed("edit.ctda_run_on", "configuration key reference_run_on is not an unsigned integer"));
}

}  // namespace ctda_type_cases
}  // namespace
}  // namespace orvex::handlers
