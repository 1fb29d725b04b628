// What a thread keeps after a call that needed much memory: once a worker thread has freed the
// result of a very large snapshot (or report, or view, or extracted entry), the process's
// resident memory is back within the figure orvex.h states for a thread (32 MiB) of what it was
// before the call.
//
// Resident memory is the process's anonymous memory, so that nothing the library or the C
// library's heap holds on to escapes the count. The test runs on its own (ctest runs it apart from the other C
// interface tests), and makes no sense under a sanitizer, whose allocator holds freed memory
// back on purpose.
#include <gtest/gtest.h>

#include <malloc.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "owned.hpp"
#include "plugin_builder.hpp"

namespace thread_memory_capi_test {

using namespace orvex::test;

constexpr std::size_t kMiB = std::size_t{1} << 20;
// What orvex.h states a thread keeps between calls.
constexpr std::size_t kKeptByThread = 32 * kMiB;
// Besides, the worker thread's own: its stack, the C library's bookkeeping of the heap it gives
// the thread, the kernel's page tables, and the pages the test itself touches. A few hundred
// KiB in practice; the margin leaves room for the system's variation, and is far below what a
// call of this size would leave behind if it kept its memory (its document alone is 32 MiB or
// more).
constexpr std::size_t kMargin = 4 * kMiB;

// The process's resident anonymous memory (the pages of files it maps, such as an archive's, are
// the system's file cache and not counted).
std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("RssAnon:", 0) == 0) return std::stoull(line.substr(8)) * 1024;  // in kB
    }
    ADD_FAILURE() << "no RssAnon in /proc/self/status";
    return 0;
}

constexpr std::uint32_t kFormList = 0x800;   // a form list of many subrecords
constexpr std::uint32_t kOutfit = 0x801;     // an outfit whose one item list is a very large array
constexpr std::uint32_t kSmallList = 0x802;  // a form list of one entry

Bytes form_ids(std::uint32_t count) {
    Bytes out;
    for (std::uint32_t i = 0; i < count; ++i) put_u32(out, 0x1000 + i);
    return out;
}

Bytes plugin() {
    std::vector<Bytes> entries = {subrecord("EDID", zstr("ManyEntries"))};
    for (std::uint32_t i = 0; i < 40000; ++i) entries.push_back(subrecord("LNAM", le32(0x1000 + i)));
    return cat({tes4_header(),
                group_top("FLST", {record("FLST", entries, {.form_id = kFormList}),
                                   record("FLST", {subrecord("EDID", zstr("OneEntry")), subrecord("LNAM", le32(0x1000))},
                                          {.form_id = kSmallList})}),
                group_top("OTFT", {record("OTFT", {subrecord("EDID", zstr("ManyItems")), subrecord("INAM", form_ids(80000))},
                                          {.form_id = kOutfit})})});
}

// A call that is made and whose result is freed; the size of what it made (a document's length,
// a view's field count times a field's values), checked so that the call stays a large one.
using Call = std::function<std::size_t(const OrvexSemanticContext*, const OrvexRecord*)>;

std::size_t text_length(char* s) {
    const std::size_t n = s == nullptr ? 0 : std::strlen(s);
    orvex_string_free(s);
    return n;
}

std::size_t snapshot(const OrvexSemanticContext* c, const OrvexRecord* r) {
    return text_length(orvex_semantic_snapshot_json(c, r, false));
}
std::size_t strings_snapshot(const OrvexSemanticContext* c, const OrvexRecord* r) {
    return text_length(orvex_semantic_strings_snapshot_json(c, r, false));
}
std::size_t validation(const OrvexSemanticContext* c, const OrvexRecord* r) {
    return text_length(orvex_semantic_validate_json(c, r, false, 1));
}
// The view's values, counted by the items of its arrays.
std::size_t view(const OrvexSemanticContext* c, const OrvexRecord* r) {
    OrvexRecordView* v = orvex_record_view_new(c, r, false);
    if (v == nullptr) return 0;
    std::size_t values = 0;
    for (std::size_t i = 0; i < orvex_record_view_field_count(v); ++i) {
        const OrvexFieldValue& value = orvex_record_view_field_get(v, i)->value;
        values += value.tag == ORVEX_FIELD_ARRAY ? orvex_field_values_len(value.payload.values) : 1;
    }
    orvex_record_view_free(v);
    return values;
}

constexpr std::uint32_t kHugeOutfit = 0x803;  // an outfit whose item list has 250,000 entries
constexpr std::uint32_t kWorld = 0x804;       // a worldspace whose height data has 14,000 cells

