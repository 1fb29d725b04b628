// The plugin patcher through the public header.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "corpus.hpp"
#include "orvex.h"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace {
namespace patcher_capi_cases {

using namespace orvex::test;

// Views a string literal as the byte pointer the C interface takes for signatures and subrecord
// data.
const uint8_t* sig(const char* s) { return reinterpret_cast<const uint8_t*>(s); }

// Reads a whole file as bytes. A file that cannot be opened yields empty Bytes, because the stream
// fails at once.
Bytes slurp(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), {});
}

OrvexPlugin* open_bytes(const Bytes& b, OrvexGame game = ORVEX_GAME_SKYRIM_SE) {
    return orvex_plugin_open_from_bytes(b.data(), b.size(), game);
}

// Gives empty Bytes when the write fails, so a failed write never equals a non-empty expected
// plugin. The buffer is released with the same length the call reported.
Bytes patched_bytes(const OrvexPluginPatcher* p) {
    uint8_t* data = nullptr;
    size_t len = 0;
    if (orvex_plugin_patcher_write_to_bytes(p, &data, &len) != 0) return {};
    Bytes out(data, data + len);
    orvex_bytes_free(data, len);
    return out;
}

// The editor ID is passed with its terminating NUL (strlen + 1), matching the zstr() subrecords in
// the built plugins.
OrvexWritableRecord* make_record(const char* s, uint32_t id, const char* edid, uint32_t flags = 0) {
    OrvexWritableRecord* r = orvex_writable_record_new(sig(s), flags, id, 44);
    orvex_writable_record_add_subrecord(r, sig("EDID"), sig(edid), std::strlen(edid) + 1);
    return r;
}

// Three records in two top groups, with 0x801 stored compressed. num_records is set to 3 to match.
Bytes source_plugin() {
    HeaderOptions h;
    h.num_records = 3;
    return cat({tes4_header(h),
                group_top("WEAP", {record("WEAP", {subrecord("EDID", zstr("Sword"))}, {.form_id = 0x800}),
                                   record("WEAP", {subrecord("EDID", zstr("Axe"))}, {.form_id = 0x801, .compress = true})}),
                group_top("ARMO", record("ARMO", {subrecord("EDID", zstr("Helm"))}, {.form_id = 0x802}))});
}

