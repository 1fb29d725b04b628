/*
 * After-load migrations for Fallout records. Each migration is described by a constant frame
 * (served record kinds, guard texts, expected configuration keys) that is handed, with a lambda,
 * to `run_subrecord` or `run_record_level`. The scene migration picks one of two behaviour fields
 * from the binding path and caps its 32-bit value in the SCEN VNAM payload. The reference
 * migration dispatches by game: games in `kLegacyFalloutGames` drop RCLR and, when the resolver
 * reports a non-weapon base, the ammunition subrecords; the others raise a zero XLOC first byte to
 * 1.
 */
#include "handlers/fixup/fallout_after_load.hpp"

#include <vector>

#include "io/byte_reader.hpp"

namespace orvex::handlers {

namespace {

using semantic::HandlerInvocation;
using semantic::HandlerMutation;
using semantic::HandlerOutput;

// Fallout 4 and its VR edition share the scene migration.
constexpr GameSet kFallout4Games{SchemaGame::Fallout4, SchemaGame::Fallout4Vr};

// ---- scene behaviour ----------------------------------------------------------------------------

// The two guarded VNAM fields and their byte offsets.
struct SceneField {
    std::string_view path;
    std::uint32_t offset;
};
constexpr SceneField kSceneFields[]{
    {"SCEN/8:Actor Behavior Settings/payload/2:Player Dialogue", 8},
    {"SCEN/8:Actor Behavior Settings/payload/3:Observe Combat", 12},
};
// Kept in the same order as `kSceneFields`, so a fixed path and the index returned by
// `scene_field` refer to the same field.
constexpr std::string_view kScenePaths[]{kSceneFields[0].path, kSceneFields[1].path};
constexpr std::string_view kFieldOffsetMismatch = "Fallout scene behavior field {binding} requires byte offset {expected}";
// One expected key per field, indexed like `kSceneFields`. The configured `field_offset` must
// equal the table offset; for example, the Player Dialogue binding expects 8.
constexpr ExpectedKey kSceneKeys[][1]{
    {number_key("field_offset", kSceneFields[0].offset, kFieldOffsetMismatch)},
    {number_key("field_offset", kSceneFields[1].offset, kFieldOffsetMismatch)},
};

std::size_t scene_field(const HandlerInvocation& inv) {
    const std::string_view path = binding_path(inv);
    // Only the first path is compared; any other path gets index 1 by elimination.
    return path == kSceneFields[0].path ? 0 : 1;  // the guard admits only the two paths
}

constexpr ServedRecord kScene[]{{"SCEN", kFallout4Games}};
constexpr GuardCheck kSceneGuards[]{
    {.facts = kGuardPath, .text = "Fallout scene behavior migration requires a guarded SCEN field"},
    {.facts = kGuardSignature | kGuardGame, .text = "Fallout scene behavior migration is only valid for FO4 SCEN records"},
};
// VNAM is accepted at any size here, so the lambda in `invoke` must check that the payload is long
// enough before reading.
constexpr AfterLoadFrame kSceneFrame{
    .id = FalloutSceneBehaviorAfterLoad::kId,
    .subject = "Fallout scene behavior migration",
    .records = kScene,
    .path_rule = PathRule::Fixed,
    .fixed_paths = kScenePaths,
    .guards = kSceneGuards,
    .keys_for = [](const HandlerInvocation& inv) -> std::span<const ExpectedKey> { return kSceneKeys[scene_field(inv)]; },
    .expected = {"VNAM", SizeRule::Any, 0, "Fallout scene behavior migration requires VNAM, got {signature}"},
};

// Stored behaviour values above this are rewritten to it; 0 through 3 are kept.
constexpr std::uint32_t kHighestBehavior = 3;

// ---- references ---------------------------------------------------------------------------------

constexpr std::string_view kModeMismatch = "{subject} requires {expected} mode";

// Legacy key tables differ only in the ammunition subrecord number (25 for Fallout 3, 26 for New
// Vegas). Entry order matters because `kAmmoPath` indexes into it.
constexpr ExpectedKey kFallout3Keys[]{
    path_key("mode", "legacy", kModeMismatch),       path_key("unused_path", "REFR/1:Unused"),
    path_key("base_path", "REFR/2:Base"),             path_key("ammo_path", "REFR/25:Ammo"),
    path_key("ammo_type_path", "REFR/25:Ammo/0:Type"), path_key("ammo_count_path", "REFR/25:Ammo/1:Count"),
};
constexpr ExpectedKey kFalloutNvKeys[]{
    path_key("mode", "legacy", kModeMismatch),       path_key("unused_path", "REFR/1:Unused"),
    path_key("base_path", "REFR/2:Base"),             path_key("ammo_path", "REFR/26:Ammo"),
    path_key("ammo_type_path", "REFR/26:Ammo/0:Type"), path_key("ammo_count_path", "REFR/26:Ammo/1:Count"),
};
// Position of `ammo_path` in both legacy tables (after mode, unused and base); `invoke_legacy`
// uses it to index `r.paths`.
constexpr std::size_t kAmmoPath = 3;
constexpr ExpectedKey kFallout4Keys[]{
    path_key("mode", "lock", kModeMismatch),
    path_key("lock_path", "REFR/39:Lock Data"),
    path_key("lock_level_path", "REFR/39:Lock Data/payload/0:Level"),
};
constexpr ExpectedKey kFallout76Keys[]{
    path_key("mode", "lock", kModeMismatch),
    path_key("lock_path", "REFR/44:Lock Data"),
    path_key("lock_level_path", "REFR/44:Lock Data/payload/0:Level"),
};
// Position of `lock_path` in both lock tables; `invoke_lock` uses it to index `r.paths`.
constexpr std::size_t kLockPath = 1;

// Chooses the expected configuration keys from the invocation's game. Fallout 4 and VR share one
// table, and Fallout 76 uses record number 44 instead of 39.
std::span<const ExpectedKey> reference_keys(const HandlerInvocation& inv) {
    switch (static_cast<SchemaGame>(inv.identity.game)) {
    case SchemaGame::Fallout3: return kFallout3Keys;
    case SchemaGame::FalloutNv: return kFalloutNvKeys;
    case SchemaGame::Fallout4:
    case SchemaGame::Fallout4Vr: return kFallout4Keys;
    case SchemaGame::Fallout76: return kFallout76Keys;
    default: return {};  // the game guard has refused every other game
    }
}

// REFR is served for all five Fallout games, while the key tables split them into the legacy and
// lock modes.
constexpr ServedRecord kReference[]{
    {"REFR", GameSet{SchemaGame::Fallout3, SchemaGame::FalloutNv, SchemaGame::Fallout4, SchemaGame::Fallout4Vr,
                     SchemaGame::Fallout76}}};
constexpr GuardCheck kReferenceGuards[]{
    {.facts = kGuardSignature | kGuardPath, .text = "Fallout reference migration requires a guarded REFR root binding"},
    {.facts = kGuardGame, .text = "Fallout reference migration requires a guarded game", .after_level = true},
};
constexpr AfterLoadFrame kFalloutReferenceFrame{
    .id = FalloutReferenceAfterLoad::kId,
    .subject = "Fallout reference migration",
    .records = kReference,
    .guards = kReferenceGuards,
    .order = CheckOrder::ConfigurationFirst,
    .keys_for = reference_keys,
};

constexpr core::Signature kRclr = "RCLR", kXamt = "XAMT", kXamc = "XAMC", kName = "NAME", kXloc = "XLOC",
                          kWeap = "WEAP";

}  // namespace

Answer FalloutSceneBehaviorAfterLoad::invoke(const HandlerInvocation& inv) const {
    return run_subrecord(kSceneFrame, inv, [](const AfterLoadSource& s) -> Answer {
        // The offset is taken from the field table rather than the configuration, since the
        // frame's keys require the two to match.
        const std::uint32_t offset = kSceneFields[scene_field(s.invocation)].offset;
        const std::span<const std::uint8_t> payload = s.payload();
        // A payload too short for the field is left unchanged rather than failing. For example,
        // Observe Combat at offset 12 needs at least 16 bytes.
        if (payload.size() < std::size_t{offset} + 4) return HandlerOutput::None{};
        // The value is read little-endian; 2 leaves the record untouched, while 7 produces a copy
        // with 3 written at the same offset and every other byte kept.
        if (io::load_le<std::uint32_t>(payload.data() + offset) <= kHighestBehavior) return HandlerOutput::None{};
        std::vector<std::uint8_t> capped(payload.begin(), payload.end());
        io::store_le<std::uint32_t>(capped.data() + offset, kHighestBehavior);
        return payload_output(std::move(capped));
    });
}

Answer FalloutReferenceAfterLoad::invoke(const HandlerInvocation& inv) const {
    return run_record_level(kFalloutReferenceFrame, inv, [&](const AfterLoadRecord& r) -> Answer {
        // `r.game()` chooses the mode, matching the keys that `reference_keys` required for that
        // game.
        return kLegacyFalloutGames.contains(r.game()) ? invoke_legacy(r) : invoke_lock(r);
    });
}

Answer FalloutReferenceAfterLoad::invoke_legacy(const AfterLoadRecord& r) const {
    std::vector<HandlerMutation> out;
    // RCLR is removed whenever present, independent of the ammunition check.
    if (r.has(kRclr)) out.push_back(remove_first_raw("REFR", kRclr));
    // Without a resolver the base kind cannot be known, so the ammunition is kept.
    if (r.has(kXamt) && resolver_ != nullptr) {
        // Ammunition belongs to weapons only; the base record's kind comes from the resolver.
        const core::WritableSubRecord* base = r.first(kName);
        if (base != nullptr && base->data.size() >= 4) {
            // The NAME payload's first four bytes are read little-endian as the base form id and
            // looked up with no signature filter.
            const auto linked =
                resolver_->lookup_form_id(r.invocation.identity, io::load_le<std::uint32_t>(base->data.data()), {});
            // The ammunition is removed only when the lookup returns a known signature other than
            // WEAP; an unresolved base or a missing signature keeps it.
            if (linked && linked->signature && *linked->signature != kWeap) {
                const std::string_view ammo = r.paths[kAmmoPath];
                out.push_back(remove_first_raw(ammo, kXamt));
                // XAMC is removed only alongside XAMT, never by itself.
                if (r.has(kXamc)) out.push_back(remove_first_raw(ammo, kXamc));
            }
        }
    }
    return mutations_or_none(std::move(out));
}

// Static because it needs no resolver. Only an XLOC whose first byte is 0 is changed, to 1; the
// rest of the payload is copied unchanged, and an empty or missing XLOC yields no output.
Answer FalloutReferenceAfterLoad::invoke_lock(const AfterLoadRecord& r) {
    const core::WritableSubRecord* lock = r.first(kXloc);
    if (lock == nullptr || lock->data.empty() || lock->data[0] != 0) return HandlerOutput::None{};
    std::vector<std::uint8_t> payload(lock->data.begin(), lock->data.end());
    payload[0] = 1;
    std::vector<HandlerMutation> out;
    out.push_back(replace_payload(r.paths[kLockPath], std::move(payload), 0));
    return HandlerOutput::Mutations{std::move(out)};
}

}  // namespace orvex::handlers