// The plugin with an outfit whose one array is far larger (a 1 MB subrecord, 250,000 values), and
// a worldspace whose height data is an array of 14,000 structs of four numbers (its snapshot is
// about 95 MB, as that of a large worldspace of a real plugin).
Bytes plugin_with_huge_array() {
    Bytes heights = cat({le16(0), le16(0), le16(135), le16(99)});
    for (std::uint32_t cell = 0; cell < 14000; ++cell) put_u32(heights, 0x01020304u * (cell % 61));
    return cat({tes4_header(),
                group_top("OTFT", {record("OTFT", {subrecord("EDID", zstr("HugeItems")), subrecord("INAM", form_ids(250000))},
                                          {.form_id = kHugeOutfit})}),
                group_top("WRLD", {record("WRLD", {subrecord("EDID", zstr("Heights")), subrecord("MHDT", heights)},
                                          {.form_id = kWorld})})});
}

// The two plugins above, open, and a context of the built-in package.
struct Plugins {
    Bytes bytes = plugin();
    Bytes huge = plugin_with_huge_array();
    Owned<OrvexPlugin> p{orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE)};
    Owned<OrvexPlugin> hp{orvex_plugin_open_from_bytes(huge.data(), huge.size(), ORVEX_GAME_SKYRIM_SE)};
    Owned<OrvexSchemaCatalog> catalog{orvex_schema_catalog_embedded()};
    Owned<OrvexSchemaPackage> package{orvex_schema_catalog_package(catalog.get(), ORVEX_GAME_SKYRIM_SE)};
    Owned<OrvexSemanticContext> context{orvex_semantic_context_new(package.get())};
    bool opened() const { return p && hp && context; }
};

TEST(ThreadMemory, AWorkerThreadKeepsLittleAfterAVeryLargeCall) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "resident memory is the sanitizer's allocator's to decide";
#endif
    const Plugins plugins;
    ASSERT_TRUE(plugins.opened()) << last_error();
    const OrvexPlugin* p = plugins.p.get();
    const OrvexPlugin* hp = plugins.hp.get();
    const OrvexSemanticContext* context = plugins.context.get();

    struct Case {
        const char* name;
        const OrvexRecord* record;
        Call call;
        std::size_t at_least;  // the size that makes the call a large one
    };
    const Case cases[] = {
        {"snapshot of many subrecords", orvex_plugin_find_record(p, kFormList), snapshot, 32 * kMiB},
        {"snapshot of a very large array", orvex_plugin_find_record(p, kOutfit), snapshot, 32 * kMiB},
        {"snapshot of an array of 250,000 items", orvex_plugin_find_record(hp, kHugeOutfit), snapshot, 90 * kMiB},
        {"strings snapshot of many subrecords", orvex_plugin_find_record(p, kFormList), strings_snapshot, 1},
        {"validation report of many subrecords", orvex_plugin_find_record(p, kFormList), validation, 1},
        {"view of many subrecords", orvex_plugin_find_record(p, kFormList), view, 40000},
        {"view of a very large array", orvex_plugin_find_record(p, kOutfit), view, 80000},
    };
    // The context's own tables, made on first use and kept with it, are made before any count.
    const OrvexRecord* small = orvex_plugin_find_record(p, kSmallList);
    for (const Case& c : cases) ASSERT_GT(c.call(context, small), 0u) << c.name;

    for (const Case& c : cases) {
        const OrvexRecord* record = c.record;
        const std::size_t before = resident_bytes();
        std::size_t made = 0, after = 0;
        std::thread worker([&] {
            made = c.call(context, record);
            after = resident_bytes();
        });
        worker.join();
        EXPECT_GE(made, c.at_least) << c.name;
        EXPECT_LE(after, before + kKeptByThread + kMargin)
            << c.name << ": " << (after - before) / 1024 << " KiB more resident after the call";
    }
}

