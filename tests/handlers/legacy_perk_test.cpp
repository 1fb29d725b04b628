// Entry-point perk effects of the older perk layout: the entry point, function and parameter-type
// after-set handlers, and the contextual formatter of their numbers.
#include <gtest/gtest.h>

#include "condition_values.hpp"
#include "handlers/fixup/after_set.hpp"

namespace orvex::handlers {
namespace {
namespace legacy_perk_cases {

using namespace fixtures;
using nlohmann::json;
using semantic::InvocationKind;
using testing::HandlerCall;

// Every handler call is bound to this path; the failure cases re-bind with at() to another path to
// show that a configuration whose binding_path differs is rejected.
constexpr const char* kBinding = "PERK/Effects/DATA/Entry Point";

// An integer at `offset` of one byte.
void byte_at(json& c, std::string_view name, int offset, bool is_signed = false) {
    // Each key is the name plus a suffix, so "function" yields function_offset, function_width,
    // function_signed and function_byte_order; the width is always one byte, little-endian.
    const std::string n(name);
    c[n + "_offset"] = offset;
    c[n + "_width"] = 1;
    c[n + "_signed"] = is_signed;
    c[n + "_byte_order"] = "little";
}

// Five entry points; seven functions of types 0, 0, 1, 1, 0, 0, 2; parameter types 1 to 3 take
// a data subrecord, 4 a button label and a script.
json perk_config() {
    // Entry points pick condition_slots rows through entry_point_conditions: 0 and 3 take {1, 2,
    // 0}, 1 takes {3, 0, 4}, 2 takes {1, 2, 3} and 4 takes {1, 5, 0}. The expected counts show the
    // slot count stopping at the first zero, giving 2, 1, 3, 2 and 2. The expected removals fit
    // each conditional_condition_slots pair naming a condition group and the slot it rests on:
    // group 1 on slot 1, group 2 on slot 3.
    json c = {
        {"binding_path", kBinding},
        {"effect_header_signature", "PRKE"},
        {"entry_point_conditions", {0, 1, 2, 0, 3}},
        {"entry_point_function_types", {0, 1, 0, 2, 0}},
        {"function_types", {0, 0, 1, 1, 0, 0, 2}},
        {"condition_slots", {{1, 2, 0}, {3, 0, 4}, {1, 2, 3}, {1, 5, 0}}},
        {"function_path", "PERK/F"},
        {"condition_count_path", "PERK/CC"},
        {"condition_index_signature", "PRKC"},
        {"conditional_condition_slots", {{1, 1}, {2, 3}}},
        {"condition_item_path", "PERK/Cond"},
        {"function_parameter_types", {0, 1, 1, 2, 3, 4, 0}},
        {"parameter_type_signature", "EPFT"},
        {"parameter_type_path", "PERK/EPFT"},
        {"force_rebuild_functions", {6}},
        {"supported_parameter_types", {0, 1, 2, 3, 4}},
        {"parameter_data_signature", "EPFD"},
        {"button_label_signature", "EPF2"},
        {"script_flags_signature", "EPF3"},
        {"parameter_data_path", "PERK/EPFD"},
        {"button_label_path", "PERK/EPF2"},
        {"script_flags_path", "PERK/EPF3"},
        {"script_header_path", "PERK/SCHR"},
        {"embedded_script_path", "PERK/Script"},
        {"data_parameter_types", {1, 2, 3}},
        {"script_parameter_type", 4},
    };
    // The function number is byte 1 of DATA, matching the {0, function, 3} payload built by
    // effect_call; the condition index is a signed byte 0 of each PRKC, and the parameter type is
    // byte 0 of EPFT.
    byte_at(c, "function", 1);
    byte_at(c, "condition_index", 0, true);
    byte_at(c, "parameter_type", 0);
    return c;
}

// EDID, then an effect whose DATA (subrecord 2) holds entry point 0 and `function`, condition
// groups 0, 1 and 2, a parameter type and parameter data; then the next effect.
HandlerCall effect_call(std::uint8_t function = 1, bool with_parameter_type = true) {
    // Subrecords land at indices EDID 0, PRKE 1, DATA 2, then PRKC/CTDA pairs 3 to 8, then EPFT 9
    // when present. The trailing PRKE, with its own PRKC 0 and EPFT 3, follows the edited effect,
    // and no expected mutation reaches into it.
    HandlerCall call("PERK");
    call.sub("EDID", {'P', 0}).sub("PRKE", {}).sub("DATA", {0, function, 3});
    for (std::uint8_t c = 0; c < 3; ++c) call.sub("PRKC", {c}).sub("CTDA", {});
    if (with_parameter_type) call.sub("EPFT", {0});
    call.sub("EPFD", {}).sub("PRKE", {}).sub("PRKC", {0}).sub("EPFT", {3});
    // Index 2 is the DATA subrecord, so the handler runs as the after-set callback of a DATA byte
    // and must look back to the PRKE at index 1 for its effect header.
    call.config(perk_config()).at(kBinding, "def.after_set").in_subrecord(2).as(InvocationKind::AfterSet);
    return call;
}

// The new value goes in as a signed integer and the previous one as unsigned; every caller here
// passes a non-negative previous value. Leaving an optional empty omits that value, which the
// cases use for a freshly inserted field or a missing new value. The result is rendered as "none",
// a mutation list or a failure.
template <class Handler>
std::string change(HandlerCall call, std::optional<std::int64_t> before, std::optional<std::int64_t> now) {
    if (now) call.with_value(i(*now));
    if (before) call.with_previous(u(std::uint64_t(*before)));
    return show(call.run(Handler{}));
}

std::string entry_point(std::optional<std::int64_t> before, std::optional<std::int64_t> now,
                        HandlerCall call = effect_call()) {
    return change<LegacyPerkEntryPointAfterSet>(std::move(call), before, now);
}

// The full rebuild for a parameter type that carries data: drop the first data subrecord, drop the
// embedded script, then insert a default data subrecord. Types without data stop after the two
// removals.
const std::string kRebuildData = "remove PERK/EPFD@0; remove_container PERK/Script; insert_default PERK/EPFD";

// Removals list the higher condition group first (Cond@2 before Cond@1). Worked for entry point 1:
// row {3, 0, 4} leaves one slot, so group 1 (slot 1) and group 2 (slot 3) both fall outside it and
// are removed.
TEST(LegacyPerkEntryPointAfterSet, FitsFunctionConditionCountAndConditionGroups) {
    // Entry point 1 wants function type 1: function 1 does not fit, 2 is the lowest that does; its
    // parameter type 1 replaces the stored 0 and rebuilds the data. One condition slot is left.
    EXPECT_EQ(entry_point(0, 1),
              "mutations:assign PERK/F=int:2@0; assign PERK/EPFT=int:1@0; " + kRebuildData +
                  "; assign PERK/CC=int:1@0; remove_container PERK/Cond@2; remove_container PERK/Cond@1");
    // Function 1 fits entry point 2; three slots, but group 2 depends on a slot beyond the third.
    EXPECT_EQ(entry_point(0, 2), "mutations:assign PERK/CC=int:3@0; remove_container PERK/Cond@2");
    // Entry point 4 changes slot 1, on which group 1 depends.
    EXPECT_EQ(entry_point(0, 4),
              "mutations:assign PERK/CC=int:2@0; remove_container PERK/Cond@2; remove_container PERK/Cond@1");
    // A row 3, 0, 4 counts one slot.
    EXPECT_EQ(entry_point(2, 1, effect_call(3)),
              "mutations:assign PERK/CC=int:1@0; remove_container PERK/Cond@2; remove_container PERK/Cond@1");
}

TEST(LegacyPerkEntryPointAfterSet, SkipsAndFailures) {
    const std::string id(LegacyPerkEntryPointAfterSet::kId);
    // With only the binding configured, both an unchanged and a freshly inserted entry point yield
    // no mutations.
    auto only_binding = effect_call();
    only_binding.config({{"binding_path", kBinding}});
    EXPECT_EQ(entry_point(3, 3, only_binding), "none");
    EXPECT_EQ(entry_point(std::nullopt, 3, only_binding), "none");  // a freshly inserted entry point
    EXPECT_EQ(entry_point(3, std::nullopt), failed(id, "legacy PERK entry-point callback requires a new value"));
    // The previous value is range-checked before the new one: 7 and 9 both lie past the five entry
    // points, yet 7 is reported; -1 is rejected as out of range rather than read as a large
    // number.
    EXPECT_EQ(entry_point(0, 5), failed(id, "legacy PERK entry point 5 is out of range"));
    EXPECT_EQ(entry_point(7, 9), failed(id, "legacy PERK entry point 7 is out of range"));
    EXPECT_EQ(entry_point(0, -1), failed(id, "legacy PERK entry point -1 is out of range"));

    auto call = effect_call();
    call.at("PERK/Other");
    EXPECT_EQ(entry_point(0, 1, call), failed(id, "legacy PERK entry-point configuration does not match its binding"));
    call = effect_call();
    call.configuration["entry_point_function_types"] = {0, 1};
    // entry_point_function_types must be as long as entry_point_conditions; cut to two entries it
    // no longer matches the five entry points.
    EXPECT_EQ(entry_point(0, 1, call), failed(id, "legacy PERK entry-point metadata lengths differ"));
    call = effect_call();
    call.configuration["function_types"] = {0, 0, 1};
    // Entry point 3 wants function type 2, and the shortened function_types {0, 0, 1} has no such
    // function, so the search for a fitting function fails instead of keeping function 1.
    EXPECT_EQ(entry_point(0, 3, call), failed(id, "legacy PERK has no function for type 2"));
    call = effect_call();
    call.configuration["entry_point_conditions"] = {9, 1, 2, 0, 8};
    // Entry points 0 and 4 now point at condition rows 9 and 8, past the four rows; with both bad
    // the old one is reported, and with a valid old entry point 1 the new one is.
    EXPECT_EQ(entry_point(0, 4, call), failed(id, "legacy PERK old condition metadata is out of range"));
    EXPECT_EQ(entry_point(1, 4, call), failed(id, "legacy PERK new condition metadata is out of range"));
    call = effect_call();
    call.in_subrecord(0);
    // Index 0 is EDID, and nothing before it is a PRKE.
    EXPECT_EQ(entry_point(0, 1, call), failed(id, "legacy PERK callback has no preceding effect header"));
    // subrecords.size() is one past the last valid index.
    call.in_subrecord(call.subrecords.size());
    EXPECT_EQ(entry_point(0, 1, call), failed(id, "legacy PERK source subrecord index is out of bounds"));
    call.subrecord_index.reset();
    EXPECT_EQ(entry_point(0, 1, call), failed(id, "legacy PERK callback requires its source subrecord index"));
    // The index is already gone here, yet the missing record is what gets reported, so the record
    // is checked before the index.
    call.no_record();
    EXPECT_EQ(entry_point(0, 1, call), failed(id, "legacy PERK callback requires the writable source record"));
}

std::string function(std::optional<std::int64_t> before, std::optional<std::int64_t> now,
                     HandlerCall call = effect_call()) {
    return change<LegacyPerkFunctionAfterSet>(std::move(call), before, now);
}

TEST(LegacyPerkFunctionAfterSet, SetsTheParameterTypeAndRebuildsTheData) {
    const std::string id(LegacyPerkFunctionAfterSet::kId);
    // Edited to itself, the stored type 0 still differs from the function's 1.
    EXPECT_EQ(function(1, 1), "mutations:assign PERK/EPFT=int:1@0; " + kRebuildData);
    // Function 0 has parameter type 0, equal to the stored one: the type is still written, but
    // nothing is rebuilt.
    EXPECT_EQ(function(0, 0), "mutations:assign PERK/EPFT=int:0@0");
    // A listed function rebuilds when it is newly chosen.
    EXPECT_EQ(function(0, 6), "mutations:assign PERK/EPFT=int:0@0; " + kRebuildData.substr(0, kRebuildData.rfind(';')));
    // Setting 6 over 6 is not a new choice, so only the type is written.
    EXPECT_EQ(function(6, 6), "mutations:assign PERK/EPFT=int:0@0");
    // Without a parameter-type subrecord the type is inserted; type 4 takes a label and a script.
    EXPECT_EQ(function(0, 5, effect_call(0, false)),
              "mutations:assign_or_insert PERK/EPFT=int:4@0 present; remove PERK/EPFD@0; remove_container "
              "PERK/Script; insert_default PERK/EPF2; insert_default PERK/EPF3; insert_default PERK/SCHR");
    // Function 99 and -1 lie outside the seven functions and are ignored rather than failed,
    // unlike out-of-range entry points.
    EXPECT_EQ(function(0, 99), "none");
    EXPECT_EQ(function(0, -1), "none");
    EXPECT_EQ(function(std::nullopt, 2), "none");
    EXPECT_EQ(function(0, std::nullopt), failed(id, "legacy PERK function callback requires a new value"));
    auto call = effect_call();
    call.at("X");
    EXPECT_EQ(function(0, 1, call), failed(id, "legacy PERK function configuration does not match its binding"));
}

TEST(LegacyPerkParameterTypeAfterSet, RebuildsTheDataOfSupportedTypes) {
    const std::string id(LegacyPerkParameterTypeAfterSet::kId);
    auto parameter_type = [](std::optional<std::int64_t> before, std::optional<std::int64_t> now,
                             HandlerCall call = effect_call()) {
        return change<LegacyPerkParameterTypeAfterSet>(std::move(call), before, now);
    };
    // Parameter type 1 is in data_parameter_types, so the full rebuild runs; going back to 0 only
    // clears the old data and script.
    EXPECT_EQ(parameter_type(0, 1), "mutations:" + kRebuildData);
    EXPECT_EQ(parameter_type(1, 0), "mutations:remove PERK/EPFD@0; remove_container PERK/Script");
    // 256, -1 and 9 all fall outside supported_parameter_types 0 to 4, and each yields nothing;
    // the streamed value names the failing case.
    for (std::int64_t unchanged : {256, -1, 9}) EXPECT_EQ(parameter_type(1, unchanged), "none") << unchanged;
    // An unchanged type, and one with no previous value, also produce nothing.
    EXPECT_EQ(parameter_type(1, 1), "none");
    EXPECT_EQ(parameter_type(std::nullopt, 1), "none");
    EXPECT_EQ(parameter_type(0, std::nullopt), failed(id, "legacy PERK EPFT callback requires a new value"));
    auto call = effect_call();
    call.at("X");
    EXPECT_EQ(parameter_type(0, 1, call), failed(id, "legacy PERK EPFT configuration does not match its binding"));
}

// ---- contextual formatter ----

json formatter_config(std::string_view kind) {
    // Entry point 0 wants function type 0 and entry point 1 type 1, and both use function table 0.
    // Caption rows are picked by entry point: entry 0 offers "Perk Owner" and "Target", entry 1
    // only "Perk Owner"; the display cases show an empty caption counting as out of bounds.
    // Functions 2 and 3 are type 1, and their parameter types are 1 and 2.
    json c = {
        {"kind", kind},
        {"entry_point_conditions", {0, 1}},
        {"entry_point_function_types", {0, 1}},
        {"entry_point_function_tables", {0, 0}},
        {"condition_captions", {{"Perk Owner", "Target", ""}, {"Perk Owner", "", ""}}},
        {"function_types", {0, 0, 1, 1, 0, 0, 0, 0, 0, 0}},
        {"function_names",
         {{"Set Value", "Add Value", "Multiply Value", "Add Range", "F4", "F5", "F6", "F7", "F8", "F9"}}},
        {"function_parameter_types", {0, 1, 1, 2, 0, 0, 0, 0, 0, 0}},
        {"parameter_names", {"None", "Float", "Float, Float"}},
        {"data_signature", "DATA"},
    };
    // The entry point is byte 0 of DATA and the function byte 1, the order in which formatter_call
    // writes them.
    byte_at(c, "entry_point", 0);
    byte_at(c, "function", 1);
    return c;
}

// A formatter call on an effect whose DATA holds the entry point and function; `data` false
// leaves the DATA out.
HandlerCall formatter_call(std::string_view kind, InvocationKind as, std::uint8_t ep = 0, std::uint8_t fn = 2,
                           bool data = true) {
    // Subrecords are PRKE 0, DATA 1 when present, then EPFT; the source is the last one, index 2
    // with DATA and 1 without, so DATA always precedes it.
    HandlerCall call("PERK");
    call.sub("PRKE", {});
    if (data) call.sub("DATA", {ep, fn, 0});
    call.sub("EPFT", {1}).config(formatter_config(kind)).in_subrecord(call.subrecords.size() - 1).as(as);
    return call;
}

std::string formatted(HandlerCall call, FieldValue value) {
    call.with_value(std::move(value));
    return show(call.run(LegacyPerkContextualFormatter{}));
}

TEST(LegacyPerkContextualFormatter, TextsInTheContextOfTheEntryPoint) {
    using Call = InvocationKind;
    struct Row {
        HandlerCall call;
        std::int64_t value;
        std::string want;
    };
    // Worked for the default entry point 0 and function 2: "function" value 2 is Multiply Value,
    // of type 1, while entry point 0 wants type 0, so display and validation warn but EditText
    // does not. "parameter_type" checks against function 2, whose type is 1, so value 2 is named
    // but flagged. SortKey is upper-case hex of the value as 64 bits, padded to two digits, so -1
    // becomes sixteen Fs.
    const Row rows[] = {
        {formatter_call("run_on", Call::DisplayText), 1, "text:Target"},
        {formatter_call("run_on", Call::DisplayText, 1), 1, "text:1 <Warning: Value out of Bounds for this Entry Point>"},
        {formatter_call("run_on", Call::DisplayText), 3, "text:3 <Warning: Value out of Bounds for this Entry Point>"},
        {formatter_call("run_on", Call::SummaryText, 1), 1, "text:1"},
        {formatter_call("function", Call::DisplayText), 2, "text:Multiply Value <Warning: Value out of Bounds for this Entry Point>"},
        {formatter_call("function", Call::Validate), 2, "text:<Warning: Value out of Bounds for this Entry Point>"},
        {formatter_call("function", Call::Validate), 1, "text:"},
        {formatter_call("function", Call::DisplayText), 1, "text:Add Value"},
        {formatter_call("function", Call::EditText), 2, "text:Multiply Value"},
        {formatter_call("function", Call::Normalize), 2, "text:2"},
        {formatter_call("function", Call::DisplayText), 12, "text:12 <Warning: Unknown Function>"},
        {formatter_call("parameter_type", Call::DisplayText), 1, "text:Float"},
        {formatter_call("parameter_type", Call::DisplayText), 2, "text:Float, Float <Warning: Value out of Bounds for this Function>"},
        {formatter_call("parameter_type", Call::DisplayText), 5, "text:5 <Warning: Unknown Function Param Type>"},
        {formatter_call("parameter_type", Call::DisplayText, 0, 77), 1, "text:1 <Warning: Unknown Function #77>"},
        {formatter_call("function", Call::DisplayText, 0, 2, false), 3, "text:3 <Warning: Could not resolve Entry Point>"},
        {formatter_call("run_on", Call::DisplayText, 0, 2, false), 3, "text:3 <Warning: Could not resolve Entry Point>"},
        {formatter_call("parameter_type", Call::DisplayText, 0, 2, false), 3, "text:3 <Warning: Could not resolve Function>"},
        {formatter_call("parameter_type", Call::Validate, 0, 2, false), 3, "text:<Warning: Could not resolve Function>"},
        {formatter_call("function", Call::SummaryText, 0, 2, false), 3, "text:3"},
        {formatter_call("function", Call::Normalize, 0, 2, false), 3, "text:"},
        {formatter_call("function", Call::DisplayText, 200), 3, "text:3 <Warning: Unknown Entry Point #200>"},
        {formatter_call("run_on", Call::Validate, 200), 3, "text:<Warning: Unknown Entry Point #200>"},
        {formatter_call("run_on", Call::AlternateText), 1, "text:"},
        {formatter_call("run_on", Call::SortKey), 5, "text:05"},
        {formatter_call("run_on", Call::SortKey), 10, "text:0A"},
        {formatter_call("run_on", Call::SortKey), -1, "text:FFFFFFFFFFFFFFFF"},
        {formatter_call("bogus", Call::DisplayText), 1, failed("format.legacy_perk_contextual", "unknown legacy PERK formatter kind \"bogus\"")},
    };
    // Streaming the kind and value makes a failing row identify itself.
    for (const auto& r : rows) EXPECT_EQ(formatted(r.call, i(r.value)), r.want) << r.call.configuration["kind"] << " " << r.value;
}

TEST(LegacyPerkContextualFormatter, ContextFromTheStoredRecordAndTheSourceItself) {
    // The DATA subrecord itself is the source: it counts as at or before it.
    auto call = formatter_call("function", InvocationKind::DisplayText);
    call.in_subrecord(1).stored();
    EXPECT_EQ(formatted(call, i(1)), "text:Add Value");
    // Moving the source to the PRKE puts DATA after it, where it no longer gives context.
    call.in_subrecord(0);
    EXPECT_EQ(formatted(call, i(1)), "text:1 <Warning: Could not resolve Entry Point>");
}

TEST(LegacyPerkContextualFormatter, ValidationWithoutASourceIsSilent) {
    // The validation report passes neither a record nor a subrecord index.
    auto call = formatter_call("function", InvocationKind::Validate);
    // A missing index or a missing record each silence validation, even for value 2, which warns
    // for entry point 0 when the source is present.
    call.subrecord_index.reset();
    EXPECT_EQ(formatted(call, i(2)), "text:");
    call = formatter_call("function", InvocationKind::Validate);
    call.no_record();
    EXPECT_EQ(formatted(call, i(2)), "text:");
}

TEST(LegacyPerkContextualFormatter, ParsesNumbersAndNames) {
    using Call = InvocationKind;
    const std::string id(LegacyPerkContextualFormatter::kId);
    struct Row {
        std::string kind;
        std::string text;
        std::string want;
        // False drops DATA, so names cannot be resolved, while plain numbers still parse.
        bool data = true;
    };
    // Numbers are trimmed of whitespace, including a tab and an ideographic space, accept a
    // leading plus, and must fit i64: the minimum parses, one past the maximum does not, and
    // exponent and hex forms are rejected. Names match case-insensitively after trimming and must
    // suit the entry point or function. A blank run_on parses as 0, while an empty function text
    // fails with the generic message. Quotes in the text are escaped in the message.
    const Row rows[] = {
        {"run_on", " 12 ", "int:12"},
        {"function", "\t12\u3000", "int:12"},
        {"parameter_type", "12", "int:12", false},
        {"function", "+7", "int:7"},
        {"function", "-9223372036854775808", "int:-9223372036854775808"},
        {"function", "-", failed(id, "\"-\" is not valid for this Entry Point")},
        {"function", "1e3", failed(id, "\"1e3\" is not valid for this Entry Point")},
        {"function", "0x10", failed(id, "\"0x10\" is not valid for this Entry Point")},
        {"function", "9223372036854775808", failed(id, "\"9223372036854775808\" is not valid for this Entry Point")},
        {"run_on", "  ", "int:0"},
        {"function", "", failed(id, "\"\" is not a valid value for this field")},
        {"run_on", "target", "int:1"},
        {"run_on", "Nobody", failed(id, "\"Nobody\" is not valid for this Entry Point")},
        {"function", " add VALUE ", "int:1"},
        {"function", "Multiply Value", failed(id, "\"Multiply Value\" is not valid for this Entry Point")},
        {"parameter_type", "float", "int:1"},
        {"parameter_type", "float, float", failed(id, "\"float, float\" is not a valid Parameter Type for Function \"Multiply Value\"")},
        {"parameter_type", "Vector", failed(id, "\"Vector\" is not a valid Parameter Type")},
        {"parameter_type", "float", failed(id, "Could not resolve Function"), false},
        {"function", "Set Value", failed(id, "Could not resolve Entry Point"), false},
        {"bogus", "x", failed(id, "unknown legacy PERK formatter kind \"bogus\"")},
        {"function", "a\"b", failed(id, "\"a\\\"b\" is not valid for this Entry Point")},
    };
    for (const auto& r : rows)
        EXPECT_EQ(formatted(formatter_call(r.kind, Call::ParseEditText, 0, 2, r.data), s(r.text)), r.want)
            << r.kind << " [" << r.text << "]";
    // Entry point 5 lies past the two-entry tables, so both kinds fail to resolve, even though
    // "Target" is a known caption.
    EXPECT_EQ(formatted(formatter_call("run_on", Call::ParseEditText, 5), s("Target")), failed(id, "unknown entry point"));
    EXPECT_EQ(formatted(formatter_call("function", Call::ParseEditText, 5), s("Target")), failed(id, "unknown entry point"));
    // Function 10 is one past the ten-function table.
    EXPECT_EQ(formatted(formatter_call("parameter_type", Call::ParseEditText, 0, 10), s("Float")), failed(id, "unknown function"));
    // An unsigned value is refused for parsing; only text is accepted.
    EXPECT_EQ(formatted(formatter_call("run_on", Call::ParseEditText), u(1)), failed(id, "legacy PERK edit parsing requires text"));
}

TEST(LegacyPerkContextualFormatter, InconsistentTablesFailEveryRequest) {
    const std::string id(LegacyPerkContextualFormatter::kId);
    const std::string inconsistent = failed(id, "legacy PERK formatter metadata lengths are inconsistent");
    // The nine-entry function_types and function_parameter_types disagree with the ten function
    // names, and the same failure comes back for display, sort keys and parsing alike.
    for (auto kind : {InvocationKind::DisplayText, InvocationKind::SortKey, InvocationKind::ParseEditText}) {
        auto call = formatter_call("function", kind);
        call.configuration["function_types"] = {0, 0, 1, 1, 0, 0, 0, 0, 0};
        call.configuration["function_parameter_types"] = {0, 1, 1, 2, 0, 0, 0, 0, 0};
        EXPECT_EQ(formatted(call, kind == InvocationKind::ParseEditText ? s("1") : i(1)), inconsistent);
    }
    // Emptying any one of these tables is caught by the same consistency check.
    for (const char* emptied : {"entry_point_conditions", "condition_captions", "parameter_names", "function_names"}) {
        auto call = formatter_call("function", InvocationKind::DisplayText);
        call.configuration[emptied] = json::array();
        EXPECT_EQ(formatted(call, i(1)), inconsistent) << emptied;
    }
    auto call = formatter_call("function", InvocationKind::DisplayText);
    // One function-table entry for two entry points is also inconsistent.
    call.configuration["entry_point_function_tables"] = {0};
    EXPECT_EQ(formatted(call, i(1)), inconsistent);
    // Running with no value at all fails as a non-integer.
    EXPECT_EQ(show(formatter_call("function", InvocationKind::DisplayText).run(LegacyPerkContextualFormatter{})),
              failed(id, "legacy PERK formatting requires an integer value"));
    // 2^63 given as unsigned cannot be held by an i64, so it fails instead of wrapping.
    EXPECT_EQ(formatted(formatter_call("function", InvocationKind::DisplayText), u(1ull << 63)),
              failed(id, "legacy PERK formatter value exceeds i64"));
}

}  // namespace legacy_perk_cases
}  // namespace
}  // namespace orvex::handlers
