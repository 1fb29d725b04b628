// The load-order family: a list of plugin names handing out file indexes and light slots,
// and FormID resolution against it.
#include <fmt/format.h>

#include "core/load_order.hpp"
#include "ffi/frame.hpp"
#include "ffi/plugin_handles.hpp"
#include "orvex.h"

using namespace orvex;
using namespace orvex::ffi;

// The registered names the resolve functions hand out are the entries' own lower-cased names:
// entries never move, so the pointers stay valid until the handle is released.
struct OrvexLoadOrder {
    core::LoadOrder order;
};

namespace {

// Points `out` at the first registered name equal to the owner's, or returns false.
bool fill_registered(const OrvexLoadOrder& lo, const core::GlobalFormId& gid, OrvexGlobalFormId* out) {
    auto pos = lo.order.find(gid.plugin);
    if (!pos) return false;
    out->plugin = lo.order.entries()[*pos].name.c_str();
    out->id = gid.id;
    return true;
}

}  // namespace

extern "C" {

ORVEX_API OrvexLoadOrder* orvex_load_order_new(void) {
    return guard(ORVEX_FN, nullptr, [] { return new OrvexLoadOrder(); });
}

ORVEX_API void orvex_load_order_free(OrvexLoadOrder* lo) { delete lo; }

ORVEX_API size_t orvex_load_order_len(const OrvexLoadOrder* lo) {
    if (ORVEX_NULL_ARG(lo)) return 0;
    return lo->order.size();
}

ORVEX_API int32_t orvex_load_order_push(OrvexLoadOrder* lo, const char* name, uint32_t kind) {
    if (ORVEX_NULL_ARG(lo) || ORVEX_NULL_ARG_PATH(name)) return -1;
    return guard(ORVEX_FN, -1, [&, fn = ORVEX_FN] {
        auto text = checked_utf8(name, fn);
        if (!text) return -1;
        return deliver(lo->order.push(*text, kind == 1 ? core::PluginKind::Light : core::PluginKind::Plain), -1,
                       [](auto) { return 0; },
                       [&](const core::CoreError& e) { set_last_error(fmt::format("{}: {}", fn, e.to_string())); });
    });
}

ORVEX_API int32_t orvex_load_order_resolve(const OrvexLoadOrder* lo, uint32_t form_id, const char* source_plugin,
                                           OrvexGlobalFormId* out) {
    if (ORVEX_NULL_ARG(lo) || ORVEX_NULL_ARG_PATH(source_plugin) || ORVEX_NULL_ARG_PATH(out)) return -1;
    return guard(ORVEX_FN, -1, [&, fn = ORVEX_FN] {
        auto source = checked_utf8(source_plugin, fn);
        if (!source) return -1;
        // Without masters only the plugin's own forms (top byte 0) and light slots resolve.
        auto gid = lo->order.resolve(core::FormId(form_id), *source, {});
        if (!gid) {
            set_last_error(fmt::format("{}: could not resolve FormID {:#010x} from plugin '{}'", fn, form_id, *source));
            return -1;
        }
        if (!fill_registered(*lo, *gid, out)) {
            set_last_error(fmt::format("{}: owner is not registered in the load order", fn));
            return -1;
        }
        return 0;
    });
}

ORVEX_API int32_t orvex_load_order_resolve_with_plugin(const OrvexLoadOrder* lo, uint32_t form_id,
                                                       const char* source_plugin, const OrvexPlugin* plugin,
                                                       OrvexGlobalFormId* out) {
    // The source plugin's text names it "source".
    if (ORVEX_NULL_ARG(lo) || ORVEX_NULL_ARG_PATH(plugin) ||
        null_arg(source_plugin, "orvex_load_order_resolve_with_plugin/source", "source_plugin") ||
        ORVEX_NULL_ARG_PATH(out))
        return -1;
    return guard(ORVEX_FN, -1, [&, fn = ORVEX_FN] {
        auto source = checked_utf8(source_plugin, fn);
        if (!source) return -1;
        // The source plugin must be in the load order, the FormID must name an owner through
        // the plugin's masters, and that owner must be registered; all three fail alike.
        const bool resolved = [&] {
            if (!lo->order.find(core::lower_case_name(*source))) return false;
            auto gid = lo->order.resolve(core::FormId(form_id), *source, plugin->plugin->masters());
            return gid && fill_registered(*lo, *gid, out);
        }();
        if (!resolved) {
            report(FfiError::invalid_argument("load-order FormID resolution",
                                              fmt::format("cannot resolve {:#010x} from '{}'", form_id, *source)));
            return -1;
        }
        return 0;
    });
}

}  // extern "C"
