// The C functions of string tables and localization sets.
#include <cstring>

#include "core/localization_set.hpp"
#include "core/string_table.hpp"
#include "ffi/frame.hpp"
#include "orvex.h"

struct OrvexStringTable {
    orvex::core::StringTable table;
};

struct OrvexLocalizationSet {
    orvex::core::LocalizationSet set;
};

using namespace orvex;
using namespace orvex::ffi;

namespace {

std::span<const std::uint8_t> bytes_arg(const std::uint8_t* data, std::size_t len) { return {data, len}; }

// Writers report file-system failures as plain I/O errors and everything else (a table the
// format cannot hold) as a core error.
void report_write_error(const core::CoreError& e) {
    if (e.kind == core::CoreError::Kind::Io) {
        report(e.io);
    } else {
        report(e);
    }
}

const std::uint8_t* entry_out(const std::optional<std::span<const std::uint8_t>>& entry, std::size_t* out_len) {
    if (!entry) return nullptr;
    *out_len = entry->size();
    return entry->data();
}

std::optional<core::TablePaths> table_paths_arg(std::string_view plugin_path, std::string_view language,
                                                std::string_view function) {
    auto where = core::TablePaths::of(plugin_path, language);
    if (!where) {
        report(FfiError::invalid_argument(std::string(function), std::move(where.error())));
        return std::nullopt;
    }
    return std::move(*where);
}

// Stores a new id where `out_id` points.
auto store_id(uint32_t* out_id) {
    return [out_id](std::uint32_t id) {
        *out_id = id;
        return 0;
    };
}

}  // namespace

extern "C" {

/* ----- String tables ----- */

ORVEX_API OrvexStringTable* orvex_string_table_new(uint8_t kind) {
    return guard(ORVEX_FN, nullptr, [&] { return new OrvexStringTable{core::StringTable(kind)}; });
}

ORVEX_API OrvexStringTable* orvex_string_table_open(const char* path) {
    if (ORVEX_NULL_ARG(path)) return nullptr;
    auto p = checked_utf8(path, ORVEX_FN);
    if (!p) return nullptr;
    return guard(ORVEX_FN, nullptr, [&]() -> OrvexStringTable* {
        auto kind = core::StringTable::kind_from_path(*p);
        if (!kind) {
            report(core::CoreError::invalid_string_table("unknown file extension"));
            return nullptr;
        }
        return deliver(core::StringTable::open_as(std::string(*p), *kind), nullptr, new_handle<OrvexStringTable>);
    });
}

ORVEX_API void orvex_string_table_free(OrvexStringTable* st) { delete st; }

ORVEX_API size_t orvex_string_table_len(const OrvexStringTable* st) {
    if (ORVEX_NULL_ARG(st)) return 0;
    return st->table.size();
}

ORVEX_API uint8_t orvex_string_table_kind(const OrvexStringTable* st) {
    if (ORVEX_NULL_ARG(st)) return 0;
    return st->table.kind();
}

ORVEX_API const uint8_t* orvex_string_table_get(const OrvexStringTable* st, uint32_t id, size_t* out_len) {
    if (ORVEX_NULL_ARG(st) || ORVEX_NULL_ARG_PATH(out_len)) return nullptr;
    *out_len = 0;
    return entry_out(st->table.get(id), out_len);
}

ORVEX_API int32_t orvex_string_table_insert(OrvexStringTable* st, uint32_t id, const uint8_t* data, size_t len) {
    if (ORVEX_NULL_ARG(st) || ORVEX_NULL_ARG_PATH(data)) return -1;
    return guard(ORVEX_FN, -1, [&] { return status(st->table.insert(id, bytes_arg(data, len))); });
}

ORVEX_API int32_t orvex_string_table_insert_new(OrvexStringTable* st, const uint8_t* data, size_t len, uint32_t* out_id) {
    if (ORVEX_NULL_ARG(st) || ORVEX_NULL_ARG_PATH(data) || ORVEX_NULL_ARG_PATH(out_id)) return -1;
    return guard(ORVEX_FN, -1,
                 [&] { return deliver(st->table.try_insert_new(bytes_arg(data, len)), -1, store_id(out_id)); });
}

ORVEX_API bool orvex_string_table_remove(OrvexStringTable* st, uint32_t id) {
    if (ORVEX_NULL_ARG(st)) return false;
    return st->table.erase(id);
}

ORVEX_API int32_t orvex_string_table_write_to_file(const OrvexStringTable* st, const char* path) {
    if (ORVEX_NULL_ARG(st) || ORVEX_NULL_ARG_PATH(path)) return -1;
    auto p = checked_utf8(path, ORVEX_FN);
    if (!p) return -1;
    return guard(ORVEX_FN, -1, [&] {
        return deliver(st->table.write_file(std::string(*p)), -1, [] { return 0; }, report_write_error);
    });
}

/* ----- Localization sets ----- */

ORVEX_API OrvexLocalizationSet* orvex_localization_set_new(void) {
    return guard(ORVEX_FN, nullptr, [] { return new OrvexLocalizationSet{}; });
}

ORVEX_API OrvexLocalizationSet* orvex_localization_set_open(const char* plugin_path, const char* language) {
    if (ORVEX_NULL_ARG(plugin_path) || ORVEX_NULL_ARG(language)) return nullptr;
    auto plugin = checked_utf8(plugin_path, ORVEX_FN);
    if (!plugin) return nullptr;
    auto lang = checked_utf8(language, ORVEX_FN, "language");
    if (!lang) return nullptr;
    return guard(ORVEX_FN, nullptr, [&, fn = ORVEX_FN]() -> OrvexLocalizationSet* {
        auto where = table_paths_arg(*plugin, *lang, fn);
        if (!where) return nullptr;
        return deliver(core::LocalizationSet::open(*where), nullptr, new_handle<OrvexLocalizationSet>);
    });
}

ORVEX_API OrvexLocalizationSet* orvex_localization_set_clone(const OrvexLocalizationSet* ls) {
    if (ORVEX_NULL_ARG(ls)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&] { return new OrvexLocalizationSet{ls->set.clone()}; });
}

