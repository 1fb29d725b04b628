// Conditions in a package with a condition-function table: the parameter unions decode by the
// function, Type and Run On, and validation reports unknown functions and operators.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "compile.hpp"
#include "core/record.hpp"
#include "package_source.hpp"
#include "schema/package.hpp"
#include "semantic/context.hpp"
#include "semantic/validation.hpp"
#include "semantic/view.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace condition_package_cases {

using semantic::FieldValue;
using semantic::NamedValue;

// Format string for the select.ctda_parameter config: doubled braces are literal JSON braces and
// the single {} takes the parameter number, so formatting with 1 gives {"parameter": 1, ...}. The
// offsets and widths match the 32-byte CTDA struct below and the bytes ctda() writes: Type at byte
// 0 (1 byte), Function at 8 (2 bytes) and Run On at 20 (4 bytes), all little-endian and unsigned.
constexpr std::string_view kSelectConfig =
    R"({{"parameter": {}, "function_offset": 8, "function_width": 2, "type_offset": 0, "type_width": 1, )"
    R"("run_on_offset": 20, "run_on_width": 4, "function_signed": false, "type_signed": false, "run_on_signed": false, )"
    R"("function_byte_order": "little", "type_byte_order": "little", "run_on_byte_order": "little"}})";

// A quest with a list of conditions; the parameter union has the 49 variants up to "Packdata ID".
std::string package_source(std::string_view game) {
    // The manifest declares version 1 of each built-in handler that the schema below binds.
    std::string s = test::manifest_source(game,
                                          "  requires handler \"select.ctda_parameter\" 1\n"
                                          "  requires handler \"format.ctda_function\" 1\n"
                                          "  requires handler \"format.ctda_type\" 1\n");
    s += "define PARAMETER\n  union selector=callback(\"union.select\")\n";
    // Variant indices 0 to 48 are the numbers the function table, alias_variant and
    // packdata_variant refer to, so index 3 must be Object Reference, 29 Package, and 47 and 48
    // the alias and package-data variants. Every other index gets a placeholder name such as "Kind
    // 5".
    for (int v = 0; v < 49; ++v) {
        switch (v) {
            case 0: s += "    bytes 4 \"Unknown\"\n"; break;
            case 1: s += "    bytes 4 \"None\"\n"; break;
            case 3: s += "    formid(REFR ACHR) \"Object Reference\"\n"; break;
            case 29: s += "    formid(PACK) \"Package\"\n"; break;
            case 47: s += "    int32 \"Alias\"\n"; break;
            case 48: s += "    int32 \"Packdata ID\"\n"; break;
            default: s += fmt::format("    int32 \"Kind {}\"\n", v);
        }
    }
    // The struct totals 32 bytes: Type 0, Unused 1-3, Comparison Value 4-7, Function 8-9, Padding
    // 10-11, Parameter #1 12-15, Parameter #2 16-19, Run On 20-23, Reference 24-27 and Parameter
    // #3 28-31.
    s += R"(record QUST "Quest"
  subrecord EDID "Editor ID": zstring
  repeat "Conditions"
    sequence "Condition"
      subrecord CTDA "Condition Data" required
        struct
          uint8 "Type"
            bind "integer.formatter" built_in "format.ctda_type" 1
          bytes 3 "Unused"
          float32 "Comparison Value"
          uint16 "Function"
            bind "integer.formatter" built_in "format.ctda_function" 1
          bytes 2 "Padding"
          use PARAMETER "Parameter #1"
)";
    // Each use of the union gets its own select.ctda_parameter binding, differing only in the
    // parameter number formatted into the config.
    s += fmt::format("            bind \"union.select\" built_in \"select.ctda_parameter\" 1 {}\n",
                     fmt::format(fmt::runtime(kSelectConfig), 1));
    s += "          use PARAMETER \"Parameter #2\"\n";
    s += fmt::format("            bind \"union.select\" built_in \"select.ctda_parameter\" 1 {}\n",
                     fmt::format(fmt::runtime(kSelectConfig), 2));
    s += R"(          uint32 "Run On"
          formid "Reference"
          int32 "Parameter #3"
)";
    return s;
}

