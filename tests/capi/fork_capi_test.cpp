// A host that forks while another of its threads is inside the library, through the public header.
// The other thread is stopped, deterministically, in the middle of releasing a long text: inside
// the allocator, while it holds the lock that the whole process shares for handed-out texts (its
// own program: the global operator new and delete are replaced here). The fork waits for that
// lock, so a helper thread lets the stopped one go on a moment after the fork has begun. The child
// then uses the parent's plugin and context, which no other thread was using at the fork, and
// handles of its own: a long text handed out and released, a short one, a view, a report, an
// archive written (with the child's own worker threads) and read back. Under a watchdog: a child
// that finds the lock held waits for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "orvex.h"
#include "own_process.hpp"
#include "owned.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace fork_capi_test {
namespace {

// The thread that sets t_stop_in_delete is stopped in its next operator delete until
// g_released: the allocator's locks are not held then, the library's may be.
thread_local bool t_stop_in_delete = false;
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_stopped = false;
bool g_released = false;

void stop_here_if_asked() noexcept {
    if (!t_stop_in_delete) return;
    t_stop_in_delete = false;
    std::unique_lock lock(g_mutex);
    g_stopped = true;
    g_changed.notify_all();
    g_changed.wait(lock, [] { return g_released; });
}

}  // namespace
}  // namespace fork_capi_test

void* operator new(std::size_t n) {
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept {
    fork_capi_test::stop_here_if_asked();
    std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p); }

