// The handler bindings of the built-in Skyrim SE package: the bindings whose place, callback id
// and configuration handlers rely on, a listing of every binding grouped by handler and the
// manifest (both against golden files), a handler behind every required id, and the condition
// handlers at work over the package's function table.
//
// The golden files are rewritten from the package by running the test with
// ORVEX_UPDATE_GOLDEN=1 set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "../handlers/ctda_function_cases.hpp"
#include "ffi/builtin_package.hpp"
#include "schema/catalog.hpp"
#include "schema/package_json.hpp"
#include "semantic/handler.hpp"

using namespace orvex;
using nlohmann::json;

namespace {

const schema::SchemaPackage& builtin() {
    static const auto catalog = schema::catalog_from_package(ffi::builtin_package_bytes());
    EXPECT_TRUE(catalog) << catalog.error().to_string();
    const auto& package = catalog->find(schema::SchemaGame::SkyrimSe);
    EXPECT_TRUE(package);
    return *package;
}

const schema::BuiltInOperation* built_in(const schema::CallbackBinding& b) {
    const auto* op = b.implementation.get_if<schema::CallbackImplementation::BuiltIn>();
    return op ? &op->operation : nullptr;
}

// The golden file's text, or the text written over it when the golden files are being rewritten.
std::string golden(const std::string& name, const std::string& actual) {
    const std::string path = std::string(ORVEX_TEST_DATA_DIR) + "/skyrim_se/" + name;
    if (const char* update = std::getenv("ORVEX_UPDATE_GOLDEN"); update && *update) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
        return actual;
    }
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

constexpr const char* kAfterLoad = "def.after_load";
constexpr const char* kAfterSet = "def.after_set";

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
};

TEST(SkyrimSeBindings, StatedBindingsAreInThePackage) {
    const auto& bindings = builtin().callback_bindings();
    for (const auto& s : kStated) {
        SCOPED_TRACE(std::string(s.path) + " " + s.handler);
        const json want = json::parse(s.configuration);
        int found = 0;
        for (const auto& b : bindings) {
            const auto* op = built_in(b);
            if (b.path != s.path || op == nullptr || op->id != s.handler) continue;
            ++found;
            EXPECT_EQ(b.callback_id, s.callback);
            EXPECT_EQ(op->minimum_version, 1u);
            EXPECT_EQ(op->configuration, want);
        }
        EXPECT_EQ(found, 1);
    }
}

// Every binding, grouped by handler (or by kind for the others): the count, the callback ids and
// how many bindings each record type holds.
std::string binding_listing(const schema::SchemaPackage& p) {
    struct Group {
        std::size_t count = 0;
        std::set<std::string> callbacks;
        std::map<std::string, std::size_t> records;
    };
    std::map<std::string, Group> groups;
    for (const auto& b : p.callback_bindings()) {
        const auto* op = built_in(b);
        Group& g = groups[op ? op->id : std::string(b.implementation.name())];
        ++g.count;
        g.callbacks.insert(b.callback_id);
        ++g.records[b.path.substr(0, b.path.find('/'))];
    }
    std::string out;
    for (const auto& [key, g] : groups) {
        out += key + " (" + std::to_string(g.count) + ")";
        for (const auto& c : g.callbacks) out += " [" + c + "]";
        out += "\n ";
        for (const auto& [record, n] : g.records) out += " " + record + (n > 1 ? " " + std::to_string(n) : "");
        out += "\n";
    }
    return out;
}

TEST(SkyrimSeBindings, ListingAndManifestMatchTheirGoldenFiles) {
    const auto& p = builtin();
    const std::string listing = binding_listing(p);
    EXPECT_EQ(listing, golden("bindings.txt", listing));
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
    EXPECT_EQ(required, used);

    const auto registry = semantic::SemanticHandlerRegistry::builtin();
    for (const auto& [id, version] : required) {
        const auto* h = registry.find(id);
        ASSERT_NE(h, nullptr) << id;
        EXPECT_EQ(h->id(), id);
        EXPECT_GE(h->version(), version) << id;
    }
}

// The condition-function handlers over the package's own table answer as over the small table
// of its functions 1, 72 and 161.
TEST(SkyrimSeBindings, ConditionHandlersWorkFromThePackagesTable) {
    ASSERT_TRUE(builtin().condition_function_table());
    const auto table = std::make_shared<const schema::ConditionFunctionTable>(*builtin().condition_function_table());
    handlers::test::expect_function_formatter_cases(table);
    handlers::test::expect_parameter_selector_cases(table);
}

}  // namespace
