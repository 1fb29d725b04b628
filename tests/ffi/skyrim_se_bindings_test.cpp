// The handler bindings of the built-in Skyrim SE package: the bindings whose place, callback id
// and configuration handlers rely on, a listing of every binding grouped by handler and the
// manifest (both against golden files), a handler behind every required id, the condition
// handlers at work over the package's function table, and the DIAL subtype table and the
// GetEventData names at work (the latter on every such condition of the real plugins, when they
// are present).
//
// The golden files are rewritten from the package by running the test with
// ORVEX_UPDATE_GOLDEN=1 set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "../handlers/condition_values.hpp"
#include "corpus.hpp"
#include "../handlers/ctda_function_cases.hpp"
#include "ffi/builtin_package.hpp"
#include "core/plugin.hpp"
#include "schema/catalog.hpp"
#include "schema/package_json.hpp"
#include "semantic/handler.hpp"
#include "handlers/builtin.hpp"

using namespace orvex;
using nlohmann::json;

namespace {

// Checks the handler bindings of the built-in Skyrim SE package, which builtin() parses once and
// returns as the SkyrimSe package of the catalog. built_in() picks out each binding's built-in
// operation, and binding_at() finds one handler's binding at a path. The stated bindings, the DIAL
// mapping and the event formatter are compared with fixed expectations. The binding listing and
// the manifest are compared with golden files that golden() rewrites when ORVEX_UPDATE_GOLDEN is
// non-empty. Handlers are taken from handlers::builtin_registry(), run through HandlerCall, and
// their results are compared as rendered text.
const schema::SchemaPackage& builtin() {
    // The catalog is static, so the package bytes are parsed once per test process and the
    // returned reference into it stays valid for every later call.
    static const auto catalog = schema::catalog_from_package(ffi::builtin_package_bytes());
    EXPECT_TRUE(catalog) << catalog.error().to_string();
    const auto& package = catalog->find(schema::SchemaGame::SkyrimSe);
    EXPECT_TRUE(package);
    return *package;
}

// Yields the built-in operation of a binding, or null when the binding uses any other
// implementation kind; every filter below relies on that null to skip such bindings.
const schema::BuiltInOperation* built_in(const schema::CallbackBinding& b) {
    const auto* op = b.implementation.get_if<schema::CallbackImplementation::BuiltIn>();
    return op ? &op->operation : nullptr;
}

// The golden file's text, or the text written over it when the golden files are being rewritten.
std::string golden(const std::string& name, const std::string& actual) {
    // Golden files live under ORVEX_TEST_DATA_DIR/skyrim_se, with the name appended as given.
    const std::string path = std::string(ORVEX_TEST_DATA_DIR) + "/skyrim_se/" + name;
    // Any non-empty value counts as on; the file is then overwritten and the actual text returned,
    // so the caller's comparison passes by construction.
    if (const char* update = std::getenv("ORVEX_UPDATE_GOLDEN"); update && *update) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        return actual;
    }
    // When the file is missing the stream reads nothing and the empty string comes back, so the
    // comparison fails instead of throwing.
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Callback ids for bindings run after a record loads and after a value is set; they are compared
// as plain strings with each binding's callback_id.
constexpr const char* kAfterLoad = "def.after_load";
constexpr const char* kAfterSet = "def.after_set";

// The event functions (low 16 bits) and members (high 16 bits, two characters) of GetEventData.
constexpr const char* kEventValues =
    R"j({"values": [{"value": 826998784, "name": "GetIsID:K1"}, {"value": 827064321, "name": "IsInList:L1"},
                    {"value": 843841539, "name": "HasKeyword:L2"}, {"value": 827719682, "name": "GetValue:V1"},
                    {"value": 844496898, "name": "GetValue:V2"}, {"value": 827457536, "name": "GetIsID:R1"},
                    {"value": 844234752, "name": "GetIsID:R2"}]})j";

// One expected binding: path and handler id select it, and its callback id and configuration are
// then checked; the configuration text is parsed before comparison, so key order and spacing do
// not matter.
struct Stated {
    const char* path;
    const char* callback;
    const char* handler;
    const char* configuration;  // JSON
};