// Each entry gives a function index, a name, an empty string, one variant index per parameter and
// one flag per parameter. Only functions 1, 72 and 161 are listed, so 5000 stays unknown.
schema::ConditionFunctionTable table() {
    schema::ConditionFunctionTable t;
    t.alias_variant = 47;
    t.packdata_variant = 48;
    t.functions = {{1, "GetDistance", "", {3, 1, 1}, {true, false, false}},
                   {72, "GetIsID", "", {5, 1, 1}, {false, false, false}},
                   {161, "GetIsCurrentPackage", "", {29, 1, 1}, {true, false, false}}};
    return t;
}

// with_table false leaves the compiled payload without a condition-function table, which the
// no-table test needs; the digest is default-constructed.
schema::SharedSchemaPackage package(std::string_view game, bool with_table) {
    auto payload = tools::compile_sources({tools::SourceFile{"test.schema", package_source(game)}});
    if (with_table) payload.condition_function_table = table();
    return schema::SchemaPackage::from_payload(std::move(payload), schema::Sha256Digest{});
}

// Throws with the error text, so a context that fails to build stops the test at once.
semantic::SemanticContext context(std::string_view game, bool with_table = true) {
    auto ctx = semantic::SemanticContext::new_with_handlers(package(game, with_table), semantic::DecoderRegistry::builtin(),
                                                            handlers::builtin_registry());
    if (!ctx) throw std::runtime_error(ctx.error().to_string());
    return std::move(*ctx);
}

// Writes a 32-byte CTDA payload in the struct layout: Type at byte 0, Function little-endian at
// 8-9 (161 = 0xA1 gives A1 00), Parameter #1 at 12-15, Run On at 20-23, and Parameter #3 as FF FF
// FF FF, which an int32 reads as -1. Comparison Value and Reference stay zero.
std::vector<std::uint8_t> ctda(std::uint8_t type, std::uint16_t function, std::uint32_t run_on, std::uint32_t p1 = 0x14) {
    std::vector<std::uint8_t> b(32, 0);
    b[0] = type;
    b[8] = std::uint8_t(function);
    b[9] = std::uint8_t(function >> 8);
    for (int k = 0; k < 4; ++k) {
        b[12 + k] = std::uint8_t(p1 >> (8 * k));
        b[20 + k] = std::uint8_t(run_on >> (8 * k));
        b[28 + k] = 0xFF;
    }
    return b;
}

struct Quest {
    std::vector<std::vector<std::uint8_t>> conditions;
    // Builds a QUST record whose EDID is "Q" plus its terminator, followed by one CTDA subrecord
    // per condition, in order.
    core::Record record() const {
        std::vector<core::SubRecordData> subs;
        static const std::uint8_t edid[] = {'Q', 0};
        subs.push_back({core::Signature("EDID"), edid});
        for (const auto& c : conditions) subs.push_back({core::Signature("CTDA"), c});
        return core::Record::from_subrecords(core::Signature("QUST"), 0, core::FormId(0x800), 44, subs);
    }
};

// The variant path of Parameter #1 of each condition.
std::vector<std::string> parameter_variants(const semantic::SemanticContext& ctx, const core::Record& record) {
    auto view = semantic::RecordView::create(ctx, record, false);
    // An error becomes the single returned string, so callers compare it like a variant list; the
    // no-table test relies on this.
    if (!view) return {view.error().to_string()};
    auto fields = view->fields();
    if (!fields) return {fields.error().to_string()};
    std::vector<std::string> out;
    for (const auto& f : *fields) {
        // Only struct-valued fields, the decoded CTDA payloads, are searched, so the EDID string
        // is skipped.
        const auto* s = f.value.get_if<semantic::StructValue>();
        if (s == nullptr) continue;
        for (const NamedValue& m : s->members)
            if (m.name.text() == "Parameter #1") {
                // The effective path names the chosen union variant, and only its last segment is
                // kept: ".../variants/29:Package" yields "29:Package". A path without '/' is kept
                // whole, because npos + 1 wraps to 0.
                const std::string_view p = m.effective_path ? m.effective_path->text() : m.path.text();
                out.emplace_back(p.substr(p.rfind('/') + 1));
            }
    }
    return out;
}

