// Opening records for editing under packages that bind the Skyrim, shared and legacy after-load
// migrations: what finishing the editor gives, that a migrated record opens unchanged, and that a
// record the verifiers refuse cannot be opened.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "compile.hpp"
#include "orvex.h"
#include "package_source.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace {

using namespace orvex::test;

// `count` subrecord nodes that only take up node numbers, from number `first` on.
std::string fillers(int first, int count) {
    std::string out;
    // Each line declares a bytes subrecord X001, X002 and so on; with EDID as node 0, fillers(1,
    // 28) takes nodes 1 to 28, so the DNAM after it is node 29, the node the WEAP anchor
    // "/29:Data" names.
    for (int i = first; i < first + count; ++i) out += fmt::format("  subrecord X{:03} \"Filler {}\": bytes\n", i, i);
    return out;
}

// One schema line binding the after-load hook to a built-in handler with a JSON config; `indent`
// sets the node it nests under: 2 puts it on a record, 6 under a payload written at depth 4, 8
// under one at depth 6.
std::string bind(std::string_view handler, std::string_view config, int indent) {
    return std::string(indent, ' ') + "bind \"def.after_load\" built_in \"" + std::string(handler) + "\" 1 " +
           std::string(config) + "\n";
}

// Three records, one handler each: the weapon cleanup on the WEAP record itself, anchored at node
// 29; the default-object cleanup on the DOBJ DNAM payload; and the EFIT verifier on the payload
// inside the repeated Effect sequence of ALCH, which starts at node 14 after EDID and 13 fillers.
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

// Binds the legacy condition migration to the payload of every CTDA in the repeat, so each
// condition of a PACK record is handled on its own.
const std::string kNewVegasRecords =
    "record PACK \"Package\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  repeat \"Conditions\"\n"
    "    subrecord CTDA \"Condition\"\n" +
    bind("migrate.legacy_ctda_run_on", "{}", 6) + "      bytes\n";

// A package compiled from `records` for `game`, its context, and plugins of one record to open.
struct Migrations {
    // Declared first, so it is destroyed last, after the destructor body has freed the context and
    // package read from the file it holds.
    TempDir dir;
    // Null when compiling or opening fails; each test checks `context` before using the fixture.
    OrvexSchemaPackage* package = nullptr;
    OrvexSemanticContext* context = nullptr;
    // Used both to read plugins and to write the migrated one, so a written plugin reads back
    // under the same game and header version.
    OrvexGame game;
    float version;

    // Compiles the manifest for `game_name` plus `records`, wraps the encoded payload in a
    // container file, opens it as a package and builds the context from that package.
    Migrations(std::string_view game_name, OrvexGame g, float header_version, const std::string& records)
        : game(g), version(header_version) {
        auto payload = orvex::tools::encode_payload(
            orvex::tools::compile_sources({{"test.schema", manifest_source(game_name) + records}}));
        const std::string path = dir.write("test.ovsc", orvex::tools::make_container(payload));
        package = orvex_schema_package_open(path.c_str());
        context = orvex_semantic_context_new(package);
    }
    // Frees the context before the package it was built from.
    ~Migrations() {
        orvex_semantic_context_free(context);
        orvex_schema_package_free(package);
    }

    // A plugin holding `record` (FormID 0x800) in the group of its signature.
    Bytes plugin(std::string_view signature, const std::vector<Bytes>& subrecords, RecordOptions o = {}) const {
        // Any FormID the caller set is replaced, so `migrate` and `subrecords` can always find the
        // record as 0x800.
        o.form_id = 0x800;
        HeaderOptions header;
        header.version = version;
        return cat({tes4_header(header), group_top(signature, {record(signature, subrecords, o)})});
    }

