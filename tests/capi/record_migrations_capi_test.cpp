// Opening records for editing under packages that bind the Skyrim, shared and legacy after-load
// migrations: what finishing the editor gives, that a migrated record opens unchanged, and that a
// record the verifiers refuse cannot be opened.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "after_load_package.hpp"

namespace {

using namespace orvex::test;

const std::string kSkyrimRecords =
    "record WEAP \"Weapon\"\n" + after_load_binding("migrate.skyrim_weapon_flags", "{\"anchor_path_suffix\": \"/29:Data\"}", 2) +
    "  subrecord EDID \"Editor ID\": zstring\n" + fillers(1, 28) +
    "  subrecord DNAM \"Data\": bytes\n"
    "record DOBJ \"Default Object Manager\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord DNAM \"Objects\"\n"
    "    bytes\n" +
    after_load_binding("migrate.remove_empty_default_objects", "{}", 6) +
    "record ALCH \"Ingestible\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n" +
    fillers(1, 13) +
    "  repeat \"Effects\"\n"
    "    sequence \"Effect\"\n"
    "      subrecord EFID \"Base Effect\": formid(MGEF)\n"
    "      subrecord EFIT \"EFIT\"\n" +
    after_load_binding("verify.inert_modern_efit_after_load", "{\"expected_payload_size\": 12}", 8) +
    "        bytes\n";

const std::string kNewVegasRecords =
    "record PACK \"Package\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  repeat \"Conditions\"\n"
    "    subrecord CTDA \"Condition\"\n" +
    after_load_binding("migrate.legacy_ctda_run_on", "{}", 6) + "      bytes\n";

// Records whose migrations answer mutation lists, bound with the configurations of the built-in
// package.
const std::string kSkyrimMutationRecords =
    "record REFR \"Placed Object\"\n" +
    after_load_binding("migrate.skyrim_reference_after_load",
         "{\"lock_path\": \"REFR/37:Lock Data\", \"lock_level_path\": \"REFR/37:Lock Data/payload/0:Level\", "
         "\"portal_path\": \"REFR/8:Room Portal (unused)\"}",
         2) +
    "  subrecord EDID \"Editor ID\": zstring\n" + fillers(1, 7) + "  subrecord XPTL \"Room Portal (unused)\": bytes\n" +
    fillers(9, 28) +
    "  subrecord XLOC \"Lock Data\"\n"
    "    struct\n"
    "      uint8 \"Level\"\n"
    "      bytes \"Rest\"\n"
    "record CELL \"Cell\"\n" +
    after_load_binding("migrate.skyrim_cell_after_load", "{\"data_path\": \"CELL/2:Flags\", \"water_height_path\": \"CELL/9:Water Height\"}", 2) +
    "  subrecord EDID \"Editor ID\": zstring\n" + fillers(1, 1) + "  subrecord DATA \"Flags\": bytes\n" + fillers(3, 6) +
    "  subrecord XCLW \"Water Height\": float32\n"
    "record LIGH \"Light\"\n" +
    after_load_binding("migrate.light_defaults", "{\"data_path\": \"LIGH/7:DATA\", \"fade_path\": \"LIGH/8:Fade value\"}", 2) +
    "  subrecord EDID \"Editor ID\": zstring\n" + fillers(1, 6) + "  subrecord DATA \"DATA\": bytes\n" +
    "  subrecord FNAM \"Fade value\": float32\n"
    "record MESG \"Message\"\n" +
    after_load_binding("migrate.message_display_time", "{\"display_time_path\": \"MESG/6:Display Time\", \"flags_path\": \"MESG/5:Flags\"}", 2) +
    "  subrecord EDID \"Editor ID\": zstring\n" + fillers(1, 4) + "  subrecord DNAM \"Flags\": uint32\n" +
    "  subrecord TNAM \"Display Time\": uint32\n"
    "record ALCH \"Ingestible\"\n" +
    after_load_binding("migrate.remove_orphaned_keyword_array", "{\"keyword_path\": \"ALCH/4:Keywords\"}", 2) +
    "  subrecord EDID \"Editor ID\": zstring\n" + fillers(1, 2) + "  subrecord KSIZ \"Keyword Count\": uint32\n" +
    "  subrecord KWDA \"Keywords\": bytes\n"
    "record ARMA \"Armor Addon\"\n" +
    after_load_binding("verify.inert_body_template_after_load", "{}", 2) + "  subrecord EDID \"Editor ID\": zstring\n"
    "record RACE \"Race\"\n" +
    after_load_binding("verify.inert_body_template_after_load", "{}", 2) + "  subrecord EDID \"Editor ID\": zstring\n";

const std::string kFallout4Records =
    "record LVLI \"Leveled Item\"\n" +
    after_load_binding("migrate.fallout_leveled_list_after_load",
         "{\"entries_path\": \"LVLI/7:Leveled List Entries\", "
         "\"entry_path\": \"LVLI/7:Leveled List Entries/repeat/0:Leveled List Entry/0:Base Data\", "
         "\"modern_form_version\": 69, \"chance_none_offset\": 10}",
         2) +
    "  subrecord EDID \"Editor ID\": zstring\n" + fillers(1, 6) +
    "  repeat \"Leveled List Entries\"\n"
    "    sequence \"Leveled List Entry\"\n"
    "      subrecord LVLO \"Base Data\": bytes\n"
    "      subrecord COED \"Extra Data\": bytes\n";

const std::string kFallout3Records =
    "record PACK \"Package\"\n" +
    after_load_binding("migrate.legacy_package_after_load",
         "{\"general_path\": \"PACK/1:General\", \"type_path\": \"PACK/1:General/payload/1:Type\", "
         "\"locations_path\": \"PACK/2:Locations\", \"location_path\": \"PACK/2:Locations/0:Location 1\", "
         "\"location_type_path\": \"PACK/2:Locations/0:Location 1/payload/0:Type\", \"target_path\": \"PACK/4:Target 1\", "
         "\"eat_marker_path\": \"PACK/8:Eat Marker\", "
         "\"follow_radius_path\": \"PACK/10:Follow - Start Location - Trigger Radius\", "
         "\"patrol_flags_path\": \"PACK/11:Patrol Flags\"}",
         2) +
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord PKDT \"General\"\n"
    "    struct\n"
    "      uint32 \"Flags\"\n"
    "      uint8 \"Type\"\n"
    "      bytes \"Rest\"\n"
    "  sequence \"Locations\"\n"
    "    subrecord PLDT \"Location 1\"\n"
    "      struct\n"
    "        uint32 \"Type\"\n"
    "        bytes \"Rest\"\n"
    "    subrecord PLD2 \"Location 2\": bytes\n"
    "  subrecord PSDT \"Schedule\": bytes\n"
    "  subrecord PTDT \"Target 1\": bytes\n" +
    fillers(5, 3) + "  subrecord PKED \"Eat Marker\": bytes\n" + fillers(9, 1) +
    "  subrecord PKFD \"Follow - Start Location - Trigger Radius\": bytes\n"
    "  subrecord PKPT \"Patrol Flags\": bytes\n";

const std::string kNewVegasInfoRecords =
    "record INFO \"Dialog Response\"\n" +
    after_load_binding("migrate.legacy_info_after_load",
         "{\"data_path\": \"INFO/0:DATA\", \"unused_sound_path\": \"INFO/12:Unused\", "
         "\"speech_challenge_path\": \"INFO/16:Speech Challenge\"}",
         2) +
    "  subrecord DATA \"DATA\": bytes\n" + fillers(1, 11) + "  subrecord SNDD \"Unused\": bytes\n" + fillers(13, 3) +
    "  subrecord DNAM \"Speech Challenge\": bytes\n";

TEST(RecordMigrationsCapi, SkyrimPayloadMigrationsAndVerifiers) {
    const AfterLoadPackage m("skyrim_se", ORVEX_GAME_SKYRIM_SE, 1.7f, kSkyrimRecords);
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
    const AfterLoadPackage m("fallout_nv", ORVEX_GAME_FALLOUT_NV, 1.34f, kNewVegasRecords);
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

TEST(RecordMigrationsCapi, SkyrimMutationMigrations) {
    const AfterLoadPackage m("skyrim_se", ORVEX_GAME_SKYRIM_SE, 1.7f, kSkyrimMutationRecords);
    ASSERT_NE(m.context, nullptr) << orvex_last_error();
    using Texts = std::vector<std::string>;

    EXPECT_EQ(m.migrated("REFR", m.plugin("REFR", {subrecord("XPTL", Bytes(4, 1)), subrecord("XLOC", {0, 7, 7})})),
              Texts{"XLOC 01 07 07"});
    EXPECT_EQ(m.migrated("CELL", m.plugin("CELL", {subrecord("DATA", {0x02})})),
              (Texts{"DATA 02 00", "XCLW" + hex(lef32(std::numeric_limits<float>::max()))}));
    EXPECT_EQ(m.migrated("CELL", m.plugin("CELL", {subrecord("XCLW", le32(0xFF7FFFFF))})), Texts{"XCLW 00 00 00 00"});

    Bytes light(48, 0);
    Bytes defaults = light;
    std::memcpy(defaults.data() + 16, lef32(1.0f).data(), 4);
    std::memcpy(defaults.data() + 20, lef32(90.0f).data(), 4);
    EXPECT_EQ(m.migrated("LIGH", m.plugin("LIGH", {subrecord("DATA", light)})),
              (Texts{"DATA" + hex(defaults), "FNAM" + hex(lef32(1.0f))}));
    EXPECT_EQ(m.open_error("LIGH", m.plugin("LIGH", {subrecord("DATA", Bytes(32, 0))})),
              "semantic handler migrate.light_defaults failed: light DATA has invalid length 32 for SkyrimSe");

    EXPECT_EQ(m.migrated("MESG", m.plugin("MESG", {subrecord("DNAM", le32(1)), subrecord("TNAM", le32(2))})),
              Texts{"DNAM 01 00 00 00"});
    EXPECT_EQ(m.migrated("MESG", m.plugin("MESG", {subrecord("DNAM", le32(4))})), Texts{"DNAM 05 00 00 00"});
    EXPECT_EQ(m.migrated("MESG", m.plugin("MESG", {subrecord("EDID", zstr("M"))})), (Texts{"EDID 4D 00", "DNAM 01 00 00 00"}));

    EXPECT_EQ(m.migrated("ALCH", m.plugin("ALCH", {subrecord("EDID", zstr("A")), subrecord("KWDA", le32(0x123))})),
              Texts{"EDID 41 00"});
    EXPECT_EQ(m.migrated("ALCH", m.plugin("ALCH", {subrecord("KSIZ", le32(1)), subrecord("KWDA", le32(0x123))})),
              (Texts{"KSIZ 01 00 00 00", "KWDA 23 01 00 00"}));
    EXPECT_EQ(m.migrated("ARMA", m.plugin("ARMA", {subrecord("EDID", zstr("A"))})), Texts{"EDID 41 00"});
    EXPECT_EQ(m.migrated("RACE", m.plugin("RACE", {subrecord("EDID", zstr("R"))})), Texts{"EDID 52 00"});
}

TEST(RecordMigrationsCapi, LegacyAndFallout4MutationMigrations) {
    using Texts = std::vector<std::string>;
    {
        const AfterLoadPackage m("fallout_4", ORVEX_GAME_FALLOUT_4, 1.0f, kFallout4Records);
        ASSERT_NE(m.context, nullptr) << orvex_last_error();
        Bytes chance(12, 0x11);
        chance[10] = 25;
        Bytes fixed = chance;
        fixed[10] = 0;
        const Bytes old = m.plugin("LVLI", {subrecord("LVLO", chance), subrecord("LVLO", Bytes(8, 7))}, {.form_version = 68});
        EXPECT_EQ(m.migrated("LVLI", old), (Texts{"LVLO" + hex(fixed), "LVLO 07 07 07 07 07 07 07 07 00 00 00"}));
        const Bytes current = m.plugin("LVLI", {subrecord("LVLO", chance)}, {.form_version = 69});
        EXPECT_EQ(m.migrated("LVLI", current), Texts{"LVLO" + hex(chance)});
    }
    {
        const AfterLoadPackage m("fallout_3", ORVEX_GAME_FALLOUT_3, 0.94f, kFallout3Records);
        ASSERT_NE(m.context, nullptr) << orvex_last_error();
        EXPECT_EQ(m.migrated("PACK", m.plugin("PACK", {subrecord("EDID", zstr("P")), subrecord("PKDT", {0, 0, 0, 0, 13, 0, 0, 0})})),
                  (Texts{"EDID 50 00", "PKDT 00 00 00 00 0D 00 00 00", "PLDT 06 00 00 00 00 00 00 00 00 00 00 00",
                         "PKPT 00 00"}));
    }
    {
        const AfterLoadPackage m("fallout_nv", ORVEX_GAME_FALLOUT_NV, 1.34f, kNewVegasInfoRecords);
        ASSERT_NE(m.context, nullptr) << orvex_last_error();
        EXPECT_EQ(m.migrated("INFO", m.plugin("INFO", {subrecord("DATA", {3, 0, 0}), subrecord("SNDD", le32(5)),
                                                       subrecord("DNAM", le32(6))})),
                  Texts{"DATA 00 00 00"});
        EXPECT_EQ(m.migrated("INFO", m.plugin("INFO", {subrecord("DATA", {1, 0, 0x80}), subrecord("DNAM", le32(6))})),
                  (Texts{"DATA 01 00 80", "DNAM 06 00 00 00"}));
    }
}

}  // namespace
