// Calls that run out of memory, through the public header: the call gives its failure value and
// "out of memory in <function>", naming the function called, and changes nothing.
//
// This program replaces the global operator new (it is built and run apart from the other C
// interface tests): armed, it makes the n-th allocation from then on throw std::bad_alloc;
// unarmed, it is malloc. Each call is made with every one of its allocations failing in turn.
// Memory the system refuses to map is the address-space limit's (RLIMIT_AS), lowered around
// a call that needs more than the room left.
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive_bytes.hpp"
#include "failing_new.hpp"
#include "orvex.h"
#include "owned.hpp"
#include "plugin_builder.hpp"
#include "temp_dir.hpp"

namespace out_of_memory_capi_test {
namespace {

using namespace orvex::test;
using orvex::test::failing_new::with_failing_allocation;

std::string take(char* text) {
    std::string out = text != nullptr ? text : "(null)";
    orvex_string_free(text);
    return out;
}

constexpr std::uint32_t kSetting = 0x800;

// A game setting whose editor ID chooses the kind of its value: an edit of it runs the
// after-set pass, whose mutation goes in the same transaction. Compressed: it is inflated when
// first read.
Bytes setting_plugin() {
    const Bytes setting = record("GMST", {subrecord("EDID", zstr("fX")), subrecord("DATA", lef32(1.5f))},
                                 {.form_id = kSetting, .compress = true});
    return cat({tes4_header(), group_top("GMST", setting)});
}

// A master with a weapon, and a plugin that overrides it and adds one.
Bytes master_plugin() {
    return cat({tes4_header(), group_top("WEAP", {record("WEAP", {subrecord("EDID", zstr("Old"))}, {.form_id = 0x800})})});
}
Bytes child_plugin() {
    HeaderOptions header;
    header.masters = {"a.esm"};
    return cat({tes4_header(header),
                group_top("WEAP", {record("WEAP", {subrecord("EDID", zstr("New"))}, {.form_id = 0x800}),
                                   record("WEAP", {subrecord("EDID", zstr("Added"))}, {.form_id = 0x01000801})})});
}

// What a cache holds: its plugins, records, and what the master's weapon resolves to.
std::string cache_state(const OrvexPluginCache* cache) {
    const OrvexRecord* weapon = orvex_plugin_cache_resolve(cache, "a.esm", 0x800);
    char* edid = weapon != nullptr ? orvex_record_editor_id(weapon) : nullptr;
    std::string out = std::to_string(orvex_plugin_cache_len(cache)) + " plugins, " +
                      std::to_string(orvex_plugin_cache_record_count(cache)) + " records, a.esm:800 " +
                      (edid != nullptr ? edid : "(none)");
    orvex_record_editor_id_free(edid);
    return out;
}

class OutOfMemory : public ::testing::Test {
protected:
    void SetUp() override {
        Owned<OrvexSchemaCatalog> catalog(orvex_schema_catalog_embedded());
        Owned<OrvexSchemaPackage> package(orvex_schema_catalog_package(catalog.get(), ORVEX_GAME_SKYRIM_SE));
        context_.reset(orvex_semantic_context_new(package.get()));
        ASSERT_NE(context_, nullptr) << last_error();
        plugin_.reset(orvex_plugin_open_from_bytes(setting_.data(), setting_.size(), ORVEX_GAME_SKYRIM_SE));
        ASSERT_NE(plugin_, nullptr) << last_error();
    }

    const OrvexRecord* setting_record() const { return orvex_plugin_find_record(plugin_.get(), kSetting); }
    Owned<OrvexRecordEditor> editor() const {
        return Owned<OrvexRecordEditor>(orvex_record_editor_new(context_.get(), setting_record(), false));
    }