// A plugin of 100,000 small records and one whose subrecord holds `large` (30 MB), written with
// the plugin writer; the bytes are released with orvex_bytes_free.
struct Written {
    std::uint8_t* data = nullptr;
    std::size_t len = 0;
};
Written write_plugin(const std::vector<std::uint8_t>& large) {
    const auto sig = [](const char* s) { return reinterpret_cast<const std::uint8_t*>(s); };
    Owned<OrvexPluginWriter> writer(orvex_plugin_writer_new(ORVEX_GAME_SKYRIM_SE, 1.71f));
    OrvexWritableGroup* group = orvex_writable_group_new(sig("MISC"), 0);
    const std::uint8_t weight[4] = {1, 0, 0, 0};
    for (std::uint32_t i = 0; i < 100000; ++i) {
        OrvexWritableRecord* r = orvex_writable_record_new(sig("MISC"), 0, 0x1000 + i, 44);
        orvex_writable_record_add_subrecord(r, sig("DATA"), weight, sizeof weight);
        orvex_writable_group_add_record(group, r);
    }
    OrvexWritableRecord* r = orvex_writable_record_new(sig("MISC"), 0, 0x800, 44);
    orvex_writable_record_add_subrecord(r, sig("DATA"), large.data(), large.size());
    orvex_writable_group_add_record(group, r);
    orvex_plugin_writer_add_group(writer.get(), group);
    Written out;
    out.data = orvex_plugin_writer_write_to_bytes(writer.get(), &out.len);
    return out;
}

// The page faults the calling thread has taken so far.
long thread_faults() {
    rusage u{};
    ::getrusage(RUSAGE_THREAD, &u);
    return u.ru_minflt + u.ru_majflt;
}

// The process's resident anonymous memory and the free memory the C library's heap holds, which
// is the process's too whether or not its pages are resident.
std::size_t held_bytes() { return resident_bytes() + ::mallinfo2().fordblks; }

// Work a host does every day, on records and buffers of many MB, repeated on one thread: what the
// thread holds afterwards, the C library's heap included, is within the figure (none of it is a
// host's copy, a plugin's index, a record's values in many small lists or a value list freed
// whole to that heap, which would then keep that much for the thread).
TEST(ThreadMemory, EverydayLargeWorkOnOneThreadRepeatedHoldsNoMoreThanTheFigure) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "resident memory is the sanitizer's allocator's to decide";
#endif
    const Plugins plugins;
    ASSERT_TRUE(plugins.opened()) << last_error();
    const OrvexPlugin* p = plugins.p.get();
    const OrvexPlugin* hp = plugins.hp.get();
    const OrvexSemanticContext* context = plugins.context.get();
    const std::vector<std::uint8_t> large(30'000'000, 'x');
    const std::vector<std::uint8_t> text(10'000'000, 'y');
    // The context's own tables are made before the count.
    for (const Call& call : {Call(snapshot), Call(strings_snapshot), Call(validation), Call(view)})
        ASSERT_GT(call(context, orvex_plugin_find_record(p, kSmallList)), 0u);
    const OrvexRecord* world = orvex_plugin_find_record(hp, kWorld);
    ASSERT_GT(snapshot(context, world), std::size_t{90} * 1000 * 1000);

    const std::size_t before = held_bytes();
    std::size_t after = 0;
    std::thread worker([&] {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(round);
            for (const OrvexRecord* record : {orvex_plugin_find_record(p, kFormList), orvex_plugin_find_record(p, kOutfit),
                                              orvex_plugin_find_record(p, kSmallList), world}) {
                for (const Call& call : {Call(snapshot), Call(strings_snapshot), Call(validation), Call(view)})
                    EXPECT_GT(call(context, record), 0u) << orvex_record_form_id(record);
            }

            for (const std::uint32_t id : {kHugeOutfit, kWorld}) {
                OrvexRecordEditor* editor = orvex_record_editor_new(context, orvex_plugin_find_record(hp, id), false);
                ASSERT_NE(editor, nullptr) << last_error();
                OrvexWritableRecord* edited = orvex_record_editor_finish(editor);
                EXPECT_NE(edited, nullptr) << last_error();
                orvex_writable_record_free(edited);
                orvex_record_editor_free(editor);
            }

            const Written written = write_plugin(large);
            ASSERT_NE(written.data, nullptr) << last_error();
            EXPECT_GT(written.len, large.size());
            Owned<OrvexPlugin> opened(orvex_plugin_open_from_bytes(written.data, written.len, ORVEX_GAME_SKYRIM_SE));
            orvex_bytes_free(written.data, written.len);
            ASSERT_TRUE(opened) << last_error();
            Owned<OrvexPluginPatcher> patcher(orvex_plugin_patcher_new(opened.get()));
            ASSERT_TRUE(patcher) << last_error();
            Owned<OrvexWritableRecord> replacement(orvex_writable_record_new(reinterpret_cast<const std::uint8_t*>("MISC"), 0, 0x1000, 44));
            orvex_writable_record_add_subrecord(replacement.get(), reinterpret_cast<const std::uint8_t*>("DATA"), large.data(), 2'000'000);
            EXPECT_EQ(orvex_plugin_patcher_replace_record(patcher.get(), 0x1000, replacement.get()), 0) << last_error();
            std::uint8_t* patched = nullptr;
            std::size_t patched_len = 0;
            EXPECT_EQ(orvex_plugin_patcher_write_to_bytes(patcher.get(), &patched, &patched_len), 0) << last_error();
            EXPECT_GT(patched_len, written.len);
            orvex_bytes_free(patched, patched_len);

            Owned<OrvexStringTable> table(orvex_string_table_new(ORVEX_STRING_TABLE_DLSTRINGS));
            EXPECT_EQ(orvex_string_table_insert(table.get(), 1, text.data(), text.size()), 0) << last_error();
            Owned<OrvexLocalizationSet> set(orvex_localization_set_new());
            EXPECT_EQ(orvex_localization_set_set(set.get(), 1, 1, text.data(), text.size()), 0) << last_error();
        }
        after = held_bytes();
    });
    worker.join();
    EXPECT_LE(after, before + kKeptByThread + kMargin) << (after - before) / 1024 << " KiB more held after the work";
}

