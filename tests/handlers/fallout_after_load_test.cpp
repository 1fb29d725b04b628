// The Fallout scene-behaviour and reference after-load migrations.
#include <gtest/gtest.h>

#include <memory>

#include "after_load_fixtures.hpp"
#include "handlers/fixup/fallout_after_load.hpp"

namespace orvex::handlers {
namespace {
namespace fallout_after_load_cases {

using namespace fixtures;
using testing::HandlerCall;

// Both paths name guarded SCEN fields. The Player Dialogue path is accepted only with field_offset
// 8, as the "requires byte offset 8" row shows, and the Observe Combat rows use offset 12.
constexpr const char* kPlayerDialogue = "SCEN/8:Actor Behavior Settings/payload/2:Player Dialogue";
constexpr const char* kObserveCombat = "SCEN/8:Actor Behavior Settings/payload/3:Observe Combat";

// Packs each 32-bit value as four little-endian bytes, so words({7}) gives 07 00 00 00 and
// words({9, 9, 7}) gives a 12-byte payload.
std::vector<std::uint8_t> words(std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (std::uint32_t v : values)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

// Builds a SCEN after-load call whose configuration holds only field_offset. EDID is subrecord 0
// and VNAM is subrecord 1, and the call is bound to index 1 so that VNAM is the source; the
// in_subrecord(0) and in_subrecord(2) rows then fail on the wrong signature and on the bounds.
HandlerCall scene(std::string path, std::uint64_t offset, std::vector<std::uint8_t> vnam, std::uint8_t game = kFallout4) {
    auto call = after_load("SCEN", game, std::move(path));
    call.config({{"field_offset", offset}}).sub("EDID", {'S', 0}).sub("VNAM", std::move(vnam)).in_subrecord(1);
    return call;
}

// A 32-bit value above 3 at the configured offset is replaced with 3, and a value of 3 is left
// alone. A payload too short for offset plus four bytes gives no change: 10 bytes at offset 8
// needs 12, and 12 bytes at offset 12 needs 16. In the VR row the 0xFFFFFFFF at offset 8 stays,
// because only offset 12 is read.
TEST(FalloutSceneBehaviorAfterLoad, CapsTheBoundChoiceAtThree) {
    const FalloutSceneBehaviorAfterLoad handler;
    const std::string_view id = FalloutSceneBehaviorAfterLoad::kId;
    auto text = [&](std::string_view m) { return failed(id, m); };
    // Clearing the subrecord index leaves the call with no source subrecord, which the handler
    // must reject.
    auto no_index = scene(kPlayerDialogue, 8, words({0, 0, 7}));
    no_index.subrecord_index.reset();
    struct Row {
        HandlerCall call;
        std::string want;
    };
    // The path guard is checked before the game guard: Fallout 76 with an unguarded path reports
    // the path, but with a guarded path it reports the game. A float 8.0 or a null configuration
    // both count as a missing field_offset. An AfterSet invocation gives no output even with a bad
    // path and an empty payload.
    const Row rows[] = {
        {scene(kPlayerDialogue, 8, words({9, 9, 7, 9})), "payload:" + hex_text(words({9, 9, 3, 9}))},
        {scene(kPlayerDialogue, 8, words({9, 9, 3, 9})), "none"},
        {scene(kObserveCombat, 12, words({9, 9, 9, 4})), "payload:" + hex_text(words({9, 9, 9, 3}))},
        {scene(kObserveCombat, 12, words({9, 9, 0xFFFFFFFF, 0xFFFFFFFF}), kFallout4Vr),
         "payload:" + hex_text(words({9, 9, 0xFFFFFFFF, 3}))},
        {scene(kPlayerDialogue, 8, std::vector<std::uint8_t>(10, 0xFF)), "none"},
        {scene(kObserveCombat, 12, words({9, 9, 9})), "none"},
        {scene(kPlayerDialogue, 12, words({0, 0, 7})),
         text(std::string("Fallout scene behavior field ") + kPlayerDialogue + " requires byte offset 8")},
        {scene(kPlayerDialogue, 8, words({0, 0, 7})).config({{"field_offset", 8.0}}),
         text("Fallout scene behavior migration requires field_offset")},
        {scene(kPlayerDialogue, 8, words({0, 0, 7})).config(nullptr),
         text("Fallout scene behavior migration requires field_offset")},
        {scene(kPlayerDialogue, 8, words({0, 0, 7}), kFallout76),
         text("Fallout scene behavior migration is only valid for FO4 SCEN records")},
        {scene("SCEN/8:Actor Behavior Settings", 8, words({0, 0, 7}), kFallout76),
         text("Fallout scene behavior migration requires a guarded SCEN field")},
        {scene(kPlayerDialogue, 8, words({0, 0, 7})).no_record(),
         text("Fallout scene behavior migration requires a writable record")},
        {no_index, text("Fallout scene behavior migration requires a source subrecord")},
        {scene(kPlayerDialogue, 8, words({0, 0, 7})).in_subrecord(2), text("source subrecord index 2 is out of bounds")},
        {scene(kPlayerDialogue, 8, words({0, 0, 7})).in_subrecord(0),
         text("Fallout scene behavior migration requires VNAM, got EDID")},
        {scene("WRONG", 0, {}).as(semantic::InvocationKind::AfterSet), "none"},
    };
    // Each call runs against the one handler, and its rendered output must match the expected text
    // exactly.
    for (const auto& row : rows) EXPECT_EQ(show(row.call.run(handler)), row.want);
}

// Fallout 4 and Fallout 4 VR bind lock data at REFR index 39, and Fallout 76 binds it at index 44.
// Passing the index-39 set under Fallout 76 fails as an unmaterialized lock_path.
const nlohmann::json kLockConfig{{"mode", "lock"},
                                 {"lock_path", "REFR/39:Lock Data"},
                                 {"lock_level_path", "REFR/39:Lock Data/payload/0:Level"}};
const nlohmann::json kFallout76Config{{"mode", "lock"},
                                      {"lock_path", "REFR/44:Lock Data"},
                                      {"lock_level_path", "REFR/44:Lock Data/payload/0:Level"}};

// The type and count paths are built under the ammo path, so a single argument places all three
// consistently.
nlohmann::json legacy_config(std::string_view ammo) {
    const std::string a(ammo);
    return {{"mode", "legacy"},         {"unused_path", "REFR/1:Unused"}, {"base_path", "REFR/2:Base"},
            {"ammo_path", a},           {"ammo_type_path", a + "/0:Type"}, {"ammo_count_path", a + "/1:Count"}};
}

// Binds the call at the REFR root with the given configuration; the guard test shows that a
// sub-path binding or an ACHR record is refused.
HandlerCall reference(std::uint8_t game, nlohmann::json configuration) {
    auto call = after_load("REFR", game, "REFR");
    call.config(std::move(configuration));
    return call;
}

// The second XLOC also starts with a level of 0, yet each expected result holds a single
// replacement at instance 0. Only the first XLOC is migrated.
HandlerCall locked(std::uint8_t game, std::vector<std::uint8_t> xloc) {
    auto call = reference(game, game == kFallout76 ? kFallout76Config : kLockConfig);
    call.sub("NAME", {1, 0, 0, 0}).sub("XLOC", std::move(xloc)).sub("XLOC", {0, 7});
    return call;
}

// A New Vegas reference of the base 0x00000123 with colour and ammunition.
HandlerCall armed(std::uint8_t game = kFalloutNv) {
    // Fallout: New Vegas materializes ammunition at REFR index 26 and the other legacy game at 25.
    // Any other pairing fails as an unmaterialized ammo_path.
    auto call = reference(game, legacy_config(game == kFalloutNv ? "REFR/26:Ammo" : "REFR/25:Ammo"));
    // The order matters to the test: NAME is index 0, which short_base truncates. Erasing from
    // index 2 keeps only NAME and XAMT.
    call.sub("NAME", {0x23, 0x01, 0, 0}).sub("XAMT", {1, 0, 0, 0}).sub("XAMC", {5, 0, 0, 0}).sub("RCLR", {0});
    return call;
}

// Only a first lock-level byte of 0 is rewritten to 1, and the rest of the XLOC bytes are kept, as
// in 00050000 to 01050000. A one-byte XLOC still migrates, while an empty XLOC, a nonzero level, a
// missing XLOC or an empty record gives nothing.
TEST(FalloutReferenceAfterLoad, LockLevelZeroBecomesOne) {
    const FalloutReferenceAfterLoad handler(nullptr);
    struct Row {
        HandlerCall call;
        std::string want;
    };
    const Row rows[] = {
        {locked(kFallout4, {0, 5, 0, 0}), "mutations:replace REFR/39:Lock Data@0=01050000"},
        {locked(kFallout4Vr, {0}), "mutations:replace REFR/39:Lock Data@0=01"},
        {locked(kFallout76, {0, 5, 0, 0}), "mutations:replace REFR/44:Lock Data@0=01050000"},
        {locked(kFallout4, {2, 5, 0, 0}), "none"},
        {locked(kFallout4, {}), "none"},
        {reference(kFallout4, kLockConfig).sub("NAME", {1, 0, 0, 0}), "none"},
        {reference(kFallout4, kLockConfig), "none"},
    };
    for (const auto& row : rows) EXPECT_EQ(show(row.call.run(handler)), row.want);
    // The deleted flag suppresses a migration that the same record would otherwise get.
    auto deleted = locked(kFallout4, {0, 5, 0, 0});
    deleted.record_flags = kDeleted;
    EXPECT_EQ(show(deleted.run(handler)), "none");
}

// Without a resolver only RCLR is removed. XAMT and XAMC are removed as well only when the NAME
// base resolves to an ARMO form.
TEST(FalloutReferenceAfterLoad, LegacyColourAndAmmunition) {
    const FalloutReferenceAfterLoad built_in(nullptr);
    EXPECT_EQ(show(armed().run(built_in)), "mutations:remove_first REFR RCLR");
    auto deleted = armed(kFallout3);
    deleted.record_flags = kDeleted;
    EXPECT_EQ(show(deleted.run(built_in)), "none");

    auto resolver = std::make_shared<testing::FakeResolver>();
    resolver->form(0x123, "ARMO", "Armor");
    const FalloutReferenceAfterLoad resolved(resolver);
    EXPECT_EQ(show(armed().run(resolved)),
              "mutations:remove_first REFR RCLR; remove_first REFR/26:Ammo XAMT; remove_first REFR/26:Ammo XAMC");
    auto ammo_only = armed(kFallout3);
    // With only NAME and XAMT left, and under the index-25 ammo path, the removal is XAMT alone,
    // since there is no RCLR or XAMC.
    ammo_only.subrecords.erase(ammo_only.subrecords.begin() + 2, ammo_only.subrecords.end());
    EXPECT_EQ(show(ammo_only.run(resolved)), "mutations:remove_first REFR/25:Ammo XAMT");

    // Re-registering the same form id as a weapon drops the ammunition removals.
    resolver->form(0x123, "WEAP", "Rifle");
    EXPECT_EQ(show(armed().run(resolved)), "mutations:remove_first REFR RCLR");
    resolver->forms.clear();
    EXPECT_EQ(show(armed().run(resolved)), "mutations:remove_first REFR RCLR");
    resolver->forms[0x123] = semantic::FormLinkInfo{};  // an answer without a signature
    EXPECT_EQ(show(armed().run(resolved)), "mutations:remove_first REFR RCLR");
    auto short_base = armed();
    // The resolver is set back to ARMO after this line, so the two-byte NAME alone is what blocks
    // the ammunition removals.
    short_base.subrecords[0].data = {0x23, 0x01};
    resolver->form(0x123, "ARMO", "Armor");
    EXPECT_EQ(show(short_base.run(resolved)), "mutations:remove_first REFR RCLR");
}

// The mode is checked first, by game family: Fallout 4 needs lock and the legacy games need
// legacy. Next come the materialized paths, then the writable record, then the binding level and
// the game. A record-level binding is checked before the guarded game, and a sub-path binding or a
// non-REFR record fails the root binding.
TEST(FalloutReferenceAfterLoad, GuardGameAndConfigurationOrder) {
    const FalloutReferenceAfterLoad handler(nullptr);
    const std::string_view id = FalloutReferenceAfterLoad::kId;
    auto text = [&](std::string_view m) { return failed(id, m); };
    // A configuration error combined with the deleted flag; the expected text shows that the
    // deleted flag does not short-circuit the configuration check.
    auto wrong_deleted = reference(kFallout4, {{"mode", "legacy"}});
    wrong_deleted.record_flags = kDeleted;
    struct Row {
        HandlerCall call;
        std::string want;
    };
    const Row rows[] = {
        {reference(kFallout4, {{"mode", "legacy"}}), text("Fallout reference migration requires lock mode")},
        {reference(kFallout3, kLockConfig), text("Fallout reference migration requires legacy mode")},
        {reference(kFallout4, nullptr), text("Fallout reference migration requires mode")},
        {reference(kFallout4, {{"mode", 1}}), text("Fallout reference migration requires mode")},
        {reference(kFallout76, kLockConfig),
         text("Fallout reference migration requires materialized lock_path REFR/44:Lock Data")},
        {reference(kFallout4, {{"mode", "lock"}, {"lock_path", "REFR/39:Lock Data"}}),
         text("Fallout reference migration requires lock_level_path")},
        {reference(kFalloutNv, legacy_config("REFR/25:Ammo")),
         text("Fallout reference migration requires materialized ammo_path REFR/26:Ammo")},
        // The configuration is checked before the writable record and the deleted flag.
        {wrong_deleted, text("Fallout reference migration requires lock mode")},
        {reference(kFallout4, kLockConfig).no_record(), text("Fallout reference migration requires a writable record")},
        {reference(kSkyrimSe, kLockConfig), text("Fallout reference migration requires a guarded game")},
        {reference(kSkyrimSe, kLockConfig).in_subrecord(0),
         text("Fallout reference migration requires a record-level binding")},
        {reference(kFallout4, kLockConfig).at("REFR/39:Lock Data"),
         text("Fallout reference migration requires a guarded REFR root binding")},
        {after_load("ACHR", kFallout4, "ACHR").config(kLockConfig),
         text("Fallout reference migration requires a guarded REFR root binding")},
    };
    // The whole table uses one handler built without a resolver.
    for (const auto& row : rows) EXPECT_EQ(show(row.call.run(handler)), row.want);
}

}  // namespace fallout_after_load_cases
}  // namespace
}  // namespace orvex::handlers
