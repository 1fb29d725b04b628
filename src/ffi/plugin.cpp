// The plugin, group, record and subrecord families of the C interface.
#include <fmt/format.h>

#include <cstring>

#include "ffi/frame.hpp"
#include "ffi/plugin_handles.hpp"
#include "orvex.h"

using namespace orvex;
using namespace orvex::ffi;

OrvexPlugin::OrvexPlugin(std::unique_ptr<core::Plugin> p) : plugin(std::move(p)) {
    master_names.reserve(plugin->masters().size());
    for (const auto& m : plugin->masters()) master_names.push_back(nul_to_question(m));
    if (plugin->description()) description_cstr = nul_to_question(*plugin->description());
}

namespace {

// The typed readers share one shape: check, read, write `out` only on success.
template <class T, class Read>
int32_t subrecord_value(const OrvexSubRecord* sr, T* out, std::string_view function, Read read) {
    if (null_arg(sr, function, "sr") || null_arg_path(out, function, "out")) return -1;
    return guard(function, -1, [&] {
        return deliver(read(from_c(sr)), -1, [&](T v) {
            *out = v;
            return 0;
        });
    });
}

// The child at `index` of a group, or NULL after "{function}: index {} out of bounds (len = {})".
const core::GroupChild* child_at(const OrvexGroup* group, size_t index, std::string_view function) {
    auto children = from_c(group)->children();
    if (index >= children.size()) {
        report_out_of_bounds(function, index, children.size());
        return nullptr;
    }
    return &children[index];
}

// orvex_record_editor_id_status, for itself and for orvex_record_editor_id (`function`, the one
// called). The messages of its checks name orvex_record_editor_id_status for both.
int32_t editor_id_status(std::string_view function, const OrvexRecord* record, char** out) {
    constexpr std::string_view checks = "orvex_record_editor_id_status";
    if (null_arg_path(out, checks, "out")) return -1;
    *out = nullptr;
    if (null_arg_path(record, checks, "record")) return -1;
    return guard(function, -1, [&] {
        return deliver(from_c(record)->get(core::Signature("EDID")), -1, [&](const auto& edid) {
            if (!edid) return 1;
            return deliver(edid->as_zstring(), -1, [&](std::string_view text) {
                *out = to_c_string_strict(text);
                return *out ? 0 : -1;
            });
        });
    });
}

}  // namespace