    // Opens the record of `plugin_bytes` for editing, finishes it and writes it alone into a new
    // plugin: that plugin's bytes, or "error: " and the last error as bytes when the open fails.
    Bytes migrate(std::string_view signature, const Bytes& plugin_bytes) const {
        // A plugin that fails to open is reported but not stopped on; the editor call then gets
        // whatever the lookup returns.
        OrvexPlugin* source = orvex_plugin_open_from_bytes(plugin_bytes.data(), plugin_bytes.size(), game);
        EXPECT_NE(source, nullptr) << orvex_last_error();
        OrvexRecordEditor* editor = orvex_record_editor_new(context, orvex_plugin_find_record(source, 0x800), false);
        // A null editor is how a refusing verifier or a failing migration shows; the error text is
        // read first, before any other library call.
        if (editor == nullptr) {
            const std::string error = std::string("error: ") + orvex_last_error();
            orvex_plugin_free(source);
            return Bytes(error.begin(), error.end());
        }
        // The finished record is written after the editor and source plugin are freed, so this
        // also checks that it holds its own data.
        OrvexWritableRecord* finished = orvex_record_editor_finish(editor);
        orvex_record_editor_free(editor);
        orvex_plugin_free(source);
        EXPECT_NE(finished, nullptr) << orvex_last_error();

        OrvexPluginWriter* writer = orvex_plugin_writer_new(game, version);
        // Reads four bytes of `signature`, so callers must pass a four-character signature.
        OrvexWritableGroup* group = orvex_writable_group_new(reinterpret_cast<const uint8_t*>(signature.data()), 0);
        // Both add calls return 0 on success.
        EXPECT_EQ(orvex_writable_group_add_record(group, finished), 0);
        EXPECT_EQ(orvex_plugin_writer_add_group(writer, group), 0);
        size_t len = 0;
        // The buffer belongs to the library: it is copied into `out` and handed back to
        // orvex_bytes_free with the same length.
        uint8_t* bytes = orvex_plugin_writer_write_to_bytes(writer, &len);
        EXPECT_NE(bytes, nullptr) << orvex_last_error();
        Bytes out(bytes, bytes + len);
        orvex_bytes_free(bytes, len);
        orvex_plugin_writer_free(writer);
        return out;
    }

    // The subrecords of the record in `plugin_bytes` as "SIG HEX" texts.
    std::vector<std::string> subrecords(const Bytes& plugin_bytes) const {
        std::vector<std::string> out;
        OrvexPlugin* p = orvex_plugin_open_from_bytes(plugin_bytes.data(), plugin_bytes.size(), game);
        // When the bytes do not open, as with the "error: ..." text `migrate` returns, that text
        // becomes the one entry, so a failed comparison prints the error.
        if (p == nullptr) return {std::string(plugin_bytes.begin(), plugin_bytes.end())};
        const OrvexRecord* r = orvex_plugin_find_record(p, 0x800);
        // A record that is not found gives an empty list.
        for (ptrdiff_t i = 0; r != nullptr && i < orvex_record_subrecord_count(r); ++i) {
            const OrvexSubRecord* sr = orvex_record_subrecord_get(r, static_cast<size_t>(i));
            uint8_t signature[4];
            orvex_subrecord_signature(sr, signature);
            std::string text(reinterpret_cast<const char*>(signature), 4);
            const OrvexBytes data = orvex_subrecord_bytes(sr);
            // Each byte adds a space and two uppercase hex digits, so EDID "Sword" gives "EDID 53
            // 77 6F 72 64 00".
            for (size_t b = 0; b < data.len; ++b) text += fmt::format(" {:02X}", data.data[b]);
            out.push_back(text);
        }
        orvex_plugin_free(p);
        return out;
    }

    // Migrates the record, checks that opening the result again changes nothing, and answers the
    // migrated subrecords.
    std::vector<std::string> migrated(std::string_view signature, const Bytes& plugin_bytes) const {
        const Bytes once = migrate(signature, plugin_bytes);
        // Feeding the migrated plugin back in must give the same bytes: a record that has already
        // been migrated must come through the editor unchanged.
        EXPECT_EQ(migrate(signature, once), once) << "a second open changed the record";
        return subrecords(once);
    }

    std::string open_error(std::string_view signature, const Bytes& plugin_bytes) const {
        const Bytes out = migrate(signature, plugin_bytes);
        // Strips the seven characters of "error: "; a successful open gives "opened".
        return std::string(out.begin(), out.end()).starts_with("error: ") ? std::string(out.begin() + 7, out.end()) : "opened";
    }
};

// Formats bytes exactly as `subrecords` does, so "DNAM" + hex(x) matches a listed subrecord.
std::string hex(const Bytes& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format(" {:02X}", b);
    return out;
}