// Null arguments give -1 or null, and a message that names the function and, for output or record
// arguments, the parameter as well.
TEST(PatcherCApi, NullArgumentsAndOutputsClearedFirst) {
    EXPECT_EQ(orvex_plugin_patcher_new(nullptr), nullptr);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_patcher_new: plugin");

    OrvexPlugin* plugin = open_bytes(source_plugin());
    ASSERT_NE(plugin, nullptr);
    OrvexPluginPatcher* p = orvex_plugin_patcher_new(plugin);
    ASSERT_NE(p, nullptr);
    orvex_plugin_free(plugin);  // the patcher keeps its own copy
    OrvexWritableRecord* r = make_record("WEAP", 0x800, "Sword");

    EXPECT_EQ(orvex_plugin_patcher_replace_record(nullptr, 0x800, r), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_patcher_replace_record: patcher");
    EXPECT_EQ(orvex_plugin_patcher_replace_record(p, 0x800, nullptr), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_patcher_replace_record/record: record");

    // Non-null and non-zero starting values, so that clearing the outputs is visible.
    uint8_t* data = reinterpret_cast<uint8_t*>(1);
    size_t len = 7;
    // The messages show the order of the checks: out_data, then out_len, then the patcher.
    // out_data is already cleared when out_len is the null one, and len is zeroed when only the
    // patcher is null.
    EXPECT_EQ(orvex_plugin_patcher_write_to_bytes(nullptr, nullptr, nullptr), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_patcher_write_to_bytes/out_data: out_data");
    EXPECT_EQ(orvex_plugin_patcher_write_to_bytes(nullptr, &data, nullptr), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_patcher_write_to_bytes/out_len: out_len");
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(orvex_plugin_patcher_write_to_bytes(nullptr, &data, &len), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_patcher_write_to_bytes: patcher");
    EXPECT_EQ(len, 0u);

    EXPECT_EQ(orvex_plugin_patcher_write_to_file(nullptr, "x"), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_patcher_write_to_file: patcher");
    EXPECT_EQ(orvex_plugin_patcher_write_to_file(p, nullptr), -1);
    EXPECT_STREQ(orvex_last_error(), "null pointer passed to orvex_plugin_patcher_write_to_file/path: path");
    // 0xC3 followed by '(' is not valid UTF-8. "/tmp/" is 5 bytes, so the bad sequence starts at
    // index 5.
    EXPECT_EQ(orvex_plugin_patcher_write_to_file(p, "/tmp/\xC3("), -1);
    EXPECT_STREQ(orvex_last_error(),
                 "invalid UTF-8 in orvex_plugin_patcher_write_to_file: invalid utf-8 sequence of 1 bytes from index 5");

    orvex_writable_record_free(r);
    orvex_plugin_patcher_free(p);
    orvex_plugin_patcher_free(nullptr);
}

TEST(PatcherCApi, RefusalsQueueNothingAndTheLastReplacementWins) {
    const Bytes source = source_plugin();
    OrvexPlugin* plugin = open_bytes(source);
    OrvexPluginPatcher* p = orvex_plugin_patcher_new(plugin);
    orvex_plugin_free(plugin);

    struct Case {
        const char* sig;
        uint32_t record_id, form_id;
        const char* reason;
    };
    // The refusals cover three cases: a form ID absent from the source, a signature that differs
    // from the source record, and a record whose own ID differs from the form ID being replaced.
    const Case refused[] = {
        {"WEAP", 0x900, 0x900, "record does not exist in the source plugin"},
        {"ARMO", 0x800, 0x800, "replacement must preserve source FormID and signature"},
        {"WEAP", 0x801, 0x800, "replacement must preserve source FormID and signature"},
    };
    for (const auto& c : refused) {
        OrvexWritableRecord* r = make_record(c.sig, c.record_id, "x");
        EXPECT_EQ(orvex_plugin_patcher_replace_record(p, c.form_id, r), -1);
        EXPECT_EQ(std::string(orvex_last_error()), std::string("invalid argument in plugin record replacement: ") + c.reason);
        orvex_writable_record_free(r);
    }
    // Refused replacements leave the output byte-identical to the source.
    EXPECT_EQ(patched_bytes(p), source);

    // The record is only read: the caller frees it. A second replacement of 0x801 wins; the
    // compressed source record comes out plain.
    for (const char* name : {"First", "Second"}) {
        OrvexWritableRecord* r = make_record("WEAP", 0x801, name, 0x40000);
        EXPECT_EQ(orvex_plugin_patcher_replace_record(p, 0x801, r), 0);
        orvex_writable_record_free(r);
    }
    // The rewritten header is expected to carry 5 records and this next object ID, where the
    // source header had num_records 3.
    HeaderOptions h;
    h.num_records = 5;
    h.next_object_id = 0x803;
    const Bytes expected = cat({tes4_header(h),
                                group_top("WEAP", {record("WEAP", {subrecord("EDID", zstr("Sword"))}, {.form_id = 0x800}),
                                                   record("WEAP", {subrecord("EDID", zstr("Second"))}, {.form_id = 0x801})}),
                                group_top("ARMO", record("ARMO", {subrecord("EDID", zstr("Helm"))}, {.form_id = 0x802}))});
    EXPECT_EQ(patched_bytes(p), expected);
    EXPECT_EQ(patched_bytes(p), expected);  // not consumed
    orvex_plugin_patcher_free(p);

    // A Morrowind plugin opens and patches unchanged, but any replacement in it is refused.
    const Bytes tes3 = cat({record("TES3", {subrecord("HEDR", cat({lef32(1.3f), le32(1), le32(0)}))}),
                            group_top("WEAP", record("WEAP", {}, {.form_id = 0x800}))});
    plugin = open_bytes(tes3, ORVEX_GAME_MORROWIND);
    ASSERT_NE(plugin, nullptr);
    p = orvex_plugin_patcher_new(plugin);
    OrvexWritableRecord* r = orvex_writable_record_new(sig("WEAP"), 0, 0x800, 0);
    EXPECT_EQ(orvex_plugin_patcher_replace_record(p, 0x800, r), -1);
    EXPECT_STREQ(orvex_last_error(), "invalid argument in plugin record replacement: TES3 record replacement is not supported");
    EXPECT_EQ(patched_bytes(p), tes3);
    orvex_writable_record_free(r);
    orvex_plugin_patcher_free(p);
    orvex_plugin_free(plugin);
}

TEST(PatcherCApi, CorpusPluginsComeOutByteIdentical) {
    ORVEX_REQUIRE_CORPUS("plugins");
    TempDir dir;
    int seen = 0;
    // Every .esp and .esm file under the corpus is covered. Plugins in a directory named starfield
    // are opened as Starfield and all others as Fallout 4.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(corpus_path("plugins"))) {
        const auto ext = entry.path().extension();
        if (ext != ".esp" && ext != ".esm") continue;
        const OrvexGame game =
            entry.path().parent_path().filename() == "starfield" ? ORVEX_GAME_STARFIELD : ORVEX_GAME_FALLOUT_4;
        OrvexPlugin* plugin = orvex_plugin_open(entry.path().c_str(), game);
        ASSERT_NE(plugin, nullptr) << entry.path() << ": " << orvex_last_error();
        OrvexPluginPatcher* p = orvex_plugin_patcher_new(plugin);
        ASSERT_NE(p, nullptr) << orvex_last_error();
        // With nothing queued, both the in-memory output and the written file must equal the
        // source file byte for byte.
        const Bytes original = slurp(entry.path().string());
        EXPECT_EQ(patched_bytes(p), original) << entry.path();
        // seen gives each plugin its own output file.
        const std::string out = dir.file("copy" + std::to_string(seen));
        ASSERT_EQ(orvex_plugin_patcher_write_to_file(p, out.c_str()), 0) << orvex_last_error();
        EXPECT_EQ(slurp(out), original) << entry.path();
        orvex_plugin_patcher_free(p);
        orvex_plugin_free(plugin);
        ++seen;
    }
    // Guards against a corpus that is present but holds fewer plugins than expected.
    EXPECT_GE(seen, 9);
}

// Writing to the path the plugin was opened from replaces the file's contents.
TEST(PatcherCApi, WritesOverTheFileItsPluginWasOpenedFrom) {
    TempDir dir;
    const std::string path = dir.file("Mod.esp");
    write_file(path, source_plugin());
    OrvexPlugin* plugin = orvex_plugin_open(path.c_str(), ORVEX_GAME_SKYRIM_SE);
    ASSERT_NE(plugin, nullptr);
    OrvexPluginPatcher* p = orvex_plugin_patcher_new(plugin);
    OrvexWritableRecord* r = make_record("ARMO", 0x802, "Hood");
    ASSERT_EQ(orvex_plugin_patcher_replace_record(p, 0x802, r), 0);
    orvex_writable_record_free(r);
    ASSERT_EQ(orvex_plugin_patcher_write_to_file(p, path.c_str()), 0) << orvex_last_error();

    // The open plugin still reads its own (old) bytes; the file holds the new ones.
    char* old_name = orvex_record_editor_id(orvex_plugin_find_record(plugin, 0x802));
    EXPECT_STREQ(old_name, "Helm");
    orvex_string_free(old_name);
    OrvexPlugin* reopened = orvex_plugin_open(path.c_str(), ORVEX_GAME_SKYRIM_SE);
    ASSERT_NE(reopened, nullptr);
    char* new_name = orvex_record_editor_id(orvex_plugin_find_record(reopened, 0x802));
    EXPECT_STREQ(new_name, "Hood");
    orvex_string_free(new_name);
    orvex_plugin_free(reopened);
    orvex_plugin_patcher_free(p);
    orvex_plugin_free(plugin);
}

// A failed write must not touch the target file.
TEST(PatcherCApi, FailedWritesLeaveTheTargetUnchanged) {
    TempDir dir;
    const std::string target = dir.file("target.esp");
    write_file(target, str("precious"));

    // A header the patcher cannot rewrite fails the write once a replacement is queued.
    const Bytes source = cat({record("TES4", {subrecord("HEDR", Bytes(8, 0))}),
                              group_top("WEAP", record("WEAP", {}, {.form_id = 0x800}))});
    OrvexPlugin* plugin = open_bytes(source);
    OrvexPluginPatcher* p = orvex_plugin_patcher_new(plugin);
    OrvexWritableRecord* r = orvex_writable_record_new(sig("WEAP"), 0, 0x800, 1);
    ASSERT_EQ(orvex_plugin_patcher_replace_record(p, 0x800, r), 0);
    EXPECT_EQ(orvex_plugin_patcher_write_to_file(p, target.c_str()), -1);
    EXPECT_STREQ(orvex_last_error(), "core error: Invalid field encoding: HEDR is shorter than 12 bytes");
    EXPECT_EQ(slurp(target), str("precious"));

    // Only target.esp is in the directory, so the failed write left no other file behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);

    orvex_writable_record_free(r);
    orvex_plugin_patcher_free(p);
    orvex_plugin_free(plugin);
}

// A path in a directory that does not exist fails as an I/O error, with the system's message.
TEST(PatcherCApi, FileErrorsAreIoErrors) {
    OrvexPlugin* plugin = open_bytes(source_plugin());
    OrvexPluginPatcher* p = orvex_plugin_patcher_new(plugin);
    TempDir dir;
    EXPECT_EQ(orvex_plugin_patcher_write_to_file(p, dir.file("missing/x.esp").c_str()), -1);
    EXPECT_STREQ(orvex_last_error(), "I/O error: I/O error: No such file or directory (os error 2)");
    orvex_plugin_patcher_free(p);
    orvex_plugin_free(plugin);
}

}  // namespace patcher_capi_cases
}  // namespace
