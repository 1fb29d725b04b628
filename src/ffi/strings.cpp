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
        report(FfiError::io(e.io));
    } else {
        report(FfiError::core(e));
    }
}

const std::uint8_t* entry_out(const std::optional<std::span<const std::uint8_t>>& entry, std::size_t* out_len) {
    if (!entry) return nullptr;
    *out_len = entry->size();
    return entry->data();
}

std::optional<core::TablePaths> table_paths_arg(std::string_view plugin_path, std::string_view language,
                                                const char* function) {
    auto where = core::TablePaths::of(plugin_path, language);
    if (!where) {
        report(FfiError::invalid_argument(function, std::move(where.error())));
        return std::nullopt;
    }
    return std::move(*where);
}

}  // namespace

extern "C" {

/* ----- String tables ----- */

ORVEX_API OrvexStringTable* orvex_string_table_new(uint8_t kind) {
    return guard<OrvexStringTable*>(nullptr, [&] { return new OrvexStringTable{core::StringTable(kind)}; });
}

ORVEX_API OrvexStringTable* orvex_string_table_open(const char* path) {
    if (null_arg(path, "orvex_string_table_open", "path")) return nullptr;
    auto p = checked_utf8(path, "orvex_string_table_open");
    if (!p) return nullptr;
    return guard<OrvexStringTable*>(nullptr, [&]() -> OrvexStringTable* {
        auto kind = core::StringTable::kind_from_path(*p);
        if (!kind) {
            report(core::CoreError::invalid_string_table("unknown file extension"));
            return nullptr;
        }
        auto table = core::StringTable::open_as(std::string(*p), *kind);
        if (!table) {
            report(table.error());
            return nullptr;
        }
        return new OrvexStringTable{std::move(*table)};
    });
}

ORVEX_API void orvex_string_table_free(OrvexStringTable* st) { delete st; }

ORVEX_API size_t orvex_string_table_len(const OrvexStringTable* st) {
    if (null_arg(st, "orvex_string_table_len", "st")) return 0;
    return st->table.size();
}

ORVEX_API uint8_t orvex_string_table_kind(const OrvexStringTable* st) {
    if (null_arg(st, "orvex_string_table_kind", "st")) return 0;
    return st->table.kind();
}

ORVEX_API const uint8_t* orvex_string_table_get(const OrvexStringTable* st, uint32_t id, size_t* out_len) {
    if (null_arg(st, "orvex_string_table_get", "st")) return nullptr;
    if (null_arg(out_len, "orvex_string_table_get/out_len", "out_len")) return nullptr;
    *out_len = 0;
    return entry_out(st->table.get(id), out_len);
}

ORVEX_API int32_t orvex_string_table_insert(OrvexStringTable* st, uint32_t id, const uint8_t* data, size_t len) {
    if (null_arg(st, "orvex_string_table_insert", "st")) return -1;
    if (null_arg(data, "orvex_string_table_insert/data", "data")) return -1;
    return guard<int32_t>(-1, [&] {
        auto r = st->table.insert(id, bytes_arg(data, len));
        if (!r) {
            report(r.error());
            return -1;
        }
        return 0;
    });
}

ORVEX_API int32_t orvex_string_table_insert_new(OrvexStringTable* st, const uint8_t* data, size_t len, uint32_t* out_id) {
    if (null_arg(st, "orvex_string_table_insert_new", "st")) return -1;
    if (null_arg(data, "orvex_string_table_insert_new/data", "data")) return -1;
    if (null_arg(out_id, "orvex_string_table_insert_new/out_id", "out_id")) return -1;
    return guard<int32_t>(-1, [&] {
        auto id = st->table.try_insert_new(bytes_arg(data, len));
        if (!id) {
            report(id.error());
            return -1;
        }
        *out_id = *id;
        return 0;
    });
}

ORVEX_API bool orvex_string_table_remove(OrvexStringTable* st, uint32_t id) {
    if (null_arg(st, "orvex_string_table_remove", "st")) return false;
    return st->table.erase(id);
}

ORVEX_API int32_t orvex_string_table_write_to_file(const OrvexStringTable* st, const char* path) {
    if (null_arg(st, "orvex_string_table_write_to_file", "st")) return -1;
    if (null_arg(path, "orvex_string_table_write_to_file/path", "path")) return -1;
    auto p = checked_utf8(path, "orvex_string_table_write_to_file");
    if (!p) return -1;
    return guard<int32_t>(-1, [&] {
        auto r = st->table.write_file(std::string(*p));
        if (!r) {
            report_write_error(r.error());
            return -1;
        }
        return 0;
    });
}

/* ----- Localization sets ----- */

ORVEX_API OrvexLocalizationSet* orvex_localization_set_new(void) {
    return guard<OrvexLocalizationSet*>(nullptr, [] { return new OrvexLocalizationSet{}; });
}

ORVEX_API OrvexLocalizationSet* orvex_localization_set_open(const char* plugin_path, const char* language) {
    if (null_arg(plugin_path, "orvex_localization_set_open", "plugin_path")) return nullptr;
    if (null_arg(language, "orvex_localization_set_open", "language")) return nullptr;
    auto plugin = checked_utf8(plugin_path, "orvex_localization_set_open");
    if (!plugin) return nullptr;
    auto lang = checked_utf8(language, "orvex_localization_set_open/language");
    if (!lang) return nullptr;
    return guard<OrvexLocalizationSet*>(nullptr, [&]() -> OrvexLocalizationSet* {
        auto where = table_paths_arg(*plugin, *lang, "orvex_localization_set_open");
        if (!where) return nullptr;
        auto set = core::LocalizationSet::open(*where);
        if (!set) {
            report(set.error());
            return nullptr;
        }
        return new OrvexLocalizationSet{std::move(*set)};
    });
}

ORVEX_API OrvexLocalizationSet* orvex_localization_set_clone(const OrvexLocalizationSet* ls) {
    if (null_arg(ls, "orvex_localization_set_clone", "ls")) return nullptr;
    return guard<OrvexLocalizationSet*>(nullptr, [&] { return new OrvexLocalizationSet{ls->set.clone()}; });
}

ORVEX_API void orvex_localization_set_free(OrvexLocalizationSet* ls) { delete ls; }

ORVEX_API const uint8_t* orvex_localization_set_get(const OrvexLocalizationSet* ls, int32_t kind, uint32_t id,
                                                    size_t* out_len) {
    if (null_arg(ls, "orvex_localization_set_get", "ls")) return nullptr;
    if (null_arg(out_len, "orvex_localization_set_get/out_len", "out_len")) return nullptr;
    *out_len = 0;
    return entry_out(ls->set.table(kind).get(id), out_len);
}

ORVEX_API int32_t orvex_localization_set_set(OrvexLocalizationSet* ls, int32_t kind, uint32_t id, const uint8_t* data,
                                             size_t len) {
    if (null_arg(ls, "orvex_localization_set_set", "ls")) return -1;
    if (null_arg(data, "orvex_localization_set_set/data", "data")) return -1;
    return guard<int32_t>(-1, [&] {
        auto r = ls->set.table(kind).insert(id, bytes_arg(data, len));
        if (!r) {
            report(r.error());
            return -1;
        }
        return 0;
    });
}

ORVEX_API int32_t orvex_localization_set_insert_new(OrvexLocalizationSet* ls, int32_t kind, const uint8_t* data,
                                                    size_t len, uint32_t* out_id) {
    if (null_arg(ls, "orvex_localization_set_insert_new", "ls")) return -1;
    if (null_arg(data, "orvex_localization_set_insert_new/data", "data")) return -1;
    if (null_arg(out_id, "orvex_localization_set_insert_new/out_id", "out_id")) return -1;
    return guard<int32_t>(-1, [&] {
        auto id = ls->set.table(kind).try_insert_new(bytes_arg(data, len));
        if (!id) {
            report(id.error());
            return -1;
        }
        *out_id = *id;
        return 0;
    });
}

ORVEX_API int32_t orvex_localization_set_remove(OrvexLocalizationSet* ls, int32_t kind, uint32_t id) {
    if (null_arg(ls, "orvex_localization_set_remove", "ls")) return -1;
    return guard<int32_t>(-1, [&] { return ls->set.table(kind).erase(id) ? 0 : 1; });
}

ORVEX_API int32_t orvex_localization_set_table_to_bytes(const OrvexLocalizationSet* ls, int32_t kind, uint8_t** out_data,
                                                        size_t* out_len) {
    if (null_arg(out_data, "orvex_localization_set_table_to_bytes/out_data", "out_data")) return -1;
    *out_data = nullptr;
    if (null_arg(out_len, "orvex_localization_set_table_to_bytes/out_len", "out_len")) return -1;
    *out_len = 0;
    if (null_arg(ls, "orvex_localization_set_table_to_bytes", "ls")) return -1;
    return guard<int32_t>(-1, [&] {
        auto bytes = ls->set.table(kind).to_bytes();
        if (!bytes) {
            report(bytes.error());
            return -1;
        }
        std::size_t len = 0;
        *out_data = to_c_bytes(std::move(*bytes), &len);
        *out_len = len;
        return 0;
    });
}

ORVEX_API int32_t orvex_localization_set_write(const OrvexLocalizationSet* ls, const char* plugin_path,
                                               const char* language) {
    if (null_arg(ls, "orvex_localization_set_write", "ls")) return -1;
    if (null_arg(plugin_path, "orvex_localization_set_write/plugin_path", "plugin_path")) return -1;
    if (null_arg(language, "orvex_localization_set_write/language", "language")) return -1;
    auto plugin = checked_utf8(plugin_path, "orvex_localization_set_write");
    if (!plugin) return -1;
    auto lang = checked_utf8(language, "orvex_localization_set_write/language");
    if (!lang) return -1;
    return guard<int32_t>(-1, [&] {
        auto where = table_paths_arg(*plugin, *lang, "orvex_localization_set_write");
        if (!where) return -1;
        auto r = ls->set.write(*where);
        if (!r) {
            report_write_error(r.error());
            return -1;
        }
        return 0;
    });
}

}  // extern "C"