TEST(RecordMigrationsCapi, SkyrimPayloadMigrationsAndVerifiers) {
    const Migrations m("skyrim_se", ORVEX_GAME_SKYRIM_SE, 1.7f, kSkyrimRecords);
    ASSERT_NE(m.context, nullptr) << orvex_last_error();

    // Weapon flags 0x40 of the u16 at 12 and 0x100 of the u32 at 40 are cleared.
    Bytes dnam(100, 0);
    // Byte 12 is the low byte of the u16 at 12, so 0x41 is flag 0x40 plus 0x01; byte 41 is bits 8
    // to 15 of the little-endian u32 at 40, so 0x01 there is flag 0x100.
    dnam[12] = 0x41;
    dnam[41] = 0x01;
    Bytes cleared(100, 0);
    // Only 0x01 is left: both targeted flags are cleared and nothing else changes.
    cleared[12] = 0x01;
    EXPECT_EQ(m.migrated("WEAP", m.plugin("WEAP", {subrecord("EDID", zstr("Sword")), subrecord("DNAM", dnam)})),
              (std::vector<std::string>{"EDID 53 77 6F 72 64 00", "DNAM" + hex(cleared)}));
    // A deleted weapon is left as it is.
    EXPECT_EQ(m.subrecords(m.migrate("WEAP", m.plugin("WEAP", {subrecord("DNAM", dnam)}, {.flags = 0x20}))),
              std::vector<std::string>{"DNAM" + hex(dnam)});
    // One byte short of the 100 the cleanup needs, so the open fails with the handler's message.
    EXPECT_EQ(m.open_error("WEAP", m.plugin("WEAP", {subrecord("DNAM", Bytes(99, 0))})),
              "semantic handler migrate.skyrim_weapon_flags failed: Skyrim weapon cleanup requires a 100-byte DNAM "
              "payload, got 99 bytes of DNAM");

    // Empty default objects are dropped.
    const Bytes objects = cat({str("AACT"), le32(0x14), le32(0), le32(0x15), str("BBCT"), le32(0x16)});
    // The payload is three 8-byte pairs; the expected 16 bytes keep the first and third, and the
    // middle pair, whose first four bytes are zero, is gone.
    EXPECT_EQ(m.migrated("DOBJ", m.plugin("DOBJ", {subrecord("DNAM", objects)})),
              std::vector<std::string>{"DNAM" + hex(cat({str("AACT"), le32(0x14), str("BBCT"), le32(0x16)}))});

    // EFIT sizes: 12 bytes open, 16 bytes refuse the open.
    const Bytes twelve = cat({lef32(5.0f), le32(0), le32(10)});
    // 4 + 4 + 4 = 12 bytes, the size the verifier was configured with; EFID 0x3EB reads back
    // little-endian as EB 03 00 00.
    EXPECT_EQ(m.migrated("ALCH", m.plugin("ALCH", {subrecord("EFID", le32(0x3EB)), subrecord("EFIT", twelve)})),
              (std::vector<std::string>{"EFID EB 03 00 00", "EFIT" + hex(twelve)}));
    EXPECT_EQ(m.open_error("ALCH", m.plugin("ALCH", {subrecord("EFID", le32(0x3EB)), subrecord("EFIT", Bytes(16, 0))})),
              "semantic handler verify.inert_modern_efit_after_load failed: modern inert EFIT verifier expected 12 "
              "bytes, got 16");
}

TEST(RecordMigrationsCapi, LegacyConditionGetsItsRunOnField) {
    const Migrations m("fallout_nv", ORVEX_GAME_FALLOUT_NV, 1.34f, kNewVegasRecords);
    ASSERT_NE(m.context, nullptr) << orvex_last_error();
    // A 20-byte condition with 0x02 at byte 0 and 0x48 at byte 8.
    Bytes old_condition(20, 0x00);
    old_condition[0] = 0x02;
    old_condition[8] = 0x48;
    Bytes current = old_condition;
    // After migration byte 0 is 0x00, the payload grows to 28 bytes, and byte 20 holds 0x01; bytes
    // 1 to 19, including the 0x48, stay as they were.
    current[0] = 0x00;
    current.resize(28, 0);
    current[20] = 0x01;
    // The second CTDA has 24 bytes and must come through untouched, so each CTDA in the repeat is
    // handled by its own size.
    EXPECT_EQ(m.migrated("PACK", m.plugin("PACK", {subrecord("EDID", zstr("P")), subrecord("CTDA", old_condition),
                                                   subrecord("CTDA", Bytes(24, 0x01))})),
              (std::vector<std::string>{"EDID 50 00", "CTDA" + hex(current), "CTDA" + hex(Bytes(24, 0x01))}));
    // 22 bytes is neither size seen above, so the migration refuses the open.
    EXPECT_EQ(m.open_error("PACK", m.plugin("PACK", {subrecord("CTDA", Bytes(22, 0x02))})),
              "semantic handler migrate.legacy_ctda_run_on failed: legacy CTDA payload has unsupported size 22");
}

}  // namespace