// What the C library's heap has taken from the system, in all its arenas.
std::size_t heap_size() {
    const auto m = ::mallinfo2();
    return m.arena + m.hblkhd;
}

// A plugin of 300 records of five kinds, from a few bytes to worldspaces of 2,000 cells of height
// data and form lists of 1,500 entries: each one's view, snapshot and report fit in what a
// thread keeps.
Bytes plugin_of_many_kinds() {
    std::vector<Bytes> weapons, lists, outfits, worlds, settings;
    for (std::uint32_t i = 0; i < 60; ++i) {
        const std::uint32_t id = 0x1000 + 5 * i;
        weapons.push_back(record("WEAP", {subrecord("EDID", zstr("Weapon" + std::to_string(i))), subrecord("OBND", Bytes(12, 0)),
                                          subrecord("FULL", zstr("Sword")), subrecord("KSIZ", le32(1)), subrecord("KWDA", le32(0x800 + i)),
                                          subrecord("DATA", cat({le32(i), lef32(9.0f), le16(7)})), subrecord("DNAM", Bytes(100, std::uint8_t(i))),
                                          subrecord("CRDT", Bytes(24, 0))},
                             {.form_id = id}));
        std::vector<Bytes> entries = {subrecord("EDID", zstr("List" + std::to_string(i)))};
        for (std::uint32_t k = 0; k < 25 * i; ++k) entries.push_back(subrecord("LNAM", le32(0x2000 + k)));
        lists.push_back(record("FLST", entries, {.form_id = id + 1}));
        outfits.push_back(record("OTFT", {subrecord("EDID", zstr("Outfit" + std::to_string(i))), subrecord("INAM", form_ids(40 * i + 1))},
                                 {.form_id = id + 2}));
        Bytes heights = cat({le16(0), le16(0), le16(39), le16(std::uint16_t(i))});
        for (std::uint32_t cell = 0; cell < 40 * (i % 50 + 1); ++cell) put_u32(heights, cell * 0x01010101u);
        worlds.push_back(record("WRLD", {subrecord("EDID", zstr("World" + std::to_string(i))), subrecord("MHDT", heights)},
                                {.form_id = id + 3}));
        settings.push_back(record("GMST", {subrecord("EDID", zstr("fSetting" + std::to_string(i))), subrecord("DATA", lef32(1.5f * i))},
                                  {.form_id = id + 4}));
    }
    return cat({tes4_header(), group_top("WEAP", weapons), group_top("FLST", lists), group_top("OTFT", outfits),
                group_top("WRLD", worlds), group_top("GMST", settings)});
}

