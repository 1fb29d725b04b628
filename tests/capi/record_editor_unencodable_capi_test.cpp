// Values a field's encoding cannot hold so that they read back the same are refused by every
// setter, with the field named, and the editor keeps its record.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "compile.hpp"
#include "editor_snapshot.hpp"
#include "orvex.h"
#include "package_source.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace {

using namespace orvex::test;
using Json = nlohmann::json;

const std::string kUnencodableRecords =
    "record TEST \"Test\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord DATA \"Data\"\n"
    "    struct\n"
    "      zstring \"Label\" fixed=8\n"
    "      zstring \"Path\" prefix=2\n"
    "      uint8 \"Tail\"\n"
    "  subrecord NOTE \"Note\": terminated terminator=0x7C: zstring\n"
    "  subrecord FLTV \"Value\": float32\n"
    "  subrecord FULL \"Name\": lstring\n"
    "  subrecord DESC \"Text\": string\n";
constexpr std::uint32_t kUnencodableFormId = 0x800;

struct UnencodableFixture {
    TempDir dir;
    OrvexSchemaPackage* package = nullptr;
    OrvexPlugin* plugin = nullptr;

    UnencodableFixture() {
        auto payload = orvex::tools::encode_payload(
            orvex::tools::compile_sources({{"test.schema", manifest_source() + kUnencodableRecords}}));
        package = orvex_schema_package_open(dir.write("test.ovsc", orvex::tools::make_container(payload)).c_str());
        EXPECT_NE(package, nullptr) << orvex_last_error();
        const Bytes data = cat({str(std::string("abc\0\0\0\0\0", 8)), le16(4), zstr("a/b"), u8s({7})});
        const Bytes bytes = cat({tes4_header(),
                                 group_top("TEST", {record("TEST",
                                                           {subrecord("EDID", zstr("Iron")), subrecord("DATA", data),
                                                            subrecord("NOTE", cat({zstr("hi"), u8s({0x7C})})),
                                                            subrecord("FLTV", lef32(1.5f)), subrecord("FULL", zstr("Name")),
                                                            subrecord("DESC", str("x"))},
                                                           {.form_id = kUnencodableFormId})})});
        plugin = orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE);
        EXPECT_NE(plugin, nullptr) << orvex_last_error();
    }
    ~UnencodableFixture() {
        orvex_plugin_free(plugin);
        orvex_schema_package_free(package);
    }
    const OrvexRecord* source() const { return orvex_plugin_find_record(plugin, kUnencodableFormId); }
};

// The address of the field at `path`, or of member `member` of its struct value.
std::string unencodable_address(const Json& doc, const char* path, int member = -1) {
    const Json& value = field_value(doc, path);
    return address_text(member < 0 ? value : value.at("fields").at(std::size_t(member)).at("value"));
}

std::string unencodable_refusal(const std::string& field, const char* message) {
    return "field " + field + " cannot be encoded: " + message;
}

