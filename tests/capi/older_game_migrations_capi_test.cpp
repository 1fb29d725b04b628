// Opening Fallout 3 and Oblivion records under packages that bind the older games' after-load
// migrations: the finished record, and that a migrated record opens again unchanged.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "after_load_package.hpp"
#include "orvex.h"
#include "plugin_builder.hpp"

namespace {
namespace older_game_migrations_capi_cases {

using namespace orvex::test;
using Texts = std::vector<std::string>;

// Schema text for three Fallout 3 record types, each bound through after_load_binding to a
// migration whose JSON names the fields it works on. In each path the number before the name is
// the field's position in the list beneath. For CELL, EDID is 0, so CELL/1 is DATA and CELL/3 is
// XNAM. For WATR, Damage must sit at position 8 and the Visual Data choice at 9.
const std::string kFallout3Records =
    "record CELL \"Cell\"\n" +
    after_load_binding("migrate.fallout_cell_after_load",
         "{\"data_path\": \"CELL/1:Data\", \"water_height_path\": \"CELL/2:Water Height\", "
         "\"water_noise_path\": \"CELL/3:Water Noise Texture\"}",
         2) +
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord DATA \"Data\": uint8\n"
    "  subrecord XCLW \"Water Height\": float32 digits=none\n"
    "  subrecord XNAM \"Water Noise Texture\": zstring\n"
    "record EFSH \"Effect Shader\"\n" +
    after_load_binding("migrate.legacy_effect_shader_birth_ratios", "{\"data_path\": \"EFSH/1:Data\"}", 2) +
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord DATA \"Data\": bytes\n"
    "record WATR \"Water\"\n" +
    after_load_binding("migrate.legacy_water_after_load",
         "{\"damage_path\": \"WATR/8:Damage\", \"new_visual_path\": \"WATR/9:Visual Data/0:Visual Data\", "
         "\"old_visual_path\": \"WATR/9:Visual Data/1:Visual Data\"}",
         2) +
    "  subrecord EDID \"Editor ID\": zstring\n" + fillers(1, 7) +
    "  subrecord DATA \"Damage\" if=(equal (payload_length) 2): uint16\n"
    "  choice \"Visual Data\"\n"
    "    subrecord DNAM \"Visual Data\": bytes\n"
    "    subrecord DATA \"Visual Data\": bytes\n";

// PGRD's migration is told that a point is 16 bytes and that its connection count is at offset 12.
// The PGRI bytes field has its own binding, which describes 16-byte entries with a point index at
// 0 and coordinates at 4, 8 and 12. The points() and inter_cell() helpers below build data in
// exactly these layouts.
const std::string kOblivionRecords =
    "record PGRD \"Path Grid\"\n" +
    after_load_binding("migrate.oblivion_path_grid_after_load",
         "{\"points_path\": \"PGRD/1:Points\", \"auxiliary_path\": \"PGRD/2:Unknown\", "
         "\"connections_path\": \"PGRD/3:Point-to-Point Connections\", \"point_size\": 16, "
         "\"connection_count_offset\": 12}",
         2) +
    "  subrecord DATA \"Point Count\": uint16\n"
    "  subrecord PGRP \"Points\": bytes\n"
    "  subrecord PGAG \"Unknown\": bytes\n"
    "  subrecord PGRR \"Point-to-Point Connections\": bytes\n"
    "  subrecord PGRI \"Inter-Cell Connections\"\n"
    "    bytes\n" +
    after_load_binding("migrate.oblivion_inter_cell_connections_after_load",
         "{\"entry_size\": 16, \"point_offset\": 0, \"x_offset\": 4, \"y_offset\": 8, \"z_offset\": 12}", 6);

// Builds 124 bytes of 0x01 and then the two ratios as little-endian floats. The ratios therefore
// sit at offsets 124 and 128 of a 132-byte DATA.
Bytes shader_data(float first, float second) {
    Bytes data(124, 0x01);
    return cat({data, lef32(first), lef32(second)});
}

TEST(OlderGameMigrationsCapi, FalloutCellGetsItsWaterFields) {
    const AfterLoadPackage m("fallout_3", ORVEX_GAME_FALLOUT_3, 0.94f, kFallout3Records);
    ASSERT_NE(m.context, nullptr) << orvex_last_error();
    // A cell whose DATA is 0x02 gains XCLW and XNAM after its existing fields. The EDID and DATA
    // it already had come out unchanged.
    EXPECT_EQ(m.migrated("CELL", m.plugin("CELL", {subrecord("EDID", zstr("C")), subrecord("DATA", u8s({0x02}))})),
              (Texts{"EDID 43 00", "DATA 02", "XCLW FF FF 7F 7F", "XNAM 00"}));
    // A cell without water is left as it is.
    EXPECT_EQ(m.migrated("CELL", m.plugin("CELL", {subrecord("DATA", u8s({0x01}))})), (Texts{"DATA 01"}));
}

TEST(OlderGameMigrationsCapi, EffectShaderRatiosAreMultipliedOnce) {
    const AfterLoadPackage m("fallout_3", ORVEX_GAME_FALLOUT_3, 0.94f, kFallout3Records);
    ASSERT_NE(m.context, nullptr) << orvex_last_error();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Only the first row changes: both values are multiplied by 78 (0.25 becomes 19.5, 1.0 becomes
    // 78.0). The rows with a negative first ratio or a NaN second ratio must come out byte for
    // byte as they went in.
    const struct {
        float first, second, migrated_first, migrated_second;
    } cases[] = {
        {0.25f, 1.0f, 19.5f, 78.0f},
        {-0.5f, 0.01f, -0.5f, 0.01f},
        {1.0f / 78.0f, nan, 1.0f / 78.0f, nan},
    };
    // The comparison is of hex text, not of floats, so the NaN row passes when its bits come
    // through unchanged.
    for (const auto& c : cases) {
        // migrated() also opens the result again and expects no change.
        EXPECT_EQ(m.migrated("EFSH", m.plugin("EFSH", {subrecord("DATA", shader_data(c.first, c.second))})),
                  Texts{"DATA" + hex(shader_data(c.migrated_first, c.migrated_second))})
            << c.first;
    }
}

TEST(OlderGameMigrationsCapi, WaterDataIsSplit) {
    const AfterLoadPackage m("fallout_3", ORVEX_GAME_FALLOUT_3, 0.94f, kFallout3Records);
    ASSERT_NE(m.context, nullptr) << orvex_last_error();
    // The single DATA is 186 bytes: 184 visual bytes and then damage 7. It must come out as a
    // two-byte DATA holding the damage and a DNAM holding the visual bytes with the floats 1.0,
    // 0.5 and 0.25 appended.
    const Bytes visual(184, 0x11);
    EXPECT_EQ(m.migrated("WATR", m.plugin("WATR", {subrecord("EDID", zstr("W")), subrecord("DATA", cat({visual, le16(7)}))})),
              (Texts{"EDID 57 00", "DATA 07 00", "DNAM" + hex(cat({visual, lef32(1.0f), lef32(0.5f), lef32(0.25f)}))}));
}

// Each count gives one zeroed 16-byte point with the count at byte 12. For example, {2, 0} gives
// 32 bytes with byte 12 set to 2 and byte 28 set to 0.
Bytes points(std::initializer_list<std::uint8_t> counts) {
    Bytes out;
    for (std::uint8_t c : counts) {
        Bytes point(16, 0);
        point[12] = c;
        out = cat({out, point});
    }
    return out;
}

// One 16-byte entry: the point index, a second uint16, then x, y = 2.0 and z = 3.0 at offsets 4, 8
// and 12.
Bytes inter_cell(std::uint16_t point, std::uint16_t extra, float x) {
    return cat({le16(point), le16(extra), lef32(x), lef32(2.0f), lef32(3.0f)});
}

TEST(OlderGameMigrationsCapi, OblivionPathGridIsNormalised) {
    const AfterLoadPackage m("oblivion", ORVEX_GAME_OBLIVION, 1.0f, kOblivionRecords);
    ASSERT_NE(m.context, nullptr) << orvex_last_error();
    // Point 0 claims 2 connections, but PGRR holds the real one (1) followed by 0xFFFF. Both PGRI
    // entries are for point 1 and differ only in their second field and in x (1.0 against
    // 1.0000001). Point 0's count must drop to 1, PGRR must keep only 01 00, PGAG must appear as
    // one zero byte, and only the later PGRI entry must remain.
    const Bytes plugin = m.plugin(
        "PGRD", {subrecord("DATA", le16(2)), subrecord("PGRP", points({2, 0})), subrecord("PGRR", cat({le16(1), le16(0xFFFF)})),
                 subrecord("PGRI", cat({inter_cell(1, 0xAAAA, 1.0f), inter_cell(1, 0xBBBB, 1.0000001f)}))});
    // The auxiliary bits are added, the unused slot goes, the earlier duplicate connection goes;
    // the compressed flag that the migration sets is cleared again when the editor finishes.
    EXPECT_EQ(m.migrated("PGRD", plugin),
              (Texts{"DATA 02 00", "PGRP" + hex(points({1, 0})), "PGAG 00", "PGRR 01 00", "PGRI" + hex(inter_cell(1, 0xBBBB, 1.0000001f))}));
}

}  // namespace older_game_migrations_capi_cases
}  // namespace