// Views of records of many kinds, and their snapshots and reports, made over and over on one
// thread: once a pass has run, the next takes its memory from what the thread keeps and from the
// C library's heap as it is, with no page faulted in afresh and the heap neither grown nor shrunk.
TEST(ThreadMemory, ARepeatedPassOfViewsOrOfSnapshotsAndReportsTakesNoNewPages) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator holds freed memory back on purpose";
#endif
    const Bytes bytes = plugin_of_many_kinds();
    Owned<OrvexPlugin> plugin(orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE));
    const Plugins plugins;
    ASSERT_TRUE(plugin && plugins.opened()) << last_error();
    std::vector<const OrvexRecord*> records;
    for (std::size_t g = 0; g < orvex_plugin_group_count(plugin.get()); ++g) {
        const OrvexGroup* group = orvex_plugin_group_get(plugin.get(), g);
        for (std::size_t i = 0; i < orvex_group_child_count(group); ++i) records.push_back(orvex_group_child_as_record(group, i));
    }
    ASSERT_EQ(records.size(), 300u);
    const OrvexSemanticContext* context = plugins.context.get();

    struct Pass {
        const char* name;
        std::function<std::size_t(const OrvexRecord*)> call;
    } const passes[] = {
        {"views", [&](const OrvexRecord* r) { return view(context, r); }},
        {"snapshots and reports", [&](const OrvexRecord* r) { return snapshot(context, r) + validation(context, r); }},
    };
    for (const Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        std::thread([&] {
            struct Taken {
                long faults;
                std::size_t heap;
            };
            auto run = [&] {
                const long faults = thread_faults();
                const std::size_t heap = heap_size();
                for (const OrvexRecord* r : records) EXPECT_GT(pass.call(r), 0u) << last_error();
                return Taken{thread_faults() - faults, heap_size() - heap};
            };
            run();
            run();
            const Taken third = run();
            EXPECT_LE(third.faults, 8) << "page faults of the third pass";
            EXPECT_EQ(third.heap, 0u) << "the heap's growth in the third pass";
        }).join();
    }
}

// Files whose bytes compress (runs of copies of one block of letters with a random byte in eight,
// about a third of their size with either codec).
std::vector<std::vector<std::uint8_t>> compressible_files(const std::vector<std::size_t>& sizes, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint8_t> block(96 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i % 8 == 0 ? rng() : 'a' + rng() % 7);
    std::vector<std::vector<std::uint8_t>> files;
    for (const std::size_t size : sizes) {
        std::vector<std::uint8_t>& f = files.emplace_back(size);
        for (std::size_t at = 0; at < size; at += block.size())
            std::memcpy(f.data() + at, block.data(), std::min(block.size(), size - at));
        f[size / 2] = static_cast<std::uint8_t>(rng());
    }
    return files;
}

// Writes a compressed BSA of the files ("data/file{i}.bin") to `path`.
void write_bsa(std::uint32_t format, const std::vector<std::vector<std::uint8_t>>& files, const std::string& path) {
    Owned<OrvexBsaWriter> w(orvex_bsa_writer_new(format));
    orvex_bsa_writer_set_compress(w.get(), true);
    for (std::size_t i = 0; i < files.size(); ++i)
        ASSERT_EQ(orvex_bsa_writer_add(w.get(), ("data/file" + std::to_string(i) + ".bin").c_str(), files[i].data(), files[i].size()), 0)
            << last_error();
    ASSERT_EQ(orvex_bsa_writer_write_to(w.get(), path.c_str()), 0) << last_error();
}

// Extracting an archive's entries of mixed sizes (0.5 to 6 MB) one after another, each buffer
// freed before the next: once a pass has run, the next takes its memory from what the thread
// kept (the third faults nothing in at all), and a very large entry's memory goes back to the
// system once it is freed.
TEST(ThreadMemory, ExtractingEntriesReusesTheThreadsMemoryAndLeavesLittle) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "resident memory is the sanitizer's allocator's to decide";
#endif
    std::mt19937 rng(3);
    std::vector<std::size_t> sizes;
    for (int i = 0; i < 24; ++i) sizes.push_back(512 * 1024 + rng() % (6 * kMiB - 512 * 1024));
    const auto files = compressible_files(sizes, 5);
    const auto huge = compressible_files({100 * kMiB}, 7);
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "orvex-thread-memory-extract";
    std::filesystem::create_directories(dir);
    for (const std::uint32_t format : {ORVEX_BSA_FORMAT_TES4_104, ORVEX_BSA_FORMAT_TES4_105}) {
        SCOPED_TRACE(format);
        const std::string mixed = (dir / "mixed.bsa").string(), large = (dir / "large.bsa").string();
        write_bsa(format, files, mixed);
        write_bsa(format, huge, large);
        Owned<OrvexArchive> archive(orvex_archive_open(mixed.c_str()));
        Owned<OrvexArchive> large_archive(orvex_archive_open(large.c_str()));
        ASSERT_TRUE(archive && large_archive) << last_error();

        const std::size_t before = resident_bytes();
        std::size_t after = 0;
        std::thread([&] {
            auto pass = [&] {
                const long faults = thread_faults();
                for (std::size_t i = 0; i < files.size(); ++i) {
                    std::size_t len = 0;
                    std::uint8_t* data = orvex_archive_extract(archive.get(), ("data/file" + std::to_string(i) + ".bin").c_str(), &len);
                    EXPECT_EQ(len, files[i].size()) << last_error();
                    if (data != nullptr) {
                        EXPECT_EQ(data[len / 2], files[i][len / 2]);
                    }
                    orvex_bytes_free(data, len);
                }
                return thread_faults() - faults;
            };
            const long first = pass();
            const long second = pass();
            const long third = pass();
            EXPECT_LT(second, first / 4) << "the first pass took " << first << " faults, the third " << third;
            EXPECT_LE(third, 8) << "the first pass took " << first << " faults, the second " << second;

            std::size_t len = 0;
            std::uint8_t* data = orvex_archive_extract(large_archive.get(), "data/file0.bin", &len);
            EXPECT_EQ(len, huge[0].size()) << last_error();
            orvex_bytes_free(data, len);
            after = resident_bytes();
        }).join();
        EXPECT_LE(after, before + kKeptByThread + kMargin) << (after - before) / 1024 << " KiB more resident after the extractions";
    }
    std::filesystem::remove_all(dir);
}

