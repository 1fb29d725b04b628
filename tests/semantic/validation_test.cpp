/*
 * Tests record validation by compiling a grammar into a context, building records from signature
 * lists and reading back the JSON report of validate_record as "code severity: message" lines.
 * make_record builds an uncompressed record with form id 0x800 and form version 44. findings wraps
 * the record in a RecordView, picks the severity for grammar findings from mode, and parses
 * validation_report's text so cases compare diagnostics rather than raw JSON. The cases cover
 * required members of groups, repeats and choices, severity modes, deleted records, payloads that
 * fail to parse or decode, validation callbacks and string allow-lists.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "decode_fixtures.hpp"
#include "plugin_builder.hpp"
#include "semantic/validation.hpp"
#include "snapshot_document.hpp"
#include "semantic/view.hpp"

namespace orvex::semantic {
namespace {

using test::make_context;
using test::ScriptedHandler;
using Bytes = std::vector<std::uint8_t>;

// Each signature is copied as exactly four bytes, so every string in subs and sig must have at
// least four readable chars. Payloads pair with subs by index, and any subrecord past the end of
// payloads gets the single byte 1. For example, subs {GBBB, ZZZZ} with payloads {{1,2}} gives GBBB
// the bytes 1,2 and ZZZZ the byte 1.
core::Record make_record(const char* sig, const std::vector<const char*>& subs, std::uint32_t flags = 0,
                         const std::vector<Bytes>& payloads = {}) {
    // One byte is exactly what the uint8 subrecords of kGrammar consume, so defaulted subrecords
    // decode without leftover bytes.
    static const Bytes one{1};
    std::vector<core::SubRecordData> data;
    for (std::size_t i = 0; i < subs.size(); ++i) {
        core::Signature g;
        std::memcpy(g.bytes.data(), subs[i], 4);
        data.push_back({g, i < payloads.size() ? payloads[i] : one});
    }
    core::Signature rs;
    std::memcpy(rs.bytes.data(), sig, 4);
    // flags go into the record unchanged, which is how the deleted case below sets 0x20.
    return core::Record::from_subrecords(rs, flags, core::FormId(0x800), 44, data);
}

// The report's diagnostics as "code severity: message" lines.
std::vector<std::string> findings(const SemanticContext& ctx, const core::Record& record, std::uint32_t mode = 0) {
    // false is the view's localized flag, so strings are read inline.
    auto view = RecordView::create(ctx, record, false);
    // A view that cannot be created becomes one "view: ..." line, so a failing case shows the
    // error in the comparison.
    if (!view) return {"view: " + view.error().to_string()};
    // Mode 0 reports grammar findings as errors and any other mode as warnings.
    const auto report = nlohmann::json::parse(
        validation_report(validate_record(*view, mode == 0 ? DiagnosticSeverity::Error : DiagnosticSeverity::Warning)).view());
    std::vector<std::string> out;
    for (const auto& d : report["diagnostics"])
        out.push_back(d["code"].get<std::string>() + " " + d["severity"].get<std::string>() + ": " +
                      d["message"].get<std::string>());
    return out;
}

// In this grammar EDID is required at top level. GA is due only once some member of Group is
// present, and each Item needs ITRQ. Each Pick alternative has its own required member, and Rows
// needs at least two entries. The numbers in finding paths are these top-level positions, as in
// GRAM/3:Pick/1:Right/1:RR.
const std::string kGrammar =
    "record GRAM \"Grammar\"\n"
    "  subrecord EDID \"Editor ID\" required: uint8\n"
    "  sequence \"Group\"\n"
    "    subrecord GAAA \"GA\" required: uint8\n"
    "    subrecord GBBB \"GB\": uint8\n"
    "  repeat \"Items\"\n"
    "    sequence \"Item\"\n"
    "      subrecord ITID \"Item ID\": uint8\n"
    "      subrecord ITRQ \"Item Need\" required: uint8\n"
    "  choice \"Pick\"\n"
    "    sequence \"Left\"\n"
    "      subrecord LAAA \"LA\": uint8\n"
    "      subrecord LREQ \"LR\" required: uint8\n"
    "    sequence \"Right\"\n"
    "      subrecord RAAA \"RA\": uint8\n"
    "      subrecord RREQ \"RR\" required: uint8\n"
    "  repeat \"Rows\" min=2\n"
    "    subrecord ROWS \"Row\": uint8\n";

TEST(Validation, RequiredSubrecordsAndShortRepeats) {
    auto ctx = make_context(kGrammar);
    using L = std::vector<std::string>;
    struct Case {
        std::vector<const char*> subs;
        L expected;
    };
    // Each case lists the subrecord signatures in record order; expected is the whole list of
    // findings in report order, empty when the record is valid.
    const Case cases[] = {
        // Absent optional group, repeat and choice: nothing to report.
        {{"EDID", "ROWS", "ROWS"}, {}},
        {{"ROWS", "ROWS"}, {"missing_required error: required field GRAM/0:Editor ID is absent"}},
        // A present member makes the group's required members due.
        {{"EDID", "GBBB", "ROWS", "ROWS"}, {"missing_required error: required field GRAM/1:Group/0:GA is absent"}},
        // A repeat is judged once for the whole record.
        {{"EDID", "ITID", "ITID", "ROWS", "ROWS"},
         {"missing_required error: required field GRAM/2:Items/repeat/0:Item/1:Item Need is absent"}},
        {{"EDID", "ITID", "ITRQ", "ITID", "ROWS", "ROWS"}, {}},
        // Only the alternative that holds subrecords is checked.
        {{"EDID", "RAAA", "ROWS", "ROWS"}, {"missing_required error: required field GRAM/3:Pick/1:Right/1:RR is absent"}},
        {{"EDID", "ROWS"}, {"missing_required error: repeat GRAM/4:Rows requires at least 2 entries, found 1"}},
    };
    for (const auto& c : cases) {
        std::string label;
        // The signatures joined with spaces label a failing case.
        for (auto s : c.subs) label += std::string(s) + " ";
        EXPECT_EQ(findings(ctx, make_record("GRAM", c.subs)), c.expected) << label;
    }

    // Mode 1 reports grammar findings as warnings: no errors then.
    auto view_record = make_record("GRAM", {"ROWS", "ROWS"});
    // The same missing EDID is reported again, now with severity warning.
    EXPECT_EQ(findings(ctx, view_record, 1), L{"missing_required warning: required field GRAM/0:Editor ID is absent"});
    auto view = RecordView::create(ctx, view_record, false);
    // has_errors follows the severity chosen for grammar findings: false with Warning and true
    // with Error for the same record. Both searches include the closing brace, so has_errors must
    // be the report's last key.
    EXPECT_NE(validation_report(validate_record(*view, DiagnosticSeverity::Warning)).view().find("\"has_errors\":false}"),
              std::string::npos);
    EXPECT_NE(validation_report(validate_record(*view, DiagnosticSeverity::Error)).view().find("\"has_errors\":true}"),
              std::string::npos);

    // A deleted record has no grammar findings in either mode; its field findings remain.
    auto deleted = make_record("GRAM", {"ZZZZ"}, 0x20);
    // With flag 0x20 and only an undeclared ZZZZ, the missing EDID and the single-entry Rows are
    // not reported. The unknown-subrecord finding is, and it stays a warning under both
    // severities.
    for (std::uint32_t mode : {0u, 1u})
        EXPECT_EQ(findings(ctx, deleted, mode), L{"unknown_subrecord warning: subrecord ZZZZ is not declared by the package"});
}

TEST(Validation, PayloadsThatCannotBeRead) {
    auto ctx = make_context(kGrammar);
    // Subrecords that cannot be parsed: one finding, nothing after it.
    const Bytes bytes = orvex::test::record_raw("GRAM", Bytes{'E', 'D', 'I', 'D', 9, 0, 1}, {.form_id = 0x800});
    std::size_t pos = 0;
    // The record itself parses; the failure shows up only when the view reads its subrecords.
    auto broken = core::Record::parse(bytes, pos);
    ASSERT_TRUE(broken);
    auto got = findings(ctx, *broken);
    // Only the parse failure is reported, and the missing EDID and Rows findings do not follow it.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("invalid_payload error: ")) << got[0];

    // Matching that fails: one finding, no grammar or field findings.
    auto selected = make_context(
        "record SELC \"Selected\"\n"
        "  subrecord EDID \"Editor ID\" required: uint8\n"
        "  selected_choice \"Sel\" selector=(subtract 0 1)\n"
        "    subrecord AAAA \"A\": uint8\n"
        "    subrecord BBBB \"B\": uint8\n");
    // The selector (subtract 0 1) evaluates to -1, so matching fails. The missing EDID and the
    // unknown ZZZZ are then not reported; the only finding is the matching error.
    EXPECT_EQ(findings(selected, make_record("SELC", {"AAAA", "ZZZZ"})),
              std::vector<std::string>{"invalid_payload error: field SELC/1:Sel could not be decoded: ordered choice "
                                       "selected negative alternative -1"});

    // A field that does not decode follows the grammar findings and ends the field pass.
    auto undecodable = make_record("GRAM", {"GBBB", "ZZZZ", "ROWS", "ROWS"}, 0, {{1, 2}});
    // Grammar findings come first in report order, then the decode failure.
    EXPECT_EQ(findings(ctx, undecodable),
              (std::vector<std::string>{"missing_required error: required field GRAM/0:Editor ID is absent",
                                        "missing_required error: required field GRAM/1:Group/0:GA is absent",
                                        "invalid_payload error: field GRAM/1:Group/1:GB/payload could not be decoded: "
                                        "1 payload bytes were not consumed"}));
}

// Wraps a string as a successful text output, the shape a validation callback returns.
SemanticResult<HandlerOutput> text(std::string t) { return HandlerOutput(HandlerOutput::Text{std::move(t)}); }

TEST(Validation, CallbackFindings) {
    // Builds a handler body that asserts it was invoked for validation and returns the fixed
    // output. The output is captured by value, so each handler keeps its own copy.
    auto answer = [](SemanticResult<HandlerOutput> out) {
        return [out](const HandlerInvocation& inv) {
            EXPECT_EQ(inv.kind, InvocationKind::Validate);
            return out;
        };
    };
    // Outputs tried: text that starts with "<Warning:", text without the colon, the bare prefix,
    // an integer, empty text, an empty output and a handler error. t.unused must stay last,
    // because handlers.back() is checked below for zero calls.
    std::vector<std::shared_ptr<ScriptedHandler>> handlers{
        std::make_shared<ScriptedHandler>("t.warn", answer(text("<Warning: low value>"))),
        std::make_shared<ScriptedHandler>("t.blank", answer(text("<Warning low value>"))),
        std::make_shared<ScriptedHandler>("t.short", answer(text("<Warning:"))),
        std::make_shared<ScriptedHandler>("t.int", answer(HandlerOutput(HandlerOutput::Integer{5}))),
        std::make_shared<ScriptedHandler>("t.empty", answer(text(""))),
        std::make_shared<ScriptedHandler>("t.none", answer(HandlerOutput{})),
        std::make_shared<ScriptedHandler>("t.fail", answer(std::unexpected(SemanticError::handler_failed("t.fail", "boom")))),
        std::make_shared<ScriptedHandler>("t.unused", answer(text("never"))),
    };
    // A and B bind several validation-phase checks. C binds t.warn as a string formatter, t.unused
    // for display and as a custom-handler check, and a declarative check. M is a struct member
    // with its own check. NAME's three strings and KIND's whole-payload string must each be "x" or
    // "y".
    auto ctx = make_context(
        "record VALS \"Values\"\n"
        "  subrecord AAAA \"A\": uint8\n"
        "    bind \"check\" built_in \"t.warn\" 1 {\"phase\": \"validation\"}\n"
        "    bind \"check\" built_in \"t.blank\" 1 {\"phase\": \"validation\"}\n"
        "    bind \"check\" built_in \"t.short\" 1 {\"phase\": \"validation\"}\n"
        "  subrecord BBBB \"B\": uint8\n"
        "    bind \"check\" built_in \"t.int\" 1 {\"phase\": \"validation\"}\n"
        "    bind \"check\" built_in \"t.empty\" 1 {\"phase\": \"validation\"}\n"
        "    bind \"check\" built_in \"t.none\" 1 {\"phase\": \"validation\"}\n"
        "    bind \"check\" built_in \"t.fail\" 1 {\"phase\": \"validation\"}\n"
        "  subrecord CCCC \"C\": uint8\n"
        "    bind \"string.formatter\" custom_handler \"t.warn\" 1\n"
        "    bind \"display\" built_in \"t.unused\" 1 {\"phase\": \"display\"}\n"
        "    bind \"check\" custom_handler \"t.unused\" 1\n"
        "    bind \"check\" declarative 1\n"
        "  subrecord DDDD \"D\"\n"
        "    struct\n"
        "      uint8 \"M\"\n"
        "        bind \"check\" built_in \"t.blank\" 1 {\"phase\": \"validation\"}\n"
        "  subrecord NAME \"Name\"\n"
        "    struct\n"
        "      zstring \"Text\" allowed=(\"x\" \"y\")\n"
        "      zstring \"Empty\" allowed=(\"x\" \"y\")\n"
        "      zstring \"Allowed\" allowed=(\"x\" \"y\")\n"
        "  subrecord KIND \"Kind\": zstring allowed=(\"x\" \"y\")\n",
        handlers);
    // A string that is a subrecord's whole payload is checked against its list as well.
    auto record = make_record("VALS", {"AAAA", "BBBB", "CCCC", "DDDD", "NAME", "KIND"}, 0,
                              {{1}, {2}, {3}, {4}, {'a', 'b', 'c', 0, 0, 'y', 0}, {'q', 0}});
    // A's three outputs show the rule. Text that starts with "<Warning:" becomes a warning
    // carrying the text, even when nothing follows the colon, and other text becomes an error. B
    // yields one invalid-result error and one failure error carrying the handler's message. The
    // sixth line comes from C, the seventh from D's member M. The last two come from Name's "abc"
    // and Kind's "q"; Name's empty string and its "y" pass.
    EXPECT_EQ(findings(ctx, record), (std::vector<std::string>{
                                         "callback_validation warning: <Warning: low value>",
                                         "callback_validation error: <Warning low value>",
                                         "callback_validation warning: <Warning:",
                                         "callback_validation error: validation callback returned an invalid result",
                                         "callback_validation error: semantic handler t.fail failed: boom",
                                         "callback_validation warning: <Warning: low value>",
                                         "callback_validation error: <Warning low value>",
                                         "invalid_string_enumeration error: <Unknown: abc>",
                                         "invalid_string_enumeration error: <Unknown: q>",
                                     }));
    // t.unused is bound twice on C yet never invoked.
    EXPECT_EQ(handlers.back()->calls, 0);

    // Node, path and span of the findings.
    auto view = RecordView::create(ctx, record, false);
    // The same validation is run directly so its report can be inspected field by field.
    const auto diagnostics = validate_record(*view, DiagnosticSeverity::Error);
    const auto text = validation_report(diagnostics);
    // The text is what the JSON writer makes of the same report.
    EXPECT_EQ(text.view(), orvex::test::oracle::dump(orvex::test::oracle::validation_report(diagnostics)));
    // Diagnostics are indexed in the order of the expected list above.
    const auto report = nlohmann::json::parse(text.view());
    // Index 6 is M's finding: its path reaches into D's struct, and its span covers the single
    // uint8 byte, 0 to 1.
    const auto& member = report["diagnostics"][6];
    EXPECT_EQ(member["path"], "VALS/3:D/payload/0:M");
    EXPECT_EQ(member["span"], nlohmann::json::parse(R"({"end":1,"start":0})"));
    // Index 7 is Name's Text finding. Its span, 0 to 4, covers "abc" and its zero terminator.
    const auto& name = report["diagnostics"][7];
    EXPECT_EQ(name["path"], "VALS/4:Name/payload/0:Text");
    EXPECT_TRUE(name["node_id"].is_number());
    EXPECT_EQ(name["span"], nlohmann::json::parse(R"({"end":4,"start":0})"));
    EXPECT_EQ(name["record_signature"], "VALS");
    // Record signature and form id come from make_record's GRAM header and FormId 0x800.
    EXPECT_EQ(name["form_id"], 0x800);
    // The serialized report begins with its diagnostics key.
    EXPECT_EQ(report.dump().substr(0, 15), "{\"diagnostics\":");
}

}  // namespace
}  // namespace orvex::semantic
