/*
 * Checks the after-load migrations for Oblivion records through their answers: first the pure
 * path-grid helpers on raw bytes, then each handler run on a built call whose answer is compared
 * as mutation texts, payload bytes or a described outcome. Small builders assemble point blocks,
 * u16 connection slots, 16-byte inter-cell entries and calls rooted at PGRD, MGEF, leveled lists,
 * references, CELL and SPEL. Each handler's table of CallCase rows pins one reply per
 * configuration, binding, record or game fault. Handlers built with a FakeResolver are steered by
 * changing its fields between runs, and the last check ties the whole family to the built-in
 * registry.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>

#include "after_load_calls.hpp"
#include "handlers/fixup/older_game_migrations.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace oblivion_migrations_cases {

using fixup::deduplicate_oblivion_inter_cell_connections;
using fixup::normalize_oblivion_point_connections;
using fixup::oblivion_path_grid_float_sort_key;
using fixtures::failed;
using fixtures::kDeleted;
using fixtures::kFallout3;
using fixtures::kFalloutNv;
using fixtures::kOblivion;
using testing::at_root;
using testing::answered_bytes;
using testing::CallCase;
using testing::describe;
using testing::FakeResolver;
using testing::HandlerCall;
using testing::le_at;
using testing::le_bytes;
using testing::mutation_texts;
using Strings = std::vector<std::string>;
using Bytes = std::vector<std::uint8_t>;

// ---- path-grid pieces ----------------------------------------------------------------------

TEST(OblivionPathGridPieces, FloatKeysRoundTheExactValueToSixPlaces) {
    // Each expected key is the float's exact binary value printed to six decimals, so 1e20f shows
    // all of its integer digits. -1e-7 keeps its minus sign while -0.0 and the negative smallest
    // denormal lose it, and the inter-cell duplicate keys below depend on exactly this.
    const struct {
        float x;
        std::string key;
    } cases[] = {
        {1.5f, "1.500000"},
        {0.0078125f, "0.007812"},  // an exact tie goes to even
        {0.0234375f, "0.023438"},  // and up when even is above
        {-1e-7f, "-0.000000"},
        {-0.0f, "0.000000"},
        {std::numeric_limits<float>::denorm_min(), "0.000000"},
        {-std::numeric_limits<float>::denorm_min(), "0.000000"},
        {1e20f, "100000002004087734272.000000"},
        {std::numeric_limits<float>::infinity(), "+inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::bit_cast<float>(0xFFC00001u), "nan"},
        {1.0000001f, "1.000000"},
    };
    for (const auto& c : cases) EXPECT_EQ(oblivion_path_grid_float_sort_key(c.x), c.key) << c.key;
}

// Builds 16-byte points filled with 0x33 whose byte 12 holds the given connection count, matching
// point_size 16 and connection_count_offset 12 in the handler configuration below; only that byte
// may change under normalization.
Bytes points_with_counts(std::initializer_list<std::uint8_t> counts) {
    Bytes out;
    for (std::uint8_t c : counts) {
        Bytes point(16, 0x33);
        point[12] = c;
        out.insert(out.end(), point.begin(), point.end());
    }
    return out;
}

// Encodes each value as a little-endian u16 connection slot; in these cases 0xFFFF marks an unused
// slot.
Bytes slots(std::initializer_list<std::uint16_t> values) {
    Bytes out;
    for (std::uint16_t v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
        out.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    return out;
}

// Counts {3,2,2} claim the slots {5,-,-}, {-,5} and {-,-}. The first point loses its two trailing
// unused slots (count 1), the second keeps its leading unused slot because a used one follows it,
// and the third drops both (count 0), leaving three slots.
TEST(OblivionPathGridPieces, TrailingUnusedSlotsGo) {
    const auto r = normalize_oblivion_point_connections(points_with_counts({3, 2, 2}),
                                                       slots({5, 0xFFFF, 0xFFFF, 0xFFFF, 5, 0xFFFF, 0xFFFF}));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->first, points_with_counts({1, 2, 0}));
    EXPECT_EQ(r->second, slots({5, 0xFFFF, 5}));

    // Nothing to drop, or pieces that do not fit together: nothing.
    EXPECT_FALSE(normalize_oblivion_point_connections(points_with_counts({2, 1}), slots({0xFFFF, 5, 7})));
    // Counts summing to 4 do not match the three slots given.
    EXPECT_FALSE(normalize_oblivion_point_connections(points_with_counts({2, 2}), slots({0xFFFF, 0xFFFF, 0xFFFF})));
    // Seventeen bytes are not a whole number of 16-byte points.
    EXPECT_FALSE(normalize_oblivion_point_connections(Bytes(17, 0), Bytes{}));
    // Three slot bytes are not a whole number of u16 slots.
    EXPECT_FALSE(normalize_oblivion_point_connections(points_with_counts({1}), Bytes{0xFF, 0xFF, 0xFF}));
    // No points means a count total of zero against one slot.
    EXPECT_FALSE(normalize_oblivion_point_connections(Bytes{}, slots({0xFFFF})));
}

// Lays out one 16-byte entry: u16 point, u16 extra, then x, y and z as floats. The extra word is
// not part of the duplicate key, so it lets two duplicates be told apart in the answer.
Bytes inter_cell_entry(std::uint16_t point, float x, float y, float z, std::uint16_t extra = 0) {
    Bytes out = le_bytes(point);
    for (auto part : {le_bytes(extra), le_bytes(x), le_bytes(y), le_bytes(z)}) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Concatenates the byte blocks in order.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Two entries for point 3 at the same position differ only in the extra word; the answer drops the
// earlier one and keeps the later one in its own place, after the point-4 entry.
TEST(OblivionPathGridPieces, LaterDuplicatesWin) {
    const auto second = inter_cell_entry(3, 1.0f, 2.0f, 3.0f, 0xBBBB);
    const auto r = deduplicate_oblivion_inter_cell_connections(
        joined({inter_cell_entry(3, 1.0f, 2.0f, 3.0f, 0xAAAA), inter_cell_entry(4, 1.0f, 2.0f, 3.0f), second}));
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, joined({inter_cell_entry(4, 1.0f, 2.0f, 3.0f), second}));

    // Keys are six-decimal texts: 1.0000001 equals 1.0, -0.0 equals 0.0, -0.0000001 does not.
    EXPECT_EQ(deduplicate_oblivion_inter_cell_connections(
                  joined({inter_cell_entry(1, 1.0000001f, -0.0f, 0), inter_cell_entry(1, 1.0f, 0.0f, 0)}))
                  ->size(),
              16u);
    // -0.0000001 keys as "-0.000000", unlike "0.000000", so no duplicate exists and nothing is
    // answered.
    EXPECT_FALSE(deduplicate_oblivion_inter_cell_connections(
        joined({inter_cell_entry(1, 0, -0.0000001f, 0), inter_cell_entry(1, 0, 0, 0)})));
    // Twenty bytes are not a whole number of 16-byte entries, and empty input has nothing to
    // remove.
    EXPECT_FALSE(deduplicate_oblivion_inter_cell_connections(Bytes(20, 0)));
    EXPECT_FALSE(deduplicate_oblivion_inter_cell_connections(Bytes{}));
}

// ---- path-grid handler ---------------------------------------------------------------------

const nlohmann::json kPathGridConfig{{"points_path", "PGRD/1:Points"},
                                     {"auxiliary_path", "PGRD/2:Unknown"},
                                     {"connections_path", "PGRD/3:Point-to-Point Connections"},
                                     {"point_size", 16},
                                     {"connection_count_offset", 12}};

// Builds a PGRD root call with a two-byte DATA and the given PGRP point block, so DATA is
// subrecord 0 and PGRP is subrecord 1; callers append PGAG and PGRR as needed.
HandlerCall path_grid(Bytes points, std::uint32_t flags = 0) {
    auto call = at_root("PGRD", kOblivion, kPathGridConfig).sub("DATA", {0, 0}).sub("PGRP", std::move(points));
    call.record_flags = flags;
    return call;
}

TEST(OblivionPathGridAfterLoad, AddsAuxiliaryBitsAndTheCompressedFlag) {
    const OblivionPathGridAfterLoad h;
    const struct {
        std::size_t points;
        std::size_t aux;
    } sizes[] = {{9, 2}, {16, 2}, {17, 3}, {0, 0}};
    // Auxiliary bytes come to one bit per point rounded up to whole bytes: 9 and 16 points take 2,
    // 17 take 3, and no points take none, yet even the empty insertion is still answered. The
    // record flags gain 0x40000 on top of the existing 0x01.
    for (const auto& s : sizes) {
        const auto r = path_grid(Bytes(16 * s.points, 0), 0x01).run(h);
        EXPECT_EQ(mutation_texts(r), (Strings{"insert_raw PGRD/2:Unknown " + std::to_string(s.aux),
                                              "flags PGRD " + std::to_string(0x40001)}))
            << s.points;
        EXPECT_EQ(answered_bytes(r, 0), Bytes(s.aux, 0));
    }
    // A PGAG anywhere suppresses the insertion; the set flag suppresses the flag change.
    EXPECT_EQ(describe(path_grid(Bytes(32, 0), 0x40000).sub("PGAG", {0}).run(h)), "none");
    EXPECT_EQ(mutation_texts(path_grid(Bytes(32, 0), 0x40000).run(h)), (Strings{"insert_raw PGRD/2:Unknown 1"}));
}

TEST(OblivionPathGridAfterLoad, DropsTrailingUnusedConnections) {
    const OblivionPathGridAfterLoad h;
    // One point claims three slots whose last two are unused, so both the point block and the slot
    // block are replaced in place, the count byte dropping from 3 to 1. PGAG and the 0x40000 flag
    // are already present, so no other mutation appears.
    const auto r = path_grid(points_with_counts({3}), 0x40000).sub("PGAG", {0}).sub("PGRR", slots({5, 0xFFFF, 0xFFFF})).run(h);
    EXPECT_EQ(mutation_texts(r), (Strings{"replace PGRD/1:Points 16 @0", "replace PGRD/3:Point-to-Point Connections 2 @0"}));
    EXPECT_EQ(answered_bytes(r, 0), points_with_counts({1}));
    EXPECT_EQ(answered_bytes(r, 1), slots({5}));

    // Counts adding up to 2 slots over 3: the connections stay, the other steps still run.
    EXPECT_EQ(mutation_texts(path_grid(points_with_counts({2}), 0).sub("PGRR", slots({0xFFFF, 0xFFFF, 0xFFFF})).run(h)),
              (Strings{"insert_raw PGRD/2:Unknown 1", "flags PGRD 262144"}));
}

TEST(OblivionPathGridAfterLoad, NothingForDeletedOrPointlessGrids) {
    const OblivionPathGridAfterLoad h;
    const std::string id(OblivionPathGridAfterLoad::kId);
    // Each variant breaks one configuration rule: a float point_size, a string offset, or an
    // auxiliary path that differs only in letter case; the handler demands the exact materialized
    // value and type.
    nlohmann::json float_size = kPathGridConfig;
    float_size["point_size"] = 16.0;
    nlohmann::json text_offset = kPathGridConfig;
    text_offset["connection_count_offset"] = "12";
    nlohmann::json wrong_path = kPathGridConfig;
    wrong_path["auxiliary_path"] = "PGRD/2:unknown";
    // Without a PGRP there are no points to migrate.
    auto no_points = at_root("PGRD", kOblivion, kPathGridConfig).sub("DATA", {0});
    auto deleted = path_grid(Bytes(32, 0), kDeleted);
    // The two deleted grids differ only in configuration: with it the deleted record answers none,
    // and clearing it makes the call fail on the first required key, points_path.
    auto deleted_unconfigured = path_grid(Bytes(32, 0), kDeleted);
    deleted_unconfigured.config(nullptr);
    // The last rows are binding faults: a call bound to the points field rather than the PGRD
    // root, and a call with no writable record.
    const CallCase cases[] = {
        {deleted, "none"},
        {no_points, "none"},
        {path_grid(Bytes(32, 0)).config(float_size),
         failed(id, "Oblivion path-grid migration requires materialized point_size 16")},
        {path_grid(Bytes(32, 0)).config(text_offset),
         failed(id, "Oblivion path-grid migration requires materialized connection_count_offset 12")},
        {path_grid(Bytes(32, 0)).config(wrong_path),
         failed(id, "Oblivion path-grid migration requires materialized auxiliary_path \"PGRD/2:Unknown\"")},
        // Order B: the configuration is checked even for a deleted record.
        {deleted_unconfigured, failed(id, "Oblivion path-grid migration requires materialized points_path \"PGRD/1:Points\"")},
        {path_grid(Bytes(32, 0)).at("PGRD/1:Points"),
         failed(id, "Oblivion path-grid migration requires a guarded PGRD root binding")},
        {path_grid(Bytes(32, 0)).no_record(), failed(id, "Oblivion path-grid migration requires a writable record")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);
}

// ---- inter-cell handler --------------------------------------------------------------------

const nlohmann::json kInterCellConfig{
    {"entry_size", 16}, {"point_offset", 0}, {"x_offset", 4}, {"y_offset", 8}, {"z_offset", 12}};

// Builds PGRD with a 16-byte PGRP at index 0 and PGRI at index 1, bound to the inter-cell payload
// with origin def.after_load and pointed at subrecord 1; the failure rows alter one of these in
// turn.
HandlerCall inter_cell(Bytes pgri) {
    auto call = at_root("PGRD", kOblivion, kInterCellConfig).sub("PGRP", Bytes(16, 0)).sub("PGRI", std::move(pgri));
    call.at("PGRD/4:Inter-Cell Connections/payload", "def.after_load").in_subrecord(1);
    return call;
}

TEST(OblivionInterCellConnectionsAfterLoad, AnswersTheDeduplicatedPayload) {
    const OblivionInterCellConnectionsAfterLoad h;
    const std::string id(OblivionInterCellConnectionsAfterLoad::kId);
    // Two entries equal in point and position carry extra words 1 and 2; only the second survives,
    // so the payload is exactly that one entry.
    const auto twice = joined({inter_cell_entry(3, 1, 2, 3, 1), inter_cell_entry(3, 1, 2, 3, 2)});
    const auto r = inter_cell(twice).run(h);
    ASSERT_EQ(describe(r), "payload");
    EXPECT_EQ(answered_bytes(r), inter_cell_entry(3, 1, 2, 3, 2));

    nlohmann::json text_size = kInterCellConfig;
    text_size["entry_size"] = "16";
    nlohmann::json missing = kInterCellConfig;
    missing.erase("z_offset");
    // Unlike the path-grid handler, this one still answers the cleaned payload for a deleted
    // record.
    auto deleted = inter_cell(twice);
    deleted.record_flags = kDeleted;
    // A partial entry and a single entry leave nothing to clean and answer none. Configuration
    // rows require integer values with every offset present, the subrecord rows check signature,
    // bounds and binding in turn, and the lambda builds a call with no source subrecord index at
    // all.
    const CallCase cases[] = {
        {deleted, "payload"},
        {inter_cell(Bytes(20, 0)), "none"},
        {inter_cell(inter_cell_entry(1, 0, 0, 0)), "none"},
        {inter_cell(twice).config(text_size), failed(id, "Oblivion inter-cell cleanup requires materialized entry_size 16")},
        {inter_cell(twice).config(missing), failed(id, "Oblivion inter-cell cleanup requires materialized z_offset 12")},
        {inter_cell(twice).in_subrecord(0), failed(id, "Oblivion inter-cell cleanup requires PGRI, got PGRP")},
        {inter_cell(twice).in_subrecord(2), failed(id, "source subrecord index 2 is out of bounds")},
        {inter_cell(twice).at("PGRD/4:Inter-Cell Connections"),
         failed(id, "Oblivion inter-cell cleanup requires a guarded PGRI payload binding")},
        {[&] {
             auto c = inter_cell(twice);
             c.subrecord_index.reset();
             return c;
         }(),
         failed(id, "Oblivion inter-cell cleanup requires a source subrecord")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);
}

// ---- magic effect --------------------------------------------------------------------------

const nlohmann::json kOblivionMgefConfig{{"code_path", "MGEF/0:Magic Effect Code"},
                                         {"data_path", "MGEF/7:Data"},
                                         {"flags_path", "MGEF/7:Data/payload/0:Flags"}};

// Builds an MGEF root call with the effect code as subrecord 0 and a four-byte little-endian flags
// word as subrecord 1, the DATA that data_path names.
HandlerCall oblivion_mgef(Bytes code, std::uint32_t flags) {
    return at_root("MGEF", kOblivion, kOblivionMgefConfig).sub("EDID", std::move(code)).sub("DATA", le_bytes(flags));
}

// Raw bytes of the text, with no terminating NUL unless the view itself includes one.
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(OblivionMagicEffectAfterLoad, FixesFlagsOfOblivionEsmEffects) {
    // The resolver reports the record's plugin as Oblivion.ESM, the case in which the flag changes
    // happen.
    auto resolver = std::make_shared<FakeResolver>();
    resolver->plugin = "Oblivion.ESM";
    const OblivionMagicEffectAfterLoad h(resolver);
    const struct {
        Bytes code;
        std::uint32_t flags;
        std::string expected;  // "none" or the new flags
    } cases[] = {
        {text("rspa"), 0x1, "9"},
        {text(std::string_view("RSPA\0zz", 7)), 0x0, "8"},
        {text("RSPAX"), 0x0, "none"},
        {text("RSSH"), 0x8, "none"},
        {text("REAN"), 0x20001, "1"},
        {text("REAN"), 0x1, "none"},
        {text("FIDG"), 0x0, "none"},
    };
    // Codes match regardless of letter case and only up to an embedded NUL, but RSPAX matches
    // nothing. rspa gains 0x8 (1 becomes 9), REAN loses 0x20000 (0x20001 becomes 1), and a code
    // already in its target state answers none. Each change is a single four-byte replace of DATA
    // at offset 0.
    for (const auto& c : cases) {
        const auto r = oblivion_mgef(c.code, c.flags).run(h);
        if (c.expected == "none") {
            EXPECT_EQ(describe(r), "none");
            continue;
        }
        ASSERT_EQ(mutation_texts(r), (Strings{"replace MGEF/7:Data 4 @0"}));
        EXPECT_EQ(std::to_string(le_at<std::uint32_t>(answered_bytes(r), 0)), c.expected);
    }
    // Under a different plugin name every code is left alone.
    resolver->plugin = "Oblivion.esp";
    EXPECT_EQ(describe(oblivion_mgef(text("RSFI"), 0).run(h)), "none");
}

// With no resolver the handler answers none, but only after its configuration and binding checks
// pass: a missing data_path or a non-Oblivion game still fails.
TEST(OblivionMagicEffectAfterLoad, WithoutResolverOnlyAfterItsChecks) {
    const OblivionMagicEffectAfterLoad h;
    const std::string id(OblivionMagicEffectAfterLoad::kId);
    EXPECT_EQ(describe(oblivion_mgef(text("RSFI"), 0).run(h)), "none");
    EXPECT_EQ(describe(oblivion_mgef(text("RSFI"), 0).config({{"code_path", "MGEF/0:Magic Effect Code"}}).run(h)),
              failed(id, "Oblivion magic-effect migration requires data_path"));
    EXPECT_EQ(describe(oblivion_mgef(text("RSFI"), 0).for_game(kFallout3).run(h)),
              failed(id, "Oblivion magic-effect migration requires a guarded MGEF root binding"));
}

// ---- leveled list --------------------------------------------------------------------------

HandlerCall leveled(std::string_view signature) {
    // The chance and flags paths are built from the record's own signature, so they match the
    // guarded root.
    const std::string root(signature);
    return at_root(signature, kOblivion, {{"chance_path", root + "/1:Chance none"}, {"flags_path", root + "/2:Flags"}});
}

TEST(OblivionLeveledListAfterLoad, MovesTheChanceFlagAndDropsData) {
    const OblivionLeveledListAfterLoad h;
    const std::string id(OblivionLeveledListAfterLoad::kId);
    // Chance 0x85 has its high bit set and a DATA subrecord is present: DATA is removed first, the
    // chance byte becomes 0x05, and a one-byte flags field holding 0x01 is inserted.
    const auto r = leveled("LVLI").sub("LVLD", {0x85}).sub("DATA", {1}).run(h);
    EXPECT_EQ(mutation_texts(r), (Strings{"remove_first LVLI DATA", "replace LVLI/1:Chance none 1 @0",
                                          "insert_raw LVLI/2:Flags 1"}));
    EXPECT_EQ(answered_bytes(r, 1), Bytes{0x05});
    EXPECT_EQ(answered_bytes(r, 2), Bytes{0x01});

    // When an LVLF already exists it is replaced rather than inserted; bit 0x01 ends up set
    // whether the old flags held 0x01 or were empty, and with no DATA there is no removal.
    const auto with_flags = leveled("LVSP").sub("LVLD", {0x80}).sub("LVLF", {0x01}).run(h);
    EXPECT_EQ(mutation_texts(with_flags), (Strings{"replace LVSP/1:Chance none 1 @0", "replace LVSP/2:Flags 1 @0"}));
    EXPECT_EQ(answered_bytes(with_flags, 1), Bytes{0x01});
    EXPECT_EQ(answered_bytes(leveled("LVLC").sub("LVLD", {0x80}).sub("LVLF", {}).run(h), 1), Bytes{0x01});

    // Chance 0x32 has no high bit, so with DATA only the removal is answered and without DATA
    // nothing is. A chance_path naming another signature, a missing flags_path and the LVLN
    // signature each fail.
    const CallCase cases[] = {
        {leveled("LVLI").sub("LVLD", {0x32}).sub("DATA", {1}), "mutations:1"},
        {leveled("LVLI").sub("LVLD", {0x32}), "none"},
        {leveled("LVLI").sub("LVLD", {0x32}).sub("DATA", {1}).at("LVLI/1:Chance none"),
         failed(id, "Oblivion leveled-list migration requires a guarded root binding")},
        {leveled("LVLI").sub("LVLD", {0x85}).config({{"chance_path", "LVLC/1:Chance none"}, {"flags_path", "LVLI/2:Flags"}}),
         failed(id, "Oblivion leveled-list chance_path does not match the guarded record")},
        {leveled("LVLI").sub("LVLD", {0x85}).config({{"chance_path", "LVLI/1:Chance none"}}),
         failed(id, "Oblivion leveled-list migration requires flags_path")},
        {leveled("LVLN").sub("LVLD", {0x85}), failed(id, "Oblivion leveled-list migration requires a guarded root binding")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);
}

// ---- reference -----------------------------------------------------------------------------

TEST(OblivionReferenceAfterLoad, RemovesXpciEvenFromDeletedReferences) {
    // XPCI is removed even from a deleted record, and for ACHR as well as REFR; unused_path must
    // name the record's own signature.
    const OblivionReferenceAfterLoad h;
    const std::string id(OblivionReferenceAfterLoad::kId);
    auto deleted = at_root("REFR", kOblivion, {{"unused_path", "REFR/11:Unused/0:Unused"}}).sub("XPCI", {0});
    deleted.record_flags = kDeleted;
    EXPECT_EQ(mutation_texts(deleted.run(h)), (Strings{"remove_first REFR XPCI"}));
    EXPECT_EQ(mutation_texts(at_root("ACHR", kOblivion, {{"unused_path", "ACHR/2:Unused/0:Unused"}})
                                 .sub("NAME", Bytes(4, 0))
                                 .sub("XPCI", {0})
                                 .run(h)),
              (Strings{"remove_first ACHR XPCI"}));

    // A reference without XPCI answers none. The signature is checked before the configuration,
    // since ACRE with no configuration reports its signature; a Fallout New Vegas identity fails
    // the binding check.
    const CallCase cases[] = {
        {at_root("REFR", kOblivion, {{"unused_path", "REFR/11:Unused/0:Unused"}}).sub("NAME", Bytes(4, 0)), "none"},
        {at_root("REFR", kOblivion, {{"unused_path", "ACHR/2:Unused/0:Unused"}}).sub("XPCI", {0}),
         failed(id, "Oblivion reference migration path does not match the record")},
        {at_root("REFR", kOblivion).sub("XPCI", {0}), failed(id, "Oblivion reference migration requires unused_path")},
        {at_root("ACRE", kOblivion).sub("XPCI", {0}), failed(id, "Oblivion reference migration requires ACHR or REFR")},
        {at_root("REFR", kFalloutNv).sub("XPCI", {0}),
         failed(id, "Oblivion reference migration requires a guarded root binding")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);
}

// ---- cell ----------------------------------------------------------------------------------

HandlerCall oblivion_cell(std::uint8_t flags) {
    // Builds a CELL whose DATA is a single flags byte, with the three configured paths.
    return at_root("CELL", kOblivion,
                      {{"data_path", "CELL/2:Flags"}, {"grid_path", "CELL/3:Grid"}, {"lighting_path", "CELL/4:Lighting"}})
        .sub("DATA", {flags});
}

TEST(OblivionCellAfterLoad, AddsLightingOrGridAndAsksForWater) {
    const OblivionCellAfterLoad h;
    const std::string id(OblivionCellAfterLoad::kId);
    // Flags 0x01 get a 36-byte zeroed lighting block inserted, and flags 0x00 get an 8-byte grid
    // instead; an existing XCLL or XCLC means nothing is inserted.
    const auto interior = oblivion_cell(0x01).run(h);
    EXPECT_EQ(mutation_texts(interior), (Strings{"insert_raw CELL/4:Lighting 36"}));
    EXPECT_EQ(answered_bytes(interior), Bytes(36, 0));
    EXPECT_EQ(mutation_texts(oblivion_cell(0x00).run(h)), (Strings{"insert_raw CELL/3:Grid 8"}));

    // Even a deleted cell fails first on its missing configuration.
    auto deleted_unconfigured = oblivion_cell(0x00).config(nullptr);
    deleted_unconfigured.record_flags = kDeleted;
    const CallCase cases[] = {
        {oblivion_cell(0x01).sub("XCLL", Bytes(36, 0)), "none"},
        {oblivion_cell(0x00).sub("XCLC", Bytes(8, 0)), "none"},
        {deleted_unconfigured, failed(id, "Oblivion cell migration requires data_path")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);

    // With a resolver, a cell that already has its grid is checked further: a resolver cell answer
    // of 1 turns DATA 0x00 into 0x02 and leaves 0x02 as it is, while an answer of 2 changes
    // nothing.
    auto resolver = std::make_shared<FakeResolver>();
    resolver->cell = 1;
    const OblivionCellAfterLoad resolving(resolver);
    const auto r = oblivion_cell(0x00).sub("XCLC", Bytes(8, 0)).run(resolving);
    EXPECT_EQ(mutation_texts(r), (Strings{"replace CELL/2:Flags 1 @0"}));
    EXPECT_EQ(answered_bytes(r), Bytes{0x02});
    EXPECT_EQ(describe(oblivion_cell(0x02).sub("XCLC", Bytes(8, 0)).run(resolving)), "none");
    resolver->cell = 2;
    EXPECT_EQ(describe(oblivion_cell(0x00).sub("XCLC", Bytes(8, 0)).run(resolving)), "none");
}

// ---- effect items --------------------------------------------------------------------------

HandlerCall effect_item(std::string_view signature, Bytes payload) {
    // SPEL with EFID at index 0 and the item subrecord at index 1, bound to the EFIT path and
    // pointed at subrecord 1.
    auto call = at_root("SPEL", kOblivion).sub("EFID", text("FIDG")).sub(signature, std::move(payload));
    call.at("SPEL/3:Effects/repeat/0:Effect/1:EFIT", "def.after_load").in_subrecord(1);
    return call;
}

TEST(OblivionEfitAfterLoad, StoresTheResolvedAssociatedItem) {
    auto resolver = std::make_shared<FakeResolver>();
    const OblivionEfitAfterLoad h(resolver);
    const std::string id(OblivionEfitAfterLoad::kId);
    // A 24-byte EFIT whose first byte, 0x42, is the key the resolver looks up; that entry carries
    // effect flag 0x1000000 and associated item -2.
    Bytes efit(24, 0);
    efit[0] = 0x42;
    semantic::FormLinkInfo info;
    info.effect_flags = 0x1000000;
    info.associated_item = -2;
    resolver->effect_items[0x42] = info;
    // The answered payload carries the associated item as an i32 at offset 20.
    const auto r = effect_item("EFIT", efit).run(h);
    ASSERT_EQ(describe(r), "payload");
    EXPECT_EQ(le_at<std::int32_t>(answered_bytes(r), 20), -2);

    // 2^32 does not fit in an i32, and the handler fails rather than truncating it.
    resolver->effect_items[0x42].associated_item = std::int64_t{1} << 32;
    EXPECT_EQ(describe(effect_item("EFIT", efit).run(h)), failed(id, "resolved associated item 4294967296 exceeds i32"));
    // Without the 0x1000000 bit the EFIT stays as it is.
    resolver->effect_items[0x42].effect_flags = 0x0FFFFFF;
    EXPECT_EQ(describe(effect_item("EFIT", efit).run(h)), "none");

    // Payload size, game and writable record are each checked, and a handler built without a
    // resolver answers none.
    const CallCase cases[] = {
        {effect_item("EFIT", Bytes(20, 0)), failed(id, "Oblivion EFIT migration requires a 24-byte payload, got 20 bytes of EFIT")},
        {effect_item("EFIT", efit).for_game(kFallout3), failed(id, "Oblivion EFIT migration is only valid for Oblivion")},
        {effect_item("EFIT", efit).no_record(), failed(id, "Oblivion EFIT migration requires a writable record")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);
    EXPECT_EQ(describe(effect_item("EFIT", efit).run(OblivionEfitAfterLoad())), "none");
}

TEST(VerifyOblivionEfixAfterLoad, AcceptsOnlyEfix) {
    // The verifier answers none for EFIX, fails on any other signature, and checks the game and
    // the subrecord bounds.
    const VerifyOblivionEfixAfterLoad h;
    const std::string id(VerifyOblivionEfixAfterLoad::kId);
    const CallCase cases[] = {
        {effect_item("EFIX", Bytes(16, 0)), "none"},
        {effect_item("EFIT", Bytes(24, 0)), failed(id, "Oblivion EFIX verifier received EFIT")},
        {effect_item("EFIX", {}).for_game(1), failed(id, "Oblivion EFIX verifier is only valid for Oblivion")},
        {effect_item("EFIX", {}).in_subrecord(7), failed(id, "source subrecord index 7 is out of bounds")},
    };
    for (const auto& c : cases) EXPECT_EQ(describe(c.call.run(h)), c.expected);
}

// The built-in registry holds every handler of the family, as the family makes it, without a
// resolver: an Oblivion cell with nothing missing asks no resolver and answers nothing.
TEST(OlderGameMigrations, BuiltInRegistryHoldsTheFamily) {
    // Every factory id must be registered, and each registered handler answers none to an AfterSet
    // call on an unrelated record.
    const auto registry = handlers::builtin_registry();
    for (const auto& entry : older_game_migration_factories()) {
        const auto* h = registry.find(entry.id);
        ASSERT_NE(h, nullptr) << entry.id;
        EXPECT_EQ(describe(at_root("NONE", kOblivion).as(semantic::InvocationKind::AfterSet).run(*h)), "none") << entry.id;
    }
    // The registry's cell handler has no resolver, so a cell that has both its grid and flags
    // answers none instead of consulting one.
    const auto* cell = registry.find(OblivionCellAfterLoad::kId);
    EXPECT_EQ(describe(oblivion_cell(0x00).sub("XCLC", Bytes(8, 0)).run(*cell)), "none");
}

}  // namespace oblivion_migrations_cases
}  // namespace
}  // namespace orvex::handlers
