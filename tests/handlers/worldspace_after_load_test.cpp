// The worldspace, file-header and region after-load migrations.
#include <gtest/gtest.h>

#include <limits>

#include "after_load_fixtures.hpp"
#include "handlers/fixup/worldspace_after_load.hpp"
#include "handlers/builtin.hpp"

namespace orvex::handlers {
namespace {
namespace worldspace_after_load_cases {

using namespace fixtures;
using testing::HandlerCall;

// Builds an after-load call on a WRLD record with an empty configuration and the subrecords EDID,
// OFST, RNAM, CLSZ and RNAM in that order. RNAM appears twice, so each expectation that names RNAM
// once shows the handler emits a single remove_first for it.
HandlerCall worldspace(std::uint8_t game, std::string path = "WRLD") {
    auto call = after_load("WRLD", game, std::move(path));
    call.config(nlohmann::json::object())
        .sub("EDID", {'W', 0})
        .sub("OFST", {1, 2, 3, 4})
        .sub("RNAM", {5})
        .sub("CLSZ", {6})
        .sub("RNAM", {7});
    return call;
}

// The built-in handler chooses by game which subrecords to drop. Skyrim LE drops RNAM, Fallout 4
// and its VR edition drop RNAM then CLSZ, Starfield drops OFST then CLSZ, and Fallout 76 drops
// nothing.
TEST(WorldspaceAfterLoad, DropsCacheDataByGame) {
    // The load-order position is left empty and the second flag is on; the registry's instance
    // matches this setup, as the last test shows.
    const WorldspaceAfterLoad built_in(std::nullopt, true);
    const std::string rnam = "mutations:remove_first WRLD RNAM";
    struct Row {
        std::uint8_t game;
        std::string want;
    };
    const Row rows[] = {
        {kSkyrimLe, rnam},
        // Without the plugin's load-order position, Skyrim SE and VR keep their RNAM.
        {kSkyrimSe, "none"},
        {kSkyrimVr, "none"},
        {kFallout4, "mutations:remove_first WRLD RNAM; remove_first WRLD CLSZ"},
        {kFallout4Vr, "mutations:remove_first WRLD RNAM; remove_first WRLD CLSZ"},
        {kFallout76, "none"},
        {kStarfield, "mutations:remove_first WRLD OFST; remove_first WRLD CLSZ"},
    };
    // The game is streamed as an int so a failing row names its game rather than a raw byte
    // character.
    for (const auto& row : rows) EXPECT_EQ(show(worldspace(row.game).run(built_in)), row.want) << int(row.game);

    // Position 0 makes Skyrim SE and VR drop RNAM like LE, while position 3 leaves SE unchanged,
    // so only some positions trigger the removal.
    EXPECT_EQ(show(worldspace(kSkyrimSe).run(WorldspaceAfterLoad(0, true))), rnam);
    EXPECT_EQ(show(worldspace(kSkyrimVr).run(WorldspaceAfterLoad(0, true))), rnam);
    EXPECT_EQ(show(worldspace(kSkyrimSe).run(WorldspaceAfterLoad(3, true))), "none");
    // With the second flag off, Starfield's OFST/CLSZ removal is not emitted.
    EXPECT_EQ(show(worldspace(kStarfield).run(WorldspaceAfterLoad(std::nullopt, false))), "none");

    // A deleted worldspace is migrated like a live one; one without the data needs nothing.
    auto deleted = worldspace(kSkyrimLe);
    deleted.record_flags = kDeleted;
    EXPECT_EQ(show(deleted.run(built_in)), rnam);
    // A worldspace carrying none of the cached subrecords gives no mutations, so removals are
    // emitted only for subrecords that are present.
    auto bare = after_load("WRLD", kFallout4, "WRLD");
    EXPECT_EQ(show(bare.run(built_in)), "none");
}

// Checks the order of the guards: record kind and game first, then binding level, then record
// presence.
TEST(WorldspaceAfterLoad, GuardLevelAndRecordTexts) {
    const WorldspaceAfterLoad handler(std::nullopt, true);
    const std::string guard = failed(WorldspaceAfterLoad::kId, "worldspace migration requires a supported WRLD record");
    // A path with a subrecord suffix fails the supported-record guard even while bound to a
    // subrecord, so the record check runs before the level check.
    EXPECT_EQ(show(worldspace(kFallout4, "WRLD/0:Editor ID").in_subrecord(0).run(handler)), guard);
    EXPECT_EQ(show(worldspace(kOblivion).run(handler)), guard);
    EXPECT_EQ(show(worldspace(kMorrowind).run(handler)), guard);
    EXPECT_EQ(show(after_load("CELL", kFallout4, "CELL").run(handler)), guard);
    EXPECT_EQ(show(worldspace(kFallout4).in_subrecord(0).run(handler)),
              failed(WorldspaceAfterLoad::kId, "worldspace migration requires a record-level binding"));
    EXPECT_EQ(show(worldspace(kFallout4).no_record().run(handler)),
              failed(WorldspaceAfterLoad::kId, "worldspace migration requires a writable record"));
    // An AfterSet invocation returns none even for Morrowind with a bogus path, so kinds other
    // than after-load are ignored before any guard runs.
    EXPECT_EQ(show(worldspace(kMorrowind, "X").as(semantic::InvocationKind::AfterSet).run(handler)), "none");
}

TEST(OffsetDataAfterLoad, RemovesTheFirstOffsetSubrecord) {
    const RemoveWorldspaceOffsetDataAfterLoad worldspace_offsets(true);
    const RemoveOffsetDataAfterLoad header_offsets(true);
    const std::string_view wrld = RemoveWorldspaceOffsetDataAfterLoad::kId, tes4 = RemoveOffsetDataAfterLoad::kId;

    // Each TES4 header carries two OFST subrecords; the expected mutation removes only the first.
    auto header = [](std::uint8_t game) {
        auto call = after_load("TES4", game, "TES4");
        call.sub("HEDR", {0}).sub("OFST", {1}).sub("OFST", {2});
        return call;
    };
    // The deleted Fallout 3 header is still migrated, like a live one.
    auto deleted = header(kFallout3);
    deleted.record_flags = kDeleted;
    struct Row {
        HandlerCall call;
        const semantic::SemanticHandler& handler;
        std::string want;
    };
    // Oblivion worldspaces count as modern for offset cleanup but Morrowind does not. A WRLD
    // without OFST gives none, and a path with a subrecord suffix fails the record guard. The
    // header handler rejects a WRLD call as not a TES4 header.
    const Row rows[] = {
        {worldspace(kOblivion), worldspace_offsets, "mutations:remove_first WRLD OFST"},
        {worldspace(kSkyrimSe), worldspace_offsets, "mutations:remove_first WRLD OFST"},
        {after_load("WRLD", kSkyrimSe, "WRLD").sub("RNAM", {1}), worldspace_offsets, "none"},
        {header(kSkyrimSe), header_offsets, "mutations:remove_first TES4 OFST"},
        {deleted, header_offsets, "mutations:remove_first TES4 OFST"},
        {worldspace(kMorrowind), worldspace_offsets,
         failed(wrld, "worldspace offset cleanup requires a modern WRLD record")},
        {worldspace(kSkyrimSe, "WRLD/1:X"), worldspace_offsets,
         failed(wrld, "worldspace offset cleanup requires a modern WRLD record")},
        {worldspace(kSkyrimSe).in_subrecord(1), worldspace_offsets,
         failed(wrld, "worldspace offset cleanup requires a record-level binding")},
        {worldspace(kSkyrimSe).no_record(), worldspace_offsets,
         failed(wrld, "worldspace offset cleanup requires a writable record")},
        {header(kMorrowind), header_offsets, failed(tes4, "offset-data removal is only valid for modern TES4 headers")},
        {worldspace(kSkyrimSe), header_offsets, failed(tes4, "offset-data removal is only valid for modern TES4 headers")},
        {header(kStarfield).in_subrecord(1), header_offsets,
         failed(tes4, "offset-data removal requires a record-level binding")},
        {header(kStarfield).no_record(), header_offsets, failed(tes4, "offset-data removal requires a writable record")},
    };
    for (const auto& row : rows) EXPECT_EQ(show(row.call.run(row.handler)), row.want);

    // Constructing either handler with false turns the removal off, leaving no mutations.
    EXPECT_EQ(show(worldspace(kSkyrimSe).run(RemoveWorldspaceOffsetDataAfterLoad(false))), "none");
    EXPECT_EQ(show(header(kSkyrimSe).run(RemoveOffsetDataAfterLoad(false))), "none");
}

// The path targets the Region Point List Data inside the first Region Area of the repeated Region
// Areas.
constexpr const char* kRegionPath = "REGN/3:Region Areas/repeat/0:Region Area/1:Region Point List Data";

// RPDC (four zero bytes) sits at index 0 and RPLD at index 1, and the call is bound to index 1;
// the game defaults to Skyrim SE.
HandlerCall region(std::vector<std::uint8_t> points, std::uint8_t game = kSkyrimSe) {
    auto call = after_load("REGN", game, kRegionPath);
    call.config(nlohmann::json::object()).sub("RPDC", {0, 0, 0, 0}).sub("RPLD", std::move(points)).in_subrecord(1);
    return call;
}

// Each point is an (x, y) float pair. When the first point sorts after the last one, the whole
// list is reversed, not sorted. For example, (-5,0),(7,1),(-6,2) has first x -5 above last x -6,
// so it becomes (-6,2),(7,1),(-5,0), with the middle point kept in place.
TEST(RegionPointOrderAfterLoad, PutsThePointsIntoOneDirection) {
    const RegionPointOrderAfterLoad handler;
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    // Only formats the expected payload; the name reflects that each expectation lists the points
    // in reversed order.
    auto reversed = [](std::initializer_list<float> v) { return "payload:" + hex_text(f32_bytes(v)); };
    struct Row {
        HandlerCall call;
        std::string want;
    };
    const Row rows[] = {
        {region({}), "none"},
        {region(f32_bytes({5, 1})), "none"},
        {region(f32_bytes({3, 0, 2, 5, 1, 0})), reversed({1, 0, 2, 5, 3, 0})},
        {region(f32_bytes({1, 0, 3, 0})), "none"},
        // x close (difference 5e-5), y decides.
        {region(f32_bytes({2.00005f, 9, 2.0f, 4})), reversed({2.0f, 4, 2.00005f, 9})},
        {region(f32_bytes({2.00005f, 4, 2.0f, 9})), "none"},
        {region(f32_bytes({2.00005f, 9, 2.0f, 9.00001f})), "none"},
        // Rounded to six decimals, both points are equal.
        {region(f32_bytes({0.0000004f, 0, 0.0f, 0})), "none"},
        {region(f32_bytes({1.0000001f, 0, 1.0f, 0}), kOblivion), "none"},
        {region(f32_bytes({-5, 0, 7, 1, -6, 2})), reversed({-6, 2, 7, 1, -5, 0})},
        // A comparison that meets a NaN leaves the list as it is, so a second open changes nothing.
        {region(f32_bytes({nan, 0, 1, 0})), "none"},
        {region(f32_bytes({1, 0, nan, 0})), "none"},
        {region(f32_bytes({1, nan, 1, 0})), "none"},
        {region(f32_bytes({inf, 0, inf, 1})), "none"},
        {region(f32_bytes({inf, 0, 1, 0})), reversed({1, 0, inf, 0})},
    };
    // A failing row also prints the input RPLD bytes in hex.
    for (const auto& row : rows) EXPECT_EQ(show(row.call.run(handler)), row.want) << hex_text(row.call.subrecords[1].data);
}

// A 12-byte RPLD is rejected because it is not a whole number of 8-byte points. Binding to the
// 4-byte RPDC gives the same message, naming that subrecord.
TEST(RegionPointOrderAfterLoad, FrameTexts) {
    const RegionPointOrderAfterLoad handler;
    const std::string_view id = RegionPointOrderAfterLoad::kId;
    const std::string guard = failed(id, "region point ordering is only valid for modern REGN records");
    auto deleted = region(f32_bytes({3, 0, 1, 0}));
    deleted.record_flags = kDeleted;
    struct Row {
        HandlerCall call;
        std::string want;
    };
    // The deleted record is still reordered. A REGN path without a subrecord part, a REGNX path
    // and a WRLD path all fail the modern-REGN guard.
    const Row rows[] = {
        {region(std::vector<std::uint8_t>(12)), failed(id, "region point ordering requires 8-byte RPLD points, got 12 bytes of RPLD")},
        {region({}).in_subrecord(0), failed(id, "region point ordering requires 8-byte RPLD points, got 4 bytes of RPDC")},
        {region({}).in_subrecord(2), failed(id, "source subrecord index 2 is out of bounds")},
        {region({}).no_record(), failed(id, "region point ordering requires a writable record")},
        {deleted, "payload:" + hex_text(f32_bytes({1, 0, 3, 0}))},
        {region({}, kMorrowind), guard},
        {after_load("REGN", kSkyrimSe, "REGN").sub("RPLD", {}).in_subrecord(0), guard},
        {after_load("REGN", kSkyrimSe, "REGNX/1").sub("RPLD", {}).in_subrecord(0), guard},
        {after_load("WRLD", kSkyrimSe, "WRLD/1:X").sub("RPLD", {}).in_subrecord(0), guard},
    };
    for (const auto& row : rows) EXPECT_EQ(show(row.call.run(handler)), row.want);
    auto no_index = region({});
    // Clearing the subrecord index leaves no source subrecord to reorder, which gets its own
    // failure message.
    no_index.subrecord_index.reset();
    EXPECT_EQ(show(no_index.run(handler)), failed(id, "region point ordering requires a source subrecord"));
}

// Each of the six ids must be registered at version 1 and return none for an AfterSet call on an
// unrelated record.
TEST(FixupAfterLoadFactories, BuiltInRegistryHoldsTheHandlersInTheirInitialState) {
    const auto registry = handlers::builtin_registry();
    for (std::string_view id : {"migrate.worldspace_after_load", "migrate.remove_worldspace_offset_data",
                                "migrate.remove_offset_data", "migrate.region_point_order",
                                "migrate.fallout_scene_behavior_after_load", "migrate.fallout_reference_after_load"}) {
        const semantic::SemanticHandler* handler = registry.find(id);
        ASSERT_NE(handler, nullptr) << id;
        EXPECT_EQ(handler->version(), 1u);
        EXPECT_EQ(show(after_load("NONE", kSkyrimSe, "NONE").as(semantic::InvocationKind::AfterSet).run(*handler)),
                  "none")
            << id;
    }
    // The registered worldspace handler behaves like the (no position, flag on) instance: Skyrim
    // SE keeps everything and Starfield drops OFST and CLSZ. The registered offset remover is
    // enabled.
    EXPECT_EQ(show(worldspace(kSkyrimSe).run(*registry.find("migrate.worldspace_after_load"))), "none");
    EXPECT_EQ(show(worldspace(kStarfield).run(*registry.find("migrate.worldspace_after_load"))),
              "mutations:remove_first WRLD OFST; remove_first WRLD CLSZ");
    EXPECT_EQ(show(worldspace(kSkyrimSe).run(*registry.find("migrate.remove_worldspace_offset_data"))),
              "mutations:remove_first WRLD OFST");
}

}  // namespace worldspace_after_load_cases
}  // namespace
}  // namespace orvex::handlers