// The threads of the process (the calling one, and the worker pool's once it has started).
std::size_t thread_count() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// What a worker of the archive writers' pool keeps after a write: its compressors' contexts
// (libdeflate's and LZ4's) and the C library's bookkeeping of its heap.
constexpr std::size_t kWorkerContexts = 2 * kMiB;

// Writing archives of entries over 4 MB (zlib and LZ4, whose frames then have blocks of 4 MB):
// the writing thread keeps no more than its share afterwards, and the pool's workers none of the
// write's memory. The process runs on two processors at most from here on, so that the pool has
// few workers and the shares they may keep are small beside the archives' 120 MB.
TEST(ThreadMemory, ArchiveWritersLeaveEachThreadWithinItsShare) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "resident memory is the sanitizer's allocator's to decide";
#endif
    cpu_set_t cpus;
    ASSERT_EQ(::sched_getaffinity(0, sizeof cpus, &cpus), 0);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
        if (CPU_ISSET(cpu, &cpus)) {
            CPU_SET(cpu, &two);
            ++taken;
        }
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);

    // 24 files of 4 to 6 MB, each a run of copies of one 96 KiB block of letters with a random
    // byte in eight, which compresses to about a third.
    std::mt19937_64 rng(11);
    std::vector<std::uint8_t> block(96 * 1024);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i % 8 == 0 ? rng() : 'a' + rng() % 7);
    std::vector<std::vector<std::uint8_t>> files(24);
    for (auto& f : files) {
        f.resize((4u << 20) + rng() % (2u << 20));
        for (std::size_t at = 0; at < f.size(); at += block.size())
            std::memcpy(f.data() + at, block.data(), std::min(block.size(), f.size() - at));
    }
    const std::string dest = (std::filesystem::temp_directory_path() / "orvex-thread-memory.bsa").string();
    const std::size_t threads_at_start = thread_count();
    for (const std::uint32_t format : {ORVEX_BSA_FORMAT_TES4_104, ORVEX_BSA_FORMAT_TES4_105}) {
        const std::size_t before = resident_bytes();
        std::size_t after = 0;
        std::thread writer([&] {
            OrvexBsaWriter* w = orvex_bsa_writer_new(format);
            orvex_bsa_writer_set_compress(w, true);
            for (std::size_t i = 0; i < files.size(); ++i)
                ASSERT_EQ(orvex_bsa_writer_add(w, ("meshes/file" + std::to_string(i) + ".nif").c_str(), files[i].data(), files[i].size()), 0);
            EXPECT_EQ(orvex_bsa_writer_write_to(w, dest.c_str()), 0) << last_error();
            orvex_bsa_writer_free(w);
            after = resident_bytes();
        });
        writer.join();
        // The writing thread keeps its share at most; the pool's workers (which stay) keep none of
        // the write's blocks, only their codecs' contexts.
        const std::size_t workers = thread_count() - threads_at_start;
        EXPECT_LE(workers, 2u);
        EXPECT_LE(after, before + kKeptByThread + workers * kWorkerContexts + kMargin)
            << "format " << format << ": " << (after - before) / 1024 << " KiB more resident after the write, "
            << workers << " workers";
    }
    std::filesystem::remove(dest);
    ASSERT_EQ(::sched_setaffinity(0, sizeof cpus, &cpus), 0);
}

}  // namespace thread_memory_capi_test
