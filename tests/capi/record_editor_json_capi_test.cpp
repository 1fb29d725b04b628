/*
 * Tests the JSON side of the record editor: edits addressed by address objects taken from the
 * editor's own snapshot, inserts by schema path, inline string codec choice, snapshot output,
 * value nesting limits and byte-exact round trips. A fixture compiles a schema with a repeat, a
 * struct with a scaled float, a fixed text and a raw float, an lstring, a self-referencing array
 * and a counted list, then builds one TEST record and opens an editor on it. Tests take addresses
 * from a snapshot with field_value and address_text, apply an edit, and take a new snapshot,
 * because shape changes make earlier addresses stale. Each test pins the exact error text and the
 * order of argument checks.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "compile.hpp"
#include "editor_snapshot.hpp"
#include "orvex.h"
#include "package_source.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace {
namespace record_editor_json_capi_cases {

using namespace orvex::test;
using Json = nlohmann::json;

// Top-level positions are 0 Editor ID, 1 Items, 2 Data (four members), 3 Name, 4 Tree, 5 List.
// Tree's elements reference its own payload, and List's Values count is read from its sibling N.
const std::string kRecords =
    "record TEST \"Test\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  repeat \"Items\"\n"
    "    subrecord ITEM \"Item\": uint8\n"
    "  subrecord DATA \"Data\"\n"
    "    struct\n"
    "      uint32 \"Count\"\n"
    "      float32 \"Scaled\" scale=0.5 digits=2\n"
    "      zstring \"Label\" fixed=8\n"
    "      float32 \"Raw\"\n"
    "  subrecord FULL \"Name\": lstring\n"
    "  subrecord TREE \"Tree\": array count=prefix(uint8): reference target=\"TEST/4:Tree/payload\"\n"
    "  subrecord LIST \"List\"\n"
    "    struct\n"
    "      uint8 \"N\"\n"
    "      array \"Values\" count=(read_field \"../0:N\"): uint8\n";
// field_value(doc, kItem, n) picks the nth occurrence of this path.
constexpr const char* kItem = "TEST/1:Items/repeat/0:Item";
constexpr std::uint32_t kFormId = 0x800;
// Set on the fixture record and checked to survive the round trip unchanged.
constexpr std::uint16_t kFormVersion = 44;
constexpr std::uint32_t kFlags = 0x800;

// The DATA payload: a scaled float stored finer than its two digits, a fixed-length text with
// bytes after its NUL, and a NaN with a payload.
Bytes data_payload(std::uint32_t count) {
    // Taking the count as a parameter lets the round-trip test build the expected DATA bytes after
    // Count is set to 42.
    return cat({le32(count), le32(0x401E0419u), str(std::string("abc\0xyz\0", 8)), le32(0x7FA12345u)});
}

struct Fixture {
    TempDir dir;
    OrvexSchemaPackage* package = nullptr;
    OrvexSemanticContext* context = nullptr;
    OrvexPlugin* plugin = nullptr;

    Fixture() {
        auto payload = orvex::tools::encode_payload(orvex::tools::compile_sources({{"test.schema", manifest_source() + kRecords}}));
        const std::string path = dir.write("test.ovsc", orvex::tools::make_container(payload));
        package = orvex_schema_package_open(path.c_str());
        EXPECT_NE(package, nullptr) << orvex_last_error();
        context = orvex_semantic_context_new(package);
        EXPECT_NE(context, nullptr) << orvex_last_error();
        // Subrecord order is EDID, ITEM 1, ITEM 2, DATA, FULL, LIST, giving subrecord indexes 0 to
        // 5. FULL's byte at index 3 is not valid UTF-8 on its own, which the utf8 codec case trips
        // on. LIST {2, 7, 8} is N = 2 followed by two values. There is no TREE subrecord.
        const Bytes bytes = cat({tes4_header(),
                                 group_top("TEST", {record("TEST",
                                                           {subrecord("EDID", zstr("Iron")), subrecord("ITEM", {1}),
                                                            subrecord("ITEM", {2}), subrecord("DATA", data_payload(3)),
                                                            subrecord("FULL", zstr("caf\xE9")), subrecord("LIST", {2, 7, 8})},
                                                           {.flags = kFlags, .form_id = kFormId, .form_version = kFormVersion})})});
        plugin = orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE);
    }
    ~Fixture() {
        orvex_plugin_free(plugin);
        orvex_semantic_context_free(context);
        orvex_schema_package_free(package);
    }
    OrvexRecordEditor* open() const {
        // The failure is recorded, but the pointer is still returned, so later calls in the test
        // may receive nullptr.
        OrvexRecordEditor* e = orvex_record_editor_new(context, orvex_plugin_find_record(plugin, kFormId), false);
        EXPECT_NE(e, nullptr) << orvex_last_error();
        return e;
    }
};

// Copies the message, so it can be compared with == and kept after the next call replaces it.
std::string error() { return orvex_last_error(); }

TEST(RecordEditorJsonCapi, AddressEditChecksInTheirOrder) {
    Fixture f;
    OrvexRecordEditor* editor = f.open();
    const std::string item = address_text(field_value(snapshot(editor), kItem));
    const char* value = R"({"kind":"uint","value":9})";
    // All three address edits report a null editor under the shared orvex_record_editor_edit_json
    // name.
    const std::string null_editor = "null pointer passed to orvex_record_editor_edit_json/editor: editor";

    EXPECT_EQ(orvex_record_editor_set_at_json(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(error(), null_editor);
    EXPECT_EQ(orvex_record_editor_insert_at_json(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(error(), null_editor);
    EXPECT_EQ(orvex_record_editor_remove_at_json(nullptr, nullptr), -1);
    EXPECT_EQ(error(), null_editor);
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, nullptr, nullptr), -1);
    EXPECT_EQ(error(), "null pointer passed to orvex_record_editor_edit_json/address: address");
    // An invalid but non-null address passes on to the value null check, so all null checks come
    // before any UTF-8 check.
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, "\xFF", nullptr), -1);
    EXPECT_EQ(error(), "null pointer passed to orvex_record_editor_edit_json/value: value");
    EXPECT_EQ(orvex_record_editor_insert_at_json(editor, item.c_str(), nullptr), -1);
    EXPECT_EQ(error(), "null pointer passed to orvex_record_editor_edit_json/value: value");

    struct Case {
        std::string address;
        std::string value;
        std::string error;
    };
    const std::string bad_value = "invalid argument in semantic JSON value: ";
    // The cases follow the order of checks: address UTF-8, address JSON, value UTF-8, value JSON,
    // value shape. The first two show an invalid value is not looked at while the address is
    // already bad.
    const std::vector<Case> cases = {
        {"\xFF", "\xFF", "invalid argument in semantic JSON value: address is not valid UTF-8"},
        {"{", "\xFF", "JSON error: EOF while parsing an object at line 1 column 1"},
        {item, "\xFF", "invalid argument in semantic JSON value: value is not valid UTF-8"},
        {item, "[1", "JSON error: EOF while parsing a list at line 1 column 2"},
        {item, R"({"kind":"uint"})", bad_value + "expected u64"},
        {item, "5", bad_value + "value requires kind"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvex_record_editor_set_at_json(editor, c.address.c_str(), c.value.c_str()), -1);
        EXPECT_EQ(error(), c.error) << c.address << " " << c.value;
    }
    // The value is checked against the member nodes of the addressed place.
    const Json doc = snapshot(editor);
    const std::string data = address_text(field_value(doc, "TEST/2:Data"));
    // Data has four members, so an empty fields list is refused before the editor sees it.
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, data.c_str(), R"({"kind":"struct","fields":[]})"), -1);
    EXPECT_EQ(error(), bad_value + "struct field count does not match schema; use absent for optional members");
    // The editor's own refusals come as semantic errors.
    Json upper = Json::parse(item);
    std::string digest = upper.at("schema_payload_sha256");
    for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper["schema_payload_sha256"] = digest;
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, upper.dump().c_str(), value), -1);
    EXPECT_EQ(error(), std::string("semantic error: field ") + kItem + " cannot be encoded: address belongs to another record or schema");
    // The address of Count inside Data. Removing a struct member is refused with a type mismatch.
    const std::string member = address_text(field_value(doc, "TEST/2:Data").at("fields").at(0).at("value"));
    EXPECT_EQ(orvex_record_editor_remove_at_json(editor, member.c_str()), -1);
    EXPECT_EQ(error(), "semantic error: field TEST/2:Data/payload/0:Count cannot be encoded: value type does not match schema type");

    // A shape change makes the snapshot's addresses stale; a new snapshot gives current ones.
    ASSERT_EQ(orvex_record_editor_insert_at_json(editor, item.c_str(), R"({"kind":"uint","value":5})"), 0) << error();
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, item.c_str(), value), -1);
    EXPECT_EQ(error(), std::string("semantic error: field ") + kItem + " cannot be encoded: stale address; refresh the record snapshot");
    const Json fresh = snapshot(editor);
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, address_text(field_value(fresh, kItem, 1)).c_str(), value), 0) << error();
    EXPECT_EQ(field_value(snapshot(editor), kItem, 0).at("value"), 5);
    EXPECT_EQ(field_value(snapshot(editor), kItem, 1).at("value"), 9);
    ASSERT_EQ(orvex_record_editor_remove_at_json(editor, address_text(field_value(fresh, kItem, 2)).c_str()), 0) << error();

    // A finished editor: the address is read first.
    OrvexWritableRecord* out = orvex_record_editor_finish(editor);
    ASSERT_NE(out, nullptr);
    orvex_writable_record_free(out);
    // After finishing, the address is still parsed first. An invalid value is not reported,
    // because the consumed check comes before the value is read.
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, "{", value), -1);
    EXPECT_EQ(error(), "JSON error: EOF while parsing an object at line 1 column 1");
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, item.c_str(), "\xFF"), -1);
    EXPECT_EQ(error(), "writer already consumed by a previous write call");
    EXPECT_EQ(orvex_record_editor_remove_at_json(editor, item.c_str()), -1);
    EXPECT_EQ(error(), "writer already consumed by a previous write call");
    orvex_record_editor_free(editor);
}

TEST(RecordEditorJsonCapi, InsertBySchemaPath) {
    Fixture f;
    OrvexRecordEditor* editor = f.open();
    // Null checks run in the order editor, path, value; the UTF-8 checks then run path first, then
    // value, before JSON parsing.
    EXPECT_EQ(orvex_record_editor_insert_json(nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(error(), "null pointer passed to orvex_record_editor_insert_json/editor: editor");
    EXPECT_EQ(orvex_record_editor_insert_json(editor, nullptr, nullptr), -1);
    EXPECT_EQ(error(), "null pointer passed to orvex_record_editor_insert_json/path: path");
    EXPECT_EQ(orvex_record_editor_insert_json(editor, kItem, nullptr), -1);
    EXPECT_EQ(error(), "null pointer passed to orvex_record_editor_insert_json/value: value_json");
    EXPECT_EQ(orvex_record_editor_insert_json(editor, "\xFF", "\xFF"), -1);
    EXPECT_EQ(error(), "invalid argument in semantic JSON value: path must be UTF-8");
    EXPECT_EQ(orvex_record_editor_insert_json(editor, kItem, "\xFF"), -1);
    EXPECT_EQ(error(), "invalid argument in semantic JSON value: value must be UTF-8");
    EXPECT_EQ(orvex_record_editor_insert_json(editor, kItem, "{\"kind\":"), -1);
    EXPECT_EQ(error(), "JSON error: EOF while parsing a value at line 1 column 8");
    // Only top-level subrecords can be inserted; a path inside Data's payload is refused by the
    // editor.
    EXPECT_EQ(orvex_record_editor_insert_json(editor, "TEST/2:Data/payload", R"({"kind":"uint","value":1})"), -1);
    EXPECT_EQ(error(), "semantic error: field TEST/2:Data/payload cannot be encoded: only top-level subrecords can be inserted");

    // The new ITEM becomes occurrence 2 at subrecord index 3, after EDID at 0 and the two existing
    // ITEMs at 1 and 2.
    ASSERT_EQ(orvex_record_editor_insert_json(editor, kItem, R"({"kind":"uint","value":3})"), 0) << error();
    const Json doc = snapshot(editor);
    EXPECT_EQ(field_value(doc, kItem, 2).at("value"), 3);
    EXPECT_EQ(field_value(doc, kItem, 2).at("address").at("subrecord_index"), 3);

    OrvexWritableRecord* out = orvex_record_editor_finish(editor);
    orvex_writable_record_free(out);
    // A finished editor is reported before any UTF-8 or JSON problem.
    EXPECT_EQ(orvex_record_editor_insert_json(editor, "\xFF", "\xFF"), -1);
    EXPECT_EQ(error(), "invalid argument in semantic JSON value: editor is consumed");
    orvex_record_editor_free(editor);
}

TEST(RecordEditorJsonCapi, InsertIntoAFullNodeNamesItsLimit) {
    Fixture f;
    OrvexRecordEditor* editor = f.open();
    const Json before = snapshot(editor);
    // EDID is not inside the repeat, so its node allows a single occurrence.
    const std::string full =
        "semantic error: field TEST/0:Editor ID cannot be encoded: the node allows 1 occurrence and the record has 1";
    const char* value = R"({"kind":"string","value":"Steel"})";
    EXPECT_EQ(orvex_record_editor_insert_json(editor, "TEST/0:Editor ID", value), -1);
    EXPECT_EQ(error(), full);
    // A new subrecord before the one at an address: the same node, the same refusal.
    const std::string edid = address_text(field_value(before, "TEST/0:Editor ID"));
    EXPECT_EQ(orvex_record_editor_insert_at_json(editor, edid.c_str(), value), -1);
    EXPECT_EQ(error(), full);
    // Neither refused insert changed the record.
    EXPECT_EQ(snapshot(editor), before);
    orvex_record_editor_free(editor);
}

TEST(RecordEditorJsonCapi, InlineCodecsByAddress) {
    Fixture f;
    OrvexRecordEditor* editor = f.open();
    const std::string name = address_text(field_value(snapshot(editor), "TEST/3:Name"));
    const char* path = "TEST/3:Name/payload";
    const char* select = "orvex_record_editor_select_inline_encoding_at_json";
    const char* replace = "orvex_record_editor_set_inline_string_at_json";
    // Builds the null-argument message as function/parameter: name.
    const auto null_text = [](const char* function, const char* what) {
        return std::string("null pointer passed to ") + function + "/" + what;
    };

    // Null checks run in the order editor, address, path, and for the replacing call, text.
    EXPECT_EQ(orvex_record_editor_select_inline_encoding_at_json(nullptr, nullptr, nullptr, 1), -1);
    EXPECT_EQ(error(), null_text(select, "editor: editor"));
    EXPECT_EQ(orvex_record_editor_select_inline_encoding_at_json(editor, nullptr, nullptr, 1), -1);
    EXPECT_EQ(error(), null_text(select, "address: address_json"));
    EXPECT_EQ(orvex_record_editor_select_inline_encoding_at_json(editor, "\xFF", nullptr, 1), -1);
    EXPECT_EQ(error(), null_text(select, "path: path"));
    EXPECT_EQ(orvex_record_editor_set_inline_string_at_json(nullptr, nullptr, nullptr, 1, nullptr), -1);
    EXPECT_EQ(error(), null_text(replace, "editor: editor"));
    EXPECT_EQ(orvex_record_editor_set_inline_string_at_json(editor, "\xFF", "\xFF", 1, nullptr), -1);
    EXPECT_EQ(error(), null_text(replace, "text: text"));

    struct Case {
        std::string address, path;
        const char* text;  // NULL: the codec alone
        std::uint32_t codec;
        std::string error;
    };
    const std::string argument = "invalid argument in semantic JSON value: ";
    // Codecs 0 and 3 are unsupported. Codec 1 gives utf8 and codec 2 gives windows_1252, as the
    // snapshots below show. Case 4 shows the address is parsed before the codec is checked. The
    // last case fails because FULL's stored bytes do not decode as UTF-8.
    const std::vector<Case> cases = {
        {"\xFF", "\xFF", "\xFF", 0, argument + "address is not valid UTF-8"},
        {"{", "\xFF", "\xFF", 0, argument + "path is not valid UTF-8"},
        {"{", path, "\xFF", 0, argument + "replacement is not valid UTF-8"},
        {"{", path, nullptr, 0, "JSON error: EOF while parsing an object at line 1 column 1"},
        {name, path, nullptr, 0, argument + "unsupported inline codec"},
        {name, path, "x", 3, argument + "unsupported inline codec"},
        {name, "TEST/0:Editor ID/payload", nullptr, 1,
         "semantic error: field TEST/0:Editor ID/payload cannot be encoded: technical strings keep their schema codec"},
        {name, path, nullptr, 1, "semantic error: field TEST/3:Name/payload could not be decoded: incomplete utf-8 byte sequence from index 3"},
    };
    for (const Case& c : cases) {
        const int32_t status = c.text == nullptr
                                   ? orvex_record_editor_select_inline_encoding_at_json(editor, c.address.c_str(), c.path.c_str(), c.codec)
                                   : orvex_record_editor_set_inline_string_at_json(editor, c.address.c_str(), c.path.c_str(), c.codec, c.text);
        EXPECT_EQ(status, -1);
        EXPECT_EQ(error(), c.error) << c.address << " " << c.path;
    }

    // The stored text must read with a chosen codec before a new one is written with it.
    ASSERT_EQ(orvex_record_editor_set_inline_string_at_json(editor, name.c_str(), path, 2, "na\xC3\xAFve"), 0) << error();
    // Only FULL has an inline codec, so the strings snapshot holds one field.
    const Json strings = take_json(orvex_record_editor_strings_snapshot_json(editor));
    ASSERT_EQ(strings.at("fields").size(), 1u);
    const Json& text = field_value(strings, "TEST/3:Name");
    EXPECT_EQ(text.at("value"), "na\xC3\xAFve");
    EXPECT_EQ(text.at("inline_encoding"), "windows_1252");
    EXPECT_EQ(text.at("encoding_source"), "forced");
    // "plain" is ASCII, so its stored bytes read under either codec, and the switch to codec 1 can
    // pass the check.
    ASSERT_EQ(orvex_record_editor_set_inline_string_at_json(editor, name.c_str(), path, 2, "plain"), 0) << error();
    ASSERT_EQ(orvex_record_editor_set_inline_string_at_json(editor, name.c_str(), path, 1, "caf\xC3\xA9"), 0) << error();
    EXPECT_EQ(field_value(snapshot(editor), "TEST/3:Name").at("inline_encoding"), "utf8");
    // Forced alone, the stored bytes read with the codec.
    ASSERT_EQ(orvex_record_editor_select_inline_encoding_at_json(editor, name.c_str(), path, 2), 0) << error();
    EXPECT_EQ(field_value(snapshot(editor), "TEST/3:Name").at("value"), "caf\xC3\x83\xC2\xA9");

    OrvexWritableRecord* out = orvex_record_editor_finish(editor);
    orvex_writable_record_free(out);
    // The codec is checked before the editor's state.
    EXPECT_EQ(orvex_record_editor_select_inline_encoding_at_json(editor, name.c_str(), path, 0), -1);
    EXPECT_EQ(error(), argument + "unsupported inline codec");
    EXPECT_EQ(orvex_record_editor_select_inline_encoding_at_json(editor, name.c_str(), path, 1), -1);
    EXPECT_EQ(error(), "writer already consumed by a previous write call");
    EXPECT_EQ(orvex_record_editor_set_inline_string_at_json(editor, name.c_str(), path, 2, "x"), -1);
    EXPECT_EQ(error(), "writer already consumed by a previous write call");
    orvex_record_editor_free(editor);
}

TEST(RecordEditorJsonCapi, Snapshots) {
    Fixture f;
    EXPECT_EQ(orvex_record_editor_snapshot_json(nullptr), nullptr);
    EXPECT_EQ(error(), "null pointer passed to orvex_record_editor_snapshot_json: editor");
    EXPECT_EQ(orvex_record_editor_strings_snapshot_json(nullptr), nullptr);
    EXPECT_EQ(error(), "null pointer passed to orvex_record_editor_strings_snapshot_json: editor");

    OrvexRecordEditor* editor = f.open();
    // Before any edit the editor's snapshot is the record's.
    const Json before = snapshot(editor);
    // The editor's snapshot is compared as a whole with the context's snapshot of the same source
    // record.
    EXPECT_EQ(before, take_json(orvex_semantic_snapshot_json(f.context, orvex_plugin_find_record(f.plugin, kFormId), false)));

    // A count the values no longer match: no snapshot, and the editor stays usable.
    const std::string count = address_text(field_value(before, "TEST/5:List").at("fields").at(0).at("value"));
    // N goes from 2 to 3 while Values still holds two bytes. Decoding wants a third value and
    // finds none, yet the set itself is accepted.
    ASSERT_EQ(orvex_record_editor_set_at_json(editor, count.c_str(), R"({"kind":"uint","value":3})"), 0) << error();
    EXPECT_EQ(orvex_record_editor_snapshot_json(editor), nullptr);
    const std::string undecodable =
        "semantic error: field TEST/5:List/payload/1:Values/element could not be decoded: primitive needs 1 bytes, only 0 remain";
    EXPECT_EQ(error(), undecodable);
    EXPECT_EQ(orvex_record_editor_strings_snapshot_json(editor), nullptr);
    EXPECT_EQ(error(), undecodable);
    // Removing LIST makes the record decodable again, with one top-level field fewer.
    ASSERT_EQ(orvex_record_editor_remove(editor, "TEST/5:List", 0), 0) << error();
    const Json after = snapshot(editor);
    EXPECT_EQ(after.at("fields").size(), before.at("fields").size() - 1);

    OrvexWritableRecord* out = orvex_record_editor_finish(editor);
    orvex_writable_record_free(out);
    // Both snapshot kinds report a finished editor as consumed.
    EXPECT_EQ(orvex_record_editor_snapshot_json(editor), nullptr);
    EXPECT_EQ(error(), "writer already consumed by a previous write call");
    EXPECT_EQ(orvex_record_editor_strings_snapshot_json(editor), nullptr);
    EXPECT_EQ(error(), "writer already consumed by a previous write call");
    orvex_record_editor_free(editor);
}

// `levels` arrays inside one another, the innermost empty: its depth is levels - 1.
std::string nested_arrays(int levels) {
    std::string text;
    // For example, nested_arrays(2) gives {"kind":"array","items":[{"kind":"array","items":[]}]},
    // whose depth is 1.
    for (int i = 0; i < levels; ++i) text += R"({"kind":"array","items":[)";
    for (int i = 0; i < levels; ++i) text += "]}";
    return text;
}

TEST(RecordEditorJsonCapi, ValueDepthLimit) {
    Fixture f;
    OrvexRecordEditor* editor = f.open();
    // The fixture has no TREE subrecord, so an empty array is inserted to give Tree an address.
    ASSERT_EQ(orvex_record_editor_insert_json(editor, "TEST/4:Tree", nested_arrays(1).c_str()), 0) << error();
    const std::string tree = address_text(field_value(snapshot(editor), "TEST/4:Tree"));
    // 130 levels have depth 129, over the 128 limit, so the value reader refuses it before the
    // editor is reached.
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, tree.c_str(), nested_arrays(130).c_str()), -1);
    EXPECT_EQ(error(), "invalid argument in semantic JSON value: value nesting exceeds 128 levels");
    EXPECT_EQ(orvex_record_editor_insert_json(editor, "TEST/4:Tree", nested_arrays(130).c_str()), -1);
    EXPECT_EQ(error(), "invalid argument in semantic JSON value: value nesting exceeds 128 levels");
    // One level less passes the reader and reaches the editor, whose encoder has no way to
    // write references.
    const std::string editor_refusal =
        "semantic error: field TEST/4:Tree/payload/element cannot be encoded: this schema node requires a specialized encoder";
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, tree.c_str(), nested_arrays(129).c_str()), -1);
    EXPECT_EQ(error(), editor_refusal);
    EXPECT_EQ(orvex_record_editor_insert_json(editor, "TEST/4:Tree", nested_arrays(129).c_str()), -1);
    EXPECT_EQ(error(), editor_refusal);

    OrvexWritableRecord* out = orvex_record_editor_finish(editor);
    ASSERT_NE(out, nullptr);
    orvex_writable_record_free(out);
    orvex_record_editor_free(editor);
}

// Copies a subrecord's payload out of the record for byte comparison.
Bytes subrecord_bytes(const OrvexRecord* record, size_t index) {
    const OrvexBytes b = orvex_subrecord_bytes(orvex_record_subrecord_get(record, index));
    return Bytes(b.data, b.data + b.len);
}

// Setting one struct member by address keeps every byte it does not own: the scaled float
// stored finer than its digits, the bytes after the fixed-length text's NUL, the NaN payload.
TEST(RecordEditorJsonCapi, MemberSetRoundTripKeepsEveryOtherByte) {
    Fixture f;
    const OrvexRecord* source = orvex_plugin_find_record(f.plugin, kFormId);
    OrvexRecordEditor* editor = f.open();
    const Json doc = snapshot(editor);
    const Json& data = field_value(doc, "TEST/2:Data");
    // The address of Count, Data's first member.
    const std::string count = address_text(data.at("fields").at(0).at("value"));
    ASSERT_EQ(orvex_record_editor_set_at_json(editor, count.c_str(), R"({"kind":"uint","value":42})"), 0) << error();

    WrittenEditorRecord written(editor);
    orvex_record_editor_free(editor);
    // The record is read back from the plugin that WrittenEditorRecord holds.
    const OrvexRecord* r = orvex_plugin_find_record(written.plugin, kFormId);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(orvex_record_flags(r), kFlags);
    EXPECT_EQ(orvex_record_form_id(r), kFormId);
    EXPECT_EQ(orvex_record_form_version(r), kFormVersion);
    ASSERT_EQ(orvex_record_subrecord_count(r), orvex_record_subrecord_count(source));
    // Index 3 is DATA (after EDID and the two ITEMs): it must equal the fixture payload with Count
    // 42, and every other subrecord must be byte-identical to the source.
    for (size_t i = 0; i < size_t(orvex_record_subrecord_count(r)); ++i) {
        EXPECT_EQ(subrecord_bytes(r, i), i == 3 ? data_payload(42) : subrecord_bytes(source, i)) << i;
    }
    // The written record is decoded again to check that Count reads as 42 through a view as well
    // as in the raw bytes.
    OrvexRecordView* view = orvex_record_view_new(f.context, r, false);
    ASSERT_NE(view, nullptr) << error();
    const OrvexNamedField* field = orvex_record_view_field_get(view, 3);
    ASSERT_NE(field, nullptr);
    ASSERT_EQ(field->value.tag, uint32_t(ORVEX_FIELD_STRUCT));
    const OrvexNamedField* member = orvex_field_entries_get(field->value.payload.entries, 0);
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->value.payload.uint_value, 42u);
    orvex_record_view_free(view);
}

}  // namespace record_editor_json_capi_cases
}  // namespace
