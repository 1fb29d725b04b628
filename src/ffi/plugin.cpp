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

OrvexPlugin* make_handle(core::CoreResult<std::unique_ptr<core::Plugin>>&& r) {
    if (!r) {
        report(r.error());
        return nullptr;
    }
    return new OrvexPlugin(std::move(*r));
}

// The typed readers share one shape: check, read, write `out` only on success.
template <class T, class Read>
int32_t subrecord_value(const OrvexSubRecord* sr, T* out, const char* function, Read read) {
    if (null_arg(sr, function, "sr")) return -1;
    if (!out) {
        set_last_error(fmt::format("null pointer passed to {}/out: out", function));
        return -1;
    }
    return guard(int32_t{-1}, [&]() -> int32_t {
        auto v = read(from_c(sr));
        if (!v) {
            report(v.error());
            return -1;
        }
        *out = *v;
        return 0;
    });
}

}  // namespace

extern "C" {

// ----- Plugins ---------------------------------------------------------------------------

ORVEX_API OrvexPlugin* orvex_plugin_open(const char* path, OrvexGame game) {
    if (null_arg(path, "orvex_plugin_open", "path")) return nullptr;
    auto p = checked_utf8(path, "orvex_plugin_open");
    if (!p) return nullptr;
    auto g = game_arg(game, "orvex_plugin_open");
    if (!g) return nullptr;
    return guard<OrvexPlugin*>(nullptr, [&] { return make_handle(core::Plugin::open(std::string(*p), *g)); });
}

ORVEX_API OrvexPlugin* orvex_plugin_open_from_bytes(const uint8_t* data, size_t len, OrvexGame game) {
    if (null_arg(data, "orvex_plugin_open_from_bytes", "data")) return nullptr;
    auto g = game_arg(game, "orvex_plugin_open_from_bytes");
    if (!g) return nullptr;
    return guard<OrvexPlugin*>(nullptr, [&] { return make_handle(core::Plugin::from_bytes({data, len}, *g)); });
}

ORVEX_API void orvex_plugin_free(OrvexPlugin* plugin) { delete plugin; }

ORVEX_API size_t orvex_plugin_master_count(const OrvexPlugin* plugin) {
    if (null_arg(plugin, "orvex_plugin_master_count", "plugin")) return 0;
    return plugin->master_names.size();
}

ORVEX_API const char* orvex_plugin_master_get(const OrvexPlugin* plugin, size_t index) {
    if (null_arg(plugin, "orvex_plugin_master_get", "plugin")) return nullptr;
    if (index >= plugin->master_names.size()) {
        report_out_of_bounds("orvex_plugin_master_get", index, plugin->master_names.size());
        return nullptr;
    }
    return plugin->master_names[index].c_str();
}

ORVEX_API const char* orvex_plugin_description(const OrvexPlugin* plugin) {
    if (null_arg(plugin, "orvex_plugin_description", "plugin")) return nullptr;
    return plugin->description_cstr ? plugin->description_cstr->c_str() : nullptr;
}

ORVEX_API bool orvex_plugin_is_localized(const OrvexPlugin* plugin) {
    if (null_arg(plugin, "orvex_plugin_is_localized", "plugin")) return false;
    return plugin->plugin->is_localized();
}

ORVEX_API uint32_t orvex_plugin_kind(const OrvexPlugin* plugin) {
    if (null_arg(plugin, "orvex_plugin_kind", "plugin")) return 0;
    return plugin->plugin->is_light() ? 1u : 0u;
}

ORVEX_API size_t orvex_plugin_group_count(const OrvexPlugin* plugin) {
    if (null_arg(plugin, "orvex_plugin_group_count", "plugin")) return 0;
    return plugin->plugin->groups().size();
}

ORVEX_API const OrvexGroup* orvex_plugin_group_get(const OrvexPlugin* plugin, size_t index) {
    if (null_arg(plugin, "orvex_plugin_group_get", "plugin")) return nullptr;
    auto groups = plugin->plugin->groups();
    if (index >= groups.size()) {
        report_out_of_bounds("orvex_plugin_group_get", index, groups.size());
        return nullptr;
    }
    return to_c(groups[index]);
}

ORVEX_API const OrvexRecord* orvex_plugin_find_record(const OrvexPlugin* plugin, uint32_t form_id) {
    if (null_arg(plugin, "orvex_plugin_find_record", "plugin")) return nullptr;
    return to_c(plugin->plugin->find_record(core::FormId(form_id)));
}

// ----- Groups ----------------------------------------------------------------------------

ORVEX_API int32_t orvex_group_type(const OrvexGroup* group) {
    if (null_arg(group, "orvex_group_type", "group")) return -1;
    return from_c(group)->group_type();
}

ORVEX_API size_t orvex_group_child_count(const OrvexGroup* group) {
    if (null_arg(group, "orvex_group_child_count", "group")) return 0;
    return from_c(group)->children().size();
}

ORVEX_API bool orvex_group_child_is_record(const OrvexGroup* group, size_t index) {
    if (null_arg(group, "orvex_group_child_is_record", "group")) return false;
    auto children = from_c(group)->children();
    if (index >= children.size()) {
        report_out_of_bounds("orvex_group_child_is_record", index, children.size());
        return false;
    }
    return children[index].is_record();
}

ORVEX_API const OrvexGroup* orvex_group_child_as_group(const OrvexGroup* group, size_t index) {
    if (null_arg(group, "orvex_group_child_as_group", "group")) return nullptr;
    auto children = from_c(group)->children();
    if (index >= children.size()) {
        report_out_of_bounds("orvex_group_child_as_group", index, children.size());
        return nullptr;
    }
    if (!children[index].is_group()) {
        set_last_error(fmt::format("orvex_group_child_as_group: child at index {} is a record, not a group", index));
        return nullptr;
    }
    return to_c(children[index].group());
}

ORVEX_API const OrvexRecord* orvex_group_child_as_record(const OrvexGroup* group, size_t index) {
    if (null_arg(group, "orvex_group_child_as_record", "group")) return nullptr;
    auto children = from_c(group)->children();
    if (index >= children.size()) {
        report_out_of_bounds("orvex_group_child_as_record", index, children.size());
        return nullptr;
    }
    if (!children[index].is_record()) {
        set_last_error(fmt::format("orvex_group_child_as_record: child at index {} is a group, not a record", index));
        return nullptr;
    }
    return to_c(children[index].record());
}

// ----- Records ---------------------------------------------------------------------------

ORVEX_API uint32_t orvex_record_flags(const OrvexRecord* record) {
    if (null_arg(record, "orvex_record_flags", "record")) return 0;
    return from_c(record)->flags();
}

ORVEX_API uint32_t orvex_record_form_id(const OrvexRecord* record) {
    if (null_arg(record, "orvex_record_form_id", "record")) return 0;
    return from_c(record)->form_id().value;
}

ORVEX_API uint16_t orvex_record_form_version(const OrvexRecord* record) {
    if (null_arg(record, "orvex_record_form_version", "record")) return 0;
    return from_c(record)->form_version();
}

ORVEX_API int32_t orvex_record_signature(const OrvexRecord* record, uint8_t out[4]) {
    if (null_arg(record, "orvex_record_signature", "record")) return -1;
    if (null_arg(out, "orvex_record_signature/out", "out")) return -1;
    std::memcpy(out, from_c(record)->signature().bytes.data(), 4);
    return 0;
}

ORVEX_API ptrdiff_t orvex_record_subrecord_count(const OrvexRecord* record) {
    if (null_arg(record, "orvex_record_subrecord_count", "record")) return -1;
    return guard(ptrdiff_t{-1}, [&]() -> ptrdiff_t {
        auto list = from_c(record)->subrecords();
        if (!list) {
            report(list.error());
            return -1;
        }
        return static_cast<ptrdiff_t>(list->size());
    });
}

ORVEX_API const OrvexSubRecord* orvex_record_subrecord_find(const OrvexRecord* record, const uint8_t sig[4]) {
    if (null_arg(record, "orvex_record_subrecord_find", "record")) return nullptr;
    if (null_arg(sig, "orvex_record_subrecord_find/sig", "sig")) return nullptr;
    return guard<const OrvexSubRecord*>(nullptr, [&]() -> const OrvexSubRecord* {
        auto found = from_c(record)->get(core::Signature::from_bytes(sig));
        if (!found) {
            report(found.error());
            return nullptr;
        }
        return *found ? to_c(**found) : nullptr;
    });
}

ORVEX_API const OrvexSubRecord* orvex_record_subrecord_get(const OrvexRecord* record, size_t index) {
    if (null_arg(record, "orvex_record_subrecord_get", "record")) return nullptr;
    return guard<const OrvexSubRecord*>(nullptr, [&]() -> const OrvexSubRecord* {
        auto list = from_c(record)->subrecords();
        if (!list) {
            report(list.error());
            return nullptr;
        }
        if (index >= list->size()) {
            report_out_of_bounds("orvex_record_subrecord_get", index, list->size());
            return nullptr;
        }
        return to_c((*list)[index]);
    });
}

ORVEX_API int32_t orvex_record_editor_id_status(const OrvexRecord* record, char** out) {
    if (null_arg(out, "orvex_record_editor_id_status/out", "out")) return -1;
    *out = nullptr;
    if (null_arg(record, "orvex_record_editor_id_status/record", "record")) return -1;
    return guard(int32_t{-1}, [&]() -> int32_t {
        auto edid = from_c(record)->get(core::Signature("EDID"));
        if (!edid) {
            report(edid.error());
            return -1;
        }
        if (!*edid) return 1;
        auto text = (*edid)->as_zstring();
        if (!text) {
            report(text.error());
            return -1;
        }
        char* s = to_c_string_strict(*text);
        if (!s) return -1;
        *out = s;
        return 0;
    });
}

ORVEX_API char* orvex_record_editor_id(const OrvexRecord* record) {
    char* out = nullptr;
    orvex_record_editor_id_status(record, &out);
    return out;
}

// ----- Subrecords ------------------------------------------------------------------------

ORVEX_API int32_t orvex_subrecord_signature(const OrvexSubRecord* sr, uint8_t out[4]) {
    if (null_arg(sr, "orvex_subrecord_signature", "sr")) return -1;
    if (null_arg(out, "orvex_subrecord_signature/out", "out")) return -1;
    std::memcpy(out, from_c(sr).signature().bytes.data(), 4);
    return 0;
}

ORVEX_API OrvexBytes orvex_subrecord_bytes(const OrvexSubRecord* sr) {
    if (null_arg(sr, "orvex_subrecord_bytes", "sr")) return OrvexBytes{nullptr, 0};
    auto b = from_c(sr).as_bytes();
    return OrvexBytes{b.data(), b.size()};
}

ORVEX_API int32_t orvex_subrecord_as_u8(const OrvexSubRecord* sr, uint8_t* out) {
    return subrecord_value(sr, out, "orvex_subrecord_as_u8", [](core::SubRecord s) { return s.as_u8(); });
}

ORVEX_API int32_t orvex_subrecord_as_u16(const OrvexSubRecord* sr, uint16_t* out) {
    return subrecord_value(sr, out, "orvex_subrecord_as_u16", [](core::SubRecord s) { return s.as_u16(); });
}

ORVEX_API int32_t orvex_subrecord_as_u32(const OrvexSubRecord* sr, uint32_t* out) {
    return subrecord_value(sr, out, "orvex_subrecord_as_u32", [](core::SubRecord s) { return s.as_u32(); });
}

ORVEX_API int32_t orvex_subrecord_as_f32(const OrvexSubRecord* sr, float* out) {
    return subrecord_value(sr, out, "orvex_subrecord_as_f32", [](core::SubRecord s) { return s.as_f32(); });
}

ORVEX_API char* orvex_subrecord_as_zstring(const OrvexSubRecord* sr) {
    if (null_arg(sr, "orvex_subrecord_as_zstring", "sr")) return nullptr;
    return guard<char*>(nullptr, [&]() -> char* {
        auto text = from_c(sr).as_zstring();
        if (!text) {
            report(text.error());
            return nullptr;
        }
        return to_c_string(*text);
    });
}

}  // extern "C"
