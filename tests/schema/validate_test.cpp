// Package validation: each rule on a valid package with one fault put in, with exact texts.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "schema/registry.hpp"
#include "tree_fixtures.hpp"

using namespace orvex::schema;
using namespace orvex::schema::testing;

namespace {

// Path of the DATA payload struct. Child paths append `/index:name` segments, and several error
// texts end with " at " plus such a path.
const std::string kData = "WEAP/1:DATA/payload";

// A valid package using most rules: two records, an expression union reading an earlier field,
// a callback union with its handler, prefixed and callback arrays, strings, floats, an optional
// struct, all binding kinds and a condition-function table.
PackagePayload base_package() {
    // EDID string with two allowed values, so the enumeration rows can add an empty or a duplicate
    // value to a list that already passes.
    StringType edid;
    edid.encoding = "utf8";
    edid.zero_terminated = true;
    edid.allowed_values = {"a", "b"};
    std::vector<SchemaNode> data_fields;
    // Node ids in the base package run 0 to 17 plus 20 and 21, all distinct. The duplicate-id rows
    // reuse one of them.
    data_fields.push_back(leaf(5, kData + "/0:Flags"));
    // An expression-selected union whose selector reads the earlier Flags field.
    data_fields.push_back(union_node(
        6, kData + "/1:Value", expr_selector(Expression{expr::BitSet{read_field(kData + "/0:Flags"), 2}}),
        {leaf(7, kData + "/1:Value/0:Int"),
         primitive_node(8, kData + "/1:Value/1:Float", primitive::Float{4, ByteOrder::LittleEndian, 1.0, primitive::kNoRounding})}));
    // The count prefix is a 1-byte unsigned integer; rows replace it with signed or odd-width
    // prefixes to hit the array-count rules.
    data_fields.push_back(array(9, kData + "/2:Items", count::Prefixed{IntegerType{1, false, ByteOrder::LittleEndian}, {}},
                                leaf(10, kData + "/2:Items/element")));
    // Selector id `union.select` is satisfied by binding 0 at this path; the selector rows break
    // that link.
    data_fields.push_back(union_node(11, kData + "/3:Cb", callback_selector("union.select"), {leaf(12, kData + "/3:Cb/0:A")}));
    // Count id `array.count` is satisfied by binding 1; moving that binding's path leaves the
    // count unbound.
    data_fields.push_back(array(13, kData + "/4:Counted", count::Callback{"array.count"}, leaf(14, kData + "/4:Counted/element")));
    // `optional_from` equals the field count 2, which is the largest accepted value; 3 fails.
    data_fields.push_back(optional_struct(15, kData + "/5:Tail", {leaf(16, kData + "/5:Tail/0:A"), leaf(17, kData + "/5:Tail/1:B")}, 2));

    std::vector<SchemaNode> weap;
    weap.push_back(subrecord(1, "WEAP/0:EDID", "EDID", primitive_node(2, "WEAP/0:EDID/payload", primitive::String{edid})));
    weap.push_back(subrecord(3, "WEAP/1:DATA", "DATA", structure(4, kData, std::move(data_fields))));

    std::vector<SchemaRecord> records;
    records.push_back(record("WEAP", seq(0, "WEAP", std::move(weap))));
    // A second record gives the cross-record duplicate id and path checks something to collide
    // with.
    records.push_back(record("TES4", subrecord(20, "TES4", "HEDR", leaf(21, "TES4/0:HEDR/payload"))));

    using CI = CallbackImplementation;
    // Rows refer to these by index: 0 built-in selector, 1 custom count handler, 2 record handler
    // in slot 0, 3 payload decoder, 4 UI-only, 5 declarative. Each has its own fingerprint so the
    // duplicate rows depend only on path, id and slot.
    std::vector<CallbackBinding> bindings = {
        {kData + "/3:Cb", "union.select", std::nullopt, fingerprint(), CI{CI::BuiltIn{{"select.union", 1, nullptr}}}},
        {kData + "/4:Counted", "array.count", std::nullopt, fingerprint('b'), CI{CI::CustomHandler{"count.items", 1}}},
        {"WEAP", "record.load", 0u, fingerprint('c'), CI{CI::CustomHandler{"fixup.weap", 1}}},
        {"WEAP/0:EDID/payload", "decode", std::nullopt, fingerprint('d'), CI{CI::PayloadDecoder{"vevir.dtinteger", 1}}},
        {"WEAP", "ui", std::nullopt, fingerprint('e'), CI{CI::UserInterfaceOnly{}}},
        {"WEAP", "expr", std::nullopt, fingerprint('f'), CI{CI::Declarative{int_expr(1)}}},
    };
    // The base package validates as "ok", so the manifest's callback counts already equal the six
    // bindings here. Rows that add bindings must call `set_callbacks`.
    PackagePayload p = payload_of(std::move(records), std::move(bindings));
    // `count.items` is required at version 2 while binding 1 asks for 1. A requirement at or above
    // the binding's minimum passes; one below it fails.
    p.manifest.required_handlers = {{"select.union", 1}, {"fixup.weap", 1}, {"count.items", 2}};
    p.manifest.required_decoders = {{"vevir.dtinteger", 1}};
    // Alias and packdata variants are declared together, and indexes 0 and 5 are unique and
    // ascending. Only GetDistance's first, non-zero parameter is aliasable; the zero parameters
    // count as empty.
    ConditionFunctionTable table;
    table.alias_variant = 47;
    table.packdata_variant = 48;
    table.functions = {{0, "GetWantBlocking", "", {0, 0, 0}, {false, false, false}},
                       {5, "GetDistance", "Distance to a reference", {47, 0, 0}, {true, false, false}}};
    p.condition_function_table = table;
    return p;
}

// Searches each record's tree for the path and casts away const so a row can edit the node it
// found. An unknown path throws, so a mistyped path fails the test instead of editing nothing.
SchemaNode& node_at(PackagePayload& p, std::string_view path) {
    for (auto& r : p.records)
        if (const SchemaNode* n = find_node(r.root, path)) return const_cast<SchemaNode&>(*n);
    throw std::runtime_error("no node " + std::string(path));
}
// `std::get` throws if the node holds a different kind, so a row cannot silently edit the wrong
// variant.
template <class T>
T& kind_at(PackagePayload& p, std::string_view path) {
    return std::get<T>(node_at(p, path).kind.value);
}
primitive::String& string_at(PackagePayload& p) {
    return std::get<primitive::String>(kind_at<NodeKind::Primitive>(p, "WEAP/0:EDID/payload").primitive.value);
}
primitive::Float& float_at(PackagePayload& p) {
    return std::get<primitive::Float>(kind_at<NodeKind::Primitive>(p, kData + "/1:Value/1:Float").primitive.value);
}
// Sets both manifest counts to the binding count, so rows that add bindings reach their intended
// rule instead of the count-mismatch error.
void set_callbacks(PackagePayload& p) { p.manifest.callbacks_total = p.manifest.callbacks_classified = p.callback_bindings.size(); }

// `name` labels a failing row, `change` edits a fresh base package, and `want` is the exact
// validation text expected under `limits`.
struct Row {
    const char* name;
    std::function<void(PackagePayload&)> change;
    std::string want;
    SchemaLimits limits = {};
};

// Each row starts from a new base package, so edits from one row never reach the next.
void run(const std::vector<Row>& rows) {
    for (const Row& r : rows) {
        PackagePayload p = base_package();
        r.change(p);
        EXPECT_EQ(validation_text(std::move(p), r.limits), r.want) << r.name;
    }
}

const std::string G = "invalid schema graph: ";
const std::string L = "schema limit exceeded: ";

TEST(PackageValidation, BasePackagePasses) {
    EXPECT_EQ(validation_text(base_package()), "ok");
    // An empty payload has nothing to violate; the comparison base for the default rules.
    EXPECT_EQ(validation_text(payload_of({})), "ok");  // nothing at all
}

TEST(PackageValidation, ManifestAndCounts) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    // Marks the package approved with the given coverage. Of the tried values only 1.0 passes; NaN
    // and infinity fail like 0.999.
    auto approved = [](double coverage) {
        return [coverage](PackagePayload& p) {
            p.manifest.validation_status = ValidationStatus::Approved;
            p.manifest.byte_coverage = coverage;
        };
    };
    SchemaLimits one_record;
    one_record.max_records = 1;
    // Coverage is checked only for approved packages, so a candidate with NaN passes. Having fewer
    // classified than total callbacks fails, and a declared total other than the six bindings is
    // reported with both numbers.
    run({
        {"format 2", [](auto& p) { p.manifest.format_version = 2; }, "unsupported schema format version 2"},
        {"approved 0.999", approved(0.999), G + "approved packages require complete byte coverage"},
        {"approved NaN", approved(nan), G + "approved packages require complete byte coverage"},
        {"approved infinity", approved(inf), G + "approved packages require complete byte coverage"},
        {"approved 1.0", approved(1.0), "ok"},
        {"candidate NaN", [](auto& p) { p.manifest.byte_coverage = nan; }, "ok"},
        {"unclassified",
         [](auto& p) {
             // Total exceeds classified by one; classification is checked on these counts alone,
             // before they are compared with the bindings.
             p.manifest.callbacks_total = 7;
             p.manifest.callbacks_classified = 6;
         },
         G + "all exported callbacks must be classified"},
        {"binding count",
         [](auto& p) { p.manifest.callbacks_total = p.manifest.callbacks_classified = 4; },
         G + "package has 6 callback bindings but manifest declares 4"},
        {"records", [](auto&) {}, L + "package has 2 records, limit is 1", one_record},
    });
}

