/*
 * Checks that the built-in semantic handler registry holds exactly the ids listed in kIds, that
 * each handler reports its own id and version 1, and that the condition handler factory builds its
 * three handlers and survives copying. Each test builds a fresh registry from
 * handlers::builtin_registry() and cross-checks it against both the hand-kept id list and the flat
 * builtin_entries() table. Adding or removing a handler therefore means updating kIds and the
 * count in the first test together. No test depends on another test's state.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "handlers/builtin.hpp"
#include "semantic/handler.hpp"

namespace orvex::handlers {
namespace {
namespace builtin_cases {

using semantic::SemanticHandlerRegistry;

// The built-in ids.
const std::vector<std::string> kIds{
    "normalize.radians",
    "conflict.model_info_form_version",
    "conflict.ignore_empty",
    "conflict.cell_water_height",
    "metadata.constant_boolean",
    "metadata.morrowind.grid_cell",
    "metadata.morrowind.grid_form_id",
    "metadata.morrowind.reference_form_id",
    "metadata.null_form_id",
    "metadata.morrowind.grid_identity",
    "metadata.morrowind.script_editor_id",
    "metadata.integer_index_key",
    "metadata.starfield.avmd_index_key",
    "format.rgb",
    "format.vec3",
    "format.angle_degrees",
    "format.geographic_coordinate",
    "format.timestamp_date",
    "format.script_summary",
    "format.item_summary",
    "format.faction_relation",
    "format.object_property",
    "format.crowd_property",
    "format.vmad_object_alias",
    "format.quest_alias",
    "format.star_id",
    "format.legendary_filter_mod",
    "format.npc_appearance_index",
    "format.combined_mesh_id",
    "format.object_mod_property",
    "format.color_or_float",
    "format.ctda_quest_stage",
    "format.linked_quest_stage",
    "format.ctda_variable_name",
    "format.ctda_quest_objective",
    "overlay.ctda_quest",
    "format.ctda_context_quest_stage",
    "format.ctda_condition_alias",
    "format.ctda_string_parameter",
    "resolve.vmad_object_alias",
    "resolve.quest_alias",
    "resolve.legendary_filter_mod",
    "resolve.npc_face_entry",
    "format.landscape_position",
    "format.climate_moons",
    "format.climate_time",
    "format.aloc_time",
    "format.idle_animation_group",
    "format.weather_classification",
    "format.fixed_hex_integer",
    "format.scaled_int4",
    "format.hide_ffff",
    "format.cloud_speed",
    "format.next_object_id",
    "edit.removable_when_zero",
    "format.resource_hash",
    "edit.model_info_counts",
    "array.model_info_header_count",
    "array.worldspace_offset_columns",
    "array.oblivion_path_grid_connections",
    "array.star_slot_matches_outer_index",
    "default.star_slot_outer_index",
    "select.ctda_parameter",
    "select.coed_owner",
    "select.note_data",
    "select.sound_descriptor_data",
    "select.audio_effect_data",
    "select.starfield_component_data",
    "select.starfield_component_dat2",
    "select.oblivion_obme_efit_parameter",
    "select.oblivion_obme_efix_parameter",
    "select.game_setting_value",
    "select.legacy_note_voice",
    "select.package_input_value",
    "select.morrowind_global_value",
    "select.oblivion_misc_actor_value",
    "select.perk_effect_data",
    "select.perk_entry_point_data",
    "select.perk_epf3",
    "select.record_flag",
    "select.bone_modifier_type",
    "select.empty_string",
    "format.ctda_function",
    "format.ctda_condition",
    "format.blueprint_component_summary",
    "resolve.blueprint_component",
    "format.indexed_record_name",
    "resolve.indexed_record",
    "format.avmd_entry_reference",
    "resolve.avmd_entry_reference",
    "format.snap_node_summary",
    "resolve.snap_node",
    "resolve.local_array_element",
    "format.navmesh_vertex",
    "format.navmesh_edge",
    "format.navmesh_triangle_reference",
    "format.legacy_navmesh_edge",
    "resolve.navmesh_edge",
    "edit.ctda_run_on",
    "edit.ctda_type",
    "migrate.legacy_ctda_run_on",
    "migrate.legacy_efit_actor_value",
    "verify.inert_modern_efit_after_load",
    "migrate.embedded_script_type",
    "migrate.oblivion_efit_actor_value",
    "verify.inert_oblivion_efix_after_load",
    "migrate.remove_orphaned_keyword_array",
    "verify.inert_body_template_after_load",
    "migrate.message_display_time",
    "migrate.remove_empty_default_objects",
    "migrate.skyrim_weapon_flags",
    "migrate.light_defaults",
    "migrate.skyrim_cell_after_load",
    "migrate.fallout_cell_after_load",
    "migrate.oblivion_cell_after_load",
    "migrate.oblivion_path_grid_after_load",
    "migrate.oblivion_inter_cell_connections_after_load",
    "migrate.legacy_effect_shader_birth_ratios",
    "migrate.legacy_faction_after_load",
    "migrate.legacy_water_after_load",
    "migrate.oblivion_reference_after_load",
    "migrate.oblivion_leveled_list_after_load",
    "migrate.oblivion_magic_effect_after_load",
    "migrate.legacy_npc_after_load",
    "migrate.legacy_info_after_load",
    "migrate.legacy_sound_after_load",
    "migrate.legacy_weapon_after_load",
    "migrate.legacy_package_after_load",
    "migrate.fallout_leveled_list_after_load",
    "migrate.fallout_npc_after_load",
    "migrate.legacy_magic_effect_after_load",
    "migrate.skyrim_reference_after_load",
    "migrate.fallout_reference_after_load",
    "migrate.fallout_scene_behavior_after_load",
    "migrate.remove_offset_data",
    "migrate.remove_worldspace_offset_data",
    "migrate.worldspace_after_load",
    "migrate.region_point_order",
    "edit.message_display_time",
    "edit.form_list_editor_id",
    "edit.game_setting_editor_id",
    "edit.perk_effect_type",
    "edit.magic_effect_assoc_item",
    "edit.package_input_type",
    "edit.quest_script_name",
    "edit.legacy_perk_entry_point",
    "edit.legacy_perk_function",
    "edit.legacy_perk_parameter_type",
    "edit.head_parts",
    "edit.magic_effect_second_av_weight",
    "edit.magic_effect_archetype",
    "edit.reset_sibling_default",
    "edit.map_sibling_integer",
    "edit.select_optional_sibling_default",
    "edit.sort_info_group",
    "edit.refresh_sibling_unions",
    "edit.invalidate_conflicts",
    "format.ctda_type",
    "format.integer_lookup",
    "format.float_bits_integer_lookup",
    "format.legacy_perk_contextual",
    "format.event_function_member",
    "edit.sync_count",
    "edit.sync_container_counts",
    "edit.sync_record_counts",
    "validate.invalid_model_info",
    "format.wwise_guid",
};

TEST(BuiltinRegistry, HoldsEveryIdOnceInByteOrder) {
    // Pinning the size means any line added to or dropped from kIds must be matched by changing
    // this number, so the list cannot shrink or grow unnoticed.
    ASSERT_EQ(kIds.size(), 167u);
    SemanticHandlerRegistry reg = handlers::builtin_registry();
    // std::sort on strings compares character by character, so the expected order is plain byte
    // order. For example, "array.model_info_header_count" comes before
    // "conflict.cell_water_height", which comes before "conflict.ignore_empty".
    std::vector<std::string> sorted = kIds;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::string> got;
    // The collected ids are compared as a vector rather than a set, so the registry must yield
    // them in sorted order and hold each one exactly as often as kIds does.
    for (const auto& [id, handler] : reg.entries()) {
        got.push_back(id);
        // The key the registry files a handler under must equal the id that handler reports about
        // itself.
        EXPECT_EQ(handler->id(), id);
    }
    EXPECT_EQ(got, sorted);

    // The table is the families' lists one after the other: the same ids, each once.
    std::vector<std::string> table;
    // builtin_entries() is laid out family by family, not sorted. Sorting a copy ignores that
    // layout while still catching an id that is missing or listed twice.
    for (const auto& e : builtin_entries()) table.emplace_back(e.id);
    std::sort(table.begin(), table.end());
    EXPECT_EQ(table, sorted);
}

TEST(BuiltinRegistry, EveryHandlerIsVersionOne) {
    SemanticHandlerRegistry reg = handlers::builtin_registry();
    for (const auto& id : kIds) {
        // Streaming the id into the assertion names the failing handler when one of the 167 checks
        // fails.
        EXPECT_TRUE(reg.require(id, 1)) << id;
        // Asking for version 2 must fail for every id, which shows no built-in handler claims a
        // version newer than 1.
        auto r = reg.require(id, 2);
        ASSERT_FALSE(r) << id;
        // The full error text is compared, so its wording must stay stable: it names the id and
        // says "version 2 or newer".
        EXPECT_EQ(r.error().to_string(), "required semantic handler is unavailable: " + id + " version 2 or newer");
    }
}

TEST(BuiltinRegistry, EveryIdMakesItsOwnHandler) {
    for (const auto& entry : builtin_entries()) {
        // A null make would crash the call below, so ASSERT stops at the offending entry instead.
        ASSERT_NE(entry.make, nullptr) << entry.id;
        // make receives the id, so one factory function can serve several ids. The check requires
        // the handler to report back exactly the id it was built with.
        auto h = entry.make(entry.id);
        ASSERT_NE(h, nullptr) << entry.id;
        EXPECT_EQ(h->id(), entry.id);
    }
}

TEST(BuiltinRegistry, ConditionFactoryMakesTheThreeConditionHandlers) {
    SemanticHandlerRegistry reg = handlers::builtin_registry();
    // The built-in registry must come with a condition handler factory set. Without it, the call
    // on the next line would have nothing to invoke.
    ASSERT_TRUE(reg.condition_handler_factory());
    // Both arguments are null here, so the factory must be able to build the handlers without
    // using them.
    auto made = reg.condition_handler_factory()(nullptr, nullptr);
    ASSERT_EQ(made.size(), 3u);
    // The order is fixed: the parameter selector comes first, then the function formatter, then
    // the condition formatter.
    EXPECT_EQ(made[0]->id(), "select.ctda_parameter");
    EXPECT_EQ(made[1]->id(), "format.ctda_function");
    EXPECT_EQ(made[2]->id(), "format.ctda_condition");
    // Copies keep the factory.
    SemanticHandlerRegistry copy = reg;
    EXPECT_TRUE(copy.condition_handler_factory());
}

}  // namespace builtin_cases
}  // namespace
}  // namespace orvex::handlers