extern "C" {

// ----- Plugins ---------------------------------------------------------------------------

ORVEX_API OrvexPlugin* orvex_plugin_open(const char* path, OrvexGame game) {
    if (ORVEX_NULL_ARG(path)) return nullptr;
    auto p = checked_utf8(path, ORVEX_FN);
    if (!p) return nullptr;
    auto g = game_arg(game, ORVEX_FN);
    if (!g) return nullptr;
    return guard(ORVEX_FN, nullptr,
                 [&] { return deliver(core::Plugin::open(std::string(*p), *g), nullptr, new_handle<OrvexPlugin>); });
}

ORVEX_API OrvexPlugin* orvex_plugin_open_from_bytes(const uint8_t* data, size_t len, OrvexGame game) {
    if (ORVEX_NULL_ARG(data)) return nullptr;
    auto g = game_arg(game, ORVEX_FN);
    if (!g) return nullptr;
    return guard(ORVEX_FN, nullptr,
                 [&] { return deliver(core::Plugin::from_bytes({data, len}, *g), nullptr, new_handle<OrvexPlugin>); });
}

ORVEX_API void orvex_plugin_free(OrvexPlugin* plugin) { delete plugin; }

ORVEX_API size_t orvex_plugin_master_count(const OrvexPlugin* plugin) {
    if (ORVEX_NULL_ARG(plugin)) return 0;
    return plugin->master_names.size();
}

ORVEX_API const char* orvex_plugin_master_get(const OrvexPlugin* plugin, size_t index) {
    if (ORVEX_NULL_ARG(plugin)) return nullptr;
    if (index >= plugin->master_names.size()) {
        report_out_of_bounds(ORVEX_FN, index, plugin->master_names.size());
        return nullptr;
    }
    return plugin->master_names[index].c_str();
}

ORVEX_API const char* orvex_plugin_description(const OrvexPlugin* plugin) {
    if (ORVEX_NULL_ARG(plugin)) return nullptr;
    return plugin->description_cstr ? plugin->description_cstr->c_str() : nullptr;
}

ORVEX_API bool orvex_plugin_is_localized(const OrvexPlugin* plugin) {
    if (ORVEX_NULL_ARG(plugin)) return false;
    return plugin->plugin->is_localized();
}

ORVEX_API uint32_t orvex_plugin_kind(const OrvexPlugin* plugin) {
    if (ORVEX_NULL_ARG(plugin)) return 0;
    return plugin->plugin->is_light() ? 1u : 0u;
}

ORVEX_API size_t orvex_plugin_group_count(const OrvexPlugin* plugin) {
    if (ORVEX_NULL_ARG(plugin)) return 0;
    return plugin->plugin->groups().size();
}

ORVEX_API const OrvexGroup* orvex_plugin_group_get(const OrvexPlugin* plugin, size_t index) {
    if (ORVEX_NULL_ARG(plugin)) return nullptr;
    auto groups = plugin->plugin->groups();
    if (index >= groups.size()) {
        report_out_of_bounds(ORVEX_FN, index, groups.size());
        return nullptr;
    }
    return to_c(groups[index]);
}

ORVEX_API const OrvexRecord* orvex_plugin_find_record(const OrvexPlugin* plugin, uint32_t form_id) {
    if (ORVEX_NULL_ARG(plugin)) return nullptr;
    return to_c(plugin->plugin->find_record(core::FormId(form_id)));
}

// ----- Groups ----------------------------------------------------------------------------

ORVEX_API int32_t orvex_group_type(const OrvexGroup* group) {
    if (ORVEX_NULL_ARG(group)) return -1;
    return from_c(group)->group_type();
}

ORVEX_API size_t orvex_group_child_count(const OrvexGroup* group) {
    if (ORVEX_NULL_ARG(group)) return 0;
    return from_c(group)->children().size();
}

ORVEX_API bool orvex_group_child_is_record(const OrvexGroup* group, size_t index) {
    if (ORVEX_NULL_ARG(group)) return false;
    const core::GroupChild* child = child_at(group, index, ORVEX_FN);
    return child && child->is_record();
}

ORVEX_API const OrvexGroup* orvex_group_child_as_group(const OrvexGroup* group, size_t index) {
    if (ORVEX_NULL_ARG(group)) return nullptr;
    const core::GroupChild* child = child_at(group, index, ORVEX_FN);
    if (!child) return nullptr;
    if (!child->is_group()) {
        set_last_error(fmt::format("{}: child at index {} is a record, not a group", ORVEX_FN, index));
        return nullptr;
    }
    return to_c(child->group());
}

ORVEX_API const OrvexRecord* orvex_group_child_as_record(const OrvexGroup* group, size_t index) {
    if (ORVEX_NULL_ARG(group)) return nullptr;
    const core::GroupChild* child = child_at(group, index, ORVEX_FN);
    if (!child) return nullptr;
    if (!child->is_record()) {
        set_last_error(fmt::format("{}: child at index {} is a group, not a record", ORVEX_FN, index));
        return nullptr;
    }
    return to_c(child->record());
}

// ----- Records ---------------------------------------------------------------------------

ORVEX_API uint32_t orvex_record_flags(const OrvexRecord* record) {
    if (ORVEX_NULL_ARG(record)) return 0;
    return from_c(record)->flags();
}

ORVEX_API uint32_t orvex_record_form_id(const OrvexRecord* record) {
    if (ORVEX_NULL_ARG(record)) return 0;
    return from_c(record)->form_id().value;
}

ORVEX_API uint16_t orvex_record_form_version(const OrvexRecord* record) {
    if (ORVEX_NULL_ARG(record)) return 0;
    return from_c(record)->form_version();
}

ORVEX_API int32_t orvex_record_signature(const OrvexRecord* record, uint8_t out[4]) {
    if (ORVEX_NULL_ARG(record) || ORVEX_NULL_ARG_PATH(out)) return -1;
    std::memcpy(out, from_c(record)->signature().bytes.data(), 4);
    return 0;
}

ORVEX_API ptrdiff_t orvex_record_subrecord_count(const OrvexRecord* record) {
    if (ORVEX_NULL_ARG(record)) return -1;
    return guard(ORVEX_FN, -1, [&] {
        return deliver(from_c(record)->subrecords(), -1, [](const auto& list) { return static_cast<ptrdiff_t>(list.size()); });
    });
}

ORVEX_API const OrvexSubRecord* orvex_record_subrecord_find(const OrvexRecord* record, const uint8_t sig[4]) {
    if (ORVEX_NULL_ARG(record) || ORVEX_NULL_ARG_PATH(sig)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&] {
        return deliver(from_c(record)->get(core::Signature::from_bytes(sig)), nullptr,
                       [](const auto& found) { return found ? to_c(*found) : nullptr; });
    });
}