namespace fork_capi_test {
namespace {

using namespace orvex::test;

constexpr std::uint32_t kShortList = 0x800;
constexpr std::uint32_t kLongList = 0x801;

// A form list of `entries` entries: its snapshot grows with it.
Bytes form_list(std::uint32_t form_id, std::uint32_t entries) {
    std::vector<Bytes> subrecords = {subrecord("EDID", zstr("List"))};
    for (std::uint32_t i = 0; i < entries; ++i) subrecords.push_back(subrecord("LNAM", le32(0x1000 + i)));
    return record("FLST", subrecords, {.form_id = form_id});
}

// Files enough for an archive write to use the worker threads, of sizes that compress.
std::vector<std::pair<std::string, std::string>> files() {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < 12; ++i) {
        std::string text;
        for (int line = 0; line < 40 * (i + 1); ++line) text += "file " + std::to_string(i) + " line " + std::to_string(line) + "\n";
        out.emplace_back("meshes/set" + std::to_string(i % 3) + "/file" + std::to_string(i) + ".nif", text);
    }
    return out;
}

// The archive's bytes, or the message of the write's failure.
std::string write_archive(const std::string& dest) {
    Owned<OrvexBsaWriter> w(orvex_bsa_writer_new(ORVEX_BSA_FORMAT_TES4_105));
    if (!w || orvex_bsa_writer_set_compress(w.get(), true) != 0) return "failed: " + last_error();
    for (const auto& [path, text] : files())
        if (orvex_bsa_writer_add(w.get(), path.c_str(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != 0)
            return "failed: " + last_error();
    if (orvex_bsa_writer_write_to(w.get(), dest.c_str()) != 0) return "failed: " + last_error();
    const Bytes bytes = read_file(dest);
    return std::string(bytes.begin(), bytes.end());
}

// What one call of the child gave: "ok", or what went wrong.
using Say = std::function<void(const std::string&)>;

// Whether a text is expected to be a block handed out as it is (a long one), or not.
enum class Kind { Block, Heap, Either };

void text_made_and_released(const Say& say, const char* what, char* text, Kind kind) {
    if (text == nullptr) return say(std::string(what) + ": " + last_error() + "\n");
    // Long texts are blocks of their own, which start on a page; short ones come from the heap.
    const bool block = reinterpret_cast<std::uintptr_t>(text) % 4096 == 0 && std::strlen(text) >= 64 * 1024;
    if (kind != Kind::Either && block != (kind == Kind::Block)) say(std::string(what) + ": not the kind of text expected\n");
    orvex_string_free(text);
    say(std::string(what) + " ok\n");
}

TEST(Fork, AChildForkedWhileAnotherThreadHoldsTheTextsLockUsesTheLibrary) {
    const TempDir dir;
    const Bytes bytes = cat({tes4_header(), group_top("FLST", {form_list(kShortList, 3), form_list(kLongList, 6000)})});
    Owned<OrvexPlugin> plugin(orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE));
    ASSERT_TRUE(plugin) << last_error();
    Owned<OrvexSchemaCatalog> catalog(orvex_schema_catalog_embedded());
    Owned<OrvexSchemaPackage> package(orvex_schema_catalog_package(catalog.get(), ORVEX_GAME_SKYRIM_SE));
    Owned<OrvexSemanticContext> context(orvex_semantic_context_new(package.get()));
    ASSERT_TRUE(context) << last_error();
    const OrvexRecord* short_list = orvex_plugin_find_record(plugin.get(), kShortList);
    const OrvexRecord* long_list = orvex_plugin_find_record(plugin.get(), kLongList);
    ASSERT_TRUE(short_list && long_list);
    const std::string reference = write_archive(dir.file("reference.bsa"));
    ASSERT_EQ(reference.rfind("failed", 0), std::string::npos) << reference;

    // The other thread releases a long text and is stopped in the middle of it.
    char* held = orvex_semantic_snapshot_json(context.get(), long_list, false);
    ASSERT_NE(held, nullptr) << last_error();
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(held) % 4096, 0u) << "the long text is not a handed-out block";
    std::thread holder([&] {
        t_stop_in_delete = true;
        orvex_string_free(held);
    });
    // Lets the other thread go on: now, or a moment after the fork below has begun (the library
    // then waits for the lock around the fork).
    const auto release = [] {
        const std::lock_guard lock(g_mutex);
        g_released = true;
        g_changed.notify_all();
    };
    bool stopped = false;
    {
        std::unique_lock lock(g_mutex);
        stopped = g_changed.wait_for(lock, std::chrono::seconds(10), [] { return g_stopped; });
    }
    if (!stopped) {
        release();
        holder.join();
        FAIL() << "the release never reached the allocator";
    }
    std::thread releaser([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        release();
    });
    const std::string said = in_own_process(
        [&](const auto& say_raw) {
            const Say say = say_raw;
            text_made_and_released(say, "long text", orvex_semantic_snapshot_json(context.get(), long_list, false), Kind::Block);
            text_made_and_released(say, "short text", orvex_semantic_snapshot_json(context.get(), short_list, false), Kind::Heap);
            text_made_and_released(say, "report", orvex_semantic_validate_json(context.get(), long_list, false, 0), Kind::Either);
            if (OrvexRecordView* view = orvex_record_view_new(context.get(), long_list, false)) {
                say(orvex_record_view_field_count(view) > 1000 ? "view ok\n" : "view: too few fields\n");
                orvex_record_view_free(view);
            } else {
                say("view: " + last_error() + "\n");
            }
            const std::string dest = dir.file("child.bsa");
            say(write_archive(dest) == reference ? "archive ok\n" : "archive: not the reference bytes\n");
            Owned<OrvexArchive> archive(orvex_archive_open(dest.c_str()));
            std::size_t len = 0;
            std::uint8_t* data = archive ? orvex_archive_extract(archive.get(), files()[5].first.c_str(), &len) : nullptr;
            say(data != nullptr && std::string(reinterpret_cast<const char*>(data), len) == files()[5].second
                    ? "extraction ok\n"
                    : "extraction: " + last_error() + "\n");
            orvex_bytes_free(data, len);
        },
        20);
    holder.join();
    releaser.join();
    EXPECT_EQ(said, "long text ok\nshort text ok\nreport ok\nview ok\narchive ok\nextraction ok\n");
}

}  // namespace
}  // namespace fork_capi_test
