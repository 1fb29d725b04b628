#pragma once
// After-load migrations of Fallout 3, Fallout: New Vegas and Oblivion records: sound, water,
// weapon, faction, effect shader, magic effect, effect item, cell, embedded script, path grid,
// leveled list and reference. Each transformation reads the raw subrecords of the record under
// edit and answers the mutations (or the new payload) that bring it into its current form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/writer.hpp"
#include "handlers/builtin.hpp"
#include "handlers/fixup/after_load_frame.hpp"
#include "handlers/support/handler_base.hpp"
#include "io/byte_reader.hpp"
#include "semantic/handler.hpp"

namespace orvex::handlers {

// The handlers of this family in their built-in state (no resolver), for the built-in table.
const std::vector<BuiltinEntry>& older_game_migration_factories();

// A handler that may hold a link resolver; the built-in registry makes it without one.
template <const char* Id, Answer (*Invoke)(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*)>
class ResolvingAfterLoad : public semantic::SemanticHandler {
public:
    static constexpr std::string_view kId = Id;
    explicit ResolvingAfterLoad(semantic::SharedResolver resolver = nullptr) : resolver_(std::move(resolver)) {}
    std::string_view id() const noexcept override { return kId; }
    std::uint32_t version() const noexcept override { return 1; }
    Answer invoke(const semantic::HandlerInvocation& inv) const override { return Invoke(inv, resolver_.get()); }

private:
    semantic::SharedResolver resolver_;
};

inline constexpr char kLegacySoundAfterLoadId[] = "migrate.legacy_sound_after_load";
inline constexpr char kLegacyWaterAfterLoadId[] = "migrate.legacy_water_after_load";
inline constexpr char kLegacyWeaponAfterLoadId[] = "migrate.legacy_weapon_after_load";
inline constexpr char kLegacyFactionAfterLoadId[] = "migrate.legacy_faction_after_load";
inline constexpr char kLegacyEffectShaderAfterLoadId[] = "migrate.legacy_effect_shader_birth_ratios";
inline constexpr char kLegacyMagicEffectAfterLoadId[] = "migrate.legacy_magic_effect_after_load";
inline constexpr char kLegacyEfitAfterLoadId[] = "migrate.legacy_efit_actor_value";
inline constexpr char kFalloutCellAfterLoadId[] = "migrate.fallout_cell_after_load";
inline constexpr char kEmbeddedScriptAfterLoadId[] = "migrate.embedded_script_type";
inline constexpr char kOblivionPathGridAfterLoadId[] = "migrate.oblivion_path_grid_after_load";
inline constexpr char kOblivionInterCellConnectionsAfterLoadId[] = "migrate.oblivion_inter_cell_connections_after_load";
inline constexpr char kOblivionMagicEffectAfterLoadId[] = "migrate.oblivion_magic_effect_after_load";
inline constexpr char kOblivionLeveledListAfterLoadId[] = "migrate.oblivion_leveled_list_after_load";
inline constexpr char kOblivionReferenceAfterLoadId[] = "migrate.oblivion_reference_after_load";
inline constexpr char kOblivionCellAfterLoadId[] = "migrate.oblivion_cell_after_load";
inline constexpr char kOblivionEfitAfterLoadId[] = "migrate.oblivion_efit_actor_value";
inline constexpr char kVerifyOblivionEfixAfterLoadId[] = "verify.inert_oblivion_efix_after_load";

namespace fixup {
Answer invoke_legacy_sound(const semantic::HandlerInvocation&);
Answer invoke_legacy_water(const semantic::HandlerInvocation&);
Answer invoke_legacy_weapon(const semantic::HandlerInvocation&);
Answer invoke_legacy_faction(const semantic::HandlerInvocation&);
Answer invoke_legacy_effect_shader(const semantic::HandlerInvocation&);
Answer invoke_legacy_magic_effect(const semantic::HandlerInvocation&);
Answer invoke_legacy_efit(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer invoke_fallout_cell(const semantic::HandlerInvocation&);
Answer invoke_embedded_script(const semantic::HandlerInvocation&);
Answer invoke_oblivion_path_grid(const semantic::HandlerInvocation&);
Answer invoke_oblivion_inter_cell(const semantic::HandlerInvocation&);
Answer invoke_oblivion_magic_effect(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer invoke_oblivion_leveled_list(const semantic::HandlerInvocation&);
Answer invoke_oblivion_reference(const semantic::HandlerInvocation&);
Answer invoke_oblivion_cell(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer invoke_oblivion_efit(const semantic::HandlerInvocation&, const semantic::FormLinkResolver*);
Answer invoke_oblivion_efix(const semantic::HandlerInvocation&);
}  // namespace fixup

using LegacySoundAfterLoad = StatelessHandler<kLegacySoundAfterLoadId, fixup::invoke_legacy_sound>;
using LegacyWaterAfterLoad = StatelessHandler<kLegacyWaterAfterLoadId, fixup::invoke_legacy_water>;
using LegacyWeaponAfterLoad = StatelessHandler<kLegacyWeaponAfterLoadId, fixup::invoke_legacy_weapon>;
using LegacyFactionAfterLoad = StatelessHandler<kLegacyFactionAfterLoadId, fixup::invoke_legacy_faction>;
using LegacyEffectShaderAfterLoad = StatelessHandler<kLegacyEffectShaderAfterLoadId, fixup::invoke_legacy_effect_shader>;
using LegacyMagicEffectAfterLoad = StatelessHandler<kLegacyMagicEffectAfterLoadId, fixup::invoke_legacy_magic_effect>;
using LegacyEfitAfterLoad = ResolvingAfterLoad<kLegacyEfitAfterLoadId, fixup::invoke_legacy_efit>;
using FalloutCellAfterLoad = StatelessHandler<kFalloutCellAfterLoadId, fixup::invoke_fallout_cell>;
using EmbeddedScriptAfterLoad = StatelessHandler<kEmbeddedScriptAfterLoadId, fixup::invoke_embedded_script>;
using OblivionPathGridAfterLoad = StatelessHandler<kOblivionPathGridAfterLoadId, fixup::invoke_oblivion_path_grid>;
using OblivionInterCellConnectionsAfterLoad =
    StatelessHandler<kOblivionInterCellConnectionsAfterLoadId, fixup::invoke_oblivion_inter_cell>;
using OblivionMagicEffectAfterLoad =
    ResolvingAfterLoad<kOblivionMagicEffectAfterLoadId, fixup::invoke_oblivion_magic_effect>;
using OblivionLeveledListAfterLoad =
    StatelessHandler<kOblivionLeveledListAfterLoadId, fixup::invoke_oblivion_leveled_list>;
using OblivionReferenceAfterLoad = StatelessHandler<kOblivionReferenceAfterLoadId, fixup::invoke_oblivion_reference>;
using OblivionCellAfterLoad = ResolvingAfterLoad<kOblivionCellAfterLoadId, fixup::invoke_oblivion_cell>;
using OblivionEfitAfterLoad = ResolvingAfterLoad<kOblivionEfitAfterLoadId, fixup::invoke_oblivion_efit>;
using VerifyOblivionEfixAfterLoad = StatelessHandler<kVerifyOblivionEfixAfterLoadId, fixup::invoke_oblivion_efix>;

namespace fixup {

using Subrecords = std::span<const core::WritableSubRecord>;
using Bytes = std::vector<std::uint8_t>;

inline bool has(Subrecords subs, core::Signature s) noexcept { return first_subrecord(subs, s) != nullptr; }

template <class T>
T read_at(std::span<const std::uint8_t> bytes, std::size_t offset) noexcept {
    return io::load_le<T>(bytes.data() + offset);
}
template <class T>
void write_at(Bytes& bytes, std::size_t offset, T value) noexcept {
    io::store_le<T>(bytes.data() + offset, value);
}

// ---- Fallout 3 and New Vegas ---------------------------------------------------------------

// Copies the first subrecord of `signature` into `target` at `offset` when there is one; a
// payload of another size than `size` fails "legacy sound migration requires {}-byte {}, got {}
// bytes".
[[nodiscard]] semantic::SemanticResult<void> copy_legacy_sound_value(Subrecords subs, core::Signature signature, std::size_t size,
                                                       std::span<std::uint8_t> target, std::size_t offset);

// SNDX with ANAM, GNAM and HNAM rebuilt as one 36-byte sound data at `new_data_path`.
Answer migrate_legacy_sound(Subrecords subs, std::string_view new_data_path);
// A 186-byte DATA split into the 196-byte visual data and the 2-byte damage.
Answer migrate_legacy_water(Subrecords subs, std::string_view damage_path, std::string_view new_visual_path,
                            std::string_view old_visual_path);
// Zero animation multipliers of the first DNAM become 1.0.
Answer migrate_legacy_weapon(Subrecords subs, std::string_view data_path);
// The first CNAM goes.
Answer migrate_legacy_faction(Subrecords subs);
// Particle birth ratios stored as fractions are multiplied by 78 (once: a ratio is multiplied only
// when it is at most 1 and its product exceeds 1).
Answer migrate_effect_shader_ratios(Subrecords subs, std::string_view data_path);
// The f32 birth ratio as it is after migration.
float migrated_birth_ratio(float ratio) noexcept;

// The actor value the archetype of a Fallout 3 (`new_vegas` false) or New Vegas magic effect
// implies, or none when the archetype implies none.
std::optional<std::int32_t> archetype_actor_value(std::uint32_t archetype, bool new_vegas) noexcept;
Answer migrate_legacy_magic_effect(Subrecords subs, bool new_vegas);
// The EFIT at `index` takes the actor value of the magic effect its preceding EFID names.
Answer migrate_legacy_efit(Subrecords subs, std::uint64_t index, const semantic::FormLinkResolver* resolver,
                           const semantic::RecordIdentity& identity);
// A cell with water gets the missing water height and water noise texture.
Answer migrate_fallout_cell(Subrecords subs, std::string_view water_height_path, std::string_view water_noise_path);
// SCHR script type 1 becomes 0.
Answer migrate_embedded_script(std::span<const std::uint8_t> schr);

// ---- Oblivion path grids ---------------------------------------------------------------------

// Points and connections without the unused slots at the end of each point's list; none when
// nothing changes or the two do not fit together.
std::optional<std::pair<Bytes, Bytes>> normalize_oblivion_point_connections(std::span<const std::uint8_t> points,
                                                                            std::span<const std::uint8_t> connections);
// PGRI without earlier duplicates of an entry (same point and coordinate keys); none when nothing
// changes or the payload is not whole 16-byte entries.
std::optional<Bytes> deduplicate_oblivion_inter_cell_connections(std::span<const std::uint8_t> bytes);
// A coordinate's key: "nan", "+inf", "-inf", or its exact value rounded to six decimals.
std::string oblivion_path_grid_float_sort_key(float x);
Answer migrate_oblivion_path_grid(Subrecords subs, std::uint32_t record_flags);

// ---- Oblivion records ------------------------------------------------------------------------

Answer migrate_oblivion_magic_effect(Subrecords subs, const semantic::FormLinkResolver* resolver,
                                     const semantic::RecordIdentity& identity);
Answer migrate_oblivion_leveled_list(Subrecords subs, std::string_view root, std::string_view chance_path,
                                     std::string_view flags_path);
Answer migrate_oblivion_cell(Subrecords subs, const semantic::FormLinkResolver* resolver,
                             const semantic::RecordIdentity& identity);
Answer migrate_oblivion_efit(std::span<const std::uint8_t> efit, const semantic::FormLinkResolver* resolver,
                             const semantic::RecordIdentity& identity);

}  // namespace fixup
}  // namespace orvex::handlers