TEST(PackageValidation, ConditionFunctionTable) {
    // Returns an accessor rather than a reference so that rows can capture it by value and reach
    // the table of whichever package `run` passes in.
    auto fn = [](std::size_t i) { return [i](PackagePayload& p) -> ConditionFunction& { return p.condition_function_table->functions[i]; }; };
    SchemaLimits one_function;
    one_function.max_condition_functions = 1;
    SchemaLimits short_strings;
    short_strings.max_string_bytes = 64;
    // A variant declared alone fails, while declaring neither passes. A negative index is named by
    // the function's name, the other errors by its index, and a description counts against
    // `max_string_bytes` like any string.
    run({
        {"alias only", [](auto& p) { p.condition_function_table->packdata_variant.reset(); },
         G + "condition aliases and packdata variants must be declared together"},
        {"neither variant",
         [](auto& p) {
             // Dropping both variants keeps the pair rule satisfied.
             p.condition_function_table->alias_variant.reset();
             p.condition_function_table->packdata_variant.reset();
         },
         "ok"},
        {"count", [](auto&) {}, L + "package has 2 condition functions, limit is 1", one_function},
        {"negative", [=](auto& p) { fn(0)(p).index = -1; }, G + "condition function GetWantBlocking has a negative index"},
        {"0, 5, 5",
         [=](auto& p) { p.condition_function_table->functions.push_back(fn(1)(p)); },
         G + "condition functions must have unique ascending indexes"},
        {"blank name", [=](auto& p) { fn(1)(p).name = " \t\u3000"; }, G + "condition function 5 has an empty name"},
        {"long description", [=](auto& p) { fn(1)(p).description = std::string(65, 'x'); },
         L + "string is 65 bytes, limit is 64", short_strings},
        {"aliasable empty", [=](auto& p) { fn(1)(p).aliasable_parameters[2] = true; },
         G + "condition function 5 has an aliasable empty parameter"},
    });
}

