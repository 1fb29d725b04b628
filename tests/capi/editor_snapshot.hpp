// Test support for the record editor's JSON functions: the snapshot document of an open editor,
// the wire value of a field in it, and the address text the edit functions take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "orvex.h"

namespace orvex::test {

// The text a snapshot function returns, released as its owner must.
inline nlohmann::json take_json(char* text) {
    EXPECT_NE(text, nullptr) << orvex_last_error();
    if (text == nullptr) return nlohmann::json();
    nlohmann::json doc = nlohmann::json::parse(text);
    orvex_string_free(text);
    return doc;
}

inline nlohmann::json snapshot(const OrvexRecordEditor* editor) {
    return take_json(orvex_record_editor_snapshot_json(editor));
}

// The wire value of the first field with the schema path (or of a later one, `skip` on).
inline const nlohmann::json& field_value(const nlohmann::json& doc, std::string_view path, std::size_t skip = 0) {
    for (const nlohmann::json& f : doc.at("fields")) {
        if (f.at("path") == path && skip-- == 0) return f.at("value");
    }
    throw std::runtime_error("no field " + std::string(path));
}

inline std::string address_text(const nlohmann::json& value) { return value.at("address").dump(); }

// The address of member `member` of the struct value of the first field at `path`.
inline std::string member_address(const OrvexRecordEditor* editor, std::string_view path, std::size_t member) {
    return address_text(field_value(snapshot(editor), path).at("fields").at(member).at("value"));
}

// Finishes the editor, writes its record into a plugin (a top group of `group`) and reads it back.
struct WrittenEditorRecord {
    std::uint8_t* bytes = nullptr;
    std::size_t len = 0;
    OrvexPlugin* plugin = nullptr;
    explicit WrittenEditorRecord(OrvexRecordEditor* editor, const char* group_signature = "TEST") {
        OrvexWritableRecord* out = orvex_record_editor_finish(editor);
        EXPECT_NE(out, nullptr) << orvex_last_error();
        OrvexPluginWriter* writer = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
        OrvexWritableGroup* group = orvex_writable_group_new(reinterpret_cast<const std::uint8_t*>(group_signature), 0);
        EXPECT_EQ(orvex_writable_group_add_record(group, out), 0);
        EXPECT_EQ(orvex_plugin_writer_add_group(writer, group), 0);
        bytes = orvex_plugin_writer_write_to_bytes(writer, &len);
        EXPECT_NE(bytes, nullptr) << orvex_last_error();
        orvex_plugin_writer_free(writer);
        plugin = orvex_plugin_open_from_bytes(bytes, len, ORVEX_GAME_SKYRIM_SE);
        EXPECT_NE(plugin, nullptr) << orvex_last_error();
    }
    ~WrittenEditorRecord() {
        orvex_plugin_free(plugin);
        orvex_bytes_free(bytes, len);
    }
    WrittenEditorRecord(const WrittenEditorRecord&) = delete;
    WrittenEditorRecord& operator=(const WrittenEditorRecord&) = delete;
};

}  // namespace orvex::test