    const Bytes setting_ = setting_plugin();
    Owned<OrvexSemanticContext> context_;
    Owned<OrvexPlugin> plugin_;
};

TEST_F(OutOfMemory, EveryFailingAllocationFailsTheCallAndChangesNothing) {
    // The editor's document before and after the edit.
    const std::string before = take(orvex_record_editor_snapshot_json(editor().get()));
    std::string after;
    {
        auto e = editor();
        ASSERT_EQ(orvex_record_editor_set_string(e.get(), "GMST/0:Editor ID", 0, "iX"), 0) << last_error();
        after = take(orvex_record_editor_snapshot_json(e.get()));
    }
    ASSERT_NE(before, after);
    std::string edid_address;
    const nlohmann::json document = nlohmann::json::parse(before);
    for (const auto& field : document.at("fields")) {
        if (field.at("path") == "GMST/0:Editor ID") edid_address = field.at("address").dump();
    }
    ASSERT_FALSE(edid_address.empty()) << before;
    const std::string report = take(orvex_semantic_validate_json(context_.get(), setting_record(), false, 1));
    const Bytes master = master_plugin(), child = child_plugin();

    // One call of each kind; each makes its call with the n-th allocation failing, checks what
    // a failure gives back and changes, and returns whether the allocation came and the call
    // succeeded.
    struct Outcome {
        bool allocation_failed = false;
        bool succeeded = false;
    };
    struct Case {
        const char* function;
        std::function<Outcome(long n)> call;
    };
    // An edit of the editor's document (0 on success): a failed one leaves the document as it was
    // and the failure's message in place.
    auto edit = [&](std::function<int32_t(OrvexRecordEditor*)> set) {
        return [&, set](long n) {
            auto e = editor();
            int32_t r = 0;
            Outcome o;
            o.allocation_failed = with_failing_allocation(n, [&] { r = set(e.get()); });
            o.succeeded = r == 0;
            const std::string message = last_error();
            EXPECT_EQ(take(orvex_record_editor_snapshot_json(e.get())), o.succeeded ? after : before) << "allocation " << n;
            // The message of the failure, not of the snapshot taken since.
            if (!o.succeeded) {
                EXPECT_EQ(message, last_error());
            }
            return o;
        };
    };
    const Case cases[] = {
        {"orvex_plugin_open_from_bytes",
         [&](long n) {
             OrvexPlugin* p = nullptr;
             Outcome o;
             o.allocation_failed = with_failing_allocation(n, [&] {
                 p = orvex_plugin_open_from_bytes(setting_.data(), setting_.size(), ORVEX_GAME_SKYRIM_SE);
             });
             o.succeeded = p != nullptr;
             if (p != nullptr) {
                 EXPECT_NE(orvex_plugin_find_record(p, kSetting), nullptr);
             }
             orvex_plugin_free(p);
             return o;
         }},
        // A setter: the guard is in the helper all setters share.
        {"orvex_record_editor_set_string",
         edit([](OrvexRecordEditor* e) { return orvex_record_editor_set_string(e, "GMST/0:Editor ID", 0, "iX"); })},
        // The same edit by field address: the value and the address are read as JSON texts.
        {"orvex_record_editor_set_at_json", edit([&](OrvexRecordEditor* e) {
             return orvex_record_editor_set_at_json(e, edid_address.c_str(), R"({"kind":"string","value":"iX"})");
         })},
        {"orvex_record_editor_snapshot_json",
         [&](long n) {
             auto e = editor();
             char* text = nullptr;
             Outcome o;
             o.allocation_failed = with_failing_allocation(n, [&] { text = orvex_record_editor_snapshot_json(e.get()); });
             o.succeeded = text != nullptr;
             if (text != nullptr) {
                 EXPECT_EQ(take(text), before);
             }
             return o;
         }},
        // Validation runs the package's validation callbacks over the record.
        {"orvex_semantic_validate_json",
         [&](long n) {
             char* text = nullptr;
             Outcome o;
             o.allocation_failed = with_failing_allocation(n, [&] {
                 text = orvex_semantic_validate_json(context_.get(), setting_record(), false, 1);
             });
             o.succeeded = text != nullptr;
             if (text != nullptr) {
                 EXPECT_EQ(take(text), report);
             }
             return o;
         }},
        // The plugin handle is the cache's in every case; the cache is left as it was.
        {"orvex_plugin_cache_add",
         [&](long n) {
             Owned<OrvexPluginCache> cache(orvex_plugin_cache_new());
             OrvexPlugin* a = orvex_plugin_open_from_bytes(master.data(), master.size(), ORVEX_GAME_SKYRIM_SE);
             EXPECT_EQ(orvex_plugin_cache_add(cache.get(), "a.esm", a), 0);
             OrvexPlugin* p = orvex_plugin_open_from_bytes(child.data(), child.size(), ORVEX_GAME_SKYRIM_SE);
             const std::string state = cache_state(cache.get());
             int32_t r = 0;
             Outcome o;
             o.allocation_failed = with_failing_allocation(n, [&] { r = orvex_plugin_cache_add(cache.get(), "b.esp", p); });
             o.succeeded = r == 0;
             const std::string message = last_error();
             EXPECT_EQ(cache_state(cache.get()), o.succeeded ? "2 plugins, 2 records, a.esm:800 New" : state)
                 << "allocation " << n;
             if (!o.succeeded) {
                 EXPECT_EQ(message, last_error());
             }
             return o;
         }},
    };

    for (const Case& c : cases) {
        long failures = 0;
        for (long n = 1;; ++n) {
            const Outcome o = c.call(n);
            if (!o.allocation_failed) {
                EXPECT_TRUE(o.succeeded) << c.function << ": " << last_error();
                break;
            }
            ++failures;
            // The library may do without an allocation (an index it can search without, say).
            if (!o.succeeded) {
                EXPECT_EQ(last_error(), std::string("out of memory in ") + c.function) << "allocation " << n;
            }
        }
        EXPECT_GT(failures, 0) << c.function;
    }
}

// ---- Memory the system refuses to map --------------------------------------------------------

constexpr std::size_t kMiB = std::size_t{1} << 20;

// The process's address space in use.
std::size_t address_space() {
    std::ifstream statm("/proc/self/statm");
    std::size_t pages = 0;
    statm >> pages;
    return pages * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `call` on a thread of its own, which keeps no memory of the library's from earlier calls,
// with room for only `room` more bytes of address space. The thread is made (with its stack and
// its share of the C library's heap) before the limit.
template <class Call>
void with_room(std::size_t room, Call&& call) {
    std::promise<void> ready, go;
    std::thread worker([&] {
        std::free(std::malloc(64));
        (void)orvex_last_error();
        ready.set_value();
        go.get_future().wait();
        call();
    });
    ready.get_future().wait();
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_AS, &old), 0);
    rlimit tight = old;
    tight.rlim_cur = address_space() + room;
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
    go.set_value();
    worker.join();
    ASSERT_EQ(::setrlimit(RLIMIT_AS, &old), 0);
}

TEST(OutOfMemoryMapping, ALargeRequestTheSystemRefusesFailsTheCall) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's shadow memory takes address space of its own";
#endif
    // The C library's heap maps its large blocks, as the library does: the limit applies to them
    // and not to free memory the heap holds from earlier tests.
    ASSERT_EQ(::mallopt(M_MMAP_THRESHOLD, 256 * 1024), 1);
    constexpr std::size_t kRoom = 2 * kMiB;
    constexpr std::size_t kLarge = 16 * kMiB;
    const Bytes zeros(kLarge);

