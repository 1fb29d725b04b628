#include "handlers/builtin.hpp"

#include <array>

#include "handlers/conditions/ctda_condition.hpp"
#include "handlers/conditions/ctda_function.hpp"
#include "handlers/conditions/factories.hpp"
#include "handlers/fixup/after_load_factories.hpp"
#include "handlers/fixup/after_set.hpp"
#include "handlers/fixup/older_game_migrations.hpp"
#include "handlers/fixup/record_migration_handlers.hpp"
#include "handlers/placeholder.hpp"
#include "handlers/present/formatters.hpp"
#include "handlers/present/links.hpp"
#include "handlers/present/number_format.hpp"
#include "handlers/present/selectors.hpp"
#include "handlers/present/wwise_guid.hpp"

namespace orvex::handlers {

namespace {

using semantic::SharedHandler;

SharedHandler placeholder(std::string_view id) { return make_placeholder(id); }

// Every built-in handler id with the factory that makes its handler in its initial state, in
// registration order. A handler not built yet is a placeholder that fails every invocation.
constexpr std::array<BuiltinEntry, 167> kBuiltins{{
    {"normalize.radians", placeholder},
    {"conflict.model_info_form_version", placeholder},
    {"conflict.ignore_empty", placeholder},
    {"conflict.cell_water_height", placeholder},
    {"metadata.constant_boolean", placeholder},
    {"metadata.morrowind.grid_cell", placeholder},
    {"metadata.morrowind.grid_form_id", placeholder},
    {"metadata.morrowind.reference_form_id", placeholder},
    {"metadata.null_form_id", placeholder},
    {"metadata.morrowind.grid_identity", placeholder},
    {"metadata.morrowind.script_editor_id", placeholder},
    {"metadata.integer_index_key", placeholder},
    {"metadata.starfield.avmd_index_key", placeholder},
    {"format.rgb", placeholder},
    {"format.vec3", placeholder},
    {"format.angle_degrees", placeholder},
    {"format.geographic_coordinate", placeholder},
    {"format.timestamp_date", placeholder},
    {"format.script_summary", placeholder},
    {"format.item_summary", placeholder},
    {"format.faction_relation", placeholder},
    {"format.object_property", placeholder},
    {"format.crowd_property", placeholder},
    {"format.vmad_object_alias", placeholder},
    {"format.quest_alias", placeholder},
    {"format.star_id", placeholder},
    {"format.legendary_filter_mod", placeholder},
    {"format.npc_appearance_index", placeholder},
    {"format.combined_mesh_id", placeholder},
    {"format.object_mod_property", placeholder},
    {"format.color_or_float", placeholder},
    {"format.ctda_quest_stage", placeholder},
    {"format.linked_quest_stage", placeholder},
    {"format.ctda_variable_name", placeholder},
    {"format.ctda_quest_objective", placeholder},
    {"overlay.ctda_quest", placeholder},
    {"format.ctda_context_quest_stage", placeholder},
    {"format.ctda_condition_alias", placeholder},
    {"format.ctda_string_parameter", placeholder},
    {"resolve.vmad_object_alias", placeholder},
    {"resolve.quest_alias", placeholder},
    {"resolve.legendary_filter_mod", placeholder},
    {"resolve.npc_face_entry", placeholder},
    {"format.landscape_position", placeholder},
    {"format.climate_moons", placeholder},
    {"format.climate_time", placeholder},
    {"format.aloc_time", placeholder},
    {"format.idle_animation_group", placeholder},
    {"format.weather_classification", placeholder},
    {"format.fixed_hex_integer", placeholder},
    {"format.scaled_int4", placeholder},
    {"format.hide_ffff", placeholder},
    {"format.cloud_speed", placeholder},
    {"format.next_object_id", placeholder},
    {"edit.removable_when_zero", placeholder},
    {"format.resource_hash", placeholder},
    {"edit.model_info_counts", placeholder},
    {"array.model_info_header_count", placeholder},
    {"array.worldspace_offset_columns", placeholder},
    {"array.oblivion_path_grid_connections", placeholder},
    {"array.star_slot_matches_outer_index", placeholder},
    {"default.star_slot_outer_index", placeholder},
    {"select.ctda_parameter", [](std::string_view) -> SharedHandler { return std::make_shared<const SelectCtdaParameter>(nullptr); }},
    {"select.coed_owner", placeholder},
    {"select.note_data", placeholder},
    {"select.sound_descriptor_data", placeholder},
    {"select.audio_effect_data", placeholder},
    {"select.starfield_component_data", placeholder},
    {"select.starfield_component_dat2", placeholder},
    {"select.oblivion_obme_efit_parameter", placeholder},
    {"select.oblivion_obme_efix_parameter", placeholder},
    {"select.game_setting_value", placeholder},
    {"select.legacy_note_voice", placeholder},
    {"select.package_input_value", placeholder},
    {"select.morrowind_global_value", placeholder},
    {"select.oblivion_misc_actor_value", placeholder},
    {"select.perk_effect_data", placeholder},
    {"select.perk_entry_point_data", placeholder},
    {"select.perk_epf3", placeholder},
    {"select.record_flag", placeholder},
    {"select.bone_modifier_type", placeholder},
    {"select.empty_string", placeholder},
    {"format.ctda_function", [](std::string_view) -> SharedHandler { return std::make_shared<const CtdaFunctionFormatter>(nullptr); }},
    {"format.ctda_condition", placeholder},
    {"format.blueprint_component_summary", placeholder},
    {"resolve.blueprint_component", placeholder},
    {"format.indexed_record_name", placeholder},
    {"resolve.indexed_record", placeholder},
    {"format.avmd_entry_reference", placeholder},
    {"resolve.avmd_entry_reference", placeholder},
    {"format.snap_node_summary", placeholder},
    {"resolve.snap_node", placeholder},
    {"resolve.local_array_element", placeholder},
    {"format.navmesh_vertex", placeholder},
    {"format.navmesh_edge", placeholder},
    {"format.navmesh_triangle_reference", placeholder},
    {"format.legacy_navmesh_edge", placeholder},
    {"resolve.navmesh_edge", placeholder},
    {"edit.ctda_run_on", placeholder},
    {"edit.ctda_type", placeholder},
    {"migrate.legacy_ctda_run_on", placeholder},
    {"migrate.legacy_efit_actor_value", placeholder},
    {"verify.inert_modern_efit_after_load", placeholder},
    {"migrate.embedded_script_type", placeholder},
    {"migrate.oblivion_efit_actor_value", placeholder},
    {"verify.inert_oblivion_efix_after_load", placeholder},
    {"migrate.remove_orphaned_keyword_array", placeholder},
    {"verify.inert_body_template_after_load", placeholder},
    {"migrate.message_display_time", placeholder},
    {"migrate.remove_empty_default_objects", placeholder},
    {"migrate.skyrim_weapon_flags", placeholder},
    {"migrate.light_defaults", placeholder},
    {"migrate.skyrim_cell_after_load", placeholder},
    {"migrate.fallout_cell_after_load", placeholder},
    {"migrate.oblivion_cell_after_load", placeholder},
    {"migrate.oblivion_path_grid_after_load", placeholder},
    {"migrate.oblivion_inter_cell_connections_after_load", placeholder},
    {"migrate.legacy_effect_shader_birth_ratios", placeholder},
    {"migrate.legacy_faction_after_load", placeholder},
    {"migrate.legacy_water_after_load", placeholder},
    {"migrate.oblivion_reference_after_load", placeholder},
    {"migrate.oblivion_leveled_list_after_load", placeholder},
    {"migrate.oblivion_magic_effect_after_load", placeholder},
    {"migrate.legacy_npc_after_load", placeholder},
    {"migrate.legacy_info_after_load", placeholder},
    {"migrate.legacy_sound_after_load", placeholder},
    {"migrate.legacy_weapon_after_load", placeholder},
    {"migrate.legacy_package_after_load", placeholder},
    {"migrate.fallout_leveled_list_after_load", placeholder},
    {"migrate.fallout_npc_after_load", placeholder},
    {"migrate.legacy_magic_effect_after_load", placeholder},
    {"migrate.skyrim_reference_after_load", placeholder},
    {"migrate.fallout_reference_after_load", placeholder},
    {"migrate.fallout_scene_behavior_after_load", placeholder},
    {"migrate.remove_offset_data", placeholder},
    {"migrate.remove_worldspace_offset_data", placeholder},
    {"migrate.worldspace_after_load", placeholder},
    {"migrate.region_point_order", placeholder},
    {"edit.message_display_time", placeholder},
    {"edit.form_list_editor_id", placeholder},
    {"edit.game_setting_editor_id", placeholder},
    {"edit.perk_effect_type", placeholder},
    {"edit.magic_effect_assoc_item", placeholder},
    {"edit.package_input_type", placeholder},
    {"edit.quest_script_name", placeholder},
    {"edit.legacy_perk_entry_point", placeholder},
    {"edit.legacy_perk_function", placeholder},
    {"edit.legacy_perk_parameter_type", placeholder},
    {"edit.head_parts", placeholder},
    {"edit.magic_effect_second_av_weight", placeholder},
    {"edit.magic_effect_archetype", placeholder},
    {"edit.reset_sibling_default", placeholder},
    {"edit.map_sibling_integer", placeholder},
    {"edit.select_optional_sibling_default", placeholder},
    {"edit.sort_info_group", placeholder},
    {"edit.refresh_sibling_unions", placeholder},
    {"edit.invalidate_conflicts", placeholder},
    {"format.ctda_type", placeholder},
    {"format.integer_lookup", placeholder},
    {"format.float_bits_integer_lookup", placeholder},
    {"format.legacy_perk_contextual", placeholder},
    {"format.event_function_member", placeholder},
    {"edit.sync_count", placeholder},
    {"edit.sync_container_counts", placeholder},
    {"edit.sync_record_counts", placeholder},
    {"validate.invalid_model_info", placeholder},
    {"format.wwise_guid", placeholder},
}};

// The table with every built handler's factory in place of its placeholder.
std::array<BuiltinEntry, 167> resolved_entries() {
    std::array<BuiltinEntry, 167> out = kBuiltins;
    for (const auto* family : {&selector_factories(), &count_factories(), &model_info_factories(), &conflict_factories(),
                               &metadata_factories(), &condition_factories(), &wwise_event_factories(),
                               &number_text_factories(), &lookup_formatter_factories(), &numeric_formatter_factories(),
                               &time_formatter_factories(), &value_formatter_factories(), &resource_formatter_factories(),
                               &linked_formatter_factories(), &link_factories(), &fixup_after_load_factories(),
                               &fixup_after_set_factories(), &record_migration_factories(),
                               &older_game_migration_factories()}) {
        for (const auto& built : *family) {
            for (auto& e : out)
                if (e.id == built.id) e.make = built.make;
        }
    }
    return out;
}

}  // namespace

std::span<const BuiltinEntry> builtin_entries() noexcept {
    static const std::array<BuiltinEntry, 167> kResolved = resolved_entries();
    return kResolved;
}


std::vector<SharedHandler> make_condition_handlers(const semantic::SharedConditionTable& table,
                                                   const semantic::SharedResolver& resolver) {
    return {std::make_shared<const SelectCtdaParameter>(table), std::make_shared<const CtdaFunctionFormatter>(table),
            std::make_shared<const FormatCtdaCondition>(resolver, table)};
}

}  // namespace orvex::handlers

namespace orvex::semantic {

SemanticHandlerRegistry SemanticHandlerRegistry::builtin() {
    SemanticHandlerRegistry registry;
    for (const auto& entry : handlers::builtin_entries()) registry.register_handler(entry.make(entry.id));
    registry.set_condition_handler_factory(handlers::make_condition_handlers);
    return registry;
}

}  // namespace orvex::semantic
