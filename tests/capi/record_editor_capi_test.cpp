/*
 * Exercises the C API for editing one record through typed setters addressed by schema path. A
 * fixture compiles a schema source, writes it to a temporary package file, opens a semantic
 * context on it, and builds a plugin holding one compressed TEST record and one WEAP record. The
 * first test pins the order in which each entry point checks its arguments and the exact text it
 * leaves in orvex_last_error. The second test frees every source after opening the editor, edits,
 * finishes the editor into a writable record, writes that through a plugin writer and reads the
 * bytes back.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "compile.hpp"
#include "orvex.h"
#include "package_source.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace {
namespace record_editor_capi_cases {

using namespace orvex::test;

// The index before each name in paths such as TEST/1:Items follows this order: 0 Editor ID, 1
// Items, 2 Data, 3 Raw, 4 Form, 5 Wide. No WEAP record is declared, which the editor creation
// check depends on.
const std::string kRecords =
    "record TEST \"Test\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  repeat \"Items\"\n"
    "    subrecord ITEM \"Item\": int16\n"
    "  subrecord DATA \"Data\": float32 scale=0.5 digits=2\n"
    "  subrecord RAWB \"Raw\": bytes\n"
    "  subrecord FORM \"Form\": formid\n"
    "  subrecord WIDE \"Wide\": uint64\n";

// Owns every handle a test needs. A test that frees a member early sets it to nullptr before the
// destructor runs.
struct Fixture {
    TempDir dir;
    OrvexSchemaPackage* package = nullptr;
    OrvexSemanticContext* context = nullptr;
    OrvexPlugin* plugin = nullptr;

    Fixture() {
        // TempDir is declared first, so the file the package is opened from exists before the
        // package and outlives the destructor body that frees it.
        auto payload = orvex::tools::encode_payload(orvex::tools::compile_sources({{"test.schema", manifest_source() + kRecords}}));
        std::string path = dir.write("test.ovsc", orvex::tools::make_container(payload));
        package = orvex_schema_package_open(path.c_str());
        context = orvex_semantic_context_new(package);
        // The TEST record holds two ITEM occurrences (1 and 2) and no RAWB, FORM or WIDE
        // subrecords, which is why setters on those paths fail later. The WEAP record at 0x801 has
        // no subrecords.
        const Bytes bytes = cat({tes4_header(),
                                 group_top("TEST", {record("TEST",
                                                           {subrecord("EDID", zstr("Iron")), subrecord("ITEM", le16(1)),
                                                            subrecord("ITEM", le16(2)), subrecord("DATA", lef32(3.0f))},
                                                           {.flags = 0x800, .form_id = 0x800, .compress = true}),
                                                    record("WEAP", {}, {.form_id = 0x801})})});
        // Nothing here checks for null; the tests assert on what they need.
        plugin = orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE);
    }
    ~Fixture() {
        orvex_plugin_free(plugin);
        orvex_semantic_context_free(context);
        orvex_schema_package_free(package);
    }
    // Returns nullptr with orvex_last_error set on failure. The caller frees the editor with
    // orvex_record_editor_free, also after finishing it.
    OrvexRecordEditor* open() const { return orvex_record_editor_new(context, orvex_plugin_find_record(plugin, 0x800), false); }
};

// Each failing call replaces orvex_last_error, so every EXPECT_STREQ reads the message of the call
// just before it.
TEST(RecordEditorCapi, ArgumentChecksInTheirOrder) {
    Fixture f;
    ASSERT_NE(f.context, nullptr) << orvex_last_error();
    const OrvexRecord* record = orvex_plugin_find_record(f.plugin, 0x800);
    ASSERT_NE(record, nullptr);

    // With both pointers null only the context is named, so the context is checked before the
    // record.
    EXPECT_EQ(orvex_record_editor_new(nullptr, nullptr, false), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_record_editor_new/context: context");
    EXPECT_EQ(orvex_record_editor_new(f.context, nullptr, false), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_record_editor_new/record: record");
    // Both pointers are valid here; creation fails only because the record's signature has no
    // schema.
    EXPECT_EQ(orvex_record_editor_new(f.context, orvex_plugin_find_record(f.plugin, 0x801), false), nullptr);
    EXPECT_STREQ(orvex_last_error(), "no schema exists for record signature WEAP");

    // The value arguments of two setters are checked before the editor.
    const uint8_t data[1] = {1};
    EXPECT_EQ(orvex_record_editor_set_string(nullptr, nullptr, 0, nullptr), -1);
    EXPECT_STREQ(orvex_last_error(), "null string pointer in orvex_record_editor_set_string/value");
    EXPECT_EQ(orvex_record_editor_set_bytes(nullptr, nullptr, 0, nullptr, 0), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_record_editor_set_bytes/value: value");
    // The value is checked for valid UTF-8, not just for presence, before the null editor is
    // reported.
    EXPECT_EQ(orvex_record_editor_set_string(nullptr, "p", 0, "\xFF"), -1);
    EXPECT_STREQ(orvex_last_error(),
                 "invalid UTF-8 in orvex_record_editor_set_string/value: invalid utf-8 sequence of 1 bytes from index 0");

    // Every setter names the shared setter in its editor message.
    const char* editor_text = "null pointer passed to orvex_record_editor_set: editor";
    // The six typed setters share one editor check named orvex_record_editor_set; removal reports
    // under its own name.
    EXPECT_EQ(orvex_record_editor_set_i64(nullptr, "p", 0, 1), -1);
    EXPECT_STREQ(orvex_last_error(), editor_text);
    EXPECT_EQ(orvex_record_editor_set_u64(nullptr, "p", 0, 1), -1);
    EXPECT_STREQ(orvex_last_error(), editor_text);
    EXPECT_EQ(orvex_record_editor_set_f64(nullptr, "p", 0, 1), -1);
    EXPECT_STREQ(orvex_last_error(), editor_text);
    EXPECT_EQ(orvex_record_editor_set_form_id(nullptr, "p", 0, 1), -1);
    EXPECT_STREQ(orvex_last_error(), editor_text);
    EXPECT_EQ(orvex_record_editor_set_string(nullptr, "p", 0, "v"), -1);
    EXPECT_STREQ(orvex_last_error(), editor_text);
    EXPECT_EQ(orvex_record_editor_set_bytes(nullptr, "p", 0, data, 1), -1);
    EXPECT_STREQ(orvex_last_error(), editor_text);
    EXPECT_EQ(orvex_record_editor_remove(nullptr, "p", 0), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_record_editor_remove: editor");

    OrvexRecordEditor* editor = f.open();
    ASSERT_NE(editor, nullptr) << orvex_last_error();
    EXPECT_EQ(orvex_record_editor_set_u64(editor, nullptr, 0, 1), -1);
    EXPECT_STREQ(orvex_last_error(), "null string pointer in orvex_record_editor_set/path");
    // A lone lead byte with nothing after it gives "incomplete" where the lone 0xFF byte above
    // gave "invalid".
    EXPECT_EQ(orvex_record_editor_set_u64(editor, "\xC3", 0, 1), -1);
    EXPECT_STREQ(orvex_last_error(), "invalid UTF-8 in orvex_record_editor_set/path: incomplete utf-8 byte sequence from index 0");
    EXPECT_EQ(orvex_record_editor_remove(editor, nullptr, 0), -1);
    EXPECT_STREQ(orvex_last_error(), "null string pointer in orvex_record_editor_remove/path");

    // Edit errors carry the semantic error's own text.
    EXPECT_EQ(orvex_record_editor_set_i64(editor, "TEST/1:Items/repeat/0:Item", 2, 5), -1);
    EXPECT_STREQ(orvex_last_error(), "field occurrence 2 does not exist for TEST/1:Items/repeat/0:Item");
    // The repeat group is not a subrecord; the ITEM inside it is, and is removed successfully in
    // the next test.
    EXPECT_EQ(orvex_record_editor_remove(editor, "TEST/1:Items", 0), -1);
    EXPECT_STREQ(orvex_last_error(), "field TEST/1:Items cannot be encoded: only top-level subrecords can be removed");
    // A length no buffer can have ends in the guard, before anything is read.
    EXPECT_EQ(orvex_record_editor_set_bytes(editor, "TEST/3:Raw", 0, data, UINT64_MAX), -1);
    EXPECT_STREQ(orvex_last_error(), "internal panic in orvex FFI");

    // Finishing consumes the editor: later finishes, setters and removals all report it consumed,
    // yet the handle still has to be freed.
    EXPECT_EQ(orvex_record_editor_finish(nullptr), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_record_editor_finish: editor");
    OrvexWritableRecord* out = orvex_record_editor_finish(editor);
    ASSERT_NE(out, nullptr);
    orvex_writable_record_free(out);
    EXPECT_EQ(orvex_record_editor_finish(editor), nullptr);
    EXPECT_STREQ(orvex_last_error(), "record editor was already consumed");
    EXPECT_EQ(orvex_record_editor_set_i64(editor, "TEST/1:Items/repeat/0:Item", 0, 5), -1);
    EXPECT_STREQ(orvex_last_error(), "record editor was already consumed");
    EXPECT_EQ(orvex_record_editor_remove(editor, "TEST/1:Items/repeat/0:Item", 0), -1);
    EXPECT_STREQ(orvex_last_error(), "record editor was already consumed");
    orvex_record_editor_free(editor);
    orvex_record_editor_free(nullptr);
}

TEST(RecordEditorCapi, EditsSurviveTheSourcesAndReachTheWriter) {
    Fixture f;
    OrvexRecordEditor* editor = f.open();
    ASSERT_NE(editor, nullptr) << orvex_last_error();
    // The editor keeps its own copies.
    orvex_plugin_free(f.plugin);
    // Clearing the fixture members keeps its destructor from freeing them a second time.
    f.plugin = nullptr;
    orvex_semantic_context_free(f.context);
    f.context = nullptr;
    orvex_schema_package_free(f.package);
    f.package = nullptr;

    const uint8_t raw[2] = {7, 8};
    // After these four edits the ITEM that was occurrence 1, now -2, is the only one left, because
    // occurrence 0 is removed after the set.
    EXPECT_EQ(orvex_record_editor_set_string(editor, "TEST/0:Editor ID", 0, "Steel"), 0) << orvex_last_error();
    EXPECT_EQ(orvex_record_editor_set_i64(editor, "TEST/1:Items/repeat/0:Item", 1, -2), 0) << orvex_last_error();
    EXPECT_EQ(orvex_record_editor_set_f64(editor, "TEST/2:Data", 0, 1.2345), 0) << orvex_last_error();
    EXPECT_EQ(orvex_record_editor_remove(editor, "TEST/1:Items/repeat/0:Item", 0), 0) << orvex_last_error();
    // Setting needs an occurrence: these fail while the subrecords are absent.
    EXPECT_EQ(orvex_record_editor_set_bytes(editor, "TEST/3:Raw", 0, raw, 0), -1);
    EXPECT_STREQ(orvex_last_error(), "field occurrence 0 does not exist for TEST/3:Raw");
    EXPECT_EQ(orvex_record_editor_set_form_id(editor, "TEST/4:Form", 0, 1), -1);
    // The fixture record has no FORM or WIDE subrecord, so both setters fail like the one above.
    EXPECT_EQ(orvex_record_editor_set_u64(editor, "TEST/5:Wide", 0, 1), -1);

    OrvexWritableRecord* out = orvex_record_editor_finish(editor);
    ASSERT_NE(out, nullptr);
    orvex_record_editor_free(editor);

    // The finished record goes into a TEST group and then into the writer; the written bytes are
    // reopened to check what reached the file.
    OrvexPluginWriter* writer = orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f);
    OrvexWritableGroup* group = orvex_writable_group_new(reinterpret_cast<const uint8_t*>("TEST"), 0);
    ASSERT_EQ(orvex_writable_group_add_record(group, out), 0);
    ASSERT_EQ(orvex_plugin_writer_add_group(writer, group), 0);
    size_t len = 0;
    uint8_t* bytes = orvex_plugin_writer_write_to_bytes(writer, &len);
    ASSERT_NE(bytes, nullptr) << orvex_last_error();
    OrvexPlugin* written = orvex_plugin_open_from_bytes(bytes, len, ORVEX_GAME_SKYRIM_SE);
    ASSERT_NE(written, nullptr) << orvex_last_error();
    const OrvexRecord* r = orvex_plugin_find_record(written, 0x800);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(orvex_record_flags(r), 0x800u);  // the compressed flag is gone, the others stay
    // Three subrecords: EDID, the remaining ITEM and DATA. The failed setters added nothing.
    ASSERT_EQ(orvex_record_subrecord_count(r), 3);
    const OrvexBytes edid = orvex_subrecord_bytes(orvex_record_subrecord_get(r, 0));
    // A zstring is written with its terminating NUL, so "Steel" takes six bytes.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(edid.data), edid.len), std::string("Steel\0", 6));
    const OrvexBytes item = orvex_subrecord_bytes(orvex_record_subrecord_get(r, 1));
    // -2 stored as a 16-bit little-endian integer is 0xFFFE.
    EXPECT_EQ(Bytes(item.data, item.data + item.len), le16(0xFFFE));
    float data = 0;
    ASSERT_EQ(orvex_subrecord_as_f32(orvex_record_subrecord_get(r, 2), &data), 0);
    // The stored float is the presented value divided by the scale: 1.23 / 0.5 = 2.46.
    EXPECT_EQ(data, 2.46f);  // 1.2345 presented, at two digits, is 1.23; stored at scale 0.5
    orvex_plugin_free(written);
    orvex_bytes_free(bytes, len);
    orvex_plugin_writer_free(writer);
}

}  // namespace record_editor_capi_cases
}  // namespace