    // A record whose payload inflates to far more than the room.
    const Bytes large_record = cat({tes4_header(), group_top("GMST", {record("GMST", {subrecord("DATA", zeros)},
                                                                               {.form_id = 0x800, .compress = true})})});
    Owned<OrvexPlugin> plugin(orvex_plugin_open_from_bytes(large_record.data(), large_record.size(), ORVEX_GAME_SKYRIM_SE));
    ASSERT_NE(plugin, nullptr) << last_error();
    const OrvexRecord* record = orvex_plugin_find_record(plugin.get(), 0x800);

    // Archives with a file that inflates to far more than the room, and one whose LZ4 frame
    // needs buffers larger than the room, whatever its content.
    TempDir dir;
    const std::string ba2 = dir.file("zlib.ba2"), bsa = dir.file("lz4.bsa");
    write_file(ba2, ba2_gnrl(1, {ba2_file("large.bin", zeros, true), ba2_file("small.txt", str("small"), true)}));
    Bytes lz4_entry;
    put_u32(lz4_entry, 5);
    append(lz4_entry, lz4_frame_of_large_blocks(str("small")));
    write_file(bsa, tes4_archive(105, 0x3 | 0x4, {{"d", {{"small.txt", lz4_entry}}}}));
    Owned<OrvexArchive> zlib_archive(orvex_archive_open(ba2.c_str())), lz4_archive(orvex_archive_open(bsa.c_str()));
    ASSERT_TRUE(zlib_archive && lz4_archive) << last_error();

    // A buffer larger than the room, mapped before the limit and never touched.
    void* mapped = ::mmap(nullptr, 4 * kLarge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* large_buffer = static_cast<const uint8_t*>(mapped);

    std::size_t len = 0;
    auto extract = [&len](const Owned<OrvexArchive>& a, const char* path) {
        len = 99;
        uint8_t* data = orvex_archive_extract(a.get(), path, &len);
        // The first bytes are enough to tell the file.
        const std::string out =
            data != nullptr ? std::string(reinterpret_cast<const char*>(data), std::min<std::size_t>(len, 5)) : "(null)";
        orvex_bytes_free(data, len);
        return out;
    };
    with_room(kRoom, [&] {
        EXPECT_EQ(orvex_plugin_open_from_bytes(large_buffer, 4 * kLarge, ORVEX_GAME_SKYRIM_SE), nullptr);
        EXPECT_EQ(last_error(), "out of memory in orvex_plugin_open_from_bytes");
        EXPECT_EQ(orvex_record_subrecord_count(record), -1);
        EXPECT_EQ(last_error(), "out of memory in orvex_record_subrecord_count");
        EXPECT_EQ(extract(zlib_archive, "large.bin"), "(null)");
        EXPECT_EQ(len, 0u);
        EXPECT_EQ(last_error(), "out of memory in orvex_archive_extract");
        EXPECT_EQ(extract(lz4_archive, "d/small.txt"), "(null)");
        EXPECT_EQ(last_error(), "out of memory in orvex_archive_extract");
        // What needs little memory still works.
        EXPECT_EQ(extract(zlib_archive, "small.txt"), "small");
    });
    ::munmap(mapped, 4 * kLarge);

    // With room again, the same calls succeed: a failure left nothing behind.
    EXPECT_EQ(orvex_record_subrecord_count(record), 1) << last_error();
    EXPECT_EQ(extract(zlib_archive, "large.bin"), std::string(5, '\0'));
    EXPECT_EQ(len, kLarge);
    EXPECT_EQ(extract(lz4_archive, "d/small.txt"), "small");
}

}  // namespace
}  // namespace out_of_memory_capi_test
