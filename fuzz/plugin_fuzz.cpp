// Plugin open and walk. Input: a game code byte, then the plugin file's bytes.
// Checks: every failure leaves a message; the group tree, records and subrecords read
// consistently (counts and accessors agree, typed reads succeed exactly at their sizes); every
// walked record is found again by its FormID; the plugin goes into a cache and a load order.
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace orvex::fuzz;

// Walks at most this many records and group levels (a hostile file may hold millions).
constexpr std::size_t kMaxRecords = 4096;
// Groups nested deeper than this are still checked as children but are not entered.
constexpr int kMaxDepth = 64;

// Holds the FormIDs of every walked record and the editor IDs that were read successfully. These
// are used afterwards for FormID lookups, load-order resolving and cache lookups.
struct Walk {
    std::vector<std::uint32_t> form_ids;
    std::vector<std::string> editor_ids;
};

void read_subrecord(const OrvexRecord* record, const OrvexSubRecord* sr) {
    std::uint8_t signature[4];
    ORVEX_FUZZ_CHECK(orvex_subrecord_signature(sr, signature) == 0, "subrecord signature");
    const OrvexBytes bytes = orvex_subrecord_bytes(sr);
    // The data pointer may be null only when the length is zero.
    ORVEX_FUZZ_CHECK(bytes.data != nullptr || bytes.len == 0, "subrecord bytes");
    // The first subrecord with this signature is found by it.
    ORVEX_FUZZ_CHECK(orvex_record_subrecord_find(record, signature) != nullptr, "subrecord found by its signature");

    std::uint8_t u8 = 0;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    float f32 = 0;
    struct Typed {
        std::size_t size;
        int32_t status;
        const char* call;
    };
    // One arm covers all four typed reads, because the array initializer runs all of them before
    // any status is checked.
    arm_error_slot();
    const Typed typed[] = {{1, orvex_subrecord_as_u8(sr, &u8), "orvex_subrecord_as_u8"},
                           {2, orvex_subrecord_as_u16(sr, &u16), "orvex_subrecord_as_u16"},
                           {4, orvex_subrecord_as_u32(sr, &u32), "orvex_subrecord_as_u32"},
                           {4, orvex_subrecord_as_f32(sr, &f32), "orvex_subrecord_as_f32"}};
    for (const Typed& t : typed) {
        // A typed read succeeds exactly when the length matches: a 4-byte subrecord fails as u8
        // and u16 and succeeds as u32 and f32.
        ORVEX_FUZZ_CHECK((t.status == 0) == (bytes.len == t.size), t.call);
        if (t.status != 0) check_failure(t.call);
    }
    arm_error_slot();
    // The returned string is owned by the caller and freed with orvex_zstring_free; null means
    // failure.
    if (char* text = orvex_subrecord_as_zstring(sr)) {
        orvex_zstring_free(text);
    } else {
        check_failure("orvex_subrecord_as_zstring");
    }
}

void walk_record(const OrvexRecord* record, Walk& walk) {
    std::uint8_t signature[4];
    ORVEX_FUZZ_CHECK(orvex_record_signature(record, signature) == 0, "record signature");
    const std::uint32_t form_id = orvex_record_form_id(record);
    // The FormID is recorded before the subrecords are read, so records with unreadable subrecords
    // are looked up later too.
    walk.form_ids.push_back(form_id);
    arm_error_slot();
    // A negative count marks a record whose subrecords cannot be read; getting index 0 must then
    // give null.
    const ptrdiff_t n = orvex_record_subrecord_count(record);
    if (n < 0) {
        check_failure("orvex_record_subrecord_count");
        ORVEX_FUZZ_CHECK(orvex_record_subrecord_get(record, 0) == nullptr, "subrecord of an unreadable record");
        return;
    }
    for (ptrdiff_t i = 0; i < n; ++i) {
        const OrvexSubRecord* sr = orvex_record_subrecord_get(record, static_cast<std::size_t>(i));
        ORVEX_FUZZ_CHECK(sr != nullptr, "subrecord within the count");
        read_subrecord(record, sr);
    }
    // Index n is one past the last subrecord and must give null.
    ORVEX_FUZZ_CHECK(orvex_record_subrecord_get(record, static_cast<std::size_t>(n)) == nullptr, "subrecord past the count");

    char* edid = nullptr;
    arm_error_slot();
    // Status 0 gives an editor ID string that the caller frees. Status 1 means there is none and
    // is not a failure, so no message may be left. Any other status must be -1 with a message.
    const int32_t status = orvex_record_editor_id_status(record, &edid);
    if (status == 0) {
        ORVEX_FUZZ_CHECK(edid != nullptr, "editor id");
        walk.editor_ids.emplace_back(edid);
        orvex_record_editor_id_free(edid);
    } else if (status == 1) {
        ORVEX_FUZZ_CHECK(edid == nullptr && !failed_with_message(), "absent editor id");
    } else {
        ORVEX_FUZZ_CHECK(status == -1 && edid == nullptr, "editor id status");
        check_failure("orvex_record_editor_id_status");
    }
}

