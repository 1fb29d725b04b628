#pragma once
// After-load handlers of Skyrim records (references, cells, weapons, body templates), of records
// several games share (lights, default objects, messages, keyword arrays, modern EFIT sizes), of
// NPCs, Fallout leveled lists, legacy packages, legacy INFO records and legacy conditions. Each is
// a description for the after-load frame plus the transformation of record_migrations.hpp.
#include <string_view>

#include <vector>

#include "handlers/builtin.hpp"
#include "handlers/fixup/after_load_frame.hpp"
#include "handlers/support/handler_base.hpp"

namespace orvex::handlers {

inline constexpr char kSkyrimReferenceAfterLoadId[] = "migrate.skyrim_reference_after_load";
inline constexpr char kSkyrimCellAfterLoadId[] = "migrate.skyrim_cell_after_load";
inline constexpr char kSkyrimWeaponAfterLoadId[] = "migrate.skyrim_weapon_flags";
inline constexpr char kVerifyInertBodyTemplateId[] = "verify.inert_body_template_after_load";
inline constexpr char kVerifyModernEfitId[] = "verify.inert_modern_efit_after_load";
inline constexpr char kLightAfterLoadId[] = "migrate.light_defaults";
inline constexpr char kDefaultObjectArrayAfterLoadId[] = "migrate.remove_empty_default_objects";
inline constexpr char kMessageAfterLoadId[] = "migrate.message_display_time";
inline constexpr char kRemoveOrphanedKeywordArrayId[] = "migrate.remove_orphaned_keyword_array";
inline constexpr char kLegacyNpcAfterLoadId[] = "migrate.legacy_npc_after_load";
inline constexpr char kFalloutLeveledListAfterLoadId[] = "migrate.fallout_leveled_list_after_load";
inline constexpr char kLegacyPackageAfterLoadId[] = "migrate.legacy_package_after_load";
inline constexpr char kLegacyInfoAfterLoadId[] = "migrate.legacy_info_after_load";
inline constexpr char kLegacyCtdaAfterLoadId[] = "migrate.legacy_ctda_run_on";

Answer skyrim_reference_after_load(const semantic::HandlerInvocation& inv);
Answer skyrim_cell_after_load(const semantic::HandlerInvocation& inv);
Answer skyrim_weapon_after_load(const semantic::HandlerInvocation& inv);
Answer verify_inert_body_template(const semantic::HandlerInvocation& inv);
Answer verify_modern_efit(const semantic::HandlerInvocation& inv);
Answer light_after_load(const semantic::HandlerInvocation& inv);
Answer default_object_array_after_load(const semantic::HandlerInvocation& inv);
Answer message_after_load(const semantic::HandlerInvocation& inv);
Answer remove_orphaned_keyword_array(const semantic::HandlerInvocation& inv);
Answer legacy_npc_after_load(const semantic::HandlerInvocation& inv);
Answer fallout_leveled_list_after_load(const semantic::HandlerInvocation& inv);
Answer legacy_package_after_load(const semantic::HandlerInvocation& inv);
Answer legacy_info_after_load(const semantic::HandlerInvocation& inv);
Answer legacy_ctda_after_load(const semantic::HandlerInvocation& inv);

using SkyrimReferenceAfterLoad = StatelessHandler<kSkyrimReferenceAfterLoadId, skyrim_reference_after_load>;
using SkyrimCellAfterLoad = StatelessHandler<kSkyrimCellAfterLoadId, skyrim_cell_after_load>;
using SkyrimWeaponAfterLoad = StatelessHandler<kSkyrimWeaponAfterLoadId, skyrim_weapon_after_load>;
using VerifyInertBodyTemplateAfterLoad = StatelessHandler<kVerifyInertBodyTemplateId, verify_inert_body_template>;
using VerifyModernEfitAfterLoad = StatelessHandler<kVerifyModernEfitId, verify_modern_efit>;
using LightAfterLoad = StatelessHandler<kLightAfterLoadId, light_after_load>;
using DefaultObjectArrayAfterLoad = StatelessHandler<kDefaultObjectArrayAfterLoadId, default_object_array_after_load>;
using MessageAfterLoad = StatelessHandler<kMessageAfterLoadId, message_after_load>;
using RemoveOrphanedKeywordArrayAfterLoad = StatelessHandler<kRemoveOrphanedKeywordArrayId, remove_orphaned_keyword_array>;
using LegacyNpcAfterLoad = StatelessHandler<kLegacyNpcAfterLoadId, legacy_npc_after_load>;
using FalloutLeveledListAfterLoad = StatelessHandler<kFalloutLeveledListAfterLoadId, fallout_leveled_list_after_load>;
using LegacyPackageAfterLoad = StatelessHandler<kLegacyPackageAfterLoadId, legacy_package_after_load>;
using LegacyInfoAfterLoad = StatelessHandler<kLegacyInfoAfterLoadId, legacy_info_after_load>;
using LegacyCtdaAfterLoad = StatelessHandler<kLegacyCtdaAfterLoadId, legacy_ctda_after_load>;

// Fallout 4 and 76 NPCs: an orphaned keyword array removed and, when the resolver gives the morph
// key order, the morph keys and values put into it.
class FalloutNpcAfterLoad final : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = "migrate.fallout_npc_after_load";
    explicit FalloutNpcAfterLoad(semantic::SharedResolver resolver) noexcept : resolver_(std::move(resolver)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& invocation) const override;

private:
    semantic::SharedResolver resolver_;
};

// The handlers above in their built-in state (no resolver), for the built-in table.
const std::vector<BuiltinEntry>& record_migration_factories();

}  // namespace orvex::handlers
