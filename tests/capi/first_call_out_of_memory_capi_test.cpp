// A thread's first calls running out of memory, through the public header: each call is made on
// a fresh thread with every one of its allocations failing in turn (the C library's allocator and
// anonymous mappings are replaced in this program, so the C and C++ runtimes' own allocations
// fail as well). The call fails with "out of memory in <function>" or succeeds, the process goes
// on, and the same call made again on that thread gives the same output as on a thread that
// never ran out: a failure leaves nothing half made behind, in the thread's caches or elsewhere.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "archive_bytes.hpp"
#include "failing_malloc.hpp"
#include "orvex.h"
#include "owned.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace first_call_out_of_memory_capi_test {
namespace {

using namespace orvex::test;
namespace failing = orvex::test::failing_malloc;

constexpr std::uint32_t kWeapon = 0x800;

// A weapon with the subrecords a real one has: texts, keywords, structs of game data.
Bytes weapon_plugin() {
    const Bytes zeros(100, 0);
    const Bytes data = cat({le32(25), lef32(9.0f), le16(7)});
    const Bytes weapon = record("WEAP",
                                {subrecord("EDID", zstr("IronSword")), subrecord("OBND", Bytes(12, 0)),
                                 subrecord("FULL", zstr("Sword")), subrecord("KSIZ", le32(2)),
                                 subrecord("KWDA", cat({le32(0x23344), le32(0x1E711)})), subrecord("DESC", zstr("Sharp.")),
                                 subrecord("DATA", data), subrecord("DNAM", zeros), subrecord("CRDT", Bytes(24, 0)),
                                 subrecord("VNAM", le32(0))},
                                {.form_id = kWeapon});
    return cat({tes4_header(), group_top("WEAP", weapon)});
}

// What a failed call left: its message, as the output the test compares.
std::string failure() { return std::string("failed: ") + orvex_last_error(); }

// The text of a view's values, in order.
void render(const OrvexFieldValue& v, std::string& out) {
    out += std::to_string(v.tag) + ":";
    switch (v.tag) {
        case ORVEX_FIELD_STRING: out += v.payload.string_value; break;
        case ORVEX_FIELD_BYTES: out += std::to_string(v.payload.bytes.len); break;
        case ORVEX_FIELD_STRUCT:
            for (std::size_t i = 0; i < orvex_field_entries_len(v.payload.entries); ++i) {
                const OrvexNamedField* f = orvex_field_entries_get(v.payload.entries, i);
                out += std::string(f->name) + "=";
                render(f->value, out);
            }
            break;
        case ORVEX_FIELD_ARRAY:
            for (std::size_t i = 0; i < orvex_field_values_len(v.payload.values); ++i)
                render(*orvex_field_values_get(v.payload.values, i), out);
            break;
        default: out += std::to_string(v.payload.uint_value); break;
    }
    out += ";";
}

// The plugin, its context, and an archive whose entry is an LZ4 frame, made on the main thread.
struct Fixture {
    Bytes bytes = weapon_plugin();
    Owned<OrvexPlugin> plugin{orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE)};
    Owned<OrvexSchemaCatalog> catalog{orvex_schema_catalog_embedded()};
    Owned<OrvexSchemaPackage> package{orvex_schema_catalog_package(catalog.get(), ORVEX_GAME_SKYRIM_SE)};
    Owned<OrvexSemanticContext> context{orvex_semantic_context_new(package.get())};
    TempDir dir;
    std::string archive_path = dir.file("lz4.bsa");
    Owned<OrvexArchive> archive;

    Fixture() {
        Bytes text;
        for (int i = 0; i < 2000; ++i) append(text, str("line " + std::to_string(i) + " of an LZ4 frame\n"));
        // The second entry's frame declares blocks of 4 MiB: its reader makes buffers that large.
        Bytes large_blocks;
        put_u32(large_blocks, static_cast<std::uint32_t>(text.size()));
        append(large_blocks, lz4_frame_of_large_blocks(text));
        write_file(archive_path, tes4_archive(105, 0x3 | 0x4,
                                              {{"d", {{"text.txt", tes4_compressed(text, 105)}, {"large.txt", large_blocks}}}}));
        archive.reset(orvex_archive_open(archive_path.c_str()));
    }
    const OrvexRecord* weapon() const { return orvex_plugin_find_record(plugin.get(), kWeapon); }
};

// One kind of call: the library calls it makes armed (failing::armed), its output a text, or
// failure() when a call failed.
struct Case {
    const char* name;
    std::function<std::string(const Fixture&)> call;
};

