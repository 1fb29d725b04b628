// The after-load migrations of the built-in Skyrim SE package, through the record editor's C
// functions: opening, finishing and writing a record, then doing the same again with the
// written record, gives the same bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "orvex.h"
#include "plugin_builder.hpp"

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

// The plugin written from the edited record 0x800, or the editor's failure text.
struct Edited {
    Bytes file;
    std::string error;
};

Edited edit_once(const OrvexSemanticContext* context, const Bytes& plugin_bytes, std::string_view signature) {
    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(plugin_bytes.data(), plugin_bytes.size(), ORVEX_GAME_SKYRIM_SE);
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

    OrvexPluginWriter* writer = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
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
std::string edit_twice(const OrvexSemanticContext* context, const Bytes& plugin_bytes, std::string_view signature) {
    const Edited once = edit_once(context, plugin_bytes, signature);
    if (!once.error.empty()) return "failed:" + once.error;
    const Edited twice = edit_once(context, once.file, signature);
    EXPECT_EQ(twice.error, "");
    EXPECT_EQ(once.file, twice.file);

    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(once.file.data(), once.file.size(), ORVEX_GAME_SKYRIM_SE);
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
    }
    orvex_plugin_free(plugin);
    return text;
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
}

}  // namespace
