// The after-load migrations through the record editor's C functions, with the built-in Skyrim SE
// package and with small packages that bind each migration where its games' packages do:
// opening, finishing and writing a record, then doing the same again with the written record,
// gives the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "compile.hpp"
#include "encode.hpp"
#include "orvex.h"
#include "package_source.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace {

using namespace orvex::test;

struct BuiltIn {
    OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
    OrvexSchemaPackage* package = orvex_schema_catalog_package(catalog, ORVEX_GAME_SKYRIM_SE);
    OrvexSemanticContext* context = orvex_semantic_context_new(package);
    ~BuiltIn() {
        orvex_semantic_context_free(context);
        orvex_schema_package_free(package);
        orvex_schema_catalog_free(catalog);
    }
};

// A package compiled from record sources for a game, with its context.
struct TestPackage {
    TempDir dir;
    OrvexSchemaPackage* package = nullptr;
    OrvexSemanticContext* context = nullptr;

    TestPackage(std::string_view game, const std::string& records) {
        const auto payload =
            orvex::tools::encode_payload(orvex::tools::compile_sources({{"test.schema", manifest_source(game) + records}}));
        const std::string path = dir.write("test.ovsc", orvex::tools::make_container(payload));
        package = orvex_schema_package_open(path.c_str());
        if (package != nullptr) context = orvex_semantic_context_new(package);
    }
    ~TestPackage() {
        orvex_semantic_context_free(context);
        orvex_schema_package_free(package);
    }
};

// The plugin written from the edited record 0x800, or the editor's failure text.
struct Edited {
    Bytes file;
    std::string error;
};

Edited edit_once(const OrvexSemanticContext* context, const Bytes& plugin_bytes, std::string_view signature,
                 OrvexGame game) {
    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(plugin_bytes.data(), plugin_bytes.size(), game);
    if (plugin == nullptr) return {{}, orvex_last_error()};
    OrvexRecordEditor* editor = orvex_record_editor_new(context, orvex_plugin_find_record(plugin, 0x800), false);
    if (editor == nullptr) {
        Edited failed{{}, orvex_last_error()};
        orvex_plugin_free(plugin);
        return failed;
    }
    OrvexWritableRecord* out = orvex_record_editor_finish(editor);
    orvex_record_editor_free(editor);
    orvex_plugin_free(plugin);
    if (out == nullptr) return {{}, orvex_last_error()};

    OrvexPluginWriter* writer = orvex_plugin_writer_new(game, 1.7f);
    OrvexWritableGroup* group = orvex_writable_group_new(reinterpret_cast<const uint8_t*>(signature.data()), 0);
    orvex_writable_group_add_record(group, out);
    orvex_plugin_writer_add_group(writer, group);
    size_t len = 0;
    uint8_t* bytes = orvex_plugin_writer_write_to_bytes(writer, &len);
    Edited written{Bytes(bytes, bytes + len), {}};
    orvex_bytes_free(bytes, len);
    orvex_plugin_writer_free(writer);
    return written;
}

// The subrecords of record 0x800 of the edited plugin, after checking that a second edit
// changes no byte.
std::string edit_twice(const OrvexSemanticContext* context, const Bytes& plugin_bytes, std::string_view signature,
                       OrvexGame game = ORVEX_GAME_SKYRIM_SE) {
    const Edited once = edit_once(context, plugin_bytes, signature, game);
    if (!once.error.empty()) return "failed:" + once.error;
    const Edited twice = edit_once(context, once.file, signature, game);
    EXPECT_EQ(twice.error, "");
    EXPECT_EQ(once.file, twice.file);

    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(once.file.data(), once.file.size(), game);
    const OrvexRecord* record = orvex_plugin_find_record(plugin, 0x800);
    std::string text;
    for (ptrdiff_t i = 0; record != nullptr && i < orvex_record_subrecord_count(record); ++i) {
        const OrvexSubRecord* sub = orvex_record_subrecord_get(record, i);
        uint8_t sig[4];
        orvex_subrecord_signature(sub, sig);
        const OrvexBytes data = orvex_subrecord_bytes(sub);
        text += std::string(reinterpret_cast<const char*>(sig), 4) + ":" + std::to_string(data.len) + " ";
        if (std::memcmp(sig, "RPLD", 4) == 0 && data.len >= 4) {
            float x = 0;
            std::memcpy(&x, data.data, 4);
            text += "x0=" + std::to_string(x) + " ";
        }
        if (std::memcmp(sig, "VNAM", 4) == 0 || std::memcmp(sig, "XLOC", 4) == 0) {
            text += "=";
            for (size_t k = 0; k < data.len; ++k) text += std::to_string(data.data[k]) + ",";
            text += " ";
        }
    }
    orvex_plugin_free(plugin);
    return text;
}

