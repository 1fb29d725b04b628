// The after-load handlers of Fallout 3, New Vegas and Oblivion records as the after-load frame
// runs them: each a description (subject, games, records, guard texts, order, keys) and the
// transformation it hands the checked record or source subrecord to.
#include <array>

#include "handlers/fixup/after_load_frame.hpp"
#include "handlers/fixup/older_game_migrations.hpp"

namespace orvex::handlers {

namespace fixup {

namespace {

using semantic::HandlerInvocation;
using semantic::HandlerOutput;

// Every game value other than New Vegas selects the Fallout 3 key tables in the keys_for lambdas
// below.
constexpr bool is_new_vegas(std::uint8_t game) noexcept { return game == static_cast<std::uint8_t>(SchemaGame::FalloutNv); }

// The single game served by the path-grid, magic-effect, leveled-list, reference, cell, EFIT and
// EFIX frames below.
constexpr GameSet kOblivion{SchemaGame::Oblivion};

// ---- Fallout 3 and New Vegas: sound -------------------------------------------------------------

constexpr ServedRecord kSoun[]{{"SOUN", kLegacyFalloutGames}};
// The same five keys as the New Vegas table, with every element index one lower.
constexpr ExpectedKey kSoundKeysFo3[]{
    path_key("new_data_path", "SOUN/3:Sound Data/0:Sound Data"),
    path_key("old_data_path", "SOUN/3:Sound Data/1:Sound Data"),
    path_key("curve_path", "SOUN/4:Attenuation Curve"),
    path_key("reverb_path", "SOUN/5:Reverb Attenuation Control"),
    path_key("priority_path", "SOUN/6:Priority"),
};
constexpr ExpectedKey kSoundKeysFnv[]{
    path_key("new_data_path", "SOUN/4:Sound Data/0:Sound Data"),
    path_key("old_data_path", "SOUN/4:Sound Data/1:Sound Data"),
    path_key("curve_path", "SOUN/5:Attenuation Curve"),
    path_key("reverb_path", "SOUN/6:Reverb Attenuation Control"),
    path_key("priority_path", "SOUN/7:Priority"),
};
// The key table is chosen for each invocation from the record's game, not fixed in the frame.
constexpr AfterLoadFrame kSoundFrame{
    .id = kLegacySoundAfterLoadId,
    .subject = "legacy sound migration",
    .records = kSoun,
    .order = CheckOrder::RecordFirst,
    .keys_for = [](const HandlerInvocation& inv) -> std::span<const ExpectedKey> {
        return is_new_vegas(inv.identity.game) ? kSoundKeysFnv : kSoundKeysFo3;
    },
};

// ---- water ------------------------------------------------------------------------------------

constexpr ServedRecord kWatr[]{{"WATR", kLegacyFalloutGames}};
// Read by invoke_legacy_water in this order: damage, new visual data, old visual data.
constexpr ExpectedKey kWaterKeys[]{
    path_key("damage_path", "WATR/8:Damage"),
    path_key("new_visual_path", "WATR/9:Visual Data/0:Visual Data"),
    path_key("old_visual_path", "WATR/9:Visual Data/1:Visual Data"),
};
// The mismatch text fills in {subject} and {key} when a configured path differs from the one
// listed.
constexpr AfterLoadFrame kWaterFrame{
    .id = kLegacyWaterAfterLoadId,
    .subject = "water migration",
    .records = kWatr,
    .order = CheckOrder::RecordFirst,
    .keys = kWaterKeys,
    .texts = {.mismatch = "{subject} {key} does not match the materialized path"},
};

// ---- weapon -----------------------------------------------------------------------------------

constexpr ServedRecord kWeap[]{{"WEAP", kLegacyFalloutGames}};
// Fallout 3 keeps DNAM at element 31, and New Vegas at 51; the two multiplier paths lie inside
// that payload.
constexpr ExpectedKey kWeaponKeysFo3[]{
    path_key("data_path", "WEAP/31:DNAM"),
    path_key("animation_multiplier_path", "WEAP/31:DNAM/payload/1:Animation Multiplier"),
    path_key("attack_multiplier_path", "WEAP/31:DNAM/payload/21:Animation Attack Multiplier"),
};
constexpr ExpectedKey kWeaponKeysFnv[]{
    path_key("data_path", "WEAP/51:DNAM"),
    path_key("animation_multiplier_path", "WEAP/51:DNAM/payload/1:Animation Multiplier"),
    path_key("attack_multiplier_path", "WEAP/51:DNAM/payload/21:Animation Attack Multiplier"),
};
constexpr AfterLoadFrame kLegacyWeaponFrame{
    .id = kLegacyWeaponAfterLoadId,
    .subject = "legacy weapon migration",
    .records = kWeap,
    .order = CheckOrder::ConfigurationFirst,
    .keys_for = [](const HandlerInvocation& inv) -> std::span<const ExpectedKey> {
        return is_new_vegas(inv.identity.game) ? kWeaponKeysFnv : kWeaponKeysFo3;
    },
};

// ---- faction ----------------------------------------------------------------------------------

constexpr ServedRecord kFact[]{{"FACT", kLegacyFalloutGames}};
// invoke_legacy_faction never reads this path; it serves only the frame's check.
constexpr ExpectedKey kFactionKeys[]{path_key("unused_path", "FACT/4:Unused")};
constexpr AfterLoadFrame kFactionFrame{
    .id = kLegacyFactionAfterLoadId,
    .subject = "faction migration",
    .records = kFact,
    .order = CheckOrder::RecordFirst,
    .keys = kFactionKeys,
    .texts = {.mismatch = "{subject} requires the materialized CNAM path"},
};

// ---- effect shader ----------------------------------------------------------------------------

constexpr ServedRecord kEfsh[]{{"EFSH", kLegacyFalloutGames}};
// Only the key name is fixed; the path must lie inside EFSH, and the inside text is the message
// when it does not.
constexpr ExpectedKey kEffectShaderKeys[]{inside_key("data_path")};
constexpr AfterLoadFrame kEffectShaderFrame{
    .id = kLegacyEffectShaderAfterLoadId,
    .subject = "effect-shader migration",
    .records = kEfsh,
    .order = CheckOrder::RecordFirst,
    .keys = kEffectShaderKeys,
    .texts = {.inside = "effect-shader DATA path must be inside EFSH"},
};

// ---- magic effect and effect item -------------------------------------------------------------

constexpr ServedRecord kMgefLegacy[]{{"MGEF", kLegacyFalloutGames}};
// Fallout magic-effect data and the archetype and actor-value fields inside it.
constexpr ExpectedKey kMagicEffectKeys[]{
    path_key("data_path", "MGEF/5:Data"),
    path_key("archetype_path", "MGEF/5:Data/payload/17:Archtype"),
    path_key("actor_value_path", "MGEF/5:Data/payload/18:Actor Value"),
};
constexpr AfterLoadFrame kMagicEffectFrame{
    .id = kLegacyMagicEffectAfterLoadId,
    .subject = "legacy MGEF migration",
    .records = kMgefLegacy,
    .order = CheckOrder::RecordFirst,
    .keys = kMagicEffectKeys,
};

// The legacy EFIT handler runs on one source subrecord, which must be an EFIT payload of exactly
// 20 bytes, for Fallout 3 and New Vegas only.
constexpr GuardCheck kLegacyEfitGuards[]{
    {.facts = kGuardGame, .text = "legacy EFIT migration is only valid for Fallout 3 and Fallout NV"}};
constexpr AfterLoadFrame kLegacyEfitFrame{
    .id = kLegacyEfitAfterLoadId,
    .subject = "legacy EFIT migration",
    .games = kLegacyFalloutGames,
    .path_rule = PathRule::Any,
    .guards = kLegacyEfitGuards,
    .deleted = DeletedCheck::Checked,
    .expected = {"EFIT", SizeRule::Exact, 20},
};

// ---- cell and embedded script -----------------------------------------------------------------

constexpr ServedRecord kCellFallout[]{{"CELL", kLegacyFalloutGames}};
// invoke_fallout_cell passes on only the second and third of these paths; data_path is required
// but not used there.
constexpr ExpectedKey kFalloutCellKeys[]{inside_key("data_path"), inside_key("water_height_path"),
                                         inside_key("water_noise_path")};
constexpr AfterLoadFrame kFalloutCellFrame{
    .id = kFalloutCellAfterLoadId,
    .subject = "Fallout cell migration",
    .records = kCellFallout,
    .order = CheckOrder::RecordFirst,
    .keys = kFalloutCellKeys,
    .texts = {.missing = "cell migration requires {key}", .inside = "cell migration {key} must be inside CELL"},
};

// True only for the def.after_load callback bound to a path ending in ":Embedded Script"; 16 is
// the length of that suffix.
bool is_embedded_script_binding(const HandlerInvocation& inv) {
    const std::string_view path = binding_path(inv);
    return inv.binding && inv.binding->callback_id == "def.after_load" && path.size() >= 16 &&
           path.ends_with(":Embedded Script");
}
// Checks the game first, then the custom test on the binding.
constexpr GuardCheck kEmbeddedScriptGuards[]{
    {.facts = kGuardGame, .text = "embedded-script load migration is only valid for Fallout 3 and Fallout NV"},
    {.facts = kGuardCustom,
     .text = "embedded-script migration requires an Embedded Script load binding",
     .accepts = is_embedded_script_binding},
};
// A fixed suffix, not a full path, with the SCHR anchor named in the mismatch text.
constexpr ExpectedKey kEmbeddedScriptKeys[]{path_key("anchor_path_suffix", "/0:Basic Script Data")};
// Runs on one SCHR payload of exactly 20 bytes.
constexpr AfterLoadFrame kEmbeddedScriptFrame{
    .id = kEmbeddedScriptAfterLoadId,
    .subject = "embedded-script load migration",
    .games = kLegacyFalloutGames,
    .path_rule = PathRule::Any,
    .guards = kEmbeddedScriptGuards,
    .keys = kEmbeddedScriptKeys,
    .texts = {.missing = "record metadata callback requires string configuration `{key}`",
              .mismatch = "embedded-script migration requires the materialized SCHR anchor"},
    .expected = {"SCHR", SizeRule::Exact, 20},
};

// ---- Oblivion path grid -----------------------------------------------------------------------

constexpr ServedRecord kPgrd[]{{"PGRD", kOblivion}};
// Shared template for a missing or mismatched key, filling in {subject}, {key} and {expected}.
constexpr std::string_view kMaterialized = "{subject} requires materialized {key} {expected}";
// The two numbers match the 16-byte point size and byte-12 count offset that the path-grid
// transformation uses.
constexpr ExpectedKey kPathGridKeys[]{
    path_key("points_path", "PGRD/1:Points"),
    path_key("auxiliary_path", "PGRD/2:Unknown"),
    path_key("connections_path", "PGRD/3:Point-to-Point Connections"),
    number_key("point_size", 16),
    number_key("connection_count_offset", 12),
};
// Expected values are quoted in the shared message.
constexpr AfterLoadFrame kPathGridFrame{
    .id = kOblivionPathGridAfterLoadId,
    .subject = "Oblivion path-grid migration",
    .records = kPgrd,
    .order = CheckOrder::ConfigurationFirst,
    .keys = kPathGridKeys,
    .texts = {.missing = kMaterialized, .mismatch = kMaterialized, .quote_expected = true},
};

// The only binding path the inter-cell cleanup accepts.
constexpr std::string_view kInterCellPath[]{"PGRD/4:Inter-Cell Connections/payload"};
constexpr GuardCheck kInterCellGuards[]{
    {.facts = kGuardSignature | kGuardGame | kGuardPath,
     .text = "Oblivion inter-cell cleanup requires a guarded PGRI payload binding"}};
// Match the layout the deduplication reads: 16-byte entries, a point index at 0 and coordinates at
// 4, 8 and 12.
constexpr ExpectedKey kInterCellKeys[]{
    number_key("entry_size", 16), number_key("point_offset", 0), number_key("x_offset", 4),
    number_key("y_offset", 8),    number_key("z_offset", 12),
};
// Accepts a PGRI payload of any size; deduplication itself skips one that is not a whole number of
// entries.
constexpr AfterLoadFrame kInterCellFrame{
    .id = kOblivionInterCellConnectionsAfterLoadId,
    .subject = "Oblivion inter-cell cleanup",
    .records = kPgrd,
    .path_rule = PathRule::Fixed,
    .fixed_paths = kInterCellPath,
    .guards = kInterCellGuards,
    .keys = kInterCellKeys,
    .texts = {.missing = kMaterialized, .mismatch = kMaterialized},
    .expected = {"PGRI", SizeRule::Any, 0, "{subject} requires PGRI, got {signature}"},
};

// ---- Oblivion records -------------------------------------------------------------------------

constexpr ServedRecord kMgefOblivion[]{{"MGEF", kOblivion}};
// The Oblivion magic-effect handler needs the code and data subrecords, and the flags field at the
// start of the data.
constexpr ExpectedKey kOblivionMagicEffectKeys[]{
    path_key("code_path", "MGEF/0:Magic Effect Code"),
    path_key("data_path", "MGEF/7:Data"),
    path_key("flags_path", "MGEF/7:Data/payload/0:Flags"),
};
constexpr AfterLoadFrame kOblivionMagicEffectFrame{
    .id = kOblivionMagicEffectAfterLoadId,
    .subject = "Oblivion magic-effect migration",
    .records = kMgefOblivion,
    .order = CheckOrder::ConfigurationFirst,
    .keys = kOblivionMagicEffectKeys,
};

// One frame serves three leveled-list signatures, each with its own key table.
constexpr ServedRecord kLeveledLists[]{{"LVLC", kOblivion}, {"LVLI", kOblivion}, {"LVSP", kOblivion}};
constexpr GuardCheck kLeveledListGuards[]{{.facts = kGuardSignature | kGuardGame | kGuardPath,
                                           .text = "Oblivion leveled-list migration requires a guarded root binding"}};
constexpr std::string_view kLeveledMismatch = "Oblivion leveled-list {key} does not match the guarded record";
constexpr ExpectedKey kLvlcKeys[]{path_key("chance_path", "LVLC/1:Chance none"), path_key("flags_path", "LVLC/2:Flags")};
constexpr ExpectedKey kLvliKeys[]{path_key("chance_path", "LVLI/1:Chance none"), path_key("flags_path", "LVLI/2:Flags")};
constexpr ExpectedKey kLvspKeys[]{path_key("chance_path", "LVSP/1:Chance none"), path_key("flags_path", "LVSP/2:Flags")};
constexpr AfterLoadFrame kOblivionLeveledListFrame{
    .id = kOblivionLeveledListAfterLoadId,
    .subject = "Oblivion leveled-list migration",
    .records = kLeveledLists,
    .guards = kLeveledListGuards,
    .order = CheckOrder::RecordFirst,
    .keys_for = [](const HandlerInvocation& inv) -> std::span<const ExpectedKey> {
        // LVLC and LVLI get their own tables, and any other signature gets the LVSP table.
        const auto s = core::Signature::from_u32(inv.identity.signature);
        return s == core::Signature("LVLC") ? kLvlcKeys : s == core::Signature("LVLI") ? kLvliKeys : kLvspKeys;
    },
    .texts = {.mismatch = kLeveledMismatch},
};

constexpr ServedRecord kReferences[]{{"ACHR", kOblivion}, {"REFR", kOblivion}};
// The signature is guarded apart from game and path, so a wrong record type gets its own message.
constexpr GuardCheck kReferenceGuards[]{
    {.facts = kGuardSignature, .text = "Oblivion reference migration requires ACHR or REFR"},
    {.facts = kGuardGame | kGuardPath, .text = "Oblivion reference migration requires a guarded root binding"},
};
constexpr ExpectedKey kRefrKeys[]{path_key("unused_path", "REFR/11:Unused/0:Unused")};
constexpr ExpectedKey kAchrKeys[]{path_key("unused_path", "ACHR/2:Unused/0:Unused")};
// Deleted records are not checked here; the handler only removes an XPCI subrecord.
constexpr AfterLoadFrame kOblivionReferenceFrame{
    .id = kOblivionReferenceAfterLoadId,
    .subject = "Oblivion reference migration",
    .records = kReferences,
    .guards = kReferenceGuards,
    .order = CheckOrder::RecordFirst,
    .deleted = DeletedCheck::Ignored,
    .keys_for = [](const HandlerInvocation& inv) -> std::span<const ExpectedKey> {
        // REFR gets the REFR path, and any other signature gets the ACHR path.
        return core::Signature::from_u32(inv.identity.signature) == core::Signature("REFR") ? kRefrKeys : kAchrKeys;
    },
    .texts = {.mismatch = "Oblivion reference migration path does not match the record"},
};

constexpr ServedRecord kCellOblivion[]{{"CELL", kOblivion}};
// Key order matches the fixed paths migrate_oblivion_cell writes: flags, grid, lighting.
constexpr ExpectedKey kOblivionCellKeys[]{
    path_key("data_path", "CELL/2:Flags"),
    path_key("grid_path", "CELL/3:Grid"),
    path_key("lighting_path", "CELL/4:Lighting"),
};
constexpr AfterLoadFrame kOblivionCellFrame{
    .id = kOblivionCellAfterLoadId,
    .subject = "Oblivion cell migration",
    .records = kCellOblivion,
    .order = CheckOrder::ConfigurationFirst,
    .keys = kOblivionCellKeys,
};

// Oblivion EFIT payloads must be exactly 24 bytes, which covers the 32-bit item written at byte
// 20.
constexpr GuardCheck kOblivionEfitGuards[]{
    {.facts = kGuardGame, .text = "Oblivion EFIT migration is only valid for Oblivion"}};
constexpr AfterLoadFrame kOblivionEfitFrame{
    .id = kOblivionEfitAfterLoadId,
    .subject = "Oblivion EFIT migration",
    .games = kOblivion,
    .path_rule = PathRule::Any,
    .guards = kOblivionEfitGuards,
    .expected = {"EFIT", SizeRule::Exact, 24, "{subject} requires a 24-byte payload, got {length} bytes of {signature}"},
};

// The EFIX verifier has no transformation; its only effect is the frame's game, signature and
// error checks.
constexpr GuardCheck kEfixGuards[]{{.facts = kGuardGame, .text = "Oblivion EFIX verifier is only valid for Oblivion"}};
constexpr AfterLoadFrame kEfixFrame{
    .id = kVerifyOblivionEfixAfterLoadId,
    .subject = "Oblivion EFIX verifier",
    .games = kOblivion,
    .path_rule = PathRule::Any,
    .guards = kEfixGuards,
    .expected = {"EFIX", SizeRule::Any, 0, "{subject} received {signature}"},
};

}  // namespace

// Record-level handlers get the record with its key paths in key order, so paths[0] here is
// new_data_path.
Answer invoke_legacy_sound(const HandlerInvocation& inv) {
    return run_record_level(kSoundFrame, inv,
                            [](const AfterLoadRecord& r) { return migrate_legacy_sound(r.subrecords(), r.paths[0]); });
}

Answer invoke_legacy_water(const HandlerInvocation& inv) {
    return run_record_level(kWaterFrame, inv, [](const AfterLoadRecord& r) {
        // Damage, new visual and old visual paths, in kWaterKeys order.
        return migrate_legacy_water(r.subrecords(), r.paths[0], r.paths[1], r.paths[2]);
    });
}

Answer invoke_legacy_weapon(const HandlerInvocation& inv) {
    return run_record_level(kLegacyWeaponFrame, inv,
                            [](const AfterLoadRecord& r) { return migrate_legacy_weapon(r.subrecords(), r.paths[0]); });
}

Answer invoke_legacy_faction(const HandlerInvocation& inv) {
    return run_record_level(kFactionFrame, inv,
                            [](const AfterLoadRecord& r) { return migrate_legacy_faction(r.subrecords()); });
}

Answer invoke_legacy_effect_shader(const HandlerInvocation& inv) {
    return run_record_level(kEffectShaderFrame, inv, [](const AfterLoadRecord& r) {
        return migrate_effect_shader_ratios(r.subrecords(), r.paths[0]);
    });
}

Answer invoke_legacy_magic_effect(const HandlerInvocation& inv) {
    return run_record_level(kMagicEffectFrame, inv, [](const AfterLoadRecord& r) {
        // The migration is told whether the record belongs to New Vegas.
        return migrate_legacy_magic_effect(r.subrecords(), is_new_vegas(r.game()));
    });
}

// Passes the whole subrecord list and the source index, so the migration can read around the EFIT.
Answer invoke_legacy_efit(const HandlerInvocation& inv, const semantic::FormLinkResolver* resolver) {
    return run_subrecord(kLegacyEfitFrame, inv, [&](const AfterLoadSource& s) {
        return migrate_legacy_efit(s.record.subrecords, s.index, resolver, inv.identity);
    });
}

Answer invoke_fallout_cell(const HandlerInvocation& inv) {
    return run_record_level(kFalloutCellFrame, inv, [](const AfterLoadRecord& r) {
        // Water height and water noise paths; the data path is not passed.
        return migrate_fallout_cell(r.subrecords(), r.paths[1], r.paths[2]);
    });
}

Answer invoke_embedded_script(const HandlerInvocation& inv) {
    return run_subrecord(kEmbeddedScriptFrame, inv,
                         [](const AfterLoadSource& s) { return migrate_embedded_script(s.payload()); });
}

Answer invoke_oblivion_path_grid(const HandlerInvocation& inv) {
    return run_record_level(kPathGridFrame, inv, [](const AfterLoadRecord& r) {
        // The record flags are passed so the compressed flag can be set when it is missing.
        return migrate_oblivion_path_grid(r.subrecords(), r.record.flags);
    });
}

Answer invoke_oblivion_inter_cell(const HandlerInvocation& inv) {
    return run_subrecord(kInterCellFrame, inv, [](const AfterLoadSource& s) -> Answer {
        // Output comes only when duplicates were dropped; otherwise there is no change.
        if (auto kept = deduplicate_oblivion_inter_cell_connections(s.payload())) return payload_output(std::move(*kept));
        return HandlerOutput::None{};
    });
}

Answer invoke_oblivion_magic_effect(const HandlerInvocation& inv, const semantic::FormLinkResolver* resolver) {
    return run_record_level(kOblivionMagicEffectFrame, inv, [&](const AfterLoadRecord& r) {
        return migrate_oblivion_magic_effect(r.subrecords(), resolver, inv.identity);
    });
}

Answer invoke_oblivion_leveled_list(const HandlerInvocation& inv) {
    return run_record_level(kOblivionLeveledListFrame, inv, [](const AfterLoadRecord& r) {
        // The bound root path is where DATA is removed, followed by the chance and flags paths.
        return migrate_oblivion_leveled_list(r.subrecords(), binding_path(r.invocation), r.paths[0], r.paths[1]);
    });
}

Answer invoke_oblivion_reference(const HandlerInvocation& inv) {
    return run_record_level(kOblivionReferenceFrame, inv, [](const AfterLoadRecord& r) -> Answer {
        // Records without XPCI are left alone; otherwise the first one under the bound root is
        // removed.
        if (!r.has("XPCI")) return HandlerOutput::None{};
        return mutations_or_none({remove_first_raw(binding_path(r.invocation), "XPCI")});
    });
}

Answer invoke_oblivion_cell(const HandlerInvocation& inv, const semantic::FormLinkResolver* resolver) {
    return run_record_level(kOblivionCellFrame, inv, [&](const AfterLoadRecord& r) {
        return migrate_oblivion_cell(r.subrecords(), resolver, inv.identity);
    });
}

Answer invoke_oblivion_efit(const HandlerInvocation& inv, const semantic::FormLinkResolver* resolver) {
    return run_subrecord(kOblivionEfitFrame, inv,
                         [&](const AfterLoadSource& s) { return migrate_oblivion_efit(s.payload(), resolver, inv.identity); });
}

Answer invoke_oblivion_efix(const HandlerInvocation& inv) {
    // Always no change, once the frame's checks pass.
    return run_subrecord(kEfixFrame, inv, [](const AfterLoadSource&) -> Answer { return HandlerOutput::None{}; });
}

}  // namespace fixup

namespace {

// Builds the handler with a null resolver and ignores the text argument; used for the four
// handlers whose constructor takes a resolver.
template <class Handler>
semantic::SharedHandler without_resolver(std::string_view) {
    return std::make_shared<const Handler>(nullptr);
}

}  // namespace

// Built once on first call, then shared; maps each of the 17 handler ids to its factory.
const std::vector<BuiltinEntry>& older_game_migration_factories() {
    static const std::vector<BuiltinEntry> kEntries{
        {LegacySoundAfterLoad::kId, make_handler<LegacySoundAfterLoad>},
        {LegacyWaterAfterLoad::kId, make_handler<LegacyWaterAfterLoad>},
        {LegacyWeaponAfterLoad::kId, make_handler<LegacyWeaponAfterLoad>},
        {LegacyFactionAfterLoad::kId, make_handler<LegacyFactionAfterLoad>},
        {LegacyEffectShaderAfterLoad::kId, make_handler<LegacyEffectShaderAfterLoad>},
        {LegacyMagicEffectAfterLoad::kId, make_handler<LegacyMagicEffectAfterLoad>},
        {LegacyEfitAfterLoad::kId, without_resolver<LegacyEfitAfterLoad>},
        {FalloutCellAfterLoad::kId, make_handler<FalloutCellAfterLoad>},
        {EmbeddedScriptAfterLoad::kId, make_handler<EmbeddedScriptAfterLoad>},
        {OblivionPathGridAfterLoad::kId, make_handler<OblivionPathGridAfterLoad>},
        {OblivionInterCellConnectionsAfterLoad::kId, make_handler<OblivionInterCellConnectionsAfterLoad>},
        {OblivionMagicEffectAfterLoad::kId, without_resolver<OblivionMagicEffectAfterLoad>},
        {OblivionLeveledListAfterLoad::kId, make_handler<OblivionLeveledListAfterLoad>},
        {OblivionReferenceAfterLoad::kId, make_handler<OblivionReferenceAfterLoad>},
        {OblivionCellAfterLoad::kId, without_resolver<OblivionCellAfterLoad>},
        {OblivionEfitAfterLoad::kId, without_resolver<OblivionEfitAfterLoad>},
        {VerifyOblivionEfixAfterLoad::kId, make_handler<VerifyOblivionEfixAfterLoad>},
    };
    return kEntries;
}

}  // namespace orvex::handlers