TEST(ConditionPackage, ParameterUnionsFollowTheFunctionTable) {
    // Expected results, in order: function 161 with Type 0 uses its table variant 29; Type 0x02 on
    // 161 switches to alias variant 47; Type 0x08 on function 1 switches to package-data variant
    // 48; Type 0x0A on function 72, whose flags are all false, keeps its table variant 5; unknown
    // function 5000 falls to variant 0; and function 1 with Type 0 gives variant 3.
    const Quest quest{{ctda(0x00, 161, 0), ctda(0x02, 161, 0), ctda(0x08, 1, 0), ctda(0x0A, 72, 0), ctda(0x00, 5000, 0),
                       ctda(0x00, 1, 0)}};
    const auto record = quest.record();
    EXPECT_EQ(parameter_variants(context("skyrim_se"), record),
              (std::vector<std::string>{"29:Package", "47:Alias", "48:Packdata ID", "5:Kind 5", "0:Unknown",
                                        "3:Object Reference"}));
    // From Fallout 4 on, GetIsCurrentPackage run on package data keeps its own variant.
    const Quest fo4{{ctda(0x02, 161, 5), ctda(0x02, 161, 4)}};
    // Both conditions set Type 0x02: Run On 5 keeps variant 29, while Run On 4 still switches to
    // the alias variant.
    EXPECT_EQ(parameter_variants(context("fallout4"), fo4.record()), (std::vector<std::string>{"29:Package", "47:Alias"}));
}

TEST(ConditionPackage, WithoutATableDecodingFailsWithTheHandlersMessage) {
    const Quest quest{{ctda(0x00, 1, 0)}};
    const auto ctx = context("skyrim_se", false);
    const auto got = parameter_variants(ctx, quest.record());
    // The handler failure on the single condition turns the whole field list into one error
    // string.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_NE(got[0].find("semantic handler select.ctda_parameter failed: schema package has no condition-function table"),
              std::string::npos)
        << got[0];
}

TEST(ConditionPackage, ValidationReportsUnknownFunctionsAndOperators) {
    // Of the four conditions, only function 5000 and Type 0xC0 (operator 6) are expected to
    // produce errors; Type 0x1F on function 161 raises nothing under this game's layout.
    const Quest quest{{ctda(0x00, 1, 0), ctda(0x00, 5000, 0), ctda(0xC0, 72, 0), ctda(0x1F, 161, 0)}};
    const auto ctx = context("skyrim_se");
    const auto record = quest.record();
    auto view = semantic::RecordView::create(ctx, record, false);
    ASSERT_TRUE(view);
    // validation_report renders the diagnostics as JSON text, which is parsed back so that each
    // diagnostic's severity, message and path can be read.
    const auto report = nlohmann::json::parse(
        semantic::validation_report(semantic::validate_record(*view, semantic::DiagnosticSeverity::Error)).view());
    std::vector<std::string> found;
    for (const auto& d : report["diagnostics"])
        found.push_back(d["severity"].get<std::string>() + " " + d["message"].get<std::string>() + " at " +
                        d["path"].get<std::string>());
    EXPECT_EQ(found, (std::vector<std::string>{
                         "error <Unknown: 5000> at QUST/1:Conditions/repeat/0:Condition/0:Condition Data/payload/3:Function",
                         "error <Unknown Compare operator> at QUST/1:Conditions/repeat/0:Condition/0:Condition Data/payload/0:Type",
                     }));
    EXPECT_TRUE(report["has_errors"].get<bool>());

    // The legacy layout of Fallout: New Vegas reads bit 0x10 as part of the operator.
    const auto fnv = context("fallout_nv");
    // Here Type 0x10 on function 1 is reported as an unknown operator, unlike 0x1F above, and Type
    // 0x08 produces the " / <Unknown: 3>" message.
    const Quest legacy{{ctda(0x10, 1, 0), ctda(0x08, 1, 0)}};
    const auto legacy_record = legacy.record();
    auto legacy_view = semantic::RecordView::create(fnv, legacy_record, false);
    ASSERT_TRUE(legacy_view);
    std::vector<std::string> messages;
    // validate_record returns the diagnostics directly, and only their messages are compared.
    for (const auto& d : semantic::validate_record(*legacy_view, semantic::DiagnosticSeverity::Error)) messages.push_back(d.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"<Unknown Compare operator>", " / <Unknown: 3>"}));
}

}  // namespace condition_package_cases
}  // namespace
}  // namespace orvex::handlers
