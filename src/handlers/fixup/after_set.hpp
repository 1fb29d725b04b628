#pragma once
// The after-set fix-up handlers: after an edit they keep dependent fields consistent (counters,
// sibling fields, magic effects, packages, perks, game settings, form lists, messages, quest
// scripts, legacy perk entry points), plus the legacy perk contextual formatter. Each answers
// only its own invocation kind and never changes what it is given.
#include <vector>

#include "handlers/builtin.hpp"
#include "handlers/support/handler_base.hpp"

namespace orvex::handlers {

#define ORVEX_AFTER_SET_HANDLER(Type, Id)                                            \
    class Type final : public semantic::SemanticHandler {                            \
    public:                                                                          \
        static constexpr std::string_view kId = Id;                                  \
        std::string_view id() const noexcept override { return kId; }                \
        std::uint32_t version() const noexcept override { return 1; }                \
        Answer invoke(const semantic::HandlerInvocation& invocation) const override; \
    };

// Counters
ORVEX_AFTER_SET_HANDLER(SynchronizeCountAfterSet, "edit.sync_count")
ORVEX_AFTER_SET_HANDLER(SynchronizeRecordCountsAfterSet, "edit.sync_record_counts")
ORVEX_AFTER_SET_HANDLER(SynchronizeContainerCountsAfterSet, "edit.sync_container_counts")

// Siblings and head parts
ORVEX_AFTER_SET_HANDLER(ResetSiblingDefault, "edit.reset_sibling_default")
ORVEX_AFTER_SET_HANDLER(MapSiblingIntegerAfterSet, "edit.map_sibling_integer")
ORVEX_AFTER_SET_HANDLER(SelectOptionalSiblingDefaultAfterSet, "edit.select_optional_sibling_default")
ORVEX_AFTER_SET_HANDLER(HeadPartsAfterSet, "edit.head_parts")
ORVEX_AFTER_SET_HANDLER(RefreshSiblingUnions, "edit.refresh_sibling_unions")
ORVEX_AFTER_SET_HANDLER(InvalidateConflicts, "edit.invalidate_conflicts")

// Magic effects
ORVEX_AFTER_SET_HANDLER(MagicEffectArchetypeAfterSet, "edit.magic_effect_archetype")
ORVEX_AFTER_SET_HANDLER(MagicEffectSecondAvWeightAfterSet, "edit.magic_effect_second_av_weight")
ORVEX_AFTER_SET_HANDLER(MagicEffectAssocItemAfterSet, "edit.magic_effect_assoc_item")

// Key fields of packages, perks, game settings, form lists, messages and quests
ORVEX_AFTER_SET_HANDLER(PackageInputTypeAfterSet, "edit.package_input_type")
ORVEX_AFTER_SET_HANDLER(PerkEffectTypeAfterSet, "edit.perk_effect_type")
ORVEX_AFTER_SET_HANDLER(GameSettingEditorIdAfterSet, "edit.game_setting_editor_id")
ORVEX_AFTER_SET_HANDLER(FormListEditorIdAfterSet, "edit.form_list_editor_id")
ORVEX_AFTER_SET_HANDLER(MessageDisplayTimeAfterSet, "edit.message_display_time")
ORVEX_AFTER_SET_HANDLER(QuestScriptNameAfterSet, "edit.quest_script_name")

// Legacy perk entry points
ORVEX_AFTER_SET_HANDLER(LegacyPerkEntryPointAfterSet, "edit.legacy_perk_entry_point")
ORVEX_AFTER_SET_HANDLER(LegacyPerkFunctionAfterSet, "edit.legacy_perk_function")
ORVEX_AFTER_SET_HANDLER(LegacyPerkParameterTypeAfterSet, "edit.legacy_perk_parameter_type")
ORVEX_AFTER_SET_HANDLER(LegacyPerkContextualFormatter, "format.legacy_perk_contextual")

#undef ORVEX_AFTER_SET_HANDLER

// Asks for the INFO group to be re-sorted when a response's previous-response link changes;
// a disabled one answers nothing.
class SortInfoGroupAfterSet final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "edit.sort_info_group";
    explicit SortInfoGroupAfterSet(bool enabled = true) noexcept : enabled_(enabled) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

private:
    bool enabled_;
};

// Whether a form list's editor ID ends in "orderedlist" (ASCII case ignored) at a character
// boundary.
bool has_ordered_list_suffix(std::string_view text) noexcept;

// The after-set handlers in their built-in state, for the built-in table.
const std::vector<BuiltinEntry>& fixup_after_set_factories();

}  // namespace orvex::handlers