// A one-byte subrecord "Qnnn" that stands in for a field before the ones a test needs.
std::string filler_field(int i) {
    return fmt::format("  subrecord Q{:03} \"Field {}\": uint8\n", i % 1000, i);
}

Bytes one_record_plugin(std::string_view signature, const std::vector<Bytes>& subrecords) {
    return cat({tes4_header(), group_top(signature, {record(signature, subrecords, {.form_id = 0x800})})});
}

TEST(AfterLoadCapi, RegionPointListsAreOrderedOnOpen) {
    BuiltIn b;
    ASSERT_NE(b.context, nullptr) << orvex_last_error();
    const Bytes region = one_record_plugin(
        "REGN", {subrecord("EDID", zstr("Region")), subrecord("RCLR", le32(0)), subrecord("RPLI", le32(0)),
                 subrecord("RPLD", cat({lef32(3), lef32(0), lef32(2), lef32(5), lef32(1), lef32(0)}))});
    EXPECT_EQ(edit_twice(b.context, region, "REGN"), "EDID:7 RCLR:4 RPLI:4 RPLD:24 x0=1.000000 ");

    // A NaN coordinate leaves the list as stored, however often the record is opened.
    const Bytes with_nan = one_record_plugin(
        "REGN", {subrecord("EDID", zstr("Region")), subrecord("RCLR", le32(0)), subrecord("RPLI", le32(0)),
                 subrecord("RPLD", cat({lef32(std::numeric_limits<float>::quiet_NaN()), lef32(0), lef32(1), lef32(0)}))});
    EXPECT_EQ(edit_twice(b.context, with_nan, "REGN"), "EDID:7 RCLR:4 RPLI:4 RPLD:16 x0=nan ");

    const Bytes odd = one_record_plugin("REGN", {subrecord("EDID", zstr("Region")), subrecord("RCLR", le32(0)),
                                                 subrecord("RPLI", le32(0)), subrecord("RPLD", Bytes(12, 0))});
    EXPECT_EQ(edit_twice(b.context, odd, "REGN"),
              "failed:semantic handler migrate.region_point_order failed: region point ordering requires 8-byte RPLD "
              "points, got 12 bytes of RPLD");
}

TEST(AfterLoadCapi, SkyrimWorldspaceKeepsItsLargeReferences) {
    BuiltIn b;
    ASSERT_NE(b.context, nullptr) << orvex_last_error();
    // Cell (0, 0) with one reference 0x14 in cell (1, 2).
    const Bytes cell = cat({le16(0), le16(0), le32(1), le32(0x14), le16(1), le16(2)});
    const Bytes world = one_record_plugin("WRLD", {subrecord("EDID", zstr("World")), subrecord("RNAM", cell)});
    EXPECT_EQ(edit_twice(b.context, world, "WRLD"), "EDID:6 RNAM:16 ");
    // The offset table goes before the record is decoded.
    const Bytes with_offsets = one_record_plugin(
        "WRLD", {subrecord("EDID", zstr("World")), subrecord("RNAM", cell), subrecord("OFST", Bytes(7, 9))});
    EXPECT_EQ(edit_twice(b.context, with_offsets, "WRLD"), "EDID:6 RNAM:16 ");
}

const std::string kWorldspace =
    "record WRLD \"Worldspace\"\n"
    "  bind \"def.after_load\" built_in \"migrate.worldspace_after_load\" 1 {}\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord RNAM \"Large References\": bytes\n"
    "  subrecord CLSZ \"Cell Sizes\": bytes\n"
    "  subrecord OFST \"Offset Data\": bytes\n";

Bytes worldspace_plugin() {
    return one_record_plugin("WRLD", {subrecord("EDID", zstr("World")), subrecord("RNAM", Bytes(3, 1)),
                                      subrecord("CLSZ", Bytes(2, 2)), subrecord("OFST", Bytes(5, 3))});
}