ORVEX_API void orvex_localization_set_free(OrvexLocalizationSet* ls) { delete ls; }

ORVEX_API const uint8_t* orvex_localization_set_get(const OrvexLocalizationSet* ls, int32_t kind, uint32_t id,
                                                    size_t* out_len) {
    if (ORVEX_NULL_ARG(ls) || ORVEX_NULL_ARG_PATH(out_len)) return nullptr;
    *out_len = 0;
    return entry_out(ls->set.table(kind).get(id), out_len);
}

ORVEX_API int32_t orvex_localization_set_set(OrvexLocalizationSet* ls, int32_t kind, uint32_t id, const uint8_t* data,
                                             size_t len) {
    if (ORVEX_NULL_ARG(ls) || ORVEX_NULL_ARG_PATH(data)) return -1;
    return guard(ORVEX_FN, -1, [&] { return status(ls->set.table(kind).insert(id, bytes_arg(data, len))); });
}

ORVEX_API int32_t orvex_localization_set_insert_new(OrvexLocalizationSet* ls, int32_t kind, const uint8_t* data,
                                                    size_t len, uint32_t* out_id) {
    if (ORVEX_NULL_ARG(ls) || ORVEX_NULL_ARG_PATH(data) || ORVEX_NULL_ARG_PATH(out_id)) return -1;
    return guard(ORVEX_FN, -1, [&] {
        return deliver(ls->set.table(kind).try_insert_new(bytes_arg(data, len)), -1, store_id(out_id));
    });
}

ORVEX_API int32_t orvex_localization_set_remove(OrvexLocalizationSet* ls, int32_t kind, uint32_t id) {
    if (ORVEX_NULL_ARG(ls)) return -1;
    return guard(ORVEX_FN, -1, [&] { return ls->set.table(kind).erase(id) ? 0 : 1; });
}

ORVEX_API int32_t orvex_localization_set_table_to_bytes(const OrvexLocalizationSet* ls, int32_t kind, uint8_t** out_data,
                                                        size_t* out_len) {
    if (ORVEX_NULL_ARG_PATH(out_data)) return -1;
    *out_data = nullptr;
    if (ORVEX_NULL_ARG_PATH(out_len)) return -1;
    *out_len = 0;
    if (ORVEX_NULL_ARG(ls)) return -1;
    return guard(ORVEX_FN, -1, [&] {
        return deliver(ls->set.table(kind).to_bytes(), -1, [&](io::Buffer&& bytes) {
            std::size_t len = 0;
            *out_data = to_c_bytes(std::move(bytes), &len);
            *out_len = len;
            return 0;
        });
    });
}

ORVEX_API int32_t orvex_localization_set_write(const OrvexLocalizationSet* ls, const char* plugin_path,
                                               const char* language) {
    if (ORVEX_NULL_ARG(ls) || ORVEX_NULL_ARG_PATH(plugin_path) || ORVEX_NULL_ARG_PATH(language)) return -1;
    auto plugin = checked_utf8(plugin_path, ORVEX_FN);
    if (!plugin) return -1;
    auto lang = checked_utf8(language, ORVEX_FN, "language");
    if (!lang) return -1;
    return guard(ORVEX_FN, -1, [&, fn = ORVEX_FN] {
        auto where = table_paths_arg(*plugin, *lang, fn);
        if (!where) return -1;
        return deliver(ls->set.write(*where), -1, [] { return 0; }, report_write_error);
    });
}

}  // extern "C"
