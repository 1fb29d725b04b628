// Record view, snapshots and validation of one record under the built-in Skyrim SE package.
// Input: an options byte (bit 0: localized plugin; bits 1-2: the context's forced inline
// encoding, 0 none; bit 3: validation mode), then the record: its 24-byte header and as many
// payload bytes as the header's size field asks for.
// Checks: every failure leaves a message; a view that decodes can be walked whole (fields,
// metadata, struct members and array items); its record also gives both snapshot documents as
// JSON with one field per view field; validation answers with a JSON report for every record
// that has a definition.
#include <string>

#include "harness.hpp"

namespace {

using namespace orvex::fuzz;

void walk_value(const OrvexFieldValue& value, int depth);

void walk_entries(const OrvexFieldEntries* entries, int depth) {
    const std::size_t n = orvex_field_entries_len(entries);
    for (std::size_t i = 0; i < n; ++i) {
        const OrvexNamedField* member = orvex_field_entries_get(entries, i);
        ORVEX_FUZZ_CHECK(member != nullptr && member->name != nullptr, "struct member");
        OrvexFieldMetadata meta{};
        ORVEX_FUZZ_CHECK(orvex_field_entries_metadata(entries, i, &meta) == 0 && meta.path != nullptr, "member metadata");
        ORVEX_FUZZ_CHECK(meta.span_start <= meta.span_end, "member span");
        walk_value(member->value, depth + 1);
    }
    ORVEX_FUZZ_CHECK(orvex_field_entries_get(entries, n) == nullptr, "member past the count");
}

void walk_value(const OrvexFieldValue& value, int depth) {
    ORVEX_FUZZ_CHECK(depth <= 200, "value nesting");
    switch (value.tag) {
        case ORVEX_FIELD_STRING:
            ORVEX_FUZZ_CHECK(value.payload.string_value != nullptr, "string value");
            break;
        case ORVEX_FIELD_BYTES:
            ORVEX_FUZZ_CHECK(value.payload.bytes.data != nullptr || value.payload.bytes.len == 0, "bytes value");
            break;
        case ORVEX_FIELD_STRUCT:
            walk_entries(value.payload.entries, depth);
            break;
        case ORVEX_FIELD_ARRAY: {
            const std::size_t n = orvex_field_values_len(value.payload.values);
            for (std::size_t i = 0; i < n; ++i) {
                const OrvexFieldValue* item = orvex_field_values_get(value.payload.values, i);
                ORVEX_FUZZ_CHECK(item != nullptr, "array item");
                walk_value(*item, depth + 1);
            }
            break;
        }
        case ORVEX_FIELD_FLAGS:
            for (std::uint64_t i = 0; i < value.payload.flags.name_count; ++i) {
                ORVEX_FUZZ_CHECK(value.payload.flags.names[i] != nullptr, "flag name");
            }
            break;
        default:
            ORVEX_FUZZ_CHECK(value.tag <= ORVEX_FIELD_UINT, "value tag");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(ByteSpan(data, size));
    const std::uint8_t options = in.u8();
    const bool localized = (options & 1) != 0;
    const OrvexSemanticContext* context = skyrim_se_context((options >> 1) & 3);
    const ByteSpan record_bytes = take_record(in);
    if (record_bytes.empty()) return 0;
    const Bytes file = plugin_around_record(record_bytes);
    arm_error_slot();
    OrvexPlugin* plugin = orvex_plugin_open_from_bytes(file.data(), file.size(), ORVEX_GAME_SKYRIM_SE);
    if (plugin == nullptr) {
        check_failure("orvex_plugin_open_from_bytes");
        return 0;
    }
    const OrvexRecord* record = only_record(plugin);
    if (record == nullptr) {
        orvex_plugin_free(plugin);
        return 0;
    }

    arm_error_slot();
    OrvexRecordView* view = orvex_record_view_new(context, record, localized);
    const bool decoded = view != nullptr;
    std::size_t fields = 0;
    if (!decoded) {
        check_failure("orvex_record_view_new");
    } else {
        fields = orvex_record_view_field_count(view);
        for (std::size_t i = 0; i < fields; ++i) {
            const OrvexNamedField* field = orvex_record_view_field_get(view, i);
            ORVEX_FUZZ_CHECK(field != nullptr && field->name != nullptr, "field");
            OrvexFieldMetadata meta{};
            ORVEX_FUZZ_CHECK(orvex_record_view_field_metadata(view, i, &meta) == 0 && meta.path != nullptr, "field metadata");
            walk_value(field->value, 0);
        }
        ORVEX_FUZZ_CHECK(orvex_record_view_field_get(view, fields) == nullptr, "field past the count");
        orvex_record_view_free(view);
    }

    // The snapshots decode the record as the view does: both succeed or both fail.
    arm_error_slot();
    if (char* text = orvex_semantic_snapshot_json(context, record, localized)) {
        ORVEX_FUZZ_CHECK(decoded, "a snapshot of a record the view refused");
        const JsonOutline doc = outline_json(text, "snapshot");
        ORVEX_FUZZ_CHECK(doc.has("fields", "array") && doc.members.at("fields").length == fields, "snapshot fields");
    } else {
        check_failure("orvex_semantic_snapshot_json");
        ORVEX_FUZZ_CHECK(!decoded, "no snapshot of a record the view decoded");
    }
    arm_error_slot();
    if (char* text = orvex_semantic_strings_snapshot_json(context, record, localized)) {
        ORVEX_FUZZ_CHECK(outline_json(text, "strings snapshot").has("fields", "array"), "strings snapshot");
    } else {
        check_failure("orvex_semantic_strings_snapshot_json");
    }
    // A bad record is reported in diagnostics; only a record without a definition (which the
    // view refuses too) fails.
    arm_error_slot();
    if (char* text = orvex_semantic_validate_json(context, record, localized, (options >> 3) & 1)) {
        const JsonOutline report = outline_json(text, "validation report");
        ORVEX_FUZZ_CHECK(report.has("diagnostics", "array") && report.has("has_errors", "boolean"), "validation report");
    } else {
        check_failure("orvex_semantic_validate_json");
        ORVEX_FUZZ_CHECK(!decoded, "validation failed on a record the view decoded");
    }
    orvex_plugin_free(plugin);
    return 0;
}
