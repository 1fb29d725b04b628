// Test support for opening records for editing under a compiled test package that binds
// after-load or after-set handlers, or under a built-in package: package source lines, and a fixture that opens a one-record
// plugin through orvex_record_editor_new, makes edits, finishes it and reads the result back.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "compile.hpp"
#include "orvex.h"
#include "package_source.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace orvex::test {

// `count` subrecord nodes that only take up node numbers, from number `first` on.
inline std::string fillers(int first, int count) {
    std::string out;
    for (int i = first; i < first + count; ++i) out += fmt::format("  subrecord X{:03} \"Filler {}\": bytes\n", i, i);
    return out;
}

// A "def.after_load" binding line of a built-in handler at `indent` spaces.
inline std::string after_load_binding(std::string_view handler, std::string_view config, int indent) {
    return std::string(indent, ' ') + "bind \"def.after_load\" built_in \"" + std::string(handler) + "\" 1 " +
           std::string(config) + "\n";
}

// A package compiled from `records` for `game`, its context, and plugins of one record to open.
struct AfterLoadPackage {
    TempDir dir;
    OrvexSchemaPackage* package = nullptr;
    OrvexSemanticContext* context = nullptr;
    OrvexGame game;
    float version;

    AfterLoadPackage(std::string_view game_name, OrvexGame g, float header_version, const std::string& records)
        : game(g), version(header_version) {
        auto payload = orvex::tools::encode_payload(
            orvex::tools::compile_sources({{"test.schema", manifest_source(game_name) + records}}));
        const std::string path = dir.write("test.ovsc", orvex::tools::make_container(payload));
        package = orvex_schema_package_open(path.c_str());
        context = orvex_semantic_context_new(package);
    }
    // The built-in package of `g`, from the embedded catalog.
    AfterLoadPackage(OrvexGame g, float header_version) : game(g), version(header_version) {
        OrvexSchemaCatalog* catalog = orvex_schema_catalog_embedded();
        package = orvex_schema_catalog_package(catalog, g);
        orvex_schema_catalog_free(catalog);
        context = orvex_semantic_context_new(package);
    }
    ~AfterLoadPackage() {
        orvex_semantic_context_free(context);
        orvex_schema_package_free(package);
    }

    // A plugin holding `record` (FormID 0x800) in the group of its signature.
    Bytes plugin(std::string_view signature, const std::vector<Bytes>& subrecords, RecordOptions o = {}) const {
        o.form_id = 0x800;
        HeaderOptions header;
        header.version = version;
        return cat({tes4_header(header), group_top(signature, {record(signature, subrecords, o)})});
    }

    // Opens the record of `plugin_bytes` for editing, finishes it and writes it alone into a new
    // plugin: that plugin's bytes, or "error: " and the last error as bytes when the open fails.
    Bytes migrate(std::string_view signature, const Bytes& plugin_bytes) const { return edit(signature, plugin_bytes, {}); }

    // The same with `edits` made through the open editor before it is finished.
    Bytes edit(std::string_view signature, const Bytes& plugin_bytes,
               const std::function<void(OrvexRecordEditor*)>& edits) const {
        OrvexPlugin* source = orvex_plugin_open_from_bytes(plugin_bytes.data(), plugin_bytes.size(), game);
        EXPECT_NE(source, nullptr) << orvex_last_error();
        OrvexRecordEditor* editor = orvex_record_editor_new(context, orvex_plugin_find_record(source, 0x800), false);
        if (editor == nullptr) {
            const std::string error = std::string("error: ") + orvex_last_error();
            orvex_plugin_free(source);
            return Bytes(error.begin(), error.end());
        }
        if (edits) edits(editor);
        OrvexWritableRecord* finished = orvex_record_editor_finish(editor);
        orvex_record_editor_free(editor);
        orvex_plugin_free(source);
        EXPECT_NE(finished, nullptr) << orvex_last_error();

        OrvexPluginWriter* writer = orvex_plugin_writer_new(game, version);
        OrvexWritableGroup* group = orvex_writable_group_new(reinterpret_cast<const uint8_t*>(signature.data()), 0);
        EXPECT_EQ(orvex_writable_group_add_record(group, finished), 0);
        EXPECT_EQ(orvex_plugin_writer_add_group(writer, group), 0);
        size_t len = 0;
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
        if (p == nullptr) return {std::string(plugin_bytes.begin(), plugin_bytes.end())};
        const OrvexRecord* r = orvex_plugin_find_record(p, 0x800);
        for (ptrdiff_t i = 0; r != nullptr && i < orvex_record_subrecord_count(r); ++i) {
            const OrvexSubRecord* sr = orvex_record_subrecord_get(r, static_cast<size_t>(i));
            uint8_t signature[4];
            orvex_subrecord_signature(sr, signature);
            std::string text(reinterpret_cast<const char*>(signature), 4);
            const OrvexBytes data = orvex_subrecord_bytes(sr);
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
        EXPECT_EQ(migrate(signature, once), once) << "a second open changed the record";
        return subrecords(once);
    }

    // The subrecords of a `signature` record made of `source` after `edits`.
    std::vector<std::string> edited(std::string_view signature, const std::vector<Bytes>& source,
                                    const std::function<void(OrvexRecordEditor*)>& edits) const {
        return subrecords(edit(signature, plugin(signature, source), edits));
    }

    std::string open_error(std::string_view signature, const Bytes& plugin_bytes) const {
        const Bytes out = migrate(signature, plugin_bytes);
        return std::string(out.begin(), out.end()).starts_with("error: ") ? std::string(out.begin() + 7, out.end()) : "opened";
    }
};

inline std::string hex(const Bytes& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format(" {:02X}", b);
    return out;
}

// A subrecord as `subrecords` shows it.
inline std::string subrecord_text(std::string_view signature, const Bytes& bytes) {
    return std::string(signature) + hex(bytes);
}

}  // namespace orvex::test
