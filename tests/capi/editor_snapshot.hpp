// Test support for the record editor's JSON functions: the snapshot document of an open editor,
// the wire value of a field in it, and the address text the edit functions take.
#pragma once

#include <cstddef>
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

}  // namespace orvex::test
