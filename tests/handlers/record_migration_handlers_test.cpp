// The Skyrim, shared, NPC, leveled-list, package and dialogue after-load handlers: their guards,
// order of checks, configuration and own texts, and what they answer for whole records.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "after_load_calls.hpp"
#include "handler_call.hpp"
#include "handlers/fixup/record_migration_handlers.hpp"
#include "handlers/fixup/record_migrations.hpp"
#include "migration_text.hpp"

namespace orvex::handlers {
namespace {
namespace record_migration_handlers_cases {

using semantic::InvocationKind;
using testing::answer_text;
using testing::HandlerCall;
using testing::hex_bytes;
using testing::u32_words;
using Bytes = std::vector<std::uint8_t>;
using Json = nlohmann::json;

using fixtures::kFallout3;
using fixtures::kFallout4;
using fixtures::kFallout76;
using fixtures::kMorrowind;
using fixtures::kSkyrimSe;
using fixtures::kStarfield;
// Local short name for the New Vegas game constant, so the rows below can name it the same way as
// the imported game constants.
constexpr std::uint8_t kNewVegas = fixtures::kFalloutNv;

// Searches the factory table by id and builds a fresh handler from the matching entry. If no id
// matches, it records a non-fatal failure and returns nullptr, so `expect_rows` then stops the
// test at its ASSERT_NE.
semantic::SharedHandler builtin(std::string_view id) {
    for (const auto& entry : record_migration_factories())
        if (entry.id == id) return entry.make(entry.id);
    ADD_FAILURE() << "no handler " << id;
    return nullptr;
}

// An after-load call on a record of `signature` in `game`, bound at the record root.
HandlerCall after_load(std::string_view signature, std::uint8_t game) { return testing::at_root(signature, game); }

// Sets the record flags to exactly 0x20. The rows show that most handlers answer "none" for such a
// record. The EFIT verifier, default-object cleanup, CTDA migration and the configuration checks
// still answer as usual.
HandlerCall deleted(HandlerCall call) {
    call.record_flags = 0x20;
    return call;
}

// One table case: the handler id to build, the prepared call, and the exact text `answer_text`
// must give for it.
struct Row {
    std::string id;
    HandlerCall call;
    std::string expected;
};

// Builds a new handler for every row, so no handler state carries from one row to the next. The
// failure message carries the row index and id, so a failing row can be found in the table.
void expect_rows(const std::vector<Row>& rows) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto handler = builtin(rows[i].id);
        ASSERT_NE(handler, nullptr);
        EXPECT_EQ(answer_text(rows[i].call.run(*handler)), rows[i].expected) << "row " << i << " " << rows[i].id;
    }
}

// Builds the text `answer_text` gives for a handler error. For example, failed("x", "y") gives
// "failed:semantic handler x failed: y".
std::string failed(std::string_view id, std::string_view message) {
    return "failed:semantic handler " + std::string(id) + " failed: " + std::string(message);
}

// Checks that the family has 15 factories and that each one rebuilds with its own id and version
// 1. For the two non-after-load kinds, every handler must answer "none".
TEST(RecordMigrationHandlers, FamilyAnswersOnlyAfterLoad) {
    ASSERT_EQ(record_migration_factories().size(), 15u);
    for (const auto& entry : record_migration_factories()) {
        const auto handler = entry.make(entry.id);
        EXPECT_EQ(handler->id(), entry.id);
        EXPECT_EQ(handler->version(), 1u);
        for (const auto kind : {InvocationKind::AfterSet, InvocationKind::Normalize}) {
            // Wrong record, game, binding and configuration: the kind decides first.
            HandlerCall call("ZZZZ");
            // Every setting here is invalid: an unknown signature, Morrowind, an unknown path,
            // subrecord 9 and no record. Later rows show that each of these alone leads to a
            // failure, so "none" proves the invocation kind is checked before anything else.
            call.as(kind).for_game(kMorrowind).at("nowhere").in_subrecord(9).no_record();
            EXPECT_EQ(answer_text(call.run(*handler)), "none") << entry.id;
        }
    }
}

// The lock level path lies inside the lock path's payload. The portal path must match the
// materialized name exactly, including its suffix.
const Json kReferenceConfig{{"lock_path", "REFR/37:Lock Data"},
                            {"lock_level_path", "REFR/37:Lock Data/payload/0:Level"},
                            {"portal_path", "REFR/8:Room Portal (unused)"}};
// Both paths must start inside CELL. The rows below break each one in turn.
const Json kCellConfig{{"data_path", "CELL/2:Flags"}, {"water_height_path", "CELL/9:Water Height"}};

// The variants change one key each: a renamed portal path, a data path that is just the record
// name, a missing water height path, and a height path in another record (CELX).
TEST(RecordMigrationHandlers, SkyrimReferenceAndCell) {
    const std::string ref = kSkyrimReferenceAfterLoadId;
    const std::string cell = kSkyrimCellAfterLoadId;
    Json other_portal = kReferenceConfig;
    other_portal["portal_path"] = "REFR/8:Room Portal";
    Json short_cell = kCellConfig;
    short_cell["data_path"] = "CELL";
    Json cell_without_height = kCellConfig;
    cell_without_height.erase("water_height_path");
    Json cell_elsewhere = kCellConfig;
    cell_elsewhere["water_height_path"] = "CELX/9:Water Height";

    // Traced examples: XLOC {0, 9} has its first byte replaced, giving 01 09, and the first XPTL
    // is removed as well. Without XLOC the answer is "none" even when XPTL is present. The
    // failures show the guard order: configuration paths, then the REFR root binding, then the
    // record-level binding, then a writable record. A Fallout 4 REFR fails the root-binding guard.
    // For cells, a one-byte DATA of 02 becomes 02 00, and the inserted height is the largest
    // finite float.
    expect_rows({
        {ref, after_load("REFR", kSkyrimSe).config(kReferenceConfig).sub("XLOC", {0, 9}).sub("XPTL", {1}),
         "replace REFR/37:Lock Data#0 01 09 | remove-first REFR XPTL"},
        {ref, after_load("REFR", kSkyrimSe).config(kReferenceConfig).sub("XPTL", {1}), "none"},
        {ref, deleted(after_load("REFR", kSkyrimSe).sub("XLOC", {0})), "none"},
        {ref, after_load("REFR", kSkyrimSe).config(other_portal).sub("XLOC", {0}),
         failed(ref, "Skyrim reference migration requires materialized portal_path REFR/8:Room Portal (unused)")},
        {ref, after_load("REFR", kSkyrimSe).sub("XLOC", {0}), failed(ref, "Skyrim reference migration requires lock_path")},
        {ref, after_load("REFR", kSkyrimSe).at("REFR/37:Lock Data").in_subrecord(0).sub("XLOC", {0}),
         failed(ref, "Skyrim reference migration requires a guarded REFR root binding")},
        {ref, after_load("REFR", kSkyrimSe).in_subrecord(0).no_record(),
         failed(ref, "Skyrim reference migration requires a record-level binding")},
        {ref, after_load("REFR", kSkyrimSe).no_record(), failed(ref, "Skyrim reference migration requires a writable record")},
        {ref, after_load("REFR", kFallout4).config(kReferenceConfig).sub("XLOC", {0}),
         failed(ref, "Skyrim reference migration requires a guarded REFR root binding")},

        {cell, after_load("CELL", kSkyrimSe).config(kCellConfig).sub("DATA", {0x02}),
         "replace CELL/2:Flags#0 02 00 | insert CELL/9:Water Height float:3.4028234663852886e+38"},
        {cell, after_load("CELL", kSkyrimSe).config(kCellConfig).sub("DATA", {0x00, 0x00}), "none"},
        {cell, after_load("CELL", kSkyrimSe).config(short_cell).sub("DATA", {0x02}),
         failed(cell, "Skyrim cell migration paths must be inside CELL")},
        {cell, after_load("CELL", kSkyrimSe).config(cell_elsewhere).sub("DATA", {0x02}),
         failed(cell, "Skyrim cell migration paths must be inside CELL")},
        {cell, after_load("CELL", kSkyrimSe).config(cell_without_height).sub("DATA", {0x02}),
         failed(cell, "Skyrim cell migration requires water_height_path")},
        {cell, after_load("CELL", kSkyrimSe).config(kCellConfig), "none"},
        {cell, deleted(after_load("CELL", kSkyrimSe).sub("DATA", {0x02})), "none"},
    });
}

// `dnam` is a 100-byte payload with only byte 12 set to 0x40. `cleared` is the expected result
// after cleanup: the same size, all zero.
TEST(RecordMigrationHandlers, SkyrimWeaponAndBodyTemplate) {
    const std::string weap = kSkyrimWeaponAfterLoadId;
    const std::string body = kVerifyInertBodyTemplateId;
    Bytes dnam(100, 0);
    dnam[12] = 0x40;
    Bytes cleared(100, 0);
    // Binds every weapon call at the DNAM data path, so the rows differ only in game, subrecords
    // and source index.
    const auto weapon = [](std::uint8_t game) {
        HandlerCall call = after_load("WEAP", game);
        return call.at("WEAP/29:Data");
    };
    // EDID sits at index 0, so the source index 1 picks DNAM. The size error names both the actual
    // length and the signature, as the DATA row shows. A deleted record answers "none" even
    // without a source index. Index 1 with one subrecord is out of bounds, and a Fallout 4 WEAP is
    // rejected after the record checks.
    expect_rows({
        {weap, weapon(kSkyrimSe).sub("EDID", {}).sub("DNAM", dnam).in_subrecord(1), "payload " + hex_bytes(cleared)},
        {weap, weapon(kSkyrimSe).sub("DNAM", cleared).in_subrecord(0), "none"},
        {weap, weapon(kSkyrimSe).sub("DNAM", Bytes(99, 0)).in_subrecord(0),
         failed(weap, "Skyrim weapon cleanup requires a 100-byte DNAM payload, got 99 bytes of DNAM")},
        {weap, weapon(kSkyrimSe).sub("DATA", dnam).in_subrecord(0),
         failed(weap, "Skyrim weapon cleanup requires a 100-byte DNAM payload, got 100 bytes of DATA")},
        {weap, deleted(weapon(kSkyrimSe).sub("DNAM", dnam)), "none"},
        {weap, weapon(kSkyrimSe).sub("DNAM", dnam), failed(weap, "weapon flag cleanup requires a source subrecord")},
        {weap, weapon(kSkyrimSe).sub("DNAM", dnam).in_subrecord(1), failed(weap, "source subrecord index 1 is out of bounds")},
        {weap, weapon(kSkyrimSe).no_record().in_subrecord(0), failed(weap, "weapon flag cleanup requires a writable record")},
        {weap, weapon(kFallout4).sub("DNAM", dnam).in_subrecord(0),
         failed(weap, "weapon flag cleanup is only valid for Skyrim WEAP records")},

        {body, after_load("ARMA", kFallout4).sub("BOD2", {}), "none"},
        {body, deleted(after_load("RACE", kSkyrimSe)), "none"},
        {body, after_load("ARMA", kFallout3),
         failed(body, "disabled body-template migration requires a guarded ARMA or Skyrim RACE root binding")},
        {body, after_load("RACE", kFallout4),
         failed(body, "disabled body-template migration requires a guarded ARMA or Skyrim RACE root binding")},
        {body, after_load("ARMA", kSkyrimSe).at("ARMA/2:Body Template"),
         failed(body, "disabled body-template migration requires a guarded ARMA or Skyrim RACE root binding")},
        {body, after_load("ARMA", kSkyrimSe).sub("BOD2", {}).in_subrecord(0),
         failed(body, "disabled body-template migration requires a writable record-level source")},
        {body, after_load("ARMA", kSkyrimSe).no_record(),
         failed(body, "disabled body-template migration requires a writable record-level source")},
    });
}

// Checks that EFIT is verified against an optional configured size. Only an integer
// `expected_payload_size` is enforced: null, 12.0 and "12" all let a 16-byte payload pass.
TEST(RecordMigrationHandlers, ModernEfitVerifier) {
    const std::string efit = kVerifyModernEfitId;
    // Places EFID at index 0 and the chosen signature at index 1, then binds the source at index 1
    // under the effect's EFIT path.
    const auto bound = [](std::uint8_t game, Json config, Bytes payload, std::string_view signature = "EFIT") {
        HandlerCall call = after_load("ALCH", game);
        call.at("ALCH/14:Effects/repeat/0:Effect/1:EFIT").config(std::move(config)).sub("EFID", {}).sub(signature, std::move(payload));
        return call.in_subrecord(1);
    };
    const Json twelve{{"expected_payload_size", 12}};
    // Unlike most handlers here, the deleted row still fails on the size mismatch. Signature and
    // bounds errors come from picking index 0 (EFID) or index 2 (past the end). Fallout 3 is
    // rejected for this game.
    expect_rows({
        {efit, bound(kSkyrimSe, twelve, Bytes(12, 0)), "none"},
        {efit, bound(kFallout76, twelve, Bytes(16, 0)), failed(efit, "modern inert EFIT verifier expected 12 bytes, got 16")},
        {efit, bound(kSkyrimSe, nullptr, Bytes(16, 0)), "none"},
        {efit, bound(kSkyrimSe, Json{{"expected_payload_size", 12.0}}, Bytes(16, 0)), "none"},
        {efit, bound(kSkyrimSe, Json{{"expected_payload_size", "12"}}, Bytes(16, 0)), "none"},
        {efit, bound(kSkyrimSe, twelve, Bytes(12, 0)).in_subrecord(0), failed(efit, "modern inert EFIT verifier expected EFIT, got EFID")},
        {efit, bound(kSkyrimSe, twelve, Bytes(12, 0)).in_subrecord(2), failed(efit, "source subrecord index 2 is out of bounds")},
        {efit, deleted(bound(kSkyrimSe, twelve, Bytes(16, 0))), failed(efit, "modern inert EFIT verifier expected 12 bytes, got 16")},
        {efit, bound(kFallout3, twelve, Bytes(12, 0)), failed(efit, "modern inert EFIT callback is not valid for this game")},
    });
}

// Checks the light defaults. A zero exponent becomes 1, a zero field of view becomes 90, and a
// missing FNAM leads to an inserted fade value of 1, which is only written when `fade_path` is a
// string.
TEST(RecordMigrationHandlers, LightDefaults) {
    const std::string ligh = kLightAfterLoadId;
    const Json config{{"data_path", "LIGH/7:DATA"}, {"fade_path", "LIGH/8:Fade value"}};
    // Writes the two floats at byte offsets 16 and 20 in native byte order and leaves the rest
    // zero. The `size` argument picks the game's DATA length: 48 for Skyrim SE, 80 for Fallout 76.
    const auto data = [](std::size_t size, float exponent, float field_of_view) {
        Bytes out(size, 0);
        std::memcpy(out.data() + 16, &exponent, 4);
        std::memcpy(out.data() + 20, &field_of_view, 4);
        return out;
    };
    // The binding path "anything" is accepted, because the handler only requires a record-level
    // binding, not a particular path.
    const auto light = [&](std::uint8_t game, Json c) {
        HandlerCall call = after_load("LIGH", game);
        return call.at("anything").config(std::move(c));
    };
    // Traced examples: data(48, 0, 45) becomes exponent 1 with field of view 45 kept, and no
    // insert follows because FNAM exists. A 32-byte Skyrim DATA is rejected with its length. A
    // deleted record answers "none" before the missing `data_path` is noticed. "LIGHT/8" fails the
    // containment check, so matching "LIGH" as a text prefix alone is not enough. Morrowind and
    // Starfield are rejected.
    expect_rows({
        {ligh, light(kSkyrimSe, config).sub("DATA", data(48, 0, 0)),
         "replace LIGH/7:DATA#0 " + hex_bytes(data(48, 1.0f, 90.0f)) + " | insert LIGH/8:Fade value float:1"},
        {ligh, light(kSkyrimSe, config).sub("DATA", data(48, 0, 45)).sub("FNAM", u32_words({0})),
         "replace LIGH/7:DATA#0 " + hex_bytes(data(48, 1.0f, 45.0f))},
        {ligh, light(kSkyrimSe, config).sub("DATA", data(32, 0, 0)), failed(ligh, "light DATA has invalid length 32 for SkyrimSe")},
        {ligh, light(kFallout76, config).sub("DATA", data(80, 2, 0)).sub("FNAM", {}),
         "replace LIGH/7:DATA#0 " + hex_bytes(data(80, 2.0f, 90.0f))},
        {ligh, light(kSkyrimSe, config).sub("DATA", data(48, 2, 45)).sub("FNAM", {}), "none"},
        {ligh, light(kSkyrimSe, Json{{"data_path", "LIGH/7:DATA"}}).sub("DATA", data(48, 2, 45)), "none"},
        {ligh, light(kSkyrimSe, Json{{"data_path", "LIGH/7:DATA"}, {"fade_path", 8}}), "none"},
        {ligh, light(kSkyrimSe, config), "insert LIGH/8:Fade value float:1"},
        {ligh, deleted(light(kSkyrimSe, nullptr)), "none"},
        {ligh, light(kSkyrimSe, nullptr), failed(ligh, "record metadata callback requires string configuration `data_path`")},
        {ligh, light(kSkyrimSe, Json{{"data_path", "LIGH"}}), failed(ligh, "light DATA path must be inside LIGH")},
        {ligh, light(kSkyrimSe, Json{{"data_path", "LIGH/7:DATA"}, {"fade_path", "LIGHT/8"}}),
         failed(ligh, "light fade path must be inside LIGH")},
        {ligh, light(kSkyrimSe, config).in_subrecord(0), failed(ligh, "light default migration requires a record-level binding")},
        {ligh, light(kMorrowind, config), failed(ligh, "light default migration is not valid for this record and game")},
        {ligh, light(kStarfield, config), failed(ligh, "light default migration is not valid for this record and game")},
    });
}

// Covers default-object cleanup, message flag migration and orphaned keyword removal.
TEST(RecordMigrationHandlers, DefaultObjectsMessagesAndKeywords) {
    const std::string dobj = kDefaultObjectArrayAfterLoadId;
    const std::string mesg = kMessageAfterLoadId;
    const std::string kwda = kRemoveOrphanedKeywordArrayId;
    // Binds the DNAM payload as source index 0, under the objects payload path.
    const auto objects = [](std::uint8_t game, Bytes dnam) {
        HandlerCall call = after_load("DOBJ", game);
        return call.at("DOBJ/1:Objects/payload").sub("DNAM", std::move(dnam)).in_subrecord(0);
    };
    // Three 8-byte entries, each a pair of 32-bit words: (1, 0x11), (0, 0x22), (3, 0x33). The
    // entry whose first word is zero is the one the expected payload drops.
    const Bytes three = u32_words({1, 0x11, 0, 0x22, 3, 0x33});
    const Json message_config{{"display_time_path", "MESG/6:Display Time"}, {"flags_path", "MESG/5:Flags"}};
    // A null argument selects the full message config. `Json::object()` is not null, so it gives
    // an empty config instead.
    const auto message = [&](Json c = nullptr) {
        HandlerCall call = after_load("MESG", kSkyrimSe);
        return call.config(c.is_null() ? message_config : std::move(c));
    };
    // A null path gives an empty config object, which tests the "requires keyword_path" branch.
    const auto keywords = [](std::string_view signature, std::uint8_t game, Json path) {
        HandlerCall call = after_load(signature, game);
        return call.config(path.is_null() ? Json::object() : Json{{"keyword_path", std::move(path)}});
    };
    // Cleanup keeps entry order and still runs on a deleted record; a 12-byte DNAM fails because
    // its length is not a multiple of 8. For messages: DNAM 1 with TNAM removes the display time,
    // DNAM 4 without TNAM is assigned 5, and a missing DNAM inserts flags 1. With an empty config,
    // rows needing no change answer "none", so a missing path only fails when an edit needs it. A
    // Skyrim ARMO with KWDA but no KSIZ loses its keywords. A Fallout 4 NPC_ is rejected for this
    // handler and is left to the Fallout NPC handler.
    expect_rows({
        {dobj, objects(kSkyrimSe, three), "payload 01 00 00 00 11 00 00 00 03 00 00 00 33 00 00 00"},
        {dobj, objects(kStarfield, Bytes{}), "none"},
        {dobj, objects(kSkyrimSe, Bytes(12, 1)),
         failed(dobj, "default-object cleanup requires an 8-byte DNAM entry array, got 12 bytes of DNAM")},
        {dobj, objects(kFallout3, three), failed(dobj, "default-object cleanup is not valid for this record and game")},
        {dobj, deleted(objects(kSkyrimSe, three)), "payload 01 00 00 00 11 00 00 00 03 00 00 00 33 00 00 00"},

        {mesg, message().sub("DNAM", u32_words({1})).sub("TNAM", u32_words({2})), "remove MESG/6:Display Time#0"},
        {mesg, message().sub("DNAM", u32_words({4})), "assign MESG/5:Flags#0 uint:5"},
        {mesg, message(), "insert MESG/5:Flags uint:1"},
        {mesg, message(Json::object()).sub("DNAM", u32_words({0})).sub("TNAM", u32_words({2})), "none"},
        {mesg, message(Json::object()).sub("DNAM", u32_words({1})), "none"},
        {mesg, message().sub("DNAM", {1, 0}), failed(mesg, "message DNAM requires a 4-byte payload, got 2")},
        {mesg, message(Json{{"display_time_path", "MESG/6:Display Time"}}),
         failed(mesg, "record metadata callback requires string configuration `flags_path`")},
        {mesg, message(Json{{"display_time_path", "MESG"}, {"flags_path", "MESG/5:Flags"}}),
         failed(mesg, "message migration paths must be inside MESG")},
        {mesg, deleted(message(Json::object())), "none"},
        {mesg, after_load("MESG", kMorrowind), failed(mesg, "message load migration is not valid for this record and game")},

        {kwda, keywords("ARMO", kSkyrimSe, "ARMO/20:Keywords").sub("KWDA", {}), "remove ARMO/20:Keywords#0"},
        {kwda, keywords("ARMO", kFallout4, "ARMO/20:Keywords").sub("KWDA", {}).sub("KSIZ", {}), "none"},
        {kwda, keywords("MISC", kFallout76, nullptr), "none"},
        {kwda, keywords("ARMO", kSkyrimSe, "ALCH/4:Keywords").sub("KWDA", {}),
         failed(kwda, "keyword path ALCH/4:Keywords is outside ARMO")},
        {kwda, keywords("ARMO", kSkyrimSe, nullptr).sub("KWDA", {}), failed(kwda, "orphaned keyword migration requires keyword_path")},
        {kwda, keywords("NPC_", kFallout4, "NPC_/27:Keywords").sub("KWDA", {}),
         failed(kwda, "orphaned keyword migration is not valid for NPC_ in Fallout4")},
        {kwda, deleted(keywords("NPC_", kSkyrimSe, nullptr).sub("KWDA", {})), "none"},
    });
}

// Fallout 4 NPC paths. The Fallout 76 config below nests the keyword paths under one group, and
// each game accepts only its own layout.
const Json kFallout4NpcConfig{{"keyword_count_path", "NPC_/36:Keyword Count"},
                              {"keywords_path", "NPC_/37:Keywords"},
                              {"morph_keys_path", "NPC_/65:Morph Keys"},
                              {"morph_values_path", "NPC_/66:Morph Values"}};

// `wrong_values` differs from the Fallout 4 config only by a lowercase "values". Path names are
// compared exactly, and that check runs even on deleted records.
TEST(RecordMigrationHandlers, Npcs) {
    const std::string npc(FalloutNpcAfterLoad::kId);
    const std::string legacy = kLegacyNpcAfterLoadId;
    Json wrong_values = kFallout4NpcConfig;
    wrong_values["morph_values_path"] = "NPC_/66:Morph values";
    const Json fallout_76{{"keyword_count_path", "NPC_/42:Keywords/0:Keyword Count"},
                          {"keywords_path", "NPC_/42:Keywords/1:Keywords"},
                          {"morph_keys_path", "NPC_/71:Morph Keys"},
                          {"morph_values_path", "NPC_/72:Morph Values"}};
    const Json nam5{{"value_path", "NPC_/30:Unknown"}};
    // Traced guard order: the NPC_ root binding first (the row bound at the keywords path with a
    // subrecord fails there), then the record-level binding, then the game, then path
    // materialization, then the deleted check, then a writable record. Two KWDA without KSIZ
    // remove only the first one. For the legacy handler, NAM5 00 01 becomes FF 00, FF 00 is left
    // alone, and a path spelled with a lowercase "unknown" fails as not materialized.
    expect_rows({
        {npc, after_load("NPC_", kFallout4).config(kFallout4NpcConfig).sub("KWDA", {1}).sub("KWDA", {2}), "remove-first NPC_ KWDA"},
        {npc, after_load("NPC_", kFallout4).config(kFallout4NpcConfig).sub("KWDA", {}).sub("KSIZ", {}), "none"},
        {npc, after_load("NPC_", kFallout76).config(fallout_76).sub("KWDA", {}), "remove-first NPC_ KWDA"},
        {npc, after_load("NPC_", kFallout76).config(kFallout4NpcConfig).sub("KWDA", {}),
         failed(npc, "Fallout NPC migration requires materialized keyword_count_path NPC_/42:Keywords/0:Keyword Count")},
        {npc, deleted(after_load("NPC_", kFallout4).config(wrong_values)),
         failed(npc, "Fallout NPC migration requires materialized morph_values_path NPC_/66:Morph Values")},
        {npc, deleted(after_load("NPC_", kFallout4).config(kFallout4NpcConfig).sub("KWDA", {})), "none"},
        {npc, after_load("NPC_", kFallout4).config(kFallout4NpcConfig).no_record(), failed(npc, "Fallout NPC migration requires a writable record")},
        {npc, after_load("NPC_", kSkyrimSe).config(kFallout4NpcConfig), failed(npc, "Fallout NPC migration requires a guarded game")},
        {npc, after_load("NPC_", kSkyrimSe).in_subrecord(0), failed(npc, "Fallout NPC migration requires a record-level binding")},
        {npc, after_load("NPC_", kSkyrimSe).at("NPC_/37:Keywords").in_subrecord(0),
         failed(npc, "Fallout NPC migration requires a guarded NPC_ root binding")},

        {legacy, after_load("NPC_", kNewVegas).config(nam5).sub("NAM5", {0x00, 0x01}), "replace NPC_/30:Unknown#0 FF 00"},
        {legacy, after_load("NPC_", kFallout3).config(nam5).sub("NAM5", {0xFF, 0x00}), "none"},
        {legacy, after_load("NPC_", kFallout3).config(Json{{"value_path", "NPC_/30:unknown"}}).sub("NAM5", {}),
         failed(legacy, "legacy NPC migration requires the materialized NAM5 path")},
        {legacy, after_load("NPC_", kFallout3).sub("NAM5", {}), failed(legacy, "legacy NPC migration requires value_path")},
        {legacy, deleted(after_load("NPC_", kFallout3).sub("NAM5", {})), "none"},
        {legacy, after_load("NPC_", kFallout4).config(nam5), failed(legacy, "legacy NPC migration requires a guarded NPC_ root binding")},
    });
}

// Morph reordering happens only when a resolver supplies an order. A null resolver, or one that
// knows no order, answers "none". The answer is "none" even though the keys {2, 9, 1} are
// unsorted.
TEST(RecordMigrationHandlers, FalloutNpcMorphOrderFromTheResolver) {
    HandlerCall call = after_load("NPC_", kFallout4);
    call.config(kFallout4NpcConfig).sub("MSDK", u32_words({2, 9, 1})).sub("MSDV", u32_words({20, 90, 10}));
    EXPECT_EQ(answer_text(call.run(FalloutNpcAfterLoad(nullptr))), "none");

    // Queries the resolver once under the key "npc_morph_key_order".
    auto resolver = std::make_shared<testing::FakeResolver>();
    EXPECT_EQ(answer_text(call.run(FalloutNpcAfterLoad(resolver))), "none");  // it knows no order
    EXPECT_EQ(resolver->calls["npc_morph_key_order"], 1);
    // With order {1, 2}, keys {2, 9, 1} become {1, 2, 9}. Each value moves with its key (1→10,
    // 2→20, 9→90), giving {10, 20, 90}. The key 9, which is not in the order, ends up last.
    resolver->morph_order = std::vector<std::uint32_t>{1, 2};
    EXPECT_EQ(answer_text(call.run(FalloutNpcAfterLoad(resolver))),
              "replace NPC_/65:Morph Keys#0 " + hex_bytes(u32_words({1, 2, 9})) + " | replace NPC_/66:Morph Values#0 " +
                  hex_bytes(u32_words({10, 20, 90})));
    // With a KWDA present, the keyword removal is listed before the morph replacements. Only that
    // prefix is compared here.
    call.sub("KWDA", {});
    EXPECT_EQ(answer_text(call.run(FalloutNpcAfterLoad(resolver))).substr(0, 25), "remove-first NPC_ KWDA | ");
}

// LVLI needs an integer `chance_none_offset`. Versions below the boundary of 69 are migrated.
const Json kLeveledItemConfig{{"entries_path", "LVLI/7:Leveled List Entries"},
                              {"entry_path", "LVLI/7:Leveled List Entries/repeat/0:Leveled List Entry/0:Base Data"},
                              {"modern_form_version", 69},
                              {"chance_none_offset", 10}};

// `chance` is 12 bytes of 0x11 with byte 10, the configured offset, set to 25. `fixed` is the same
// payload after that byte is zeroed.
TEST(RecordMigrationHandlers, FalloutLeveledLists) {
    const std::string lvl = kFalloutLeveledListAfterLoadId;
    Bytes chance(12, 0x11);
    chance[10] = 25;
    Bytes fixed = chance;
    fixed[10] = 0;
    // Sets the record's form version together with the config, which is what the boundary check
    // reads.
    const auto list = [](std::string_view signature, std::uint8_t game, std::uint16_t version, Json config) {
        HandlerCall call = after_load(signature, game);
        return call.version(version).config(std::move(config));
    };
    // A discarded JSON value means "remove this key", and any other value replaces the key. This
    // lets one helper build both the missing-key rows and the wrong-type rows.
    const auto with = [](std::string_view key, Json value) {
        Json c = kLeveledItemConfig;
        if (value.is_discarded()) c.erase(std::string(key));
        else c[std::string(key)] = std::move(value);
        return c;
    };
    // For LVLP, the offset is null, which is the layout this record accepts. Accepting it is only
    // shown for Fallout 76.
    const Json pack_in{{"entries_path", "LVLP/7:Leveled List Entries"},
                       {"entry_path", "LVLP/7:Leveled List Entries/repeat/0:Leveled List Entry/0:Reference"},
                       {"modern_form_version", 69},
                       {"chance_none_offset", nullptr}};
    const std::string entry = "LVLI/7:Leveled List Entries/repeat/0:Leveled List Entry/0:Base Data";
    const std::string layout = "Fallout leveled-list migration has a mismatched Chance None layout";
    // At version 68, each entry gets byte 10 zeroed. The 8-byte entry of 07s is first padded to 11
    // bytes with zeros. Version 69 and above answer "none". With version 70, even a missing record
    // answers "none", so the version is checked before the writable check. Config checks run first
    // of all: a deleted version-90 record with offset 10.0 still fails on the layout. The version
    // must be the integer 69 exactly; "69" and 69.0 count as missing, and 70 fails the boundary
    // check. LVLN with LVLI paths fails because the expected path is under LVLN.
    expect_rows({
        {lvl, list("LVLI", kFallout4, 68, kLeveledItemConfig).sub("LVLO", chance).sub("LVLO", Bytes(8, 7)),
         "replace " + entry + "#0 " + hex_bytes(fixed) + " | replace " + entry + "#1 07 07 07 07 07 07 07 07 00 00 00"},
        {lvl, list("LVLI", kFallout4, 69, kLeveledItemConfig).sub("LVLO", chance), "none"},
        {lvl, deleted(list("LVLI", kFallout4, 68, kLeveledItemConfig).sub("LVLO", chance)), "none"},
        {lvl, list("LVLI", kFallout4, 70, kLeveledItemConfig).no_record(), "none"},
        {lvl, list("LVLI", kFallout4, 68, kLeveledItemConfig).no_record(),
         failed(lvl, "Fallout leveled-list migration requires a writable record")},
        {lvl, list("LVLP", kFallout76, 68, pack_in).sub("LVLO", chance), "none"},
        {lvl, list("LVLP", kFallout4, 68, pack_in), failed(lvl, "Fallout leveled-list migration requires a guarded record")},
        {lvl, list("LVLI", kFallout4, 68, kLeveledItemConfig).at("LVLI/7:Leveled List Entries"),
         failed(lvl, "Fallout leveled-list migration requires a root binding")},
        {lvl, deleted(list("LVLI", kFallout4, 90, with("chance_none_offset", 10.0))), failed(lvl, layout)},
        {lvl, list("LVLI", kFallout4, 68, with("chance_none_offset", nullptr)), failed(lvl, layout)},
        {lvl, list("LVLI", kFallout4, 68, with("chance_none_offset", Json::value_t::discarded)),
         failed(lvl, "Fallout leveled-list migration requires chance_none_offset")},
        {lvl, list("LVLI", kFallout4, 68, with("modern_form_version", "69")),
         failed(lvl, "Fallout leveled-list migration requires modern_form_version")},
        {lvl, list("LVLI", kFallout4, 68, with("modern_form_version", 69.0)),
         failed(lvl, "Fallout leveled-list migration requires modern_form_version")},
        {lvl, list("LVLI", kFallout4, 68, with("modern_form_version", 70)),
         failed(lvl, "Fallout leveled-list migration requires form-version boundary 69")},
        {lvl, list("LVLN", kFallout4, 68, kLeveledItemConfig),
         failed(lvl, "Fallout leveled-list migration requires materialized entries_path LVLN/7:Leveled List Entries")},
    });
}

// Nine paths for the legacy package handler. Removing `patrol_flags_path` alone is enough to fail
// it.
const Json kPackageConfig{{"general_path", "PACK/1:General"},
                          {"type_path", "PACK/1:General/payload/1:Type"},
                          {"locations_path", "PACK/2:Locations"},
                          {"location_path", "PACK/2:Locations/0:Location 1"},
                          {"location_type_path", "PACK/2:Locations/0:Location 1/payload/0:Type"},
                          {"target_path", "PACK/4:Target 1"},
                          {"eat_marker_path", "PACK/8:Eat Marker"},
                          {"follow_radius_path", "PACK/10:Follow - Start Location - Trigger Radius"},
                          {"patrol_flags_path", "PACK/11:Patrol Flags"}};

// `old_condition` is a 20-byte CTDA whose first byte is 0x02. The INFO config uses Fallout 3
// numbering, which New Vegas rejects.
TEST(RecordMigrationHandlers, PackagesAndDialogue) {
    const std::string pack = kLegacyPackageAfterLoadId;
    const std::string info = kLegacyInfoAfterLoadId;
    const std::string ctda = kLegacyCtdaAfterLoadId;
    Json no_patrol = kPackageConfig;
    no_patrol.erase("patrol_flags_path");
    const Json fallout_3_info{{"data_path", "INFO/0:DATA"}, {"unused_sound_path", "INFO/11:Unused"},
                              {"speech_challenge_path", "INFO/15:Speech Challenge"}};
    Bytes old_condition(20, 0);
    old_condition[0] = 0x02;
    // Places PKDT at index 0 and the condition at index 1, then binds source index 1 under the
    // package conditions path.
    const auto condition = [](std::uint8_t game, std::string_view signature, Bytes payload) {
        HandlerCall call = after_load("PACK", game);
        return call.at("PACK/5:Conditions/repeat/0:CTDA").sub("PKDT", {}).sub(signature, std::move(payload)).in_subrecord(1);
    };
    // A Fallout 3 PKDT with 4 at byte 4 inserts a raw 12-byte location starting with 03. The
    // missing patrol path fails even on a deleted record. For INFO, DNAM and SNDD are removed
    // before DATA 03 00 becomes 00 00. For CTDA, the first byte is cleared in both cases. The
    // 20-byte New Vegas payload grows to 28 bytes with 01 and seven zeros appended. The 24-byte
    // Fallout 3 payload stays 24 bytes and ends with 01 00 00 00, even when the record is deleted.
    expect_rows({
        {pack, after_load("PACK", kFallout3).config(kPackageConfig).sub("PKDT", {0, 0, 0, 0, 4, 0}),
         "insert-raw PACK/2:Locations/0:Location 1 03 00 00 00 00 00 00 00 00 00 00 00"},
        {pack, after_load("PACK", kNewVegas).config(kPackageConfig).sub("PKDT", {0, 0, 0, 0}), "none"},
        {pack, deleted(after_load("PACK", kFallout3).config(no_patrol)), failed(pack, "legacy package migration requires patrol_flags_path")},
        {pack, after_load("PACK", kSkyrimSe).config(kPackageConfig), failed(pack, "legacy package migration requires a guarded PACK root binding")},

        {info, after_load("INFO", kFallout3).config(fallout_3_info).sub("DATA", {3, 0}).sub("DNAM", {}).sub("SNDD", {}),
         "remove-first INFO DNAM | remove-first INFO SNDD | replace INFO/0:DATA#0 00 00"},
        {info, after_load("INFO", kNewVegas).config(fallout_3_info).sub("SNDD", {}),
         failed(info, "legacy INFO migration requires materialized unused_sound_path INFO/12:Unused")},
        {info, deleted(after_load("INFO", kNewVegas).sub("SNDD", {})), "none"},

        {ctda, condition(kNewVegas, "CTDA", old_condition), "payload 00 " + hex_bytes(Bytes(19, 0)) + " 01 00 00 00 00 00 00 00"},
        {ctda, deleted(condition(kFallout3, "CTDA", Bytes(24, 0x02))), "payload 00 " + hex_bytes(Bytes(19, 0x02)) + " 01 00 00 00"},
        {ctda, condition(kFallout3, "CTDA", Bytes{}), failed(ctda, "legacy CTDA payload is empty")},
        {ctda, condition(kFallout3, "CTDT", old_condition), failed(ctda, "legacy CTDA migration received CTDT instead of CTDA")},
        {ctda, condition(kFallout3, "CTDA", old_condition).in_subrecord(2), failed(ctda, "source subrecord index 2 is out of bounds")},
        {ctda, after_load("PACK", kFallout3).sub("CTDA", old_condition), failed(ctda, "legacy CTDA migration requires a source subrecord")},
        {ctda, condition(kSkyrimSe, "CTDA", old_condition),
         failed(ctda, "legacy CTDA migration is only valid for Fallout 3 and Fallout NV")},
    });
}

}  // namespace record_migration_handlers_cases
}  // namespace
}  // namespace orvex::handlers