void walk_group(const OrvexGroup* group, int depth, Walk& walk) {
    const int32_t type = orvex_group_type(group);
    // Group types are accepted only from 0 to 10.
    ORVEX_FUZZ_CHECK(type >= 0 && type <= 10, "group type");
    const std::size_t n = orvex_group_child_count(group);
    // The record cap is shared by all groups through walk.form_ids, so the walk stops everywhere
    // once it holds kMaxRecords.
    for (std::size_t i = 0; i < n && walk.form_ids.size() < kMaxRecords; ++i) {
        if (orvex_group_child_is_record(group, i)) {
            // A child is either a record or a group, and the other accessor must return null.
            ORVEX_FUZZ_CHECK(orvex_group_child_as_group(group, i) == nullptr, "a record child is no group");
            const OrvexRecord* record = orvex_group_child_as_record(group, i);
            ORVEX_FUZZ_CHECK(record != nullptr, "record child");
            walk_record(record, walk);
        } else {
            ORVEX_FUZZ_CHECK(orvex_group_child_as_record(group, i) == nullptr, "a group child is no record");
            const OrvexGroup* child = orvex_group_child_as_group(group, i);
            ORVEX_FUZZ_CHECK(child != nullptr, "group child");
            if (depth < kMaxDepth) walk_group(child, depth + 1, walk);
        }
    }
    // Index n is one past the last child and must give null from both accessors.
    ORVEX_FUZZ_CHECK(orvex_group_child_as_group(group, n) == nullptr && orvex_group_child_as_record(group, n) == nullptr,
                     "child past the count");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(ByteSpan(data, size));
    // The game code is taken mod 11, so any byte maps to a code from 0 to 10.
    const OrvexGame game = in.u8() % 11;
    const ByteSpan file = in.rest();
    static const std::uint8_t none = 0;
    arm_error_slot();
    // A zero-length file still passes a non-null pointer.
    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(file.empty() ? &none : file.data(), file.size(), game);
    if (plugin == nullptr) {
        check_failure("orvex_plugin_open_from_bytes");
        return 0;
    }

    const std::size_t masters = orvex_plugin_master_count(plugin);
    for (std::size_t i = 0; i < masters; ++i) ORVEX_FUZZ_CHECK(orvex_plugin_master_get(plugin, i) != nullptr, "master");
    // Asking for a master one past the count must give null.
    ORVEX_FUZZ_CHECK(orvex_plugin_master_get(plugin, masters) == nullptr, "master past the count");
    (void)orvex_plugin_description(plugin);
    (void)orvex_plugin_is_localized(plugin);
    // The plugin kind must be 0 or 1.
    ORVEX_FUZZ_CHECK(orvex_plugin_kind(plugin) <= 1, "plugin kind");

    Walk walk;
    const std::size_t groups = orvex_plugin_group_count(plugin);
    for (std::size_t i = 0; i < groups && walk.form_ids.size() < kMaxRecords; ++i) {
        const OrvexGroup* group = orvex_plugin_group_get(plugin, i);
        ORVEX_FUZZ_CHECK(group != nullptr, "top group");
        walk_group(group, 0, walk);
    }
    ORVEX_FUZZ_CHECK(orvex_plugin_group_get(plugin, groups) == nullptr, "top group past the count");
    // The lookup must return a record carrying the same FormID, though with duplicate FormIDs it
    // need not be the walked one.
    for (const std::uint32_t form_id : walk.form_ids) {
        const OrvexRecord* found = orvex_plugin_find_record(plugin, form_id);
        ORVEX_FUZZ_CHECK(found != nullptr && orvex_record_form_id(found) == form_id, "walked record found by FormID");
    }

    // The FormIDs through a load order of the masters and the plugin.
    OrvexLoadOrder* order = orvex_load_order_new();
    // Masters are pushed with kind 0, and a rejected push is only a failure that must leave a
    // message.
    for (std::size_t i = 0; i < masters; ++i) {
        arm_error_slot();
        if (orvex_load_order_push(order, orvex_plugin_master_get(plugin, i), 0) != 0) check_failure("orvex_load_order_push");
    }
    // The plugin itself goes last under "fuzz.esp" with its own kind, and this push must succeed.
    ORVEX_FUZZ_CHECK(orvex_load_order_push(order, "fuzz.esp", orvex_plugin_kind(plugin)) == 0, "push the plugin");
    // Only the first 64 walked FormIDs are resolved.
    for (std::size_t i = 0; i < walk.form_ids.size() && i < 64; ++i) {
        OrvexGlobalFormId id{};
        arm_error_slot();
        // A FormID that resolves must name the plugin that owns it.
        if (orvex_load_order_resolve_with_plugin(order, walk.form_ids[i], "fuzz.esp", plugin, &id) == 0) {
            ORVEX_FUZZ_CHECK(id.plugin != nullptr, "resolved owner");
        } else {
            check_failure("orvex_load_order_resolve_with_plugin");
        }
    }
    orvex_load_order_free(order);

    // The cache takes the plugin over; editor IDs it indexes lead back to a record carrying them.
    OrvexPluginCache* cache = orvex_plugin_cache_new();
    arm_error_slot();
    if (orvex_plugin_cache_add(cache, "fuzz.esp", plugin) != 0) {
        check_failure("orvex_plugin_cache_add");
    } else {
        // After one successful add, the cache must hold exactly one plugin.
        ORVEX_FUZZ_CHECK(orvex_plugin_cache_len(cache) == 1, "cache length");
        // Only the first 64 editor IDs are looked up.
        for (std::size_t i = 0; i < walk.editor_ids.size() && i < 64; ++i) {
            OrvexGlobalFormId id{};
            const OrvexRecord* r = orvex_plugin_cache_find_by_editor_id(cache, walk.editor_ids[i].c_str(), &id);
            // An editor ID the cache does not find is skipped.
            if (r == nullptr) continue;
            char* edid = nullptr;
            // A record that is found must read its editor ID with status 0, and it must equal the
            // editor ID that was looked up.
            ORVEX_FUZZ_CHECK(orvex_record_editor_id_status(r, &edid) == 0 && walk.editor_ids[i] == edid,
                             "record found by editor id carries it");
            orvex_record_editor_id_free(edid);
        }
    }
    orvex_plugin_cache_free(cache);
    return 0;
}
