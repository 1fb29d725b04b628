/*
 * Attaches Skyrim, shared and Fallout after-load migrations to declarative AfterLoadFrame
 * descriptions. A frame lists the records and games it serves, its guards, the configuration keys
 * it expects and, for subrecord handlers, the payload it expects. Each entry point passes its
 * frame and a lambda to run_record_level or run_subrecord. The lambda gets an AfterLoadRecord or
 * AfterLoadSource, calls a helper from record_migrations.hpp and turns the result into an Answer:
 * mutations, a replacement payload, None or an error. record_migration_factories lists every
 * handler for the built-in table.
 */
#include "handlers/fixup/record_migration_handlers.hpp"

#include <array>

#include "handlers/fixup/record_migrations.hpp"
#include "io/byte_reader.hpp"

namespace orvex::handlers {

namespace {

using semantic::HandlerInvocation;
using semantic::HandlerOutput;
using semantic::OwnedFieldValue;
using G = SchemaGame;

// Serves ARMA body templates, the modern EFIT verifier and most keyword records; DOBJ and MESG
// spell out their own wider sets.
constexpr GameSet kSkyrimAndModernFallout{G::SkyrimLe, G::SkyrimSe,  G::SkyrimVr,
                                          G::Fallout4, G::Fallout4Vr, G::Fallout76};
// Fallout 4, its VR edition and Fallout 76, shared by the NPC and leveled-list frames.
constexpr GameSet kModernFallout{G::Fallout4, G::Fallout4Vr, G::Fallout76};

// Every configuration lookup in this file goes through here, so all of them read the same JSON
// value for one invocation.
const nlohmann::json& configuration(const HandlerInvocation& inv) { return configuration_or_null(inv.configuration); }

// The text under `key` when the configuration holds one there.
const std::string* optional_text(const HandlerInvocation& inv, std::string_view key) {
    // The pointer refers into the invocation's configuration, so it is only usable while that
    // configuration lives.
    const nlohmann::json* v = configured_value(configuration(inv), key);
    // A value that is not a string counts as absent. A numeric fade_path silently skips the fade
    // step, while a numeric keyword_path gives the "requires keyword_path" error.
    return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// A path below the record: its signature text, "/" and anything.
bool inside(std::string_view path, std::string_view record) {
    // "LIGH/DATA" passes; "LIGH" fails on length; "LIGHT/x" fails because its fifth character is
    // not '/'. "LIGH/" passes, with nothing after the slash.
    return path.size() > record.size() && path.starts_with(record) && path[record.size()] == '/';
}

// An empty optional means the helper found nothing to change, so the subrecord stays as it is.
Answer payload_or_none(std::optional<std::vector<std::uint8_t>> payload) {
    if (!payload) return HandlerOutput::None{};
    return payload_output(std::move(*payload));
}

// ---- Skyrim records ---------------------------------------------------------------------------

constexpr ServedRecord kReferenceRecords[]{{"REFR", kSkyrimGames}};
// The reference lambda ignores r.paths, so these keys only constrain the configuration.
constexpr ExpectedKey kReferenceKeys[]{
    path_key("lock_path", "REFR/37:Lock Data"),
    path_key("lock_level_path", "REFR/37:Lock Data/payload/0:Level"),
    path_key("portal_path", "REFR/8:Room Portal (unused)"),
};
// No guards, path rule or expected subrecord are set here, unlike the weapon frame.
constexpr AfterLoadFrame kSkyrimReferenceFrame{
    .id = kSkyrimReferenceAfterLoadId,
    .subject = "Skyrim reference migration",
    .records = kReferenceRecords,
    .keys = kReferenceKeys,
};

// One message serves both inside_key checks below.
constexpr std::string_view kCellInside = "Skyrim cell migration paths must be inside CELL";
constexpr ServedRecord kCellRecords[]{{"CELL", kSkyrimGames}};
// skyrim_cell_after_load reads r.paths by position: data_path is paths[0] and water_height_path is
// paths[1]. Reordering these keys swaps the arguments.
constexpr ExpectedKey kCellKeys[]{inside_key("data_path", kCellInside), inside_key("water_height_path", kCellInside)};
constexpr AfterLoadFrame kCellFrame{
    .id = kSkyrimCellAfterLoadId,
    .subject = "Skyrim cell migration",
    .records = kCellRecords,
    .keys = kCellKeys,
};

constexpr ServedRecord kWeaponRecords[]{{"WEAP", kSkyrimGames}};
constexpr GuardCheck kWeaponGuards[]{
    {kGuardSignature | kGuardGame, "weapon flag cleanup is only valid for Skyrim WEAP records"}};
// Only an exactly 100-byte DNAM reaches clear_skyrim_weapon_flags; any other length fails with the
// message below.
constexpr AfterLoadFrame kSkyrimWeaponFrame{
    .id = kSkyrimWeaponAfterLoadId,
    .subject = "weapon flag cleanup",
    .records = kWeaponRecords,
    .path_rule = PathRule::Any,
    .guards = kWeaponGuards,
    .deleted = DeletedCheck::Checked,
    .expected = {"DNAM", SizeRule::Exact, 100,
                 "Skyrim weapon cleanup requires a 100-byte DNAM payload, got {length} bytes of {signature}"},
};

constexpr std::string_view kBodyTemplateSource = "disabled body-template migration requires a writable record-level source";
// ARMA is served in Skyrim and modern Fallout, while RACE is served in the Skyrim games only.
constexpr ServedRecord kBodyTemplateRecords[]{{"ARMA", kSkyrimAndModernFallout}, {"RACE", kSkyrimGames}};
constexpr GuardCheck kBodyTemplateGuards[]{
    usual_guard("disabled body-template migration requires a guarded ARMA or Skyrim RACE root binding")};
// The lambda at the entry point always answers None, so this handler only runs the frame's guard
// and source checks. The same text serves for the level and writable failures.
constexpr AfterLoadFrame kBodyTemplateFrame{
    .id = kVerifyInertBodyTemplateId,
    .subject = "disabled body-template migration",
    .records = kBodyTemplateRecords,
    .guards = kBodyTemplateGuards,
    .deleted = DeletedCheck::Ignored,
    .checks_empty = false,
    .level_text = kBodyTemplateSource,
    .writable_text = kBodyTemplateSource,
};

// ---- shared migrations ------------------------------------------------------------------------

constexpr GuardCheck kModernEfitGuards[]{{kGuardGame, "modern inert EFIT callback is not valid for this game"}};
// No record list is given; the frame is limited by games alone. EFIT of any size passes here, and
// the size check happens in the lambda.
constexpr AfterLoadFrame kModernEfitFrame{
    .id = kVerifyModernEfitId,
    .subject = "modern inert EFIT verifier",
    .games = kSkyrimAndModernFallout,
    .path_rule = PathRule::Any,
    .guards = kModernEfitGuards,
    .expected = {"EFIT", SizeRule::Any, 0, "modern inert EFIT verifier expected EFIT, got {signature}"},
};

// Every game except Morrowind and Starfield.
constexpr ServedRecord kLightRecords[]{{"LIGH", GameSet::all_but({G::Morrowind, G::Starfield})}};
constexpr GuardCheck kLightGuards[]{
    {kGuardSignature | kGuardGame, "light default migration is not valid for this record and game"}};
constexpr AfterLoadFrame kLightFrame{
    .id = kLightAfterLoadId,
    .subject = "light default migration",
    .records = kLightRecords,
    .path_rule = PathRule::Any,
    .guards = kLightGuards,
    .checks_empty = false,
};

// Unlike kSkyrimAndModernFallout, this set includes Starfield.
constexpr ServedRecord kDefaultObjectRecords[]{
    {"DOBJ", GameSet{G::SkyrimLe, G::SkyrimSe, G::SkyrimVr, G::Fallout4, G::Fallout4Vr, G::Fallout76, G::Starfield}}};
constexpr GuardCheck kDefaultObjectGuards[]{
    {kGuardSignature | kGuardGame, "default-object cleanup is not valid for this record and game"}};
constexpr AfterLoadFrame kDefaultObjectFrame{
    .id = kDefaultObjectArrayAfterLoadId,
    .subject = "default-object cleanup",
    .records = kDefaultObjectRecords,
    .path_rule = PathRule::Any,
    .guards = kDefaultObjectGuards,
    .expected = {"DNAM", SizeRule::MultipleOf, 8,
                 "default-object cleanup requires an 8-byte DNAM entry array, got {length} bytes of {signature}"},
};

// Unlike the shared set, MESG also covers Fallout 3 and New Vegas.
constexpr ServedRecord kMessageRecords[]{{"MESG", GameSet{G::SkyrimLe, G::SkyrimSe, G::SkyrimVr, G::Fallout3,
                                                          G::FalloutNv, G::Fallout4, G::Fallout4Vr, G::Fallout76}}};
constexpr GuardCheck kMessageGuards[]{
    {kGuardSignature | kGuardGame, "message load migration is not valid for this record and game"}};
constexpr AfterLoadFrame kMessageFrame{
    .id = kMessageAfterLoadId,
    .subject = "message load migration",
    .records = kMessageRecords,
    .path_rule = PathRule::Any,
    .guards = kMessageGuards,
    .checks_empty = false,
};

// NPC_ is listed for the Skyrim games only; modern Fallout NPCs drop KWDA through
// FalloutNpcAfterLoad instead.
constexpr ServedRecord kKeywordRecords[]{{"ALCH", kSkyrimAndModernFallout},
                                         {"AMMO", kSkyrimAndModernFallout},
                                         {"ARMO", kSkyrimAndModernFallout},
                                         {"MISC", kSkyrimAndModernFallout},
                                         {"NPC_", kSkyrimGames}};
constexpr GuardCheck kKeywordGuards[]{
    {kGuardSignature | kGuardGame, "orphaned keyword migration is not valid for {signature} in {game}"}};
constexpr AfterLoadFrame kKeywordFrame{
    .id = kRemoveOrphanedKeywordArrayId,
    .subject = "orphaned keyword migration",
    .records = kKeywordRecords,
    .path_rule = PathRule::Any,
    .guards = kKeywordGuards,
};

// ---- NPCs -------------------------------------------------------------------------------------

constexpr ServedRecord kFalloutNpcRecords[]{{"NPC_", kModernFallout}};
constexpr GuardCheck kFalloutNpcGuards[]{
    {kGuardSignature | kGuardPath, {}},
    {kGuardGame, "Fallout NPC migration requires a guarded game", true},
};
// Keys 2 and 3 feed append_fallout_npc_morph_mutations as r.paths[2] and r.paths[3]. Both layouts
// must keep the morph keys at those positions.
constexpr ExpectedKey kFallout4NpcKeys[]{
    path_key("keyword_count_path", "NPC_/36:Keyword Count"),
    path_key("keywords_path", "NPC_/37:Keywords"),
    path_key("morph_keys_path", "NPC_/65:Morph Keys"),
    path_key("morph_values_path", "NPC_/66:Morph Values"),
};
// Fallout 76 nests the keyword count and keywords under 42:Keywords; the morph paths move to 71
// and 72.
constexpr ExpectedKey kFallout76NpcKeys[]{
    path_key("keyword_count_path", "NPC_/42:Keywords/0:Keyword Count"),
    path_key("keywords_path", "NPC_/42:Keywords/1:Keywords"),
    path_key("morph_keys_path", "NPC_/71:Morph Keys"),
    path_key("morph_values_path", "NPC_/72:Morph Values"),
};
constexpr AfterLoadFrame kFalloutNpcFrame{
    .id = FalloutNpcAfterLoad::kId,
    .subject = "Fallout NPC migration",
    .records = kFalloutNpcRecords,
    .guards = kFalloutNpcGuards,
    .order = CheckOrder::ConfigurationFirst,
    .keys_for = [](const HandlerInvocation& inv) -> std::span<const ExpectedKey> {
        // Any other game, including Fallout 4 VR, gets the Fallout 4 layout.
        if (inv.identity.game == static_cast<std::uint8_t>(G::Fallout76)) return kFallout76NpcKeys;
        return kFallout4NpcKeys;
    },
};

constexpr std::string_view kLegacyNamPath = "NPC_/30:Unknown";
constexpr ServedRecord kLegacyNpcRecords[]{{"NPC_", kLegacyFalloutGames}};
constexpr ExpectedKey kLegacyNpcKeys[]{
    path_key("value_path", kLegacyNamPath, "legacy NPC migration requires the materialized NAM5 path")};
constexpr AfterLoadFrame kLegacyNpcFrame{
    .id = kLegacyNpcAfterLoadId,
    .subject = "legacy NPC migration",
    .records = kLegacyNpcRecords,
    .keys = kLegacyNpcKeys,
};

// ---- leveled lists ----------------------------------------------------------------------------

// Lists stored at this form version or later have the current entry layout.
constexpr std::uint16_t kModernLeveledListVersion = 69;
constexpr std::string_view kChanceNoneLayout = "Fallout leveled-list migration has a mismatched Chance None layout";

// Builds four keys in a fixed order, and entry_path at index 1 is the one the migration reads.
// Lists with a chance-none field get a numeric rule of 10 wrapped in absent_only; the pack-in list
// gets null_key; both fail with kChanceNoneLayout.
constexpr std::array<ExpectedKey, 4> leveled_list_keys(std::string_view entries, std::string_view entry,
                                                       bool chance_none) {
    return {path_key("entries_path", entries), path_key("entry_path", entry),
            number_key("modern_form_version", kModernLeveledListVersion,
                       "Fallout leveled-list migration requires form-version boundary 69"),
            chance_none ? absent_only(number_key("chance_none_offset", 10, kChanceNoneLayout))
                        : null_key("chance_none_offset", kChanceNoneLayout)};
}

// Fallout 4 keeps entries at index 7 with "Base Data" entries; Fallout 76 moves them to 19 for
// LVLI and 12 for LVLN, naming the entry LVLO.
constexpr auto kFallout4ItemKeys = leveled_list_keys(
    "LVLI/7:Leveled List Entries", "LVLI/7:Leveled List Entries/repeat/0:Leveled List Entry/0:Base Data", true);
constexpr auto kFallout4ActorKeys = leveled_list_keys(
    "LVLN/7:Leveled List Entries", "LVLN/7:Leveled List Entries/repeat/0:Leveled List Entry/0:Base Data", true);
constexpr auto kFallout76ItemKeys = leveled_list_keys(
    "LVLI/19:Leveled List Entries", "LVLI/19:Leveled List Entries/repeat/0:Leveled List Entry/0:LVLO", true);
constexpr auto kFallout76ActorKeys = leveled_list_keys(
    "LVLN/12:Leveled List Entries", "LVLN/12:Leveled List Entries/repeat/0:Leveled List Entry/0:LVLO", true);
constexpr auto kFallout76PackInKeys = leveled_list_keys(
    "LVLP/7:Leveled List Entries", "LVLP/7:Leveled List Entries/repeat/0:Leveled List Entry/0:Reference", false);

// LVLP is served for Fallout 76 alone.
constexpr ServedRecord kLeveledListRecords[]{{"LVLI", kModernFallout}, {"LVLN", kModernFallout}, {"LVLP", {G::Fallout76}}};
constexpr GuardCheck kLeveledListGuards[]{
    {kGuardSignature | kGuardGame, "Fallout leveled-list migration requires a guarded record"},
    {kGuardPath, "Fallout leveled-list migration requires a root binding"},
};
constexpr AfterLoadFrame kLeveledListFrame{
    .id = kFalloutLeveledListAfterLoadId,
    .subject = "Fallout leveled-list migration",
    .records = kLeveledListRecords,
    .guards = kLeveledListGuards,
    .order = CheckOrder::ConfigurationFirst,
    .keys_for = [](const HandlerInvocation& inv) -> std::span<const ExpectedKey> {
        const auto signature = core::Signature::from_u32(inv.identity.signature);
        const bool fallout_76 = inv.identity.game == static_cast<std::uint8_t>(G::Fallout76);
        // LVLP is matched before the game check. Any signature other than LVLP or LVLN gets the
        // item keys.
        if (signature == core::Signature("LVLP")) return kFallout76PackInKeys;
        if (signature == core::Signature("LVLN")) return fallout_76 ? kFallout76ActorKeys : kFallout4ActorKeys;
        return fallout_76 ? kFallout76ItemKeys : kFallout4ItemKeys;
    },
};

// ---- packages and dialogue --------------------------------------------------------------------

constexpr ServedRecord kPackageRecords[]{{"PACK", kLegacyFalloutGames}};
// The lambda never reads r.paths, so these keys only check the configuration.
constexpr ExpectedKey kPackageKeys[]{
    path_key("general_path", "PACK/1:General"),
    path_key("type_path", "PACK/1:General/payload/1:Type"),
    path_key("locations_path", "PACK/2:Locations"),
    path_key("location_path", "PACK/2:Locations/0:Location 1"),
    path_key("location_type_path", "PACK/2:Locations/0:Location 1/payload/0:Type"),
    path_key("target_path", "PACK/4:Target 1"),
    path_key("eat_marker_path", "PACK/8:Eat Marker"),
    path_key("follow_radius_path", "PACK/10:Follow - Start Location - Trigger Radius"),
    path_key("patrol_flags_path", "PACK/11:Patrol Flags"),
};
constexpr AfterLoadFrame kPackageFrame{
    .id = kLegacyPackageAfterLoadId,
    .subject = "legacy package migration",
    .records = kPackageRecords,
    .order = CheckOrder::ConfigurationFirst,
    .keys = kPackageKeys,
};

constexpr ServedRecord kInfoRecords[]{{"INFO", kLegacyFalloutGames}};
constexpr ExpectedKey kFallout3InfoKeys[]{
    path_key("data_path", "INFO/0:DATA"),
    path_key("unused_sound_path", "INFO/11:Unused"),
    path_key("speech_challenge_path", "INFO/15:Speech Challenge"),
};
// New Vegas shifts the unused-sound and speech-challenge indices up by one.
constexpr ExpectedKey kNewVegasInfoKeys[]{
    path_key("data_path", "INFO/0:DATA"),
    path_key("unused_sound_path", "INFO/12:Unused"),
    path_key("speech_challenge_path", "INFO/16:Speech Challenge"),
};
constexpr AfterLoadFrame kInfoFrame{
    .id = kLegacyInfoAfterLoadId,
    .subject = "legacy INFO migration",
    .records = kInfoRecords,
    .keys_for = [](const HandlerInvocation& inv) -> std::span<const ExpectedKey> {
        // Only New Vegas is matched; every other game served, which is Fallout 3, falls back to
        // its keys.
        if (inv.identity.game == static_cast<std::uint8_t>(G::FalloutNv)) return kNewVegasInfoKeys;
        return kFallout3InfoKeys;
    },
};

constexpr GuardCheck kCtdaGuards[]{{kGuardGame, "legacy CTDA migration is only valid for Fallout 3 and Fallout NV"}};
// Only the game is guarded, and any subrecord path is accepted, but the payload must come from
// CTDA.
constexpr AfterLoadFrame kCtdaFrame{
    .id = kLegacyCtdaAfterLoadId,
    .subject = "legacy CTDA migration",
    .games = kLegacyFalloutGames,
    .path_rule = PathRule::Any,
    .guards = kCtdaGuards,
    .expected = {"CTDA", SizeRule::Any, 0, "legacy CTDA migration received {signature} instead of CTDA"},
};

}  // namespace

// ---- Skyrim records ---------------------------------------------------------------------------

Answer skyrim_reference_after_load(const HandlerInvocation& inv) {
    // An empty mutation list becomes None, so an already current reference is left unchanged.
    return run_record_level(kSkyrimReferenceFrame, inv, [](const AfterLoadRecord& r) -> Answer {
        return mutations_or_none(skyrim_reference_mutations(r.subrecords()));
    });
}

Answer skyrim_cell_after_load(const HandlerInvocation& inv) {
    return run_record_level(kCellFrame, inv, [](const AfterLoadRecord& r) -> Answer {
        return mutations_or_none(skyrim_cell_mutations(r.subrecords(), r.paths[0], r.paths[1]));
    });
}

Answer skyrim_weapon_after_load(const HandlerInvocation& inv) {
    // The DNAM payload is already checked to be 100 bytes; an empty optional from the helper means
    // no flag needed clearing.
    return run_subrecord(kSkyrimWeaponFrame, inv,
                         [](const AfterLoadSource& s) { return payload_or_none(clear_skyrim_weapon_flags(s.payload())); });
}

Answer verify_inert_body_template(const HandlerInvocation& inv) {
    // Always None: the handler is inert, so its only effect is the errors the frame checks raise.
    return run_record_level(kBodyTemplateFrame, inv, [](const AfterLoadRecord&) -> Answer { return HandlerOutput::None{}; });
}

// ---- shared migrations ------------------------------------------------------------------------

Answer verify_modern_efit(const HandlerInvocation& inv) {
    // The lambda captures inv by reference to read the configuration after the frame checks pass.
    return run_subrecord(kModernEfitFrame, inv, [&](const AfterLoadSource& s) -> Answer {
        // Only a non-negative JSON integer sets a size; anything else leaves every EFIT accepted.
        const nlohmann::json* configured = configured_value(configuration(inv), "expected_payload_size");
        const auto size = configured != nullptr ? json_unsigned(*configured) : std::nullopt;
        // With expected_payload_size 8, an 8-byte EFIT answers None and a 12-byte EFIT fails with
        // "expected 8 bytes, got 12". An absent, negative or non-integer setting accepts any size.
        if (!size || s.payload().size() == *size) return HandlerOutput::None{};
        return std::unexpected(frame_error(kModernEfitFrame, inv, "modern inert EFIT verifier expected {size} bytes, got {length}",
                                           {.length = s.payload().size(), .size = *size}));
    });
}

Answer light_after_load(const HandlerInvocation& inv) {
    return run_record_level(kLightFrame, inv, [&](const AfterLoadRecord& r) -> Answer {
        // data_path is required and checked before DATA is looked at, so a bad configuration fails
        // even on a light without DATA.
        const auto data_path = configured_text(kLightFrame.id, configuration(inv), "data_path");
        if (!data_path) return std::unexpected(data_path.error());
        if (!inside(*data_path, "LIGH")) return std::unexpected(frame_error(kLightFrame, inv, "light DATA path must be inside LIGH"));

        MigrationMutations list;
        if (const auto* data = r.first("DATA")) {
            // The accepted DATA length depends on the game. A rejected length fails the whole
            // handler, even when a fade change is also pending.
            if (!light_data_size_accepted(r.game(), data->data.size()))
                return std::unexpected(
                    frame_error(kLightFrame, inv, "light DATA has invalid length {length} for {game}", {.length = data->data.size()}));
            // An empty optional from light_data_defaults means DATA already holds its defaults.
            if (auto defaults = light_data_defaults(data->data)) list.push_back(replace_payload(*data_path, std::move(*defaults)));
        }
        // fade_path is optional. Without it, a missing FNAM is left missing.
        if (const std::string* fade_path = optional_text(inv, "fade_path")) {
            if (!inside(*fade_path, "LIGH")) return std::unexpected(frame_error(kLightFrame, inv, "light fade path must be inside LIGH"));
            // An existing FNAM is never overwritten; only a missing one is inserted as 1.0.
            if (!r.has("FNAM")) list.push_back(insert_value(*fade_path, OwnedFieldValue::from_float(1.0)));
        }
        return mutations_or_none(std::move(list));
    });
}

Answer default_object_array_after_load(const HandlerInvocation& inv) {
    return run_subrecord(kDefaultObjectFrame, inv,
                         [](const AfterLoadSource& s) { return payload_or_none(drop_empty_default_objects(s.payload())); });
}

Answer message_after_load(const HandlerInvocation& inv) {
    return run_record_level(kMessageFrame, inv, [&](const AfterLoadRecord& r) -> Answer {
        const auto* dnam = r.first("DNAM");
        if (dnam != nullptr && dnam->data.size() != 4)
            return std::unexpected(
                frame_error(kMessageFrame, inv, "message DNAM requires a 4-byte payload, got {length}", {.length = dnam->data.size()}));
        // Without DNAM the flags count as 0, so the message is treated as not being a message box.
        const std::uint32_t flags = dnam != nullptr ? io::load_le<std::uint32_t>(dnam->data.data()) : 0;
        const bool message_box = (flags & 0x1) != 0;
        // A message box shows no display time; any other message needs one.
        if (r.has("TNAM") != message_box) return HandlerOutput::None{};

        const auto flags_path = configured_text(kMessageFrame.id, configuration(inv), "flags_path");
        if (!flags_path) return std::unexpected(flags_path.error());
        const auto display_time_path = configured_text(kMessageFrame.id, configuration(inv), "display_time_path");
        if (!display_time_path) return std::unexpected(display_time_path.error());
        if (!inside(*flags_path, "MESG") || !inside(*display_time_path, "MESG"))
            return std::unexpected(frame_error(kMessageFrame, inv, "message migration paths must be inside MESG"));

        MigrationMutations list;
        // Message box with TNAM: the first display time is removed. Without TNAM and not a message
        // box: bit 0 is set, so DNAM 0x4 becomes 0x5, or a missing DNAM is inserted as 1.
        if (message_box)
            list.push_back(remove_occurrence(*display_time_path, 0));
        else if (dnam != nullptr)
            list.push_back(assign(*flags_path, OwnedFieldValue::from_uint(flags | 0x1), 0));
        else
            list.push_back(insert_value(*flags_path, OwnedFieldValue::from_uint(1)));
        return mutations_or_none(std::move(list));
    });
}

Answer remove_orphaned_keyword_array(const HandlerInvocation& inv) {
    return run_record_level(kKeywordFrame, inv, [&](const AfterLoadRecord& r) -> Answer {
        // The keyword_path check comes after this, so records without an orphaned array never need
        // the key.
        if (!has_orphaned_keyword_array(r.subrecords())) return HandlerOutput::None{};
        const std::string* path = optional_text(inv, "keyword_path");
        if (path == nullptr) return std::unexpected(frame_error(kKeywordFrame, inv, "{subject} requires keyword_path"));
        // The path is compared with the signature of the record being migrated, so one key can
        // serve ALCH, AMMO, ARMO, MISC and NPC_.
        if (!inside(*path, r.signature().to_string()))
            return std::unexpected(frame_error(kKeywordFrame, inv, "keyword path {value} is outside {signature}", {.value = *path}));
        MigrationMutations list;
        list.push_back(remove_occurrence(*path, 0));
        return mutations_or_none(std::move(list));
    });
}

// ---- NPCs -------------------------------------------------------------------------------------

Answer FalloutNpcAfterLoad::invoke(const HandlerInvocation& inv) const {
    return run_record_level(kFalloutNpcFrame, inv, [&](const AfterLoadRecord& r) -> Answer {
        MigrationMutations list;
        // KWDA is removed by raw signature, so no configured keyword path is needed here.
        if (has_orphaned_keyword_array(r.subrecords())) list.push_back(remove_first_raw("NPC_", "KWDA"));
        // The built-in factory passes nullptr, so built-in instances never add morph mutations; a
        // resolver must also return an order for this identity.
        if (resolver_) {
            if (const auto order = resolver_->npc_morph_key_order(inv.identity))
                append_fallout_npc_morph_mutations(list, r.subrecords(), *order, r.paths[2], r.paths[3]);
        }
        return mutations_or_none(std::move(list));
    });
}

Answer legacy_npc_after_load(const HandlerInvocation& inv) {
    return run_record_level(kLegacyNpcFrame, inv, [](const AfterLoadRecord& r) -> Answer {
        // An empty optional from capped_legacy_npc_nam5 means NAM5 needs no change.
        auto nam5 = capped_legacy_npc_nam5(r.subrecords());
        if (!nam5) return HandlerOutput::None{};
        MigrationMutations list;
        list.push_back(replace_payload(kLegacyNamPath, std::move(*nam5)));
        return mutations_or_none(std::move(list));
    });
}

// ---- leveled lists, packages and dialogue -----------------------------------------------------

Answer fallout_leveled_list_after_load(const HandlerInvocation& inv) {
    // This handler sequences the frame steps itself so that it can test the form version between
    // binding and record checks.
    auto bound = check_binding(kLeveledListFrame, inv);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound) return HandlerOutput::None{};
    // A list at form version 69 or later returns None before the record is opened, so its record
    // checks never run; version 68 continues.
    if (inv.identity.form_version >= kModernLeveledListVersion) return HandlerOutput::None{};
    auto opened = check_record(kLeveledListFrame, inv, **bound);
    if (!opened) return std::unexpected(std::move(opened.error()));
    // LVLP lists pass the checks but are never changed; only LVLI and LVLN get entry mutations
    // through entry_path.
    if (!*opened || (*opened)->signature() == core::Signature("LVLP")) return HandlerOutput::None{};
    return mutations_or_none(leveled_entry_mutations((*opened)->subrecords(), (*opened)->paths[1]));
}

Answer legacy_package_after_load(const HandlerInvocation& inv) {
    return run_record_level(kPackageFrame, inv, [](const AfterLoadRecord& r) -> Answer {
        return mutations_or_none(legacy_package_mutations(r.subrecords()));
    });
}

Answer legacy_info_after_load(const HandlerInvocation& inv) {
    return run_record_level(kInfoFrame, inv, [](const AfterLoadRecord& r) -> Answer {
        return mutations_or_none(legacy_info_mutations(r.subrecords()));
    });
}

Answer legacy_ctda_after_load(const HandlerInvocation& inv) {
    return run_subrecord(kCtdaFrame, inv, [](const AfterLoadSource& s) -> Answer {
        // The handler id is passed so that the helper can name this handler in its errors.
        auto migrated = migrate_legacy_ctda(kLegacyCtdaAfterLoadId, s.payload());
        // A failed CTDA migration fails the handler rather than leaving the payload as it is.
        if (!migrated) return std::unexpected(std::move(migrated.error()));
        return payload_or_none(std::move(*migrated));
    });
}

// ---- the family -------------------------------------------------------------------------------

const std::vector<BuiltinEntry>& record_migration_factories() {
    // A function-local static, built once on first call, so every caller shares the same table.
    static const std::vector<BuiltinEntry> kEntries{
        {SkyrimReferenceAfterLoad::kId, make_handler<SkyrimReferenceAfterLoad>},
        {SkyrimCellAfterLoad::kId, make_handler<SkyrimCellAfterLoad>},
        {SkyrimWeaponAfterLoad::kId, make_handler<SkyrimWeaponAfterLoad>},
        {VerifyInertBodyTemplateAfterLoad::kId, make_handler<VerifyInertBodyTemplateAfterLoad>},
        {VerifyModernEfitAfterLoad::kId, make_handler<VerifyModernEfitAfterLoad>},
        {LightAfterLoad::kId, make_handler<LightAfterLoad>},
        {DefaultObjectArrayAfterLoad::kId, make_handler<DefaultObjectArrayAfterLoad>},
        {MessageAfterLoad::kId, make_handler<MessageAfterLoad>},
        {RemoveOrphanedKeywordArrayAfterLoad::kId, make_handler<RemoveOrphanedKeywordArrayAfterLoad>},
        {FalloutNpcAfterLoad::kId,
         [](std::string_view) -> semantic::SharedHandler { return std::make_shared<const FalloutNpcAfterLoad>(nullptr); }},
        {LegacyNpcAfterLoad::kId, make_handler<LegacyNpcAfterLoad>},
        {FalloutLeveledListAfterLoad::kId, make_handler<FalloutLeveledListAfterLoad>},
        {LegacyPackageAfterLoad::kId, make_handler<LegacyPackageAfterLoad>},
        {LegacyInfoAfterLoad::kId, make_handler<LegacyInfoAfterLoad>},
        {LegacyCtdaAfterLoad::kId, make_handler<LegacyCtdaAfterLoad>},
    };
    return kEntries;
}

}  // namespace orvex::handlers
