/*
 * Builds the table that links each after-set fix-up handler's kId to make_handler instantiated for
 * that handler's type. The table is built once and shared by every caller. Each entry ties one id
 * string to one factory, so a lookup by id gets the handler class whose kId produced it.
 */
#include "handlers/fixup/after_set.hpp"

namespace orvex::handlers {

// Returns a reference to a function-local static vector, so the reference stays valid for the rest
// of the program and no call copies the table.
const std::vector<BuiltinEntry>& fixup_after_set_factories() {
    // A function-local static is initialized on the first call, and C++ makes that initialization
    // thread-safe. Later calls skip the initializer list and reuse the vector already built.
    static const std::vector<BuiltinEntry> kEntries{
        {SynchronizeCountAfterSet::kId, make_handler<SynchronizeCountAfterSet>},
        {SynchronizeRecordCountsAfterSet::kId, make_handler<SynchronizeRecordCountsAfterSet>},
        {SynchronizeContainerCountsAfterSet::kId, make_handler<SynchronizeContainerCountsAfterSet>},
        {ResetSiblingDefault::kId, make_handler<ResetSiblingDefault>},
        {MapSiblingIntegerAfterSet::kId, make_handler<MapSiblingIntegerAfterSet>},
        {SelectOptionalSiblingDefaultAfterSet::kId, make_handler<SelectOptionalSiblingDefaultAfterSet>},
        {SortInfoGroupAfterSet::kId, make_handler<SortInfoGroupAfterSet>},  // enabled
        {HeadPartsAfterSet::kId, make_handler<HeadPartsAfterSet>},
        {RefreshSiblingUnions::kId, make_handler<RefreshSiblingUnions>},
        {InvalidateConflicts::kId, make_handler<InvalidateConflicts>},
        {MagicEffectArchetypeAfterSet::kId, make_handler<MagicEffectArchetypeAfterSet>},
        {MagicEffectSecondAvWeightAfterSet::kId, make_handler<MagicEffectSecondAvWeightAfterSet>},
        {MagicEffectAssocItemAfterSet::kId, make_handler<MagicEffectAssocItemAfterSet>},
        {PackageInputTypeAfterSet::kId, make_handler<PackageInputTypeAfterSet>},
        {PerkEffectTypeAfterSet::kId, make_handler<PerkEffectTypeAfterSet>},
        {GameSettingEditorIdAfterSet::kId, make_handler<GameSettingEditorIdAfterSet>},
        {FormListEditorIdAfterSet::kId, make_handler<FormListEditorIdAfterSet>},
        {MessageDisplayTimeAfterSet::kId, make_handler<MessageDisplayTimeAfterSet>},
        {QuestScriptNameAfterSet::kId, make_handler<QuestScriptNameAfterSet>},
        {LegacyPerkEntryPointAfterSet::kId, make_handler<LegacyPerkEntryPointAfterSet>},
        {LegacyPerkFunctionAfterSet::kId, make_handler<LegacyPerkFunctionAfterSet>},
        {LegacyPerkParameterTypeAfterSet::kId, make_handler<LegacyPerkParameterTypeAfterSet>},
        {LegacyPerkContextualFormatter::kId, make_handler<LegacyPerkContextualFormatter>},
    };
    // Every call returns the same vector object, with the entries in the order listed above.
    return kEntries;
}

}  // namespace orvex::handlers