// Every refusal leaves the editor's snapshot as it was; the record finished afterwards decodes
// to the editor's last snapshot.
TEST(RecordEditorUnencodableCapi, RefusedWithTheFieldNamedAndTheEditorUnchanged) {
    UnencodableFixture f;
    OrvexSemanticContext* context = orvex_semantic_context_new(f.package);
    ASSERT_NE(context, nullptr) << orvex_last_error();
    OrvexRecordEditor* editor = orvex_record_editor_new(context, f.source(), false);
    ASSERT_NE(editor, nullptr) << orvex_last_error();
    const Json before = snapshot(editor);

    const char* nul = "zero-terminated string contains a NUL character";
    struct Case {
        std::string address;
        const char* value;
        std::string error;
    };
    const std::vector<Case> cases = {
        {unencodable_address(before, "TEST/0:Editor ID"), R"({"kind":"string","value":"x\u0000y"})",
         unencodable_refusal("TEST/0:Editor ID/payload", nul)},
        {unencodable_address(before, "TEST/0:Editor ID"), R"({"kind":"string","value":"\u0000"})",
         unencodable_refusal("TEST/0:Editor ID/payload", nul)},
        {unencodable_address(before, "TEST/1:Data", 0), R"({"kind":"string","value":"ab\u0000"})",
         unencodable_refusal("TEST/1:Data/payload/0:Label", nul)},
        {unencodable_address(before, "TEST/1:Data", 1), R"({"kind":"string","value":"a\u0000b"})",
         unencodable_refusal("TEST/1:Data/payload/1:Path", nul)},
        {unencodable_address(before, "TEST/2:Note"), R"({"kind":"string","value":"h\u0000i"})",
         unencodable_refusal("TEST/2:Note/payload/child", nul)},
        {unencodable_address(before, "TEST/3:Value"), R"({"kind":"float","value":1e39})",
         unencodable_refusal("TEST/3:Value/payload", "float does not fit schema width")},
        {unencodable_address(before, "TEST/3:Value"), R"({"kind":"float","value":-3.4028236e38})",
         unencodable_refusal("TEST/3:Value/payload", "float does not fit schema width")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orvex_record_editor_set_at_json(editor, c.address.c_str(), c.value), -1) << c.value;
        EXPECT_EQ(orvex_last_error(), "semantic error: " + c.error) << c.value;
        EXPECT_TRUE(snapshot(editor) == before) << c.value;
    }
    // The same through insertion by schema path and by address, and through a typed setter.
    EXPECT_EQ(orvex_record_editor_insert_json(editor, "TEST/0:Editor ID", R"({"kind":"string","value":"x\u0000"})"), -1);
    EXPECT_EQ(orvex_last_error(), "semantic error: " + cases[0].error);
    EXPECT_EQ(orvex_record_editor_insert_at_json(editor, cases[0].address.c_str(), cases[0].value), -1);
    EXPECT_EQ(orvex_last_error(), "semantic error: " + cases[0].error);
    EXPECT_EQ(orvex_record_editor_set_f64(editor, "TEST/3:Value", 0, 1e300), -1);
    EXPECT_EQ(orvex_last_error(), cases[5].error);
    EXPECT_TRUE(snapshot(editor) == before);

    // What the encodings hold is taken: a NUL in a string that is not zero-terminated, the
    // largest float, and an infinity given as one.
    ASSERT_EQ(orvex_record_editor_set_at_json(editor, unencodable_address(before, "TEST/5:Text").c_str(),
                                              R"({"kind":"string","value":"a\u0000b"})"),
              0)
        << orvex_last_error();
    ASSERT_EQ(orvex_record_editor_set_f64(editor, "TEST/3:Value", 0, 3.4028234e38), 0) << orvex_last_error();
    const Json last = snapshot(editor);
    EXPECT_EQ(field_value(last, "TEST/5:Text").at("value"), std::string("a\0b", 3));
    ASSERT_EQ(orvex_record_editor_set_at_json(editor, unencodable_address(last, "TEST/3:Value").c_str(),
                                              R"({"kind":"float","value":"-Infinity"})"),
              0)
        << orvex_last_error();
    const Json finished = snapshot(editor);

    WrittenEditorRecord written(editor);
    orvex_record_editor_free(editor);
    const OrvexRecord* r = orvex_plugin_find_record(written.plugin, kUnencodableFormId);
    ASSERT_NE(r, nullptr);
    EXPECT_TRUE(take_json(orvex_semantic_snapshot_json(context, r, false)) == finished);
    orvex_semantic_context_free(context);
}

// Under prefer_utf8 a string without a codec of its own reads as UTF-8 when its bytes are valid
// UTF-8: a text whose Windows-1252 bytes are would read back as another text.
TEST(RecordEditorUnencodableCapi, PreferUtf8RefusesTextThatWouldReadBackAsUtf8) {
    UnencodableFixture f;
    OrvexSemanticContext* context = orvex_semantic_context_new_with_inline_encoding(f.package, 3);
    ASSERT_NE(context, nullptr) << orvex_last_error();
    OrvexRecordEditor* editor = orvex_record_editor_new(context, f.source(), false);
    ASSERT_NE(editor, nullptr) << orvex_last_error();
    const Json before = snapshot(editor);
    const std::string name = unencodable_address(before, "TEST/4:Name");
    const std::string refusal = unencodable_refusal("TEST/4:Name/payload", "string reads back as UTF-8 under prefer_utf8");

    // "Ã©" in Windows-1252 is C3 A9, which is "é" in UTF-8.
    EXPECT_EQ(orvex_record_editor_set_at_json(editor, name.c_str(), R"({"kind":"string","value":"\u00c3\u00a9"})"), -1);
    EXPECT_EQ(orvex_last_error(), "semantic error: " + refusal);
    EXPECT_EQ(orvex_record_editor_set_string(editor, "TEST/4:Name", 0, "\xC3\x83\xC2\xA9"), -1);
    EXPECT_EQ(orvex_last_error(), refusal);
    EXPECT_TRUE(snapshot(editor) == before);

    // Text whose Windows-1252 bytes are not UTF-8 reads back as itself; with a codec of its
    // own the string is written and read with it.
    ASSERT_EQ(orvex_record_editor_set_string(editor, "TEST/4:Name", 0, "caf\xC3\xA9"), 0) << orvex_last_error();
    EXPECT_EQ(field_value(snapshot(editor), "TEST/4:Name").at("value"), "caf\xC3\xA9");
    ASSERT_EQ(orvex_record_editor_set_inline_string_at_json(editor, name.c_str(), "TEST/4:Name/payload", 2, "\xC3\x83\xC2\xA9"), 0)
        << orvex_last_error();
    EXPECT_EQ(field_value(snapshot(editor), "TEST/4:Name").at("value"), "\xC3\x83\xC2\xA9");
    orvex_record_editor_free(editor);
    orvex_semantic_context_free(context);
}

}  // namespace
