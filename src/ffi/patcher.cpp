// The plugin patcher.
#include <map>
#include <memory>
#include <vector>

#include "core/patcher.hpp"
#include "ffi/frame.hpp"
#include "ffi/plugin_handles.hpp"
#include "ffi/writer_handles.hpp"
#include "io/atomic_file.hpp"
#include "orvex.h"

using namespace orvex;
using namespace orvex::ffi;

struct OrvexPluginPatcher {
    // Parsed from a private copy of the source plugin's bytes.
    std::unique_ptr<core::Plugin> source;
    // The serialised replacement per FormID; a later replacement overwrites an earlier one.
    std::map<core::FormId, std::vector<std::uint8_t>> pending;

    core::CoreResult<io::Buffer> bytes() const {
        core::PluginPatcher patcher(*source);
        for (const auto& [id, record] : pending) patcher.replace(id, record);
        return patcher.build();
    }
};

namespace {
constexpr const char* kFreePanicText = "internal panic while freeing plugin patcher";
}

extern "C" {

ORVEX_API OrvexPluginPatcher* orvex_plugin_patcher_new(const OrvexPlugin* plugin) {
    if (null_arg(plugin, "orvex_plugin_patcher_new", "plugin")) return nullptr;
    return guard<OrvexPluginPatcher*>(nullptr, [&]() -> OrvexPluginPatcher* {
        const core::Plugin& p = *plugin->plugin;
        auto copy = core::Plugin::from_bytes(p.source_bytes(), p.game());
        if (!copy) {
            report(copy.error());
            return nullptr;
        }
        return new OrvexPluginPatcher{std::move(*copy), {}};
    });
}

ORVEX_API int32_t orvex_plugin_patcher_replace_record(OrvexPluginPatcher* patcher, uint32_t form_id,
                                                      const OrvexWritableRecord* record) {
    if (null_arg(patcher, "orvex_plugin_patcher_replace_record", "patcher")) return -1;
    if (null_arg(record, "orvex_plugin_patcher_replace_record/record", "record")) return -1;
    return guard<int32_t>(-1, [&]() -> int32_t {
        const core::FormId id(form_id);
        if (auto refusal = core::replacement_refusal(*patcher->source, id, record->record)) {
            report(FfiError::invalid_argument("plugin record replacement", std::string(*refusal)));
            return -1;
        }
        auto bytes = core::serialize_replacement(*patcher->source, *patcher->source->find_record(id), record->record);
        if (!bytes) {
            report(bytes.error());
            return -1;
        }
        patcher->pending.insert_or_assign(id, std::move(*bytes));
        return 0;
    });
}

ORVEX_API int32_t orvex_plugin_patcher_write_to_bytes(const OrvexPluginPatcher* patcher, uint8_t** out_data,
                                                      size_t* out_len) {
    if (null_arg(out_data, "orvex_plugin_patcher_write_to_bytes/out_data", "out_data")) return -1;
    *out_data = nullptr;
    if (null_arg(out_len, "orvex_plugin_patcher_write_to_bytes/out_len", "out_len")) return -1;
    *out_len = 0;
    if (null_arg(patcher, "orvex_plugin_patcher_write_to_bytes", "patcher")) return -1;
    return guard<int32_t>(-1, [&]() -> int32_t {
        auto bytes = patcher->bytes();
        if (!bytes) {
            report(bytes.error());
            return -1;
        }
        *out_data = to_c_bytes(std::move(*bytes), out_len);
        return 0;
    });
}

ORVEX_API int32_t orvex_plugin_patcher_write_to_file(const OrvexPluginPatcher* patcher, const char* path) {
    if (null_arg(patcher, "orvex_plugin_patcher_write_to_file", "patcher")) return -1;
    if (null_arg(path, "orvex_plugin_patcher_write_to_file/path", "path")) return -1;
    return guard<int32_t>(-1, [&]() -> int32_t {
        auto p = checked_utf8(path, "orvex_plugin_patcher_write_to_file");
        if (!p) return -1;
        auto bytes = patcher->bytes();
        if (!bytes) {
            report(bytes.error());
            return -1;
        }
        if (auto r = io::write_file_atomically(std::string(*p), bytes->span()); !r) {
            report(FfiError::io(r.error()));
            return -1;
        }
        return 0;
    });
}

ORVEX_API void orvex_plugin_patcher_free(OrvexPluginPatcher* patcher) {
    guard_void([&] { delete patcher; }, kFreePanicText);
}

}  // extern "C"
