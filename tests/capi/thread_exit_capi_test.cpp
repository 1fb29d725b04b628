// Texts and record views released while their thread ends: from a thread-specific data
// destructor (which the system runs after the thread's C++ thread-local objects are gone, the
// library's included), and from a host thread-local object made before the thread's first call
// into the library (destroyed after the library's). The thread has already released something of
// the same kind, so that the library keeps memory for it, and the two releases come in both
// orders of sizes. Each must free its memory exactly once: under AddressSanitizer a double free
// or a leak fails the run.
#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "orvex.h"
#include "owned.hpp"
#include "plugin_builder.hpp"

namespace thread_exit_capi_test {

using namespace orvex::test;

// A form list of `entries` entries: its snapshot and view grow with it.
Bytes form_list(std::uint32_t form_id, std::uint32_t entries) {
    std::vector<Bytes> subrecords = {subrecord("EDID", zstr("List"))};
    for (std::uint32_t i = 0; i < entries; ++i) subrecords.push_back(subrecord("LNAM", le32(0x1000 + i)));
    return record("FLST", subrecords, {.form_id = form_id});
}

// Snapshots of about 100 KB and 300 KB (both kept as a short text) and of a few MB (a block);
// views of one small chunk each (kept as the view chunk), and of large chunks (blocks).
constexpr std::uint32_t kSmall = 0x800;
constexpr std::uint32_t kMedium = 0x801;
constexpr std::uint32_t kLarge = 0x802;

struct Fixture {
    Owned<OrvexPlugin> plugin;
    Owned<OrvexSemanticContext> context;
};

const Fixture& fixture() {
    static const Fixture f = [] {
        const Bytes bytes = cat({tes4_header(), group_top("FLST", {form_list(kSmall, 150), form_list(kMedium, 450), form_list(kLarge, 6000)})});
        Fixture out{Owned<OrvexPlugin>(orvex_plugin_open_from_bytes(bytes.data(), bytes.size(), ORVEX_GAME_SKYRIM_SE)), {}};
        Owned<OrvexSchemaCatalog> catalog(orvex_schema_catalog_embedded());
        Owned<OrvexSchemaPackage> package(orvex_schema_catalog_package(catalog.get(), ORVEX_GAME_SKYRIM_SE));
        out.context.reset(orvex_semantic_context_new(package.get()));
        return out;
    }();
    return f;
}

const OrvexRecord* record_of(std::uint32_t form_id) { return orvex_plugin_find_record(fixture().plugin.get(), form_id); }

// What a case makes and releases: a snapshot text, or a record view.
enum class Kind { Text, View };
struct Made {
    Kind kind;
    void* made;
};
Made make(Kind kind, std::uint32_t form_id) {
    if (kind == Kind::Text) return {kind, orvex_semantic_snapshot_json(fixture().context.get(), record_of(form_id), false)};
    return {kind, orvex_record_view_new(fixture().context.get(), record_of(form_id), false)};
}
void release(const Made& m) {
    if (m.kind == Kind::Text) orvex_string_free(static_cast<char*>(m.made));
    else orvex_record_view_free(static_cast<OrvexRecordView*>(m.made));
}

void release_from_key(void* made) {
    release(*static_cast<Made*>(made));
    delete static_cast<Made*>(made);
}

// A host thread-local object that releases what it holds when the thread ends.
struct HostHolder {
    Made held{Kind::Text, nullptr};
    ~HostHolder() {
        if (held.made != nullptr) release(held);
    }
};

TEST(ThreadExit, TextsAndViewsReleasedWhileTheThreadEndsAreFreedOnce) {
    ASSERT_TRUE(fixture().plugin && fixture().context) << last_error();
    pthread_key_t key;
    ASSERT_EQ(::pthread_key_create(&key, release_from_key), 0);
    for (const Kind kind : {Kind::Text, Kind::View}) {
        for (const bool by_key : {true, false}) {
            for (const auto& [first, last] : {std::pair{kSmall, kMedium}, std::pair{kMedium, kSmall}, std::pair{kSmall, kLarge},
                                              std::pair{kLarge, kSmall}}) {
                SCOPED_TRACE(testing::Message() << (kind == Kind::Text ? "text" : "view") << (by_key ? ", key" : ", thread-local")
                                                << ", records " << std::hex << first << " then " << last);
                std::thread([&] {
                    thread_local HostHolder holder;  // before the thread's first call
                    const Made earlier = make(kind, first);
                    ASSERT_NE(earlier.made, nullptr) << last_error();
                    release(earlier);  // the library keeps memory for the thread
                    const Made later = make(kind, last);
                    ASSERT_NE(later.made, nullptr) << last_error();
                    if (by_key) ASSERT_EQ(::pthread_setspecific(key, new Made(later)), 0);
                    else holder.held = later;
                }).join();
            }
        }
    }
    ::pthread_key_delete(key);
}

}  // namespace thread_exit_capi_test