ORVEX_API const OrvexSubRecord* orvex_record_subrecord_get(const OrvexRecord* record, size_t index) {
    if (ORVEX_NULL_ARG(record)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&, fn = ORVEX_FN] {
        return deliver(from_c(record)->subrecords(), nullptr, [&](const auto& list) -> const OrvexSubRecord* {
            if (index >= list.size()) {
                report_out_of_bounds(fn, index, list.size());
                return nullptr;
            }
            return to_c(list[index]);
        });
    });
}

ORVEX_API int32_t orvex_record_editor_id_status(const OrvexRecord* record, char** out) {
    return editor_id_status(ORVEX_FN, record, out);
}

ORVEX_API char* orvex_record_editor_id(const OrvexRecord* record) {
    char* out = nullptr;
    editor_id_status(ORVEX_FN, record, &out);
    return out;
}

// ----- Subrecords ------------------------------------------------------------------------

ORVEX_API int32_t orvex_subrecord_signature(const OrvexSubRecord* sr, uint8_t out[4]) {
    if (ORVEX_NULL_ARG(sr) || ORVEX_NULL_ARG_PATH(out)) return -1;
    std::memcpy(out, from_c(sr).signature().bytes.data(), 4);
    return 0;
}

ORVEX_API OrvexBytes orvex_subrecord_bytes(const OrvexSubRecord* sr) {
    if (ORVEX_NULL_ARG(sr)) return OrvexBytes{nullptr, 0};
    auto b = from_c(sr).as_bytes();
    return OrvexBytes{b.data(), b.size()};
}

ORVEX_API int32_t orvex_subrecord_as_u8(const OrvexSubRecord* sr, uint8_t* out) {
    return subrecord_value(sr, out, ORVEX_FN, [](core::SubRecord s) { return s.as_u8(); });
}

ORVEX_API int32_t orvex_subrecord_as_u16(const OrvexSubRecord* sr, uint16_t* out) {
    return subrecord_value(sr, out, ORVEX_FN, [](core::SubRecord s) { return s.as_u16(); });
}

ORVEX_API int32_t orvex_subrecord_as_u32(const OrvexSubRecord* sr, uint32_t* out) {
    return subrecord_value(sr, out, ORVEX_FN, [](core::SubRecord s) { return s.as_u32(); });
}

ORVEX_API int32_t orvex_subrecord_as_f32(const OrvexSubRecord* sr, float* out) {
    return subrecord_value(sr, out, ORVEX_FN, [](core::SubRecord s) { return s.as_f32(); });
}

ORVEX_API char* orvex_subrecord_as_zstring(const OrvexSubRecord* sr) {
    if (ORVEX_NULL_ARG(sr)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&] { return deliver(from_c(sr).as_zstring(), nullptr, to_c_string); });
}

}  // extern "C"