std::string text_of(char* s) {
    if (s == nullptr) return failure();
    std::string out = s;
    orvex_string_free(s);
    return out;
}

const Case kCases[] = {
    {"view",
     [](const Fixture& f) {
         OrvexRecordView* view = failing::armed([&] { return orvex_record_view_new(f.context.get(), f.weapon(), false); });
         if (view == nullptr) return failure();
         std::string out;
         for (std::size_t i = 0; i < orvex_record_view_field_count(view); ++i) {
             const OrvexNamedField* field = orvex_record_view_field_get(view, i);
             out += std::string(field->name) + "=";
             render(field->value, out);
         }
         orvex_record_view_free(view);
         return out;
     }},
    {"snapshot",
     [](const Fixture& f) {
         return text_of(failing::armed([&] { return orvex_semantic_snapshot_json(f.context.get(), f.weapon(), false); }));
     }},
    {"report",
     [](const Fixture& f) {
         return text_of(failing::armed([&] { return orvex_semantic_validate_json(f.context.get(), f.weapon(), false, 1); }));
     }},
    // Open, edit, take the document, finish; the finished record is written out as a plugin.
    {"editor",
     [](const Fixture& f) {
         Owned<OrvexRecordEditor> editor(
             failing::armed([&] { return orvex_record_editor_new(f.context.get(), f.weapon(), false); }));
         if (!editor) return failure();
         if (failing::armed([&] { return orvex_record_editor_set_string(editor.get(), "WEAP/0:Editor ID", 0, "SteelSword"); }) != 0)
             return failure();
         char* document = failing::armed([&] { return orvex_record_editor_snapshot_json(editor.get()); });
         if (document == nullptr) return failure();
         std::string out = text_of(document);
         Owned<OrvexWritableRecord> finished(failing::armed([&] { return orvex_record_editor_finish(editor.get()); }));
         if (!finished) return failure();
         Owned<OrvexPluginWriter> writer(orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.7f));
         OrvexWritableGroup* group = orvex_writable_group_new(reinterpret_cast<const std::uint8_t*>("WEAP"), 0);
         orvex_writable_group_add_record(group, finished.release());
         orvex_plugin_writer_add_group(writer.get(), group);
         std::size_t len = 0;
         std::uint8_t* bytes = orvex_plugin_writer_write_to_bytes(writer.get(), &len);
         if (bytes == nullptr) return std::string("writing failed: ") + orvex_last_error();
         out.append(reinterpret_cast<const char*>(bytes), len);
         orvex_bytes_free(bytes, len);
         return out;
     }},
    // An entry of small blocks, then one of 4 MiB blocks.
    {"LZ4 extraction",
     [](const Fixture& f) {
         std::string out;
         for (const char* path : {"d/text.txt", "d/large.txt"}) {
             std::size_t len = 0;
             std::uint8_t* data = failing::armed([&] { return orvex_archive_extract(f.archive.get(), path, &len); });
             if (data == nullptr) return failure();
             out.append(reinterpret_cast<const char*>(data), len);
             orvex_bytes_free(data, len);
         }
         return out;
     }},
};

TEST(FirstCallOutOfMemory, EveryAllocationFailedInTurnOnAFreshThreadThenTheCallAgain) {
    const Fixture f;
    ASSERT_TRUE(f.plugin && f.context && f.archive) << last_error();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        // The output on a thread that never runs out, and on a fresh one.
        const std::string expected = c.call(f);
        ASSERT_EQ(expected.rfind("failed", 0), std::string::npos) << expected;
        long failures = 0;
        for (long n = 1;; ++n) {
            std::string first, again;
            bool came = false;
            std::thread([&] {
                failing::fail_in(n);
                first = c.call(f);
                came = failing::failure_came();
                failing::fail_in(0);
                again = c.call(f);
            }).join();
            if (!came) {
                EXPECT_EQ(first, expected) << "with no allocation failing";
                break;
            }
            ++failures;
            if (first != expected) {
                EXPECT_EQ(first.rfind("failed: out of memory in orvex_", 0), 0u) << "allocation " << n << ": " << first;
            }
            EXPECT_EQ(again, expected) << "the call again after allocation " << n << " failed";
            if (::testing::Test::HasFailure()) break;
        }
        EXPECT_GT(failures, 0);
    }
}

}  // namespace
}  // namespace first_call_out_of_memory_capi_test
