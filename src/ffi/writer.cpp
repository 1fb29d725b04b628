// The plugin writer, writable groups and writable records.
#include <array>
#include <memory>

#include "ffi/frame.hpp"
#include "ffi/writer_handles.hpp"
#include "orvex.h"

using namespace orvex;
using namespace orvex::ffi;

namespace {

// Record flags a hand-made record may carry; the others are file-level or reader-only bits.
constexpr std::uint32_t kWritableRecordFlagMask = 0x000EDEE1;

std::array<std::uint8_t, 4> four_bytes(const uint8_t* p) { return {p[0], p[1], p[2], p[3]}; }

}  // namespace

extern "C" {

ORVEX_API OrvexPluginWriter* orvex_plugin_writer_new(uint32_t game, float version) {
    auto g = game_arg(game, ORVEX_FN);
    if (!g) return nullptr;
    return guard(ORVEX_FN, nullptr, [&] { return new OrvexPluginWriter{core::PluginWriter(*g, version)}; });
}

ORVEX_API int32_t orvex_plugin_writer_add_master(OrvexPluginWriter* pw, const char* name) {
    if (ORVEX_NULL_ARG(pw) || ORVEX_NULL_ARG_PATH(name)) return -1;
    return guard(ORVEX_FN, -1, [&, fn = ORVEX_FN] {
        auto text = checked_utf8(name, fn);
        if (!text) return -1;
        pw->writer.add_master(std::string(*text));
        return 0;
    });
}

ORVEX_API int32_t orvex_plugin_writer_set_description(OrvexPluginWriter* pw, const char* description) {
    if (ORVEX_NULL_ARG(pw) || ORVEX_NULL_ARG_PATH(description)) return -1;
    return guard(ORVEX_FN, -1, [&, fn = ORVEX_FN] {
        auto text = checked_utf8(description, fn);
        if (!text) return -1;
        pw->writer.set_description(std::string(*text));
        return 0;
    });
}

ORVEX_API int32_t orvex_plugin_writer_set_localized(OrvexPluginWriter* pw, bool localized) {
    if (ORVEX_NULL_ARG(pw)) return -1;
    pw->writer.set_localized(localized);
    return 0;
}

ORVEX_API int32_t orvex_plugin_writer_add_group(OrvexPluginWriter* pw, OrvexWritableGroup* group) {
    if (ORVEX_NULL_ARG(pw) || ORVEX_NULL_ARG_PATH(group)) return -1;
    return guard(ORVEX_FN, -1, [&] {
        pw->writer.add_group(std::move(group->group));
        delete group;
        return 0;
    });
}

ORVEX_API uint8_t* orvex_plugin_writer_write_to_bytes(const OrvexPluginWriter* pw, size_t* out_len) {
    if (ORVEX_NULL_ARG(pw) || ORVEX_NULL_ARG_PATH(out_len)) return nullptr;
    *out_len = 0;
    return guard(ORVEX_FN, nullptr, [&] {
        return deliver(pw->writer.write_to_vec(), nullptr, [&](io::Buffer&& bytes) { return to_c_bytes(std::move(bytes), out_len); });
    });
}

ORVEX_API int32_t orvex_plugin_writer_write_to_file(const OrvexPluginWriter* pw, const char* path) {
    if (ORVEX_NULL_ARG(pw) || ORVEX_NULL_ARG_PATH(path)) return -1;
    return guard(ORVEX_FN, -1, [&, fn = ORVEX_FN] {
        auto p = checked_utf8(path, fn);
        if (!p) return -1;
        return status(pw->writer.write_to_file(std::string(*p)));
    });
}

ORVEX_API void orvex_plugin_writer_free(OrvexPluginWriter* pw) { delete pw; }

ORVEX_API OrvexWritableGroup* orvex_writable_group_new(const uint8_t* label, int32_t group_type) {
    if (ORVEX_NULL_ARG(label)) return nullptr;
    return guard(ORVEX_FN, nullptr,
                 [&] { return new OrvexWritableGroup{core::WritableGroup(four_bytes(label), group_type)}; });
}

ORVEX_API int32_t orvex_writable_group_add_group(OrvexWritableGroup* group, OrvexWritableGroup* child) {
    if (ORVEX_NULL_ARG(group) || ORVEX_NULL_ARG_PATH(child)) return -1;
    if (group == child) {
        // A group inside itself would be a cycle; the caller keeps the handle.
        report(FfiError::invalid_argument(std::string(ORVEX_FN), "a group cannot be added to itself"));
        return -1;
    }
    return guard(ORVEX_FN, -1, [&] {
        group->group.add_group(std::move(child->group));
        delete child;
        return 0;
    });
}

ORVEX_API int32_t orvex_writable_group_add_record(OrvexWritableGroup* group, OrvexWritableRecord* record) {
    if (ORVEX_NULL_ARG(group) || ORVEX_NULL_ARG_PATH(record)) return -1;
    return guard(ORVEX_FN, -1, [&] {
        group->group.add_record(std::move(record->record));
        delete record;
        return 0;
    });
}

ORVEX_API void orvex_writable_group_free(OrvexWritableGroup* group) { delete group; }

ORVEX_API OrvexWritableRecord* orvex_writable_record_new(const uint8_t* signature, uint32_t flags, uint32_t form_id,
                                                        uint16_t form_version) {
    if (ORVEX_NULL_ARG(signature)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&] {
        auto* r = new OrvexWritableRecord{};
        r->record.signature = core::Signature(four_bytes(signature));
        r->record.flags = flags & kWritableRecordFlagMask;
        r->record.form_id = core::FormId(form_id);
        r->record.form_version = form_version;
        return r;
    });
}

ORVEX_API int32_t orvex_writable_record_add_subrecord(OrvexWritableRecord* record, const uint8_t* signature,
                                                      const uint8_t* data, size_t len) {
    if (ORVEX_NULL_ARG(record) || ORVEX_NULL_ARG_PATH(signature) || ORVEX_NULL_ARG_PATH(data)) return -1;
    return guard(ORVEX_FN, -1, [&] {
        record->record.subrecords.push_back(
            {core::Signature(four_bytes(signature)), io::Bytes(data, data + len)});
        return 0;
    });
}

ORVEX_API void orvex_writable_record_free(OrvexWritableRecord* record) { delete record; }

}  // extern "C"