TEST(PackageValidation, RecordsAndNodes) {
    SchemaLimits short_strings;
    short_strings.max_string_bytes = 64;  // the fingerprints still fit
    // The first row adds a second WEAP record with a blank root path and a very long name, yet the
    // duplicate signature is what gets reported. The signature appears in the message as its four
    // byte values.
    run({
        {"duplicate signature before its nodes",
         [](auto& p) {
             // The duplicate record's root has an empty path and no children; the signature check
             // still wins.
             p.records.push_back(record("WEAP", seq(0, "", {})));
             p.records.back().name = std::string(70'000, 'n');
         },
         G + "duplicate record signature [87, 69, 65, 80]"},
        {"record name length", [](auto& p) { p.records[1].name = std::string(65, 'n'); },
         L + "string is 65 bytes, limit is 64", short_strings},
        {"id across records", [](auto& p) { node_at(p, "TES4/0:HEDR/payload").id = 5; }, G + "duplicate schema node id 5"},
        {"id before path",
         [](auto& p) {
             // The node now collides on both id and path; the id error is reported, so ids are
             // checked before paths.
             auto& n = node_at(p, "TES4/0:HEDR/payload");
             n.id = 2;
             n.path = "WEAP/0:EDID/payload";
         },
         G + "duplicate schema node id 2"},
        {"path across records", [](auto& p) { node_at(p, "TES4/0:HEDR/payload").path = "WEAP/0:EDID"; },
         G + "duplicate schema path WEAP/0:EDID"},
        {"blank path", [](auto& p) { node_at(p, "TES4/0:HEDR/payload").path = " \u00A0"; },
         G + "schema node path must not be empty"},
        {"empty name passes", [](auto& p) { node_at(p, "TES4").name.clear(); }, "ok"},
        {"path length", [](auto& p) { node_at(p, "TES4/0:HEDR/payload").path = "TES4/" + std::string(60, 'p'); },
         L + "string is 65 bytes, limit is 64", short_strings},
        {"name length", [](auto& p) { node_at(p, "TES4").name = std::string(65, 'n'); },
         L + "string is 65 bytes, limit is 64", short_strings},
    });
}

// A blank path is reported as blank even when another node carries the same blank path, whether in
// the same record or in two records.
TEST(PackageValidation, SameBlankPathTwiceIsADuplicate) {
    PackagePayload p = payload_of({record("TES4", seq(0, " ", {leaf(1, " ")}))});
    EXPECT_EQ(validation_text(std::move(p)), G + "schema node path must not be empty");
    p = payload_of({record("TES4", seq(0, "TES4", {leaf(1, " "), leaf(2, " ")}))});
    EXPECT_EQ(validation_text(std::move(p)), G + "schema node path must not be empty");
    p = payload_of({record("TES4", seq(0, " ", {}))});
    p.records.push_back(record("WEAP", seq(1, " ", {})));
    EXPECT_EQ(validation_text(std::move(p)), G + "schema node path must not be empty");
}

TEST(PackageValidation, NodeKindRules) {
    const std::string at = " at " + kData;
    // Errors end with " at " and the node path. A negative non-zero scale passes while ±0, NaN and
    // infinity fail. Digits accept only 0 and up or i32::MIN. An empty encoding fails but a blank
    // one passes, so unlike paths it is not trimmed. Duplicate allowed values are quoted with
    // quote, backslash and newline escaped.
    run({
        {"callback selector blank", [](auto& p) { kind_at<NodeKind::Union>(p, kData + "/3:Cb").selector = callback_selector(" "); },
         G + "variant selector callback identifier must not be empty" + at + "/3:Cb"},
        {"scale -0.5", [](auto& p) { float_at(p).scale = -0.5; }, "ok"},
        {"scale 0", [](auto& p) { float_at(p).scale = 0.0; }, G + "float scale must be finite and non-zero" + at + "/1:Value/1:Float"},
        {"scale -0", [](auto& p) { float_at(p).scale = -0.0; }, G + "float scale must be finite and non-zero" + at + "/1:Value/1:Float"},
        {"scale NaN", [](auto& p) { float_at(p).scale = std::nan(""); },
         G + "float scale must be finite and non-zero" + at + "/1:Value/1:Float"},
        {"scale inf", [](auto& p) { float_at(p).scale = -HUGE_VAL; },
         G + "float scale must be finite and non-zero" + at + "/1:Value/1:Float"},
        {"digits -1", [](auto& p) { float_at(p).digits = -1; },
         G + "float digits must be i32::MIN or non-negative" + at + "/1:Value/1:Float"},
        {"digits 0", [](auto& p) { float_at(p).digits = 0; }, "ok"},
        {"encoding empty", [](auto& p) { string_at(p).string.encoding.clear(); },
         G + "string encoding must not be empty at WEAP/0:EDID/payload"},
        {"encoding blank", [](auto& p) { string_at(p).string.encoding = " "; }, "ok"},
        {"prefix 2/2", [](auto& p) { string_at(p).string.length_prefix = StringLengthPrefix{2, 2}; }, "ok"},
        {"prefix 2/1", [](auto& p) { string_at(p).string.length_prefix = StringLengthPrefix{2, 1}; },
         G + "string length prefix offset precedes its value at WEAP/0:EDID/payload"},
        {"prefix width 8", [](auto& p) { string_at(p).string.length_prefix = StringLengthPrefix{8, 8}; },
         G + "string length prefix width must be 1, 2, or 4 at WEAP/0:EDID/payload"},
        {"prefix and fixed",
         [](auto& p) {
             // A fixed length and a length prefix are exclusive even when the prefix itself is
             // valid.
             string_at(p).string.length_prefix = StringLengthPrefix{4, 4};
             string_at(p).string.fixed_length = 8;
         },
         G + "string cannot have both fixed length and a length prefix at WEAP/0:EDID/payload"},
        {"empty allowed value", [](auto& p) { string_at(p).string.allowed_values.push_back(""); },
         G + "string enumeration contains an empty value at WEAP/0:EDID/payload"},
        {"duplicate allowed value", [](auto& p) { string_at(p).string.allowed_values = {"a\"\\\n", "b", "a\"\\\n"}; },
         G + "string enumeration contains duplicate value \"a\\\"\\\\\\n\" at WEAP/0:EDID/payload"},
        {"optional_from = fields", [](auto& p) { kind_at<NodeKind::OptionalStruct>(p, kData + "/5:Tail").optional_from = 2; }, "ok"},
        {"optional_from > fields", [](auto& p) { kind_at<NodeKind::OptionalStruct>(p, kData + "/5:Tail").optional_from = 3; },
         G + "optional struct index 3 exceeds 2 fields" + at + "/5:Tail"},
        {"signed prefix",
         [](auto& p) { kind_at<NodeKind::Array>(p, kData + "/2:Items").count.value = count::Prefixed{IntegerType{4, true, {}}, {}}; },
         G + "array count prefix must be unsigned" + at + "/2:Items"},
        {"squared prefix width 3",
         [](auto& p) {
             // Squared-prefixed counts follow the same width rule as plain prefixes, where 8 is
             // allowed and 3 is not.
             kind_at<NodeKind::Array>(p, kData + "/2:Items").count.value = count::SquaredPrefixed{IntegerType{3, false, {}}, {}};
         },
         G + "array count prefix width must be 1, 2, 4, or 8" + at + "/2:Items"},
        {"prefix width 8",
         [](auto& p) { kind_at<NodeKind::Array>(p, kData + "/2:Items").count.value = count::Prefixed{IntegerType{8, false, {}}, {}}; },
         "ok"},
        {"count callback blank",
         [](auto& p) { kind_at<NodeKind::Array>(p, kData + "/4:Counted").count.value = count::Callback{"\n"}; },
         G + "array count callback identifier must not be empty" + at + "/4:Counted"},
    });
}

TEST(PackageValidation, RequirementsAndBindings) {
    using CI = CallbackImplementation;
    const std::string cb = kData + "/3:Cb";
    auto binding = [](std::size_t i) { return [i](PackagePayload& p) -> CallbackBinding& { return p.callback_bindings[i]; }; };
    // A used decoder required at version 0 is reported as missing for the binding that needs it,
    // while an unused one passes; a handler requirement at version 0 always fails. Fingerprints
    // fail when one character is removed or added, or when an upper-case letter is used.
    run({
        {"decoder blank", [](auto& p) { p.manifest.required_decoders.push_back({" ", 1}); },
         G + "decoder identifier must not be empty"},
        {"decoder version 0", [](auto& p) { p.manifest.required_decoders[0].minimum_version = 0; },
         G + "custom callback decoder vevir.dtinteger is missing from manifest requirements"},
        {"unused decoder version 0", [](auto& p) { p.manifest.required_decoders.push_back({"other", 0}); }, "ok"},
        {"handler version 0", [](auto& p) { p.manifest.required_handlers.push_back({"other", 0}); },
         G + "handler identifier and version must be valid"},
        {"blank binding path", [=](auto& p) { binding(4)(p).path = " "; }, G + "callback path and identifier must not be empty"},
        {"blank callback id", [=](auto& p) { binding(4)(p).callback_id = ""; }, G + "callback path and identifier must not be empty"},
        {"upper-case fingerprint", [=](auto& p) { binding(0)(p).implementation_fingerprint = fingerprint('A'); },
         G + "callback union.select at " + cb + " has an invalid implementation fingerprint"},
        {"63 digits", [=](auto& p) { binding(0)(p).implementation_fingerprint.pop_back(); },
         G + "callback union.select at " + cb + " has an invalid implementation fingerprint"},
        {"65 digits", [=](auto& p) { binding(0)(p).implementation_fingerprint += "0"; },
         G + "callback union.select at " + cb + " has an invalid implementation fingerprint"},
        {"duplicate binding",
         [=](auto& p) {
             // Copies binding 4 exactly, so path, callback id and slot all match an existing
             // binding.
             p.callback_bindings.push_back(binding(4)(p));
             set_callbacks(p);
         },
         G + "duplicate callback binding ui at WEAP"},
        {"same key but slot",
         [=](auto& p) {
             // Two copies of binding 2 in slots 1 and none, next to the original in slot 0, pass,
             // so the slot is part of a binding's key.
             p.callback_bindings.push_back(binding(2)(p));
             p.callback_bindings.back().callback_slot = 1;
             p.callback_bindings.push_back(binding(2)(p));
             p.callback_bindings.back().callback_slot.reset();
             set_callbacks(p);
         },
         "ok"},
        {"built-in above requirement",
         [=](auto& p) { std::get<CI::BuiltIn>(binding(0)(p).implementation.value).operation.minimum_version = 2; },
         G + "callback handler select.union at " + cb + " is missing from manifest requirements"},
        {"built-in below requirement",
         [=](auto& p) {
             // The built-in operation now needs version 2 and the requirement is 3, which is high
             // enough.
             std::get<CI::BuiltIn>(binding(0)(p).implementation.value).operation.minimum_version = 2;
             p.manifest.required_handlers[0].minimum_version = 3;
         },
         "ok"},
        {"built-in id blank", [=](auto& p) { std::get<CI::BuiltIn>(binding(0)(p).implementation.value).operation.id = " "; },
         G + "built-in callback operation must not be empty"},
        {"built-in version 0",
         [=](auto& p) { std::get<CI::BuiltIn>(binding(0)(p).implementation.value).operation.minimum_version = 0; },
         G + "built-in callback operation must not be empty"},
        {"handler version 0",
         [=](auto& p) { std::get<CI::CustomHandler>(binding(2)(p).implementation.value).minimum_handler_version = 0; },
         G + "custom callback handler and version must be valid"},
        {"handler not required", [](auto& p) { p.manifest.required_handlers.erase(p.manifest.required_handlers.begin() + 1); },
         G + "callback handler fixup.weap at WEAP is missing from manifest requirements"},
        {"handler id differs in case",
         [=](auto& p) { std::get<CI::CustomHandler>(binding(2)(p).implementation.value).handler = "Fixup.weap"; },
         G + "callback handler Fixup.weap at WEAP is missing from manifest requirements"},
        {"decoder blank", [=](auto& p) { std::get<CI::PayloadDecoder>(binding(3)(p).implementation.value).decoder = ""; },
         G + "custom callback decoder and version must be valid"},
        {"decoder above requirement",
         [=](auto& p) { std::get<CI::PayloadDecoder>(binding(3)(p).implementation.value).minimum_decoder_version = 2; },
         G + "custom callback decoder vevir.dtinteger is missing from manifest requirements"},
        {"selector without binding", [=](auto& p) { binding(0)(p).callback_id = "union.other"; },
         G + "schema callback union.select at " + cb + " has no binding"},
        {"selector bound declaratively", [=](auto& p) { binding(0)(p).implementation = CI{CI::Declarative{int_expr(0)}}; },
         G + "schema callback union.select at " + cb + " is not a semantic handler"},
        {"first binding decides",
         [=](auto& p) {
             // A UI-only copy with the same path and id but slot 9 is put first. The selector then
             // fails as not semantic, so the first binding matching path and id is used whatever
             // its slot.
             CallbackBinding ui = binding(0)(p);
             ui.callback_slot = 9;
             ui.implementation = CI{CI::UserInterfaceOnly{}};
             p.callback_bindings.insert(p.callback_bindings.begin(), ui);
             set_callbacks(p);
         },
         G + "schema callback union.select at " + cb + " is not a semantic handler"},
        {"count without binding", [=](auto& p) { binding(1)(p).path = "WEAP"; },
         G + "schema callback array.count at " + kData + "/4:Counted has no binding"},
    });
}

// A root sequence with `depth` nodes nested in one line (the root at depth 1).
SchemaNode line_of(std::size_t depth) {
    // Builds the line from the bottom up: the leaf gets id and name depth-1, and each pass wraps
    // it in a sequence one level higher. The post-decrement makes the first pass use depth-2. For
    // depth 3: leaf N2, then N1, then root N0; for depth 1 the loop never runs.
    SchemaNode n = leaf(std::uint32_t(depth - 1), "N" + std::to_string(depth - 1));
    for (std::size_t d = depth - 1; d-- > 0;) {
        std::vector<SchemaNode> c;
        c.push_back(std::move(n));
        n = seq(std::uint32_t(d), "N" + std::to_string(d), std::move(c));
    }
    return n;
}

TEST(PackageValidation, DepthAndNodeCountLimits) {
    // 128 nested nodes is the deepest accepted line; one more exceeds the depth limit.
    EXPECT_EQ(validation_text(payload_of({record("TES4", line_of(128))})), "ok");
    EXPECT_EQ(validation_text(payload_of({record("TES4", line_of(129))})), L + "schema depth exceeds 128");

    // 1,000,001 nodes: a root and a million leaves.
    std::vector<SchemaNode> leaves;
    // Reserving the million leaves avoids repeated reallocation while they are pushed.
    leaves.reserve(1'000'000);
    for (std::uint32_t i = 1; i <= 1'000'000; ++i) leaves.push_back(leaf(i, std::to_string(i)));
    // Built with `from_payload` and validated separately, so the same package can be checked under
    // two limits without being rebuilt.
    auto big = SchemaPackage::from_payload(payload_of({record("TES4", seq(0, "TES4", std::move(leaves)))}), {});
    EXPECT_EQ(big->validate({}).error().to_string(), L + "schema node count exceeds 1000000");
    SchemaLimits more;
    more.max_nodes = 1'000'001;
    // Raising `max_nodes` to exactly the node count makes the same package valid, so the limit is
    // inclusive.
    EXPECT_TRUE(big->validate(more).has_value());
}

}  // namespace
