// Opening records for editing under packages that bind the Skyrim, shared and legacy after-load
// migrations: what finishing the editor gives, that a migrated record opens unchanged, and that a
// record the verifiers refuse cannot be opened.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "migration_package.hpp"
#include "orvex.h"
#include "plugin_builder.hpp"

namespace {

using namespace orvex::test;

const std::string kSkyrimRecords =
    "record WEAP \"Weapon\"\n" + bind("migrate.skyrim_weapon_flags", "{\"anchor_path_suffix\": \"/29:Data\"}", 2) +
    "  subrecord EDID \"Editor ID\": zstring\n" + fillers(1, 28) +
    "  subrecord DNAM \"Data\": bytes\n"
    "record DOBJ \"Default Object Manager\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord DNAM \"Objects\"\n"
    "    bytes\n" +
    bind("migrate.remove_empty_default_objects", "{}", 6) +
    "record ALCH \"Ingestible\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n" +
    fillers(1, 13) +
    "  repeat \"Effects\"\n"
    "    sequence \"Effect\"\n"
    "      subrecord EFID \"Base Effect\": formid(MGEF)\n"
    "      subrecord EFIT \"EFIT\"\n" +
    bind("verify.inert_modern_efit_after_load", "{\"expected_payload_size\": 12}", 8) +
    "        bytes\n";

const std::string kNewVegasRecords =
    "record PACK \"Package\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  repeat \"Conditions\"\n"
    "    subrecord CTDA \"Condition\"\n" +
    bind("migrate.legacy_ctda_run_on", "{}", 6) + "      bytes\n";

TEST(RecordMigrationsCapi, SkyrimPayloadMigrationsAndVerifiers) {
    const Migrations m("skyrim_se", ORVEX_GAME_SKYRIM_SE, 1.7f, kSkyrimRecords);
    ASSERT_NE(m.context, nullptr) << orvex_last_error();

    // Weapon flags 0x40 of the u16 at 12 and 0x100 of the u32 at 40 are cleared.
    Bytes dnam(100, 0);
    dnam[12] = 0x41;
    dnam[41] = 0x01;
    Bytes cleared(100, 0);
    cleared[12] = 0x01;
    EXPECT_EQ(m.migrated("WEAP", m.plugin("WEAP", {subrecord("EDID", zstr("Sword")), subrecord("DNAM", dnam)})),
              (std::vector<std::string>{"EDID 53 77 6F 72 64 00", "DNAM" + hex(cleared)}));
    // A deleted weapon is left as it is.
    EXPECT_EQ(m.subrecords(m.migrate("WEAP", m.plugin("WEAP", {subrecord("DNAM", dnam)}, {.flags = 0x20}))),
              std::vector<std::string>{"DNAM" + hex(dnam)});
    EXPECT_EQ(m.open_error("WEAP", m.plugin("WEAP", {subrecord("DNAM", Bytes(99, 0))})),
              "semantic handler migrate.skyrim_weapon_flags failed: Skyrim weapon cleanup requires a 100-byte DNAM "
              "payload, got 99 bytes of DNAM");

    // Empty default objects are dropped.
    const Bytes objects = cat({str("AACT"), le32(0x14), le32(0), le32(0x15), str("BBCT"), le32(0x16)});
    EXPECT_EQ(m.migrated("DOBJ", m.plugin("DOBJ", {subrecord("DNAM", objects)})),
              std::vector<std::string>{"DNAM" + hex(cat({str("AACT"), le32(0x14), str("BBCT"), le32(0x16)}))});

    // EFIT sizes: 12 bytes open, 16 bytes refuse the open.
    const Bytes twelve = cat({lef32(5.0f), le32(0), le32(10)});
    EXPECT_EQ(m.migrated("ALCH", m.plugin("ALCH", {subrecord("EFID", le32(0x3EB)), subrecord("EFIT", twelve)})),
              (std::vector<std::string>{"EFID EB 03 00 00", "EFIT" + hex(twelve)}));
    EXPECT_EQ(m.open_error("ALCH", m.plugin("ALCH", {subrecord("EFID", le32(0x3EB)), subrecord("EFIT", Bytes(16, 0))})),
              "semantic handler verify.inert_modern_efit_after_load failed: modern inert EFIT verifier expected 12 "
              "bytes, got 16");
}

TEST(RecordMigrationsCapi, LegacyConditionGetsItsRunOnField) {
    const Migrations m("fallout_nv", ORVEX_GAME_FALLOUT_NV, 1.34f, kNewVegasRecords);
    ASSERT_NE(m.context, nullptr) << orvex_last_error();
    Bytes old_condition(20, 0x00);
    old_condition[0] = 0x02;
    old_condition[8] = 0x48;
    Bytes current = old_condition;
    current[0] = 0x00;
    current.resize(28, 0);
    current[20] = 0x01;
    EXPECT_EQ(m.migrated("PACK", m.plugin("PACK", {subrecord("EDID", zstr("P")), subrecord("CTDA", old_condition),
                                                   subrecord("CTDA", Bytes(24, 0x01))})),
              (std::vector<std::string>{"EDID 50 00", "CTDA" + hex(current), "CTDA" + hex(Bytes(24, 0x01))}));
    EXPECT_EQ(m.open_error("PACK", m.plugin("PACK", {subrecord("CTDA", Bytes(22, 0x02))})),
              "semantic handler migrate.legacy_ctda_run_on failed: legacy CTDA payload has unsupported size 22");
}

}  // namespace
