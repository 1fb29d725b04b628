// Patcher round trip. Input: a Skyrim SE plugin file's bytes.
// Checks: every failure leaves a message; a patcher without replacements writes the source
// byte for byte; with records replaced (unchanged, one subrecord fewer, one more) the written
// plugin opens, holds each replacement under its FormID and every other record as it was.
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.hpp"

namespace {

using namespace orvex::fuzz;

// Caps the records that list_records gathers across the whole plugin, because records_of passes
// one shared vector to every top group; once it holds this many, every loop stops adding.
constexpr std::size_t kMaxRecords = 2048;
// At most this many replacements are accepted; the variant is replaced.size() % 3, so eight
// accepted replacements use variants 0, 1, 2, 0, 1, 2, 0, 1.
constexpr std::size_t kMaxReplaced = 8;

// Depth first, in the order the groups hold their children, so the indexes line up with the second
// walk that checks "records keep their order".
void list_records(const OrvexGroup* group, int depth, std::vector<const OrvexRecord*>& out) {
    const std::size_t n = orvex_group_child_count(group);
    for (std::size_t i = 0; i < n && out.size() < kMaxRecords; ++i) {
        if (orvex_group_child_is_record(group, i)) {
            out.push_back(orvex_group_child_as_record(group, i));
        } else if (depth < 64) {
            list_records(orvex_group_child_as_group(group, i), depth + 1, out);
        }
    }
}

// Collects the records of all top groups, in order, into one vector.
std::vector<const OrvexRecord*> records_of(const OrvexPlugin* plugin) {
    std::vector<const OrvexRecord*> out;
    for (std::size_t i = 0; i < orvex_plugin_group_count(plugin); ++i) list_records(orvex_plugin_group_get(plugin, i), 0, out);
    return out;
}

// A copy of the record, changed by `variant`: 0 none, 1 without its last subrecord, 2 with a
// subrecord more.
OrvexWritableRecord* replacement(const OrvexRecord* record, const std::vector<SubrecordCopy>& subs, int variant,
                                 std::vector<SubrecordCopy>& written) {
    std::uint8_t signature[4];
    orvex_record_signature(record, signature);
    // Flags, FormID and form version come from the source record, so the patcher can place the
    // copy under the same FormID.
    OrvexWritableRecord* out = orvex_writable_record_new(signature, orvex_record_flags(record), orvex_record_form_id(record),
                                                         orvex_record_form_version(record));
    ORVEX_FUZZ_CHECK(out != nullptr, "writable record");
    // written receives the exact subrecord list added to the copy, so that the caller can later
    // compare the read-back subrecords with it.
    written = subs;
    // Variant 1 on a record with no subrecords leaves the copy unchanged.
    if (variant == 1 && !written.empty()) written.pop_back();
    if (variant == 2) written.push_back(SubrecordCopy{{'F', 'U', 'Z', 'Z'}, Bytes{1, 2, 3}});
    for (const SubrecordCopy& s : written) {
        // An empty subrecord passes a pointer to this byte rather than data(), which may be null
        // for an empty vector.
        static const std::uint8_t none = 0;
        ORVEX_FUZZ_CHECK(orvex_writable_record_add_subrecord(out, s.signature, s.bytes.empty() ? &none : s.bytes.data(),
                                                             s.bytes.size()) == 0,
                         "add subrecord");
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::uint8_t none = 0;
    // Armed before each library call whose failure is then handed to check_failure.
    arm_error_slot();
    // A zero-length input still passes a non-null pointer.
    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(size == 0 ? &none : data, size, ORVEX_GAME_SKYRIM_SE);
    if (plugin == nullptr) {
        check_failure("orvex_plugin_open_from_bytes");
        return 0;
    }
    arm_error_slot();
    OrvexPluginPatcher* patcher = orvex_plugin_patcher_new(plugin);
    if (patcher == nullptr) {
        check_failure("orvex_plugin_patcher_new");
        orvex_plugin_free(plugin);
        return 0;
    }
    std::uint8_t* out = nullptr;
    std::size_t len = 0;
    arm_error_slot();
    // With no replacements the written plugin must equal the input: the same length and the same
    // bytes.
    if (orvex_plugin_patcher_write_to_bytes(patcher, &out, &len) == 0) {
        ORVEX_FUZZ_CHECK(len == size && std::memcmp(out, data, size) == 0, "a patcher without replacements copies the source");
        // out and len are reused by the second write below.
        orvex_bytes_free(out, len);
    } else {
        check_failure("orvex_plugin_patcher_write_to_bytes");
    }

    // Replacements of the first records with distinct FormIDs.
    const std::vector<const OrvexRecord*> records = records_of(plugin);
    // Only replacements the patcher accepted go in, keyed by FormID, with the subrecords that were
    // written.
    std::map<std::uint32_t, std::vector<SubrecordCopy>> replaced;
    for (const OrvexRecord* record : records) {
        if (replaced.size() == kMaxReplaced) break;
        const std::uint32_t form_id = orvex_record_form_id(record);
        // Skips a FormID already replaced, and any record the lookup does not return for its own
        // FormID, since a replacement by FormID reaches only the record the lookup finds.
        if (replaced.contains(form_id) || orvex_plugin_find_record(plugin, form_id) != record) continue;
        const auto subs = subrecords_of(record);
        // A record whose subrecords cannot be read is left untouched.
        if (!subs) continue;
        std::vector<SubrecordCopy> written;
        // The variant counts accepted replacements only, so a rejected replacement is retried with
        // the same variant on the next record.
        OrvexWritableRecord* r = replacement(record, *subs, static_cast<int>(replaced.size() % 3), written);
        arm_error_slot();
        if (orvex_plugin_patcher_replace_record(patcher, form_id, r) == 0) {
            replaced.emplace(form_id, std::move(written));
        } else {
            check_failure("orvex_plugin_patcher_replace_record");
        }
        // The writable record is freed whether or not the patcher accepted it.
        orvex_writable_record_free(r);
    }
    arm_error_slot();
    if (orvex_plugin_patcher_write_to_bytes(patcher, &out, &len) != 0) {
        check_failure("orvex_plugin_patcher_write_to_bytes");
    } else {
        arm_error_slot();
        OrvexPlugin* patched = orvex_plugin_open_from_bytes(len == 0 ? &none : out, len, ORVEX_GAME_SKYRIM_SE);
        ORVEX_FUZZ_CHECK(patched != nullptr, "the patched plugin opens");
        const std::vector<const OrvexRecord*> after = records_of(patched);
        // Replacing records keeps the record count; both walks stop at kMaxRecords.
        ORVEX_FUZZ_CHECK(after.size() == records.size(), "record count after patching");
        for (std::size_t i = 0; i < after.size(); ++i) {
            const std::uint32_t form_id = orvex_record_form_id(after[i]);
            ORVEX_FUZZ_CHECK(form_id == orvex_record_form_id(records[i]), "records keep their order");
            const auto it = replaced.find(form_id);
            // Only the record that the patched plugin's lookup returns for a replaced FormID must
            // read back as the replacement.
            const bool is_replacement = it != replaced.end() && orvex_plugin_find_record(patched, form_id) == after[i];
            const auto now = subrecords_of(after[i]);
            if (is_replacement) {
                // For example, a variant-1 record must read back with one subrecord fewer than the
                // source.
                ORVEX_FUZZ_CHECK(now && *now == it->second, "replacement read back");
            } else {
                const auto before = subrecords_of(records[i]);
                // Every other record must be unreadable in both plugins, or hold equal subrecords
                // in both.
                ORVEX_FUZZ_CHECK(now.has_value() == before.has_value() && (!now || *now == *before), "untouched record");
            }
        }
        orvex_plugin_free(patched);
        orvex_bytes_free(out, len);
    }
    // The patcher is freed before the plugin it was made from.
    orvex_plugin_patcher_free(patcher);
    orvex_plugin_free(plugin);
    return 0;
}