// Every binding whose path, callback id and configuration the handlers and the editor depend on.
const Stated kStated[] = {
    // After load.
    {"WRLD", kAfterLoad, "migrate.worldspace_after_load", "{}"},
    {"TES4", kAfterLoad, "migrate.remove_offset_data", "{}"},
    {"REGN/3:Region Areas/repeat/0:Region Area/1:Region Point List Data", kAfterLoad, "migrate.region_point_order", "{}"},
    {"ALCH/14:Effects/repeat/0:Effect/1:EFIT", kAfterLoad, "verify.inert_modern_efit_after_load",
     R"j({"expected_payload_size": 12})j"},
    {"REFR", kAfterLoad, "migrate.skyrim_reference_after_load",
     R"j({"lock_path": "REFR/37:Lock Data", "lock_level_path": "REFR/37:Lock Data/payload/0:Level",
         "portal_path": "REFR/8:Room Portal (unused)"})j"},
    {"CELL", kAfterLoad, "migrate.skyrim_cell_after_load",
     R"j({"data_path": "CELL/2:Flags", "water_height_path": "CELL/9:Water Height"})j"},
    {"WEAP", kAfterLoad, "migrate.skyrim_weapon_flags", R"j({"anchor_path_suffix": "/29:Data"})j"},
    {"ARMA", kAfterLoad, "verify.inert_body_template_after_load", "{}"},
    {"RACE", kAfterLoad, "verify.inert_body_template_after_load", "{}"},
    {"LIGH", kAfterLoad, "migrate.light_defaults", R"j({"data_path": "LIGH/7:DATA", "fade_path": "LIGH/8:Fade value"})j"},
    {"DOBJ/1:Objects/payload", kAfterLoad, "migrate.remove_empty_default_objects", "{}"},
    {"MESG", kAfterLoad, "migrate.message_display_time",
     R"j({"display_time_path": "MESG/6:Display Time", "flags_path": "MESG/5:Flags"})j"},
    {"ALCH", kAfterLoad, "migrate.remove_orphaned_keyword_array", R"j({"keyword_path": "ALCH/4:Keywords"})j"},
    {"AMMO", kAfterLoad, "migrate.remove_orphaned_keyword_array", R"j({"keyword_path": "AMMO/10:Keywords"})j"},
    {"ARMO", kAfterLoad, "migrate.remove_orphaned_keyword_array", R"j({"keyword_path": "ARMO/20:Keywords"})j"},
    {"MISC", kAfterLoad, "migrate.remove_orphaned_keyword_array", R"j({"keyword_path": "MISC/10:Keywords"})j"},
    {"NPC_", kAfterLoad, "migrate.remove_orphaned_keyword_array", R"j({"keyword_path": "NPC_/27:Keywords"})j"},
    // After set.
    {"ACTI/7:Keywords/payload", kAfterSet, "edit.sync_count",
     R"j({"counter_nested": true, "counter_path": "ACTI/6:Keyword Count/payload", "counter_required": false})j"},
    {"ACTI", kAfterSet, "edit.sync_record_counts",
     R"j({"counters": [{"counter_path": "ACTI/6:Keyword Count", "counter_signature": "KSIZ", "value_signature": "KWDA",
         "mode": "u32_payload_count", "counter_required": false, "only_when_missing": true,
         "only_when_counter_exists": true}]})j"},
    {"CONT/6:Items", kAfterSet, "edit.sync_count",
     R"j({"counter_nested": true, "counter_path": "CONT/5:Count/payload", "counter_required": false,
         "value_signature": "CNTO"})j"},
    {"NPC_/23:Items", kAfterSet, "edit.sync_count",
     R"j({"counter_nested": true, "counter_path": "NPC_/22:Count/payload", "counter_required": false,
         "value_signature": "CNTO"})j"},
    {"COBJ/2:Items", kAfterSet, "edit.sync_count",
     R"j({"counter_nested": true, "counter_path": "COBJ/1:Count/payload", "counter_required": false,
         "value_signature": "CNTO"})j"},
    {"MGEF/6:Magic Effect Data/1:Counter Effects", kAfterSet, "edit.sync_count",
     R"j({"counter_nested": true, "counter_path": "MGEF/6:Magic Effect Data/0:Data/payload/5:Counter Effect Count/0:Count",
         "counter_required": true, "value_signature": "ESCE"})j"},
    {"ACHR/1:Virtual Machine Adapter/payload/2:Scripts/element/2:Properties/element/1:Type", kAfterSet,
     "edit.reset_sibling_default",
     R"j({"target_path": "ACHR/1:Virtual Machine Adapter/payload/2:Scripts/element/2:Properties/element/3:Value"})j"},
    {"INFO/5:Previous INFO", kAfterSet, "edit.sort_info_group", "{}"},
    {"SCEN/5:Actions/repeat/0:Action/0:Type", kAfterSet, "edit.refresh_sibling_unions", "{}"},
    {"CELL/2:Flags", kAfterSet, "edit.invalidate_conflicts", "{}"},
    {"MGEF/6:Magic Effect Data/0:Data/payload/16:Archtype", kAfterSet, "edit.magic_effect_archetype",
     R"j({"assoc_item_path": "MGEF/6:Magic Effect Data/0:Data/payload/2:Assoc. Item",
         "actor_value_path": "MGEF/6:Magic Effect Data/0:Data/payload/17:Actor Value",
         "second_actor_value_path": "MGEF/6:Magic Effect Data/0:Data/payload/22:Second Actor Value",
         "second_av_weight_path": "MGEF/6:Magic Effect Data/0:Data/payload/15:Second AV Weight"})j"},
    {"MGEF/6:Magic Effect Data/0:Data/payload/15:Second AV Weight", kAfterSet, "edit.magic_effect_second_av_weight",
     R"j({"archetype_path": "MGEF/6:Magic Effect Data/0:Data/payload/16:Archtype"})j"},
    {"MGEF/6:Magic Effect Data/0:Data/payload/2:Assoc. Item", kAfterSet, "edit.magic_effect_assoc_item",
     R"j({"assoc_item_path": "MGEF/6:Magic Effect Data/0:Data/payload/2:Assoc. Item",
         "archetype_path": "MGEF/6:Magic Effect Data/0:Data/payload/16:Archtype", "unset_archetype": 0,
         "generic_archetype": 255})j"},
    {"PACK/9:Package Data/0:Data Input Values/repeat/0:Value/0:Type", kAfterSet, "edit.package_input_type",
     R"j({"type_path": "PACK/9:Package Data/0:Data Input Values/repeat/0:Value/0:Type", "type_signature": "ANAM",
         "value_signature": "CNAM", "value_path": "PACK/9:Package Data/0:Data Input Values/repeat/0:Value/1:Value",
         "value_types": ["Bool", "Int", "Float", "ObjectList"]})j"},
    {"PERK/8:Effects/repeat/0:Effect/0:Header/payload/0:Type", kAfterSet, "edit.perk_effect_type",
     R"j({"type_path": "PERK/8:Effects/repeat/0:Effect/0:Header/payload/0:Type",
         "data_path": "PERK/8:Effects/repeat/0:Effect/1:Effect Data",
         "conditions_path": "PERK/8:Effects/repeat/0:Effect/2:Perk Conditions",
         "parameters_path": "PERK/8:Effects/repeat/0:Effect/3:Function Parameters",
         "parameter_type_path": "PERK/8:Effects/repeat/0:Effect/3:Function Parameters/0:Type",
         "function_path": "PERK/8:Effects/repeat/0:Effect/1:Effect Data/payload/variants/2:Entry Point/1:Function",
         "entry_point_type": 2, "entry_point_function": 2})j"},
    {"GMST/0:Editor ID", kAfterSet, "edit.game_setting_editor_id",
     R"j({"editor_id_path": "GMST/0:Editor ID", "data_path": "GMST/1:Value"})j"},
    {"FLST/0:Editor ID", kAfterSet, "edit.form_list_editor_id", R"j({"entry_path": "FLST/1:FormIDs/repeat/0:FormID"})j"},
    {"MESG/5:Flags", kAfterSet, "edit.message_display_time", R"j({"display_time_path": "MESG/6:Display Time"})j"},
    // Conditions (the shared condition definition, shown in MGEF's).
    {"MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/0:Type", kAfterSet, "edit.ctda_type",
     R"j({"type_path": "MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/0:Type", "global_value_mask": 4,
         "comparison_path": "MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/2:Comparison Value",
         "comparison_default": 0, "legacy_use_global": false})j"},
    {"MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/7:Run On", kAfterSet, "edit.ctda_run_on",
     R"j({"run_on_path": "MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/7:Run On",
         "reference_run_on": 2,
         "reference_path": "MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/8:Reference",
         "null_reference": 0})j"},
    {"MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/0:Type", "integer.formatter", "format.ctda_type", "{}"},
    {"MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/3:Function", "integer.formatter",
     "format.ctda_function", "{}"},
    {"MGEF/9:Conditions/repeat/0:Condition", "def.value_transform", "format.ctda_condition", "{}"},
    // Each parameter's variable name reads its own string subrecord; only the second parameter
    // is a stage of the quest in the first.
    {"MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/5:Parameter #1/variants/53:Variable Name",
     "integer.formatter", "format.ctda_string_parameter",
     R"j({"string_path": "MGEF/9:Conditions/repeat/0:Condition/1:Parameter #1"})j"},
    {"MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/6:Parameter #2/variants/53:Variable Name",
     "integer.formatter", "format.ctda_string_parameter",
     R"j({"string_path": "MGEF/9:Conditions/repeat/0:Condition/2:Parameter #2"})j"},
    {"MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/6:Parameter #2/variants/42:Quest Stage",
     "integer.formatter", "format.ctda_quest_stage",
     R"j({"quest_path": "MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/5:Parameter #1"})j"},
    // GetEventData's packed event function and member.
    {"MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/5:Parameter #1/variants/18:Event Function",
     "integer.formatter", "format.event_function_member", kEventValues},
    {"MGEF/9:Conditions/repeat/0:Condition/0:Condition Data/payload/6:Parameter #2/variants/18:Event Function",
     "integer.formatter", "format.event_function_member", kEventValues},
};

// Each stated entry must match exactly one binding by path and handler id; a second match at the
// same path and handler, or none at all, fails the count check.
TEST(SkyrimSeBindings, StatedBindingsAreInThePackage) {
    const auto& bindings = builtin().callback_bindings();
    for (const auto& s : kStated) {
        // Names the entry in any failure, so mismatches among the many entries can be told apart.
        SCOPED_TRACE(std::string(s.path) + " " + s.handler);
        const json want = json::parse(s.configuration);
        int found = 0;
        for (const auto& b : bindings) {
            const auto* op = built_in(b);
            // Matching ignores the callback id, so edit.ctda_type and format.ctda_type, which
            // share the Type path, are checked as separate bindings.
            if (b.path != s.path || op == nullptr || op->id != s.handler) continue;
            ++found;
            EXPECT_EQ(b.callback_id, s.callback);
            // Every stated handler is expected at minimum version 1.
            EXPECT_EQ(op->minimum_version, 1u);
            // Compares parsed JSON values, so {"a":1,"b":2} equals {"b": 2, "a": 1}.
            EXPECT_EQ(op->configuration, want);
        }
        EXPECT_EQ(found, 1);
    }
}

// The one built-in binding of a handler at a path.
const schema::CallbackBinding& binding_at(const std::string& path, std::string_view handler) {
    // Returns the first matching built-in binding, comparing the handler id before the path.
    for (const auto& b : builtin().callback_bindings())
        if (const auto* op = built_in(b); op && op->id == handler && b.path == path) return b;
    // Thrown out of a test body, this exception makes gtest report that test as failed rather than
    // ending the run.
    throw std::runtime_error("no " + std::string(handler) + " binding at " + path);
}

// The DIAL subtype table maps every code to one number 0 to 102, and a new subtype name assigns
// its number; a code the game lacks and a negative value are refused.
TEST(SkyrimSeBindings, DialogueSubtypeNameSetsTheSubtypeNumber) {
    // The mapping runs when the subtype name is set and writes into the Data subtype field named
    // by target_path.
    const auto& b = binding_at("DIAL/6:Subtype Name", "edit.map_sibling_integer");
    EXPECT_EQ(b.callback_id, kAfterSet);
    const json& config = built_in(b)->configuration;
    EXPECT_EQ(config["target_path"], "DIAL/5:Data/payload/2:Subtype");
    std::set<std::uint64_t> codes, numbers;
    // Each mapping is a two-element array: the source code at index 0 and the subtype number at
    // index 1.
    for (const auto& pair : config["mappings"]) {
        codes.insert(pair[0].get<std::uint64_t>());
        numbers.insert(pair[1].get<std::uint64_t>());
    }
    // 103 entries with 103 distinct codes and 103 distinct unsigned numbers whose largest is 102
    // leave room only for exactly the numbers 0 to 102, each used once.
    EXPECT_EQ(config["mappings"].size(), 103u);
    EXPECT_EQ(codes.size(), 103u);
    EXPECT_EQ(numbers.size(), 103u);
    EXPECT_EQ(*numbers.rbegin(), 102u);

    const auto registry = handlers::builtin_registry();
    const auto* h = registry.find("edit.map_sibling_integer");
    ASSERT_NE(h, nullptr);
    // Runs the handler as an AfterSet call on a DIAL record with the package's own configuration,
    // and renders the outcome as text: either the mutations it asks for or its failure message.
    auto set = [&](semantic::FieldValue v) {
        return handlers::fixtures::show(orvex::testing::HandlerCall("DIAL").config(config).as(semantic::InvocationKind::AfterSet)
                                        .with_value(std::move(v)).run(*h));
    };
    using handlers::fixtures::i;
    using handlers::fixtures::u;
    // The prefix that show() puts on every failed result of this handler; the specific reasons are
    // appended below.
    const std::string fail = "failed:semantic handler edit.map_sibling_integer failed: ";
    // Each four-character code goes in through sig_number; CUST, PFGT, RUMO and FVDL take the
    // first four numbers, and HELO lands at 79.
    EXPECT_EQ(set(u(orvex::testing::sig_number("CUST"))), "mutations:assign DIAL/5:Data/payload/2:Subtype=uint:0@0");
    EXPECT_EQ(set(u(orvex::testing::sig_number("PFGT"))), "mutations:assign DIAL/5:Data/payload/2:Subtype=uint:1@0");
    EXPECT_EQ(set(u(orvex::testing::sig_number("RUMO"))), "mutations:assign DIAL/5:Data/payload/2:Subtype=uint:2@0");
    EXPECT_EQ(set(u(orvex::testing::sig_number("FVDL"))), "mutations:assign DIAL/5:Data/payload/2:Subtype=uint:3@0");
    EXPECT_EQ(set(u(orvex::testing::sig_number("HELO"))), "mutations:assign DIAL/5:Data/payload/2:Subtype=uint:79@0");
    // A code absent from the mapping table is refused, with its numeric value in the message.
    EXPECT_EQ(set(u(orvex::testing::sig_number("XXXX"))),
              fail + "mapped sibling source " + std::to_string(orvex::testing::sig_number("XXXX")) + " has no target");
    // A signed value is refused with a message of its own that names no code.
    EXPECT_EQ(set(i(-1)), fail + "mapped sibling source must be unsigned");
}

// The packed event function and member of every GetEventData condition (function 576, the
// parameter at CTDA offset 12) in both corpus folders.
std::set<std::uint32_t> corpus_event_values() {
    // A set, so a packed value shared by many conditions is reported once.
    std::set<std::uint32_t> out;
    // Both folders are scanned, and only files with a plugin extension are opened.
    for (const char* folder : {"plugins/skyrim-se", "plugins/skyrim-se-more"}) {
        for (const auto& entry : std::filesystem::directory_iterator(test::corpus_path(folder))) {
            const auto ext = entry.path().extension().string();
            if (ext != ".esp" && ext != ".esm" && ext != ".esl") continue;
            auto plugin = core::Plugin::open(entry.path().string(), core::Game::SkyrimSE);
            // A plugin that fails to open is recorded as a failure and skipped, so the rest of the
            // corpus is still scanned.
            EXPECT_TRUE(plugin) << entry.path();
            if (!plugin) continue;
            for (const core::Record& record : (*plugin)->records()) {
                auto subrecords = record.subrecords();
                // Records whose subrecords cannot be read are skipped without a failure.
                if (!subrecords) continue;
                for (const core::SubRecord sub : *subrecords) {
                    const auto bytes = sub.as_bytes();
                    // Bytes 8 and 9 hold the little-endian function index; CTDA payloads shorter
                    // than 16 bytes are skipped, so the reads of bytes 8 to 15 stay in range.
                    if (sub.signature() != core::Signature("CTDA") || bytes.size() < 16 || (bytes[8] | bytes[9] << 8) != 576)
                        continue;
                    // The parameter at offset 12 is assembled little-endian; the top byte is
                    // widened to 32 bits before its shift by 24, so a byte of 0x80 or more is not
                    // shifted into the sign bit of int.
                    out.insert(bytes[12] | bytes[13] << 8 | bytes[14] << 16 | std::uint32_t(bytes[15]) << 24);
                }
            }
        }
    }
    return out;
}

// Every condition's two parameters carry the event formatter on their event function variant.
// Its texts name the event function and the member by its two characters, and parse back.
TEST(SkyrimSeBindings, EventFunctionAndMemberFormatAsNamesAndParseBack) {
    // Counted over the whole package, so the condition definitions of every record type are
    // covered, not only MGEF's.
    std::size_t event_bindings = 0, string_parameter_bindings = 0;
    for (const auto& b : builtin().callback_bindings()) {
        const auto* op = built_in(b);
        if (op == nullptr) continue;
        if (op->id == "format.event_function_member") {
            ++event_bindings;
            // Each event formatter must sit on an Event Function variant and carry the same value
            // table as kEventValues.
            EXPECT_TRUE(b.path.ends_with("/variants/18:Event Function")) << b.path;
            EXPECT_EQ(op->configuration, json::parse(kEventValues)) << b.path;
        }
        if (op->id == "format.ctda_string_parameter") ++string_parameter_bindings;
    }
    // Equal counts mean each variable-name formatter is matched by one event formatter, in line
    // with the two of each per condition stated in kStated.
    EXPECT_EQ(event_bindings, string_parameter_bindings);

    // SMQN's condition is used to show that the shared condition bindings also stand in records
    // other than MGEF.
    const auto& b = binding_at(
        "SMQN/4:Conditions/repeat/0:Condition/0:Condition Data/payload/5:Parameter #1/variants/18:Event Function",
        "format.event_function_member");
    const auto registry = handlers::builtin_registry();
    const auto* h = registry.find("format.event_function_member");
    ASSERT_NE(h, nullptr);
    // Runs the formatter for one invocation kind on an SMQN record and renders the result;
    // DisplayText and Validate take a uint, and ParseEditText takes text.
    auto run = [&](semantic::InvocationKind kind, semantic::FieldValue v) {
        return handlers::fixtures::show(
            orvex::testing::HandlerCall("SMQN").config(built_in(b)->configuration).as(kind).with_value(std::move(v)).run(*h));
    };
    using handlers::fixtures::s;
    using handlers::fixtures::u;
    using Call = semantic::InvocationKind;
    // The packed values real plugins hold, then the two references no real plugin uses.
    const std::pair<std::uint32_t, const char*> known[] = {
        {0x314B0000, "GetIsID:K1"},     {0x314C0000, "GetIsID:L1"},  {0x314C0001, "IsInList:L1"},
        {0x314C0003, "HasKeyword:L1"},  {0x324C0000, "GetIsID:L2"},  {0x324C0003, "HasKeyword:L2"},
        {0x31560002, "GetValue:V1"},    {0x32560002, "GetValue:V2"}, {0x31520000, "GetIsID:R1"},
        {0x32520000, "GetIsID:R2"},
    };
    // Display shows the name, Validate returns empty text, meaning no complaint, and parsing the
    // name gives the packed value back. For example, 0x32560002 reads as GetValue:V2: the low 16
    // bits, 2, give the function, and the high 16 bits, 0x3256, hold V and 2 with the low byte
    // first. Pairs such as GetIsID:L1 are not entries of the configuration, so function and member
    // must be named separately.
    for (const auto& [value, text] : known) {
        EXPECT_EQ(run(Call::DisplayText, u(value)), std::string("text:") + text);
        EXPECT_EQ(run(Call::Validate, u(value)), "text:");
        EXPECT_EQ(run(Call::ParseEditText, s(text)), "uint:" + std::to_string(value)) << text;
    }
    // Parsing ignores letter case: the lowercase text yields the same value as GetValue:V2.
    EXPECT_EQ(run(Call::ParseEditText, s("getvalue:v2")), "uint:" + std::to_string(0x32560002));
    // Every GetEventData condition real plugins hold names a known function and member.
    if (std::filesystem::exists(test::corpus_path("plugins/skyrim-se-more"))) {
        const auto found = corpus_event_values();
        // More than four distinct packed values must turn up, so an empty or near-empty scan
        // cannot pass.
        EXPECT_GT(found.size(), 4u);
        for (const std::uint32_t value : found) EXPECT_EQ(run(Call::Validate, u(value)), "text:") << value;
    }
    // For an unknown pair the display falls back to numbers: function 4 from the low 16 bits, and
    // member 0x3356, which is 13142 in decimal, from the high 16 bits; Validate then names both as
    // unknown.
    EXPECT_EQ(run(Call::DisplayText, u(0x33560004)), "text:4:13142");
    EXPECT_EQ(run(Call::Validate, u(0x33560004)), "text:EventFunction<Unknown: 4>:EventMember<Unknown: 13142>");
}

// Every binding, grouped by handler (or by kind for the others): the count, the callback ids and
// how many bindings each record type holds.
std::string binding_listing(const schema::SchemaPackage& p) {
    // Accumulates for each group how many bindings it has, which callback ids they use and how
    // many bindings each record type holds.
    struct Group {
        std::size_t count = 0;
        std::set<std::string> callbacks;
        std::map<std::string, std::size_t> records;
    };
    std::map<std::string, Group> groups;
    for (const auto& b : p.callback_bindings()) {
        const auto* op = built_in(b);
        // Built-in bindings are grouped by handler id, and the others by the implementation's kind
        // name.
        Group& g = groups[op ? op->id : std::string(b.implementation.name())];
        ++g.count;
        g.callbacks.insert(b.callback_id);
        // The record type is the path up to the first slash, or the whole path when it has none;
        // for example, ACTI/7:Keywords/payload counts under ACTI.
        ++g.records[b.path.substr(0, b.path.find('/'))];
    }
    std::string out;
    // std::map and std::set keep groups, callback ids and record types sorted, so the listing text
    // is the same on every run, as the golden comparison needs.
    for (const auto& [key, g] : groups) {
        out += key + " (" + std::to_string(g.count) + ")";
        for (const auto& c : g.callbacks) out += " [" + c + "]";
        out += "\n ";
        // A count is printed only when it is above 1, so "ALCH ARMO 3" means one ALCH binding and
        // three ARMO bindings in that group.
        for (const auto& [record, n] : g.records) out += " " + record + (n > 1 ? " " + std::to_string(n) : "");
        out += "\n";
    }
    return out;
}

TEST(SkyrimSeBindings, ListingAndManifestMatchTheirGoldenFiles) {
    const auto& p = builtin();
    const std::string listing = binding_listing(p);
    EXPECT_EQ(listing, golden("bindings.txt", listing));
    // Indented by 2, with a trailing newline so the golden file ends in one.
    const std::string manifest = schema::manifest_json(p.manifest()).dump(2) + "\n";
    EXPECT_EQ(manifest, golden("manifest.json", manifest));
}

// The manifest requires exactly the handlers the bindings name, and the library's registry has a
// real handler, not a stand-in, behind each of them.
TEST(SkyrimSeBindings, EveryRequiredHandlerIsBuilt) {
    const auto& p = builtin();
    std::map<std::string, std::uint32_t> used;
    for (const auto& b : p.callback_bindings())
        if (const auto* op = built_in(b)) used[op->id] = std::max(used[op->id], op->minimum_version);
    std::map<std::string, std::uint32_t> required;
    for (const auto& r : p.manifest().required_handlers) required[r.id] = r.minimum_version;
    // Map equality fails on a handler that is required but unbound, bound but not required, or
    // required at a different version from the one the bindings ask for.
    EXPECT_EQ(required, used);

    const auto registry = handlers::builtin_registry();
    for (const auto& [id, version] : required) {
        const auto* h = registry.find(id);
        ASSERT_NE(h, nullptr) << id;
        // The registry must return the handler under its own id, at a version no lower than the
        // required one.
        EXPECT_EQ(h->id(), id);
        EXPECT_GE(h->version(), version) << id;
    }
}

// The condition-function handlers over the package's own table answer as over the small table
// of its functions 1, 72 and 161.
TEST(SkyrimSeBindings, ConditionHandlersWorkFromThePackagesTable) {
    // Stops the test early when the package has no condition function table, since the copy below
    // dereferences it.
    ASSERT_TRUE(builtin().condition_function_table());
    // The fixtures take a shared pointer to a const table, so the package's table is copied into
    // one.
    const auto table = std::make_shared<const schema::ConditionFunctionTable>(*builtin().condition_function_table());
    // These fixture cases are shared with the handler tests over the small table, so passing here
    // means the package's table agrees with it on those functions.
    handlers::fixtures::expect_function_formatter_cases(table);
    handlers::fixtures::expect_parameter_selector_cases(table);
}

}  // namespace
