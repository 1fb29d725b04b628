// The plugin-cache family: plugins taken over from their handles, indexed by global form
// identity and, on demand, by editor ID.
#include <memory>

#include "core/cache.hpp"
#include "ffi/frame.hpp"
#include "ffi/plugin_handles.hpp"
#include "orvex.h"

using namespace orvex;
using namespace orvex::ffi;

// The names handed out in OrvexGlobalFormId records are the cache's own lower-cased names,
// which never move: no copy is made per lookup.
struct OrvexPluginCache {
    core::PluginCache cache;
};

namespace {

// A name holding a NUL byte (a master name can) cannot be handed out whole.
const char* handed_out_name(std::string_view name) noexcept {
    return name.find('\0') == std::string_view::npos ? name.data() : "?";
}

}  // namespace

extern "C" {

ORVEX_API OrvexPluginCache* orvex_plugin_cache_new(void) {
    return guard(ORVEX_FN, nullptr, [] { return new OrvexPluginCache(); });
}

ORVEX_API void orvex_plugin_cache_free(OrvexPluginCache* cache) { delete cache; }

ORVEX_API size_t orvex_plugin_cache_len(const OrvexPluginCache* cache) {
    if (ORVEX_NULL_ARG(cache)) return 0;
    return cache->cache.size();
}

ORVEX_API size_t orvex_plugin_cache_record_count(const OrvexPluginCache* cache) {
    if (ORVEX_NULL_ARG(cache)) return 0;
    return cache->cache.record_count();
}

ORVEX_API int32_t orvex_plugin_cache_add(OrvexPluginCache* cache, const char* name, OrvexPlugin* plugin) {
    if (ORVEX_NULL_ARG_PATH(plugin)) return -1;
    // From here on the handle is ours, whatever happens.
    std::unique_ptr<OrvexPlugin> handle(plugin);
    if (ORVEX_NULL_ARG(cache) || ORVEX_NULL_ARG_PATH(name)) return -1;
    return guard(ORVEX_FN, -1, [&, fn = ORVEX_FN] {
        auto text = checked_utf8(name, fn);
        if (!text) return -1;
        std::unique_ptr<core::Plugin> parsed = std::move(handle->plugin);
        handle.reset();
        // The cache's refusal (no file index or light slot left) is stored as it is.
        return deliver(cache->cache.add(*text, std::move(parsed)), -1, [] { return 0; },
                       [](const core::CoreError& e) { set_last_error(e.to_string()); });
    });
}

ORVEX_API const OrvexRecord* orvex_plugin_cache_resolve(const OrvexPluginCache* cache, const char* plugin_name,
                                                        uint32_t form_id) {
    if (ORVEX_NULL_ARG(cache) || ORVEX_NULL_ARG_PATH(plugin_name)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&, fn = ORVEX_FN]() -> const OrvexRecord* {
        auto text = checked_utf8(plugin_name, fn);
        if (!text) return nullptr;
        // Hosts usually pass names already lower-cased: no copy then.
        if (core::is_lower_ascii(*text)) return to_c(cache->cache.resolve_record(*text, form_id));
        return to_c(cache->cache.resolve_record(core::lower_case_name(*text), form_id));
    });
}

ORVEX_API const OrvexRecord* orvex_plugin_cache_find_by_editor_id(OrvexPluginCache* cache, const char* edid,
                                                                  OrvexGlobalFormId* out) {
    if (ORVEX_NULL_ARG(cache) || ORVEX_NULL_ARG_PATH(edid)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&, fn = ORVEX_FN]() -> const OrvexRecord* {
        auto text = checked_utf8(edid, fn);
        if (!text) return nullptr;
        auto found = cache->cache.find_editor_id(*text);
        if (!found) return nullptr;
        if (out) {
            out->plugin = handed_out_name(found->plugin);
            out->id = found->id;
        }
        return to_c(found->record);
    });
}

}  // extern "C"
