// The plugin patcher.
#include <map>
#include <memory>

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
    std::map<core::FormId, io::Buffer> pending;

    core::CoreResult<io::Buffer> bytes() const {
        core::PluginPatcher patcher(*source);
        for (const auto& [id, record] : pending) patcher.replace(id, record.span());
        return patcher.build();
    }
};

namespace {
constexpr const char* kFreePanicText = "internal panic while freeing plugin patcher";
}

extern "C" {

ORVEX_API OrvexPluginPatcher* orvex_plugin_patcher_new(const OrvexPlugin* plugin) {
    if (ORVEX_NULL_ARG(plugin)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&] {
        const core::Plugin& p = *plugin->plugin;
        return deliver(core::Plugin::from_bytes(p.source_bytes(), p.game()), nullptr,
                       [](std::unique_ptr<core::Plugin>&& copy) { return new OrvexPluginPatcher{std::move(copy), {}}; });
    });
}

ORVEX_API int32_t orvex_plugin_patcher_replace_record(OrvexPluginPatcher* patcher, uint32_t form_id,
                                                      const OrvexWritableRecord* record) {
    if (ORVEX_NULL_ARG(patcher) || ORVEX_NULL_ARG_PATH(record)) return -1;
    return guard(ORVEX_FN, -1, [&] {
        const core::FormId id(form_id);
        if (auto refusal = core::replacement_refusal(*patcher->source, id, record->record)) {
            report(FfiError::invalid_argument("plugin record replacement", std::string(*refusal)));
            return -1;
        }
        return deliver(core::serialize_replacement(*patcher->source, *patcher->source->find_record(id), record->record),
                       -1, [&](io::Buffer&& bytes) {
                           patcher->pending.insert_or_assign(id, std::move(bytes));
                           return 0;
                       });
    });
}

ORVEX_API int32_t orvex_plugin_patcher_write_to_bytes(const OrvexPluginPatcher* patcher, uint8_t** out_data,
                                                      size_t* out_len) {
    if (ORVEX_NULL_ARG_PATH(out_data)) return -1;
    *out_data = nullptr;
    if (ORVEX_NULL_ARG_PATH(out_len)) return -1;
    *out_len = 0;
    if (ORVEX_NULL_ARG(patcher)) return -1;
    return guard(ORVEX_FN, -1, [&] {
        return deliver(patcher->bytes(), -1, [&](io::Buffer&& bytes) {
            *out_data = to_c_bytes(std::move(bytes), out_len);
            return 0;
        });
    });
}

ORVEX_API int32_t orvex_plugin_patcher_write_to_file(const OrvexPluginPatcher* patcher, const char* path) {
    if (ORVEX_NULL_ARG(patcher) || ORVEX_NULL_ARG_PATH(path)) return -1;
    return guard(ORVEX_FN, -1, [&, fn = ORVEX_FN] {
        auto p = checked_utf8(path, fn);
        if (!p) return -1;
        return deliver(patcher->bytes(), -1,
                       [&](const io::Buffer& bytes) { return status(io::write_file_atomically(std::string(*p), bytes.span())); });
    });
}

ORVEX_API void orvex_plugin_patcher_free(OrvexPluginPatcher* patcher) {
    guard_void(ORVEX_FN, [&] { delete patcher; }, kFreePanicText);
}

}  // extern "C"
