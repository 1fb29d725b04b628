/*
 * Checks the read-only side of the C API against one package compiled from kRecords and one plugin
 * built in memory: record views with their field values and metadata, JSON snapshots, and
 * validation reports. Fixture opens the package, the semantic context and the plugin in that
 * order, frees them in reverse, and finds records by FormID. Each record in sample_plugin serves
 * one set of cases: 0x800 is full and has unknown and out-of-place subrecords, 0x801 lacks
 * required data, 0x802 is empty, 0x804 carries edge values, and 0x803 has a signature the package
 * does not describe. The tests also pin the exact text orvex_last_error gives for each failure,
 * who owns each returned handle, and that views made and freed in a loop do not grow the process.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "compile.hpp"
#include "orvex.h"
#include "package_source.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace record_view_capi_cases {
namespace {

using namespace orvex::test;

// Top-level nodes are numbered in order (EDID 0, FULL 1, DATA 2, LIST 3, DESC 4, RQRD 5, BLOB 6),
// which gives paths such as "TEST/2:Data"; the seven DATA members are read by index 0 to 6 below,
// and LIST's items run to the end of its payload.
const std::string kRecords =
    "record TEST \"Test\"\n"
    "  subrecord EDID \"Editor ID\": zstring\n"
    "  subrecord FULL \"Name\": lstring\n"
    "  subrecord DATA \"Data\" required\n"
    "    struct\n"
    "      uint32 \"A\"\n"
    "      float32 \"B\"\n"
    "      formid(WEAP NPC_) \"C\"\n"
    "      enum(uint8) \"D\"\n"
    "        1 \"One\"\n"
    "      flags(uint8) \"E\"\n"
    "        0 \"Bit0\"\n"
    "        7 \"Bit7\"\n"
    "      formid \"F\"\n"
    "      int8 \"G\"\n"
    "  subrecord LIST \"List\": array count=remainder: struct\n"
    "    int16 \"X\"\n"
    "    zstring \"Label\" allowed=(\"a\" \"b\")\n"
    "  subrecord DESC \"Description\": lstring\n"
    "  subrecord RQRD \"Needed\" required: uint8\n"
    "  subrecord BLOB \"Blob\": string prefix=1\n";

struct Fixture {
    TempDir dir;
    OrvexSchemaPackage* package = nullptr;
    OrvexSemanticContext* context = nullptr;
    OrvexPlugin* plugin = nullptr;

    // Uses the default manifest and reads the plugin as Skyrim SE; any of the three pointers may
    // come out null, which each test checks as needed.
    explicit Fixture(const Bytes& plugin_bytes) {
        auto payload = orvex::tools::encode_payload(orvex::tools::compile_sources({{"test.schema", manifest_source() + kRecords}}));
        std::string path = dir.write("test.ovsc", orvex::tools::make_container(payload));
        package = orvex_schema_package_open(path.c_str());
        context = orvex_semantic_context_new(package);
        plugin = orvex_plugin_open_from_bytes(plugin_bytes.data(), plugin_bytes.size(), ORVEX_GAME_SKYRIM_SE);
    }
    ~Fixture() {
        orvex_plugin_free(plugin);
        orvex_semantic_context_free(context);
        orvex_schema_package_free(package);
    }
    // FormIDs 0x800 to 0x804 are the records of sample_plugin.
    const OrvexRecord* record(uint32_t form_id) const { return orvex_plugin_find_record(plugin, form_id); }
};

Bytes data_payload() {
    // 19 bytes in member order: A = 7, B = 1.5 at bytes 4 to 8, C = 0x12345, D = 9, which has no
    // enum name, E = 0x81 (bits 0 and 7, both named), F = 0, and G = 0xFF, which reads as int8 -1.
    return cat({le32(7), lef32(1.5f), le32(0x00012345), u8s({9}), u8s({0x81}), le32(0), u8s({0xFF})});
}

Bytes sample_plugin() {
    // Two LIST items: (5, "a") and (0xFFFF, "zz"); X reads as -1 in the second, and "zz" is
    // outside the allowed "a" and "b".
    const Bytes list = cat({le16(5), zstr("a"), le16(0xFFFF), zstr("zz")});
    // 0x800 has seven subrecords, among them the undeclared ZZZZ and a second EDID after it. 0x801
    // has only EDID, 0x802 has none, and 0x804 has unnamed flag bit 1, an empty LIST and a BLOB
    // holding a NUL. 0x803 sits in a ZZZZ group, a signature with no schema.
    return cat({tes4_header(),
                group_top("TEST", {record("TEST", {subrecord("EDID", zstr("Iron\x01")), subrecord("FULL", zstr("Sword")),
                                                   subrecord("DATA", data_payload()), subrecord("LIST", list),
                                                   subrecord("ZZZZ", u8s({1, 0, 2})), subrecord("EDID", zstr("again")),
                                                   subrecord("RQRD", u8s({1}))},
                                           {.form_id = 0x800}),
                                    record("TEST", {subrecord("EDID", zstr("short"))}, {.form_id = 0x801}),
                                    record("TEST", {}, {.form_id = 0x802}),
                                    record("TEST", {subrecord("EDID", zstr("x")), subrecord("ZZZZ", u8s({0, 0, 1})),
                                                    subrecord("DATA", cat({le32(1), lef32(0), le32(0), u8s({1, 0x02}), le32(0), u8s({0})})),
                                                    subrecord("LIST", {}), subrecord("RQRD", u8s({1})),
                                                    subrecord("BLOB", u8s({3, 'a', 0, 'b'}))},
                                           {.form_id = 0x804})}),
                group_top("ZZZZ", {record("ZZZZ", {subrecord("EDID", zstr("none"))}, {.form_id = 0x803})})});
}

// Copies the library string and frees it; a null result becomes "", which the tests treat as
// failure.
std::string take(char* s) {
    std::string out = s ? s : "";
    orvex_string_free(s);
    return out;
}

TEST(RecordViewCapi, FieldsValuesAndMetadata) {
    Fixture f(sample_plugin());
    ASSERT_NE(f.context, nullptr) << orvex_last_error();
    ASSERT_NE(f.plugin, nullptr) << orvex_last_error();
    OrvexRecordView* view = orvex_record_view_new(f.context, f.record(0x800), false);
    ASSERT_NE(view, nullptr) << orvex_last_error();
    // The view stands alone once made: its names and paths outlive the package too.
    orvex_plugin_free(f.plugin);
    // Each pointer is set to null once freed, so ~Fixture does not free it a second time.
    f.plugin = nullptr;
    orvex_semantic_context_free(f.context);
    f.context = nullptr;
    orvex_schema_package_free(f.package);
    f.package = nullptr;

    // Every subrecord of 0x800 becomes a field, the unknown ZZZZ and the second EDID included,
    // which makes 7.
    ASSERT_EQ(orvex_record_view_field_count(view), 7u);
    const OrvexNamedField* edid = orvex_record_view_field_get(view, 0);
    EXPECT_STREQ(edid->name, "Editor ID");
    EXPECT_EQ(edid->value.tag, uint32_t(ORVEX_FIELD_STRING));
    // The zstring keeps its 0x01 byte as it is.
    EXPECT_STREQ(edid->value.payload.string_value, "Iron\x01");

    const OrvexNamedField* data = orvex_record_view_field_get(view, 2);
    ASSERT_EQ(data->value.tag, uint32_t(ORVEX_FIELD_STRUCT));
    const OrvexFieldEntries* e = data->value.payload.entries;
    ASSERT_EQ(orvex_field_entries_len(e), 7u);
    EXPECT_EQ(orvex_field_entries_get(e, 0)->value.tag, uint32_t(ORVEX_FIELD_UINT));
    EXPECT_EQ(orvex_field_entries_get(e, 0)->value.payload.uint_value, 7u);
    EXPECT_EQ(orvex_field_entries_get(e, 1)->value.payload.float_value, 1.5);
    const OrvexFieldValue& c = orvex_field_entries_get(e, 2)->value;
    ASSERT_EQ(c.tag, uint32_t(ORVEX_FIELD_FORM_ID_WITH_SIGNATURES));
    EXPECT_EQ(c.payload.form_id.form_id, 0x12345u);
    // The signatures follow formid(WEAP NPC_) in declared order, so index 1 is NPC_.
    ASSERT_EQ(c.payload.form_id.signature_count, 2u);
    EXPECT_EQ(std::memcmp(c.payload.form_id.signatures[1], "NPC_", 4), 0);
    const OrvexFieldValue& d = orvex_field_entries_get(e, 3)->value;
    EXPECT_EQ(d.tag, uint32_t(ORVEX_FIELD_ENUM));
    // 9 is not among the enum's values, whose only named one is 1, so the name is null while the
    // value stays.
    EXPECT_EQ(d.payload.enum_value.value, 9);
    EXPECT_EQ(d.payload.enum_value.name, nullptr);
    const OrvexFieldValue& fl = orvex_field_entries_get(e, 4)->value;
    ASSERT_EQ(fl.tag, uint32_t(ORVEX_FIELD_FLAGS));
    // 0x81 sets bits 0 and 7; names come in bit order, so names[1] is Bit7.
    ASSERT_EQ(fl.payload.flags.name_count, 2u);
    EXPECT_STREQ(fl.payload.flags.names[1], "Bit7");
    EXPECT_EQ(orvex_field_entries_get(e, 5)->value.tag, uint32_t(ORVEX_FIELD_FORM_ID));
    EXPECT_EQ(orvex_field_entries_get(e, 6)->value.tag, uint32_t(ORVEX_FIELD_INT));
    EXPECT_EQ(orvex_field_entries_get(e, 6)->value.payload.int_value, -1);

    OrvexFieldMetadata meta;
    // B's span is 4 to 8 within the DATA payload, just after the 4-byte A; origin 0 marks a field
    // matched to the schema.
    ASSERT_EQ(orvex_field_entries_metadata(e, 1, &meta), 0);
    EXPECT_STREQ(meta.path, "TEST/2:Data/payload/1:B");
    EXPECT_EQ(meta.span_start, 4u);
    EXPECT_EQ(meta.span_end, 8u);
    EXPECT_EQ(meta.origin, 0u);
    EXPECT_EQ(std::memcmp(&meta.signature, "DATA", 4), 0);
    // Index 7 of 7 entries fails with -1; the error text has no function-name prefix, unlike the
    // one from orvex_record_view_field_get.
    EXPECT_EQ(orvex_field_entries_metadata(e, 7, &meta), -1);
    EXPECT_STREQ(orvex_last_error(), "index 7 out of bounds (len = 7)");

    const OrvexNamedField* list = orvex_record_view_field_get(view, 3);
    ASSERT_EQ(list->value.tag, uint32_t(ORVEX_FIELD_ARRAY));
    ASSERT_EQ(orvex_field_values_len(list->value.payload.values), 2u);
    const OrvexFieldValue* item = orvex_field_values_get(list->value.payload.values, 1);
    // The second item's X, 0xFFFF, reads as -1.
    EXPECT_EQ(orvex_field_entries_get(item->payload.entries, 0)->value.payload.int_value, -1);

    const OrvexNamedField* unknown = orvex_record_view_field_get(view, 4);
    EXPECT_STREQ(unknown->name, "Unknown subrecord");
    ASSERT_EQ(unknown->value.tag, uint32_t(ORVEX_FIELD_BYTES));
    EXPECT_EQ(unknown->value.payload.bytes.len, 3u);
    ASSERT_EQ(orvex_record_view_field_metadata(view, 4, &meta), 0);
    // Fields not matched to a schema node carry node_id 0xFFFFFFFF; the undeclared ZZZZ has origin
    // 1, and the second EDID, declared but out of place, has origin 2.
    EXPECT_EQ(meta.node_id, 0xFFFFFFFFu);
    EXPECT_STREQ(meta.path, "unknown.ZZZZ.0");
    EXPECT_EQ(meta.origin, 1u);
    ASSERT_EQ(orvex_record_view_field_metadata(view, 5, &meta), 0);
    EXPECT_STREQ(meta.path, "unmatched.EDID.1");
    EXPECT_EQ(meta.origin, 2u);

    // Handles belong to the view: giving one to _free leaves it alone.
    orvex_field_entries_free(data->value.payload.entries);
    orvex_field_values_free(list->value.payload.values);
    // The entries handle still reads after both free calls above.
    EXPECT_EQ(orvex_field_entries_len(e), 7u);
    orvex_record_view_free(view);
}

TEST(RecordViewCapi, NulBytesEmptyListsAndBounds) {
    Fixture f(sample_plugin());
    OrvexRecordView* view = orvex_record_view_new(f.context, f.record(0x804), false);
    ASSERT_NE(view, nullptr) << orvex_last_error();
    // Six subrecords, six fields; the empty LIST still counts.
    ASSERT_EQ(orvex_record_view_field_count(view), 6u);
    // A text's NUL byte shows as '?'; raw bytes keep theirs.
    const OrvexNamedField* blob = orvex_record_view_field_get(view, 5);
    ASSERT_EQ(blob->value.tag, uint32_t(ORVEX_FIELD_STRING));
    // BLOB is a string with a one-byte length prefix: 3, then 'a', 0, 'b', read as "a?b".
    EXPECT_STREQ(blob->value.payload.string_value, "a?b");
    const OrvexFieldValue& unknown = orvex_record_view_field_get(view, 1)->value;
    ASSERT_EQ(unknown.tag, uint32_t(ORVEX_FIELD_BYTES));
    ASSERT_EQ(unknown.payload.bytes.len, 3u);
    // The unknown ZZZZ keeps its zeros: byte 0 is 0 and byte 2 is 1, as written.
    EXPECT_EQ(unknown.payload.bytes.data[0], 0);
    EXPECT_EQ(unknown.payload.bytes.data[2], 1);
    // A set bit without a name: no names.
    const OrvexFieldValue& flags = orvex_field_entries_get(orvex_record_view_field_get(view, 2)->value.payload.entries, 4)->value;
    ASSERT_EQ(flags.tag, uint32_t(ORVEX_FIELD_FLAGS));
    // 0x02 is bit 1, and only bits 0 and 7 have names.
    EXPECT_EQ(flags.payload.flags.bits, 2u);
    EXPECT_EQ(flags.payload.flags.name_count, 0u);
    // An empty array has a handle of length 0.
    const OrvexFieldValue& list = orvex_record_view_field_get(view, 3)->value;
    ASSERT_EQ(list.tag, uint32_t(ORVEX_FIELD_ARRAY));
    EXPECT_EQ(orvex_field_values_len(list.payload.values), 0u);
    // Asking for item 0 of an empty array gives null, not a crash.
    EXPECT_EQ(orvex_field_values_get(list.payload.values, 0), nullptr);
    // Index n of n fields is out of bounds.
    OrvexFieldMetadata meta;
    EXPECT_EQ(orvex_record_view_field_get(view, 6), nullptr);
    EXPECT_STREQ(orvex_last_error(), "orvex_record_view_field_get: index 6 out of bounds (len = 6)");
    EXPECT_EQ(orvex_record_view_field_metadata(view, 6, &meta), -1);
    EXPECT_STREQ(orvex_last_error(), "index 6 out of bounds (len = 6)");
    orvex_record_view_free(view);
}

// Bytes the allocator has handed out and not taken back, and the resident pages of the process.
std::size_t record_view_heap_in_use() {
    // glibc figures: uordblks counts bytes in use from the arena and hblkhd bytes in mmap'd
    // blocks, so the sum covers both kinds of allocation.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}
std::size_t record_view_resident_pages() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    // /proc/self/statm begins with total program size then resident set, both in pages; only the
    // second is kept.
    statm >> size >> resident;
    return resident;
}

TEST(RecordViewCapi, ViewsMadeAndFreedInALoopDoNotGrowTheProcess) {
    Fixture f(sample_plugin());
    ASSERT_NE(f.context, nullptr) << orvex_last_error();
    // A failing ASSERT inside the lambda ends only the lambda; the test goes on to compare the
    // figures.
    auto views = [&](int n) {
        for (int i = 0; i < n; ++i) {
            for (uint32_t id : {0x800u, 0x804u}) {
                OrvexRecordView* view = orvex_record_view_new(f.context, f.record(id), false);
                ASSERT_NE(view, nullptr) << orvex_last_error();
                orvex_record_view_free(view);
            }
        }
    };
    views(100);  // the context's tables and the allocator's own pools settle
    const std::size_t heap = record_view_heap_in_use();
    const std::size_t pages = record_view_resident_pages();
    // 40,000 views in all; the 4096-byte allowance below is under a byte per view, so a steady
    // per-view leak fails.
    views(20000);
    EXPECT_LE(record_view_heap_in_use(), heap + 4096);
#ifndef __SANITIZE_ADDRESS__
    // (The address sanitizer keeps freed memory in quarantine, so only the heap figure holds there.)
    EXPECT_LE(record_view_resident_pages(), pages + 256);
#else
    (void)pages;
#endif
}

TEST(RecordViewCapi, Failures) {
    Fixture f(sample_plugin());
    OrvexFieldMetadata meta;
    // With both pointers null the context is checked first, so the message names the context.
    EXPECT_EQ(orvex_record_view_new(nullptr, nullptr, false), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_record_view_new/context: context");
    EXPECT_EQ(orvex_record_view_new(f.context, nullptr, false), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_record_view_new: record");
    // A null view also gives 0 with an error set, so a count of 0 alone does not tell failure from
    // the empty record at 0x802.
    EXPECT_EQ(orvex_record_view_field_count(nullptr), 0u);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_record_view_field_count: view");
    EXPECT_EQ(orvex_record_view_field_metadata(nullptr, 0, nullptr), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_record_view_field_metadata/view: view");

    // A record with no subrecords still gives a view, with no fields.
    OrvexRecordView* empty = orvex_record_view_new(f.context, f.record(0x802), false);
    ASSERT_NE(empty, nullptr) << orvex_last_error();
    EXPECT_EQ(orvex_record_view_field_count(empty), 0u);
    EXPECT_EQ(orvex_record_view_field_get(empty, 0), nullptr);
    EXPECT_STREQ(orvex_last_error(), "orvex_record_view_field_get: index 0 out of bounds (len = 0)");
    EXPECT_EQ(orvex_record_view_field_metadata(empty, 0, &meta), -1);
    EXPECT_STREQ(orvex_last_error(), "index 0 out of bounds (len = 0)");
    orvex_record_view_free(empty);
    // The free functions take null without failing.
    orvex_record_view_free(nullptr);
    orvex_field_entries_free(nullptr);
    orvex_field_values_free(nullptr);

    // 0x803 is in the plugin, so the failures below come from the missing schema for ZZZZ, not
    // from the lookup.
    ASSERT_NE(f.record(0x803), nullptr);
    EXPECT_EQ(orvex_record_view_new(f.context, f.record(0x803), false), nullptr);
    EXPECT_STREQ(orvex_last_error(), "no schema exists for record signature ZZZZ");
    EXPECT_EQ(orvex_semantic_snapshot_json(f.context, f.record(0x803), false), nullptr);
    // The snapshot call puts "semantic error: " before the same text the view call gives.
    EXPECT_STREQ(orvex_last_error(), "semantic error: no schema exists for record signature ZZZZ");
}

TEST(SnapshotCapi, FullAndStringsDocuments) {
    Fixture f(sample_plugin());
    // take turns a null result into "", so the ASSERT below catches a failed snapshot.
    const std::string full = take(orvex_semantic_snapshot_json(f.context, f.record(0x800), false));
    ASSERT_FALSE(full.empty()) << orvex_last_error();
    auto doc = nlohmann::json::parse(full);
    // Checked on the raw text because the parsed nlohmann::json object sorts its keys and loses
    // their order.
    EXPECT_EQ(full.substr(0, 10), "{\"fields\":");
    EXPECT_EQ(doc["format_version"], 1);
    EXPECT_EQ(doc["projection"], "full");
    EXPECT_EQ(doc["record_signature"], "TEST");
    EXPECT_EQ(doc["form_id"], 0x800);
    ASSERT_EQ(doc["fields"].size(), 7u);
    const auto& name = doc["fields"][1];
    // FULL is an lstring, so its value is marked translatable, with Windows-1252 inline encoding
    // taken from the schema.
    EXPECT_EQ(name["value"]["translatable"], true);
    EXPECT_EQ(name["value"]["inline_encoding"], "windows_1252");
    EXPECT_EQ(name["value"]["encoding_source"], "schema");
    // At the top level a field's address equals its value's, with no value steps.
    EXPECT_EQ(name["address"], name["value"]["address"]);
    EXPECT_EQ(name["address"]["value_steps"], nlohmann::json::array());
    const auto& member = doc["fields"][2]["value"]["fields"][2];
    // The allowed signatures are given as arrays of four byte values, in declared order.
    EXPECT_EQ(member["value"]["allowed_signatures"], nlohmann::json::parse("[[87,69,65,80],[78,80,67,95]]"));
    // A struct member's address adds one field step with its index and path.
    EXPECT_EQ(member["address"]["value_steps"], nlohmann::json::parse(R"([{"index":2,"kind":"field","path":"TEST/2:Data/payload/2:C"}])"));
    EXPECT_EQ(doc["fields"][4]["origin"], "unknown_subrecord");
    // The same all-ones node_id the view metadata gives an unknown subrecord.
    EXPECT_EQ(doc["fields"][4]["node_id"], 4294967295u);

    // The addresses of a snapshot read back as field addresses.
    const std::string strings = take(orvex_semantic_strings_snapshot_json(f.context, f.record(0x800), false));
    // The strings projection lists only translatable strings yet shares the full snapshot's
    // structure_hash.
    auto sdoc = nlohmann::json::parse(strings);
    EXPECT_EQ(sdoc["projection"], "strings");
    EXPECT_EQ(sdoc["structure_hash"], doc["structure_hash"]);
    ASSERT_EQ(sdoc["fields"].size(), 1u);  // FULL only (DESC is absent)
    EXPECT_EQ(sdoc["fields"][0]["path"], "TEST/1:Name");

    const std::string empty = take(orvex_semantic_snapshot_json(f.context, f.record(0x802), false));
    auto edoc = nlohmann::json::parse(empty);
    // The hash of a record with no fields is pinned, so any change to how the structure is hashed
    // shows here.
    EXPECT_EQ(edoc["structure_hash"], "4f3d28549f31e8868047088c5d599e4a3989e0ec014a670ec079994e466e1d45");

    EXPECT_EQ(orvex_semantic_snapshot_json(nullptr, nullptr, false), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_semantic_snapshot_json/context: context");
    EXPECT_EQ(orvex_semantic_strings_snapshot_json(f.context, nullptr, false), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_semantic_strings_snapshot_json/record: record");
}

TEST(ValidateCapi, ReportsFindings) {
    Fixture f(sample_plugin());
    // Mode 0 treats a missing required field as an error; mode 1 reports it as a warning and
    // leaves has_errors false.
    auto report = [&](uint32_t form_id, uint32_t mode) {
        return nlohmann::json::parse(take(orvex_semantic_validate_json(f.context, f.record(form_id), false, mode)));
    };
    // 0x800 lacks RQRD in its place and has a disallowed "zz", an undeclared ZZZZ and a repeated
    // EDID.
    auto r = report(0x800, 0);
    EXPECT_EQ(r["format_version"], 1);
    EXPECT_EQ(r["has_errors"], true);
    std::vector<std::string> codes;
    for (const auto& d : r["diagnostics"]) codes.push_back(d["code"].get<std::string>() + ":" + d["message"].get<std::string>());
    // The second EDID stops the sequence: a declared subrecord is never stepped over, so RQRD
    // after it is out of place too.
    EXPECT_EQ(codes, (std::vector<std::string>{"missing_required:required field TEST/5:Needed is absent",
                                               "invalid_string_enumeration:<Unknown: zz>",
                                               "unknown_subrecord:subrecord ZZZZ is not declared by the package",
                                               "invalid_order:subrecord EDID appears outside its schema position",
                                               "invalid_order:subrecord RQRD appears outside its schema position"}));

    // 0x801 holds only EDID, so DATA comes first among the missing required fields.
    auto missing = report(0x801, 1);
    EXPECT_EQ(missing["has_errors"], false);
    ASSERT_EQ(missing["diagnostics"].size(), 2u);
    EXPECT_EQ(missing["diagnostics"][0]["message"], "required field TEST/2:Data is absent");
    EXPECT_EQ(missing["diagnostics"][0]["severity"], "warning");
    // The same record under mode 0 has errors.
    EXPECT_EQ(report(0x801, 0)["has_errors"], true);

    // Modes 0 and 1 are accepted; 2 gives null and an invalid-argument error.
    EXPECT_EQ(orvex_semantic_validate_json(f.context, f.record(0x800), false, 2), nullptr);
    EXPECT_STREQ(orvex_last_error(), "invalid argument in orvex_semantic_validate_json/mode: unsupported validation mode 2");
    // A record type the package does not describe cannot be validated at all: a failure, not a
    // report.
    EXPECT_EQ(orvex_semantic_validate_json(f.context, f.record(0x803), false, 0), nullptr);
    // The same message, with the same prefix, as the snapshot call above.
    EXPECT_STREQ(orvex_last_error(), "semantic error: no schema exists for record signature ZZZZ");
}

}  // namespace
}  // namespace record_view_capi_cases