TEST(AfterLoadCapi, WorldspaceOffsetsAndCachesDroppedByGame) {
    TestPackage skyrim("skyrim_se", kWorldspace);
    ASSERT_NE(skyrim.context, nullptr) << orvex_last_error();
    EXPECT_EQ(edit_twice(skyrim.context, worldspace_plugin(), "WRLD"), "EDID:6 RNAM:3 CLSZ:2 ");
    TestPackage fallout("fallout_4", kWorldspace);
    ASSERT_NE(fallout.context, nullptr) << orvex_last_error();
    EXPECT_EQ(edit_twice(fallout.context, worldspace_plugin(), "WRLD", ORVEX_GAME_FALLOUT_4), "EDID:6 ");
}

TEST(AfterLoadCapi, FileHeaderLosesItsFirstOffsetTable) {
    TestPackage p("skyrim_se",
                  "record TES4 \"File Header\"\n"
                  "  bind \"def.after_load\" built_in \"migrate.remove_offset_data\" 1 {}\n"
                  "  subrecord HEDR \"Header\": bytes\n"
                  "  repeat \"Offsets\"\n"
                  "    subrecord OFST \"Offset Data\": bytes\n");
    ASSERT_NE(p.context, nullptr) << orvex_last_error();
    const Bytes header = one_record_plugin(
        "TES4", {subrecord("HEDR", Bytes(12, 0)), subrecord("OFST", Bytes(4, 1)), subrecord("OFST", Bytes(8, 2))});
    // Each open removes the first table it finds, so a second open removes the other one.
    const Edited once = edit_once(p.context, header, "TES4", ORVEX_GAME_SKYRIM_SE);
    ASSERT_EQ(once.error, "");
    EXPECT_EQ(edit_twice(p.context, once.file, "TES4"), "HEDR:12 ");
}

TEST(AfterLoadCapi, FalloutSceneChoicesCapped) {
    std::string records = "record SCEN \"Scene\"\n  subrecord EDID \"Editor ID\": zstring\n";
    for (int i = 1; i < 8; ++i) records += "  subrecord XA0" + std::to_string(i) + " \"A" + std::to_string(i) + "\": uint8\n";
    records +=
        "  subrecord VNAM \"Actor Behavior Settings\"\n"
        "    struct\n"
        "      uint32 \"Death Pause\"\n"
        "      uint32 \"Death End\"\n"
        "      uint32 \"Player Dialogue\"\n"
        "        bind \"def.after_load\" built_in \"migrate.fallout_scene_behavior_after_load\" 1 {\"field_offset\": 8}\n"
        "      uint32 \"Observe Combat\"\n"
        "        bind \"def.after_load\" built_in \"migrate.fallout_scene_behavior_after_load\" 1 {\"field_offset\": 12}\n";
    TestPackage p("fallout_4", records);
    ASSERT_NE(p.context, nullptr) << orvex_last_error();
    const Bytes scene = one_record_plugin("SCEN", {subrecord("EDID", zstr("S")),
                                                   subrecord("VNAM", cat({le32(9), le32(9), le32(7), le32(2)}))});
    EXPECT_EQ(edit_twice(p.context, scene, "SCEN", ORVEX_GAME_FALLOUT_4),
              "EDID:2 VNAM:16 =9,0,0,0,9,0,0,0,3,0,0,0,2,0,0,0, ");
}

TEST(AfterLoadCapi, FalloutReferenceLockLevelRaised) {
    std::string records = "record REFR \"Reference\"\n"
                          "  bind \"def.after_load\" built_in \"migrate.fallout_reference_after_load\" 1 "
                          "{\"mode\": \"lock\", \"lock_path\": \"REFR/39:Lock Data\", "
                          "\"lock_level_path\": \"REFR/39:Lock Data/payload/0:Level\"}\n";
    for (int i = 0; i < 39; ++i) records += filler_field(i);
    records +=
        "  subrecord XLOC \"Lock Data\"\n"
        "    struct\n"
        "      uint8 \"Level\"\n"
        "      unused 3 \"Unused\"\n";
    TestPackage p("fallout_4", records);
    ASSERT_NE(p.context, nullptr) << orvex_last_error();
    const Bytes locked = one_record_plugin("REFR", {subrecord("Q000", {1}), subrecord("XLOC", {0, 5, 0, 0})});
    EXPECT_EQ(edit_twice(p.context, locked, "REFR", ORVEX_GAME_FALLOUT_4), "Q000:1 XLOC:4 =1,5,0,0, ");
}

}  // namespace
