// Semantic contexts.
#include <fmt/format.h>

#include "ffi/frame.hpp"
#include "ffi/schema_handles.hpp"
#include "ffi/semantic_handles.hpp"
#include "handlers/builtin.hpp"

using namespace orvex;
using namespace orvex::ffi;

namespace {

// Builds a context on the package with the built-in registries, the error stored by `on_error`;
// `function` is the exported function called.
template <class OnError>
OrvexSemanticContext* make_context(std::string_view function, const OrvexSchemaPackage* package,
                                   std::optional<semantic::InlineEncoding> encoding, OnError on_error) {
    return guard(function, nullptr, [&] {
        return deliver(semantic::SemanticContext::new_with_handlers(package->package, semantic::DecoderRegistry::builtin(),
                                                                    handlers::builtin_registry()),
                       nullptr,
                       [&](semantic::SemanticContext&& context) {
                           context.set_inline_encoding(encoding);
                           return new OrvexSemanticContext(std::move(context));
                       },
                       on_error);
    });
}

}  // namespace

extern "C" {

ORVEX_API OrvexSemanticContext* orvex_semantic_context_new(const OrvexSchemaPackage* package) {
    if (ORVEX_NULL_ARG(package)) return nullptr;
    // This constructor stores the semantic error's own text, without "semantic error: ".
    return make_context(ORVEX_FN, package, std::nullopt,
                        [](const semantic::SemanticError& e) { set_last_error(e.to_string()); });
}

ORVEX_API OrvexSemanticContext* orvex_semantic_context_new_with_inline_encoding(const OrvexSchemaPackage* package,
                                                                                uint32_t code) {
    if (ORVEX_NULL_ARG(package)) return nullptr;
    if (code < 1 || code > 3) {
        report(FfiError::invalid_argument(std::string(ORVEX_FN), fmt::format("unsupported inline encoding code {}", code)));
        return nullptr;
    }
    return make_context(ORVEX_FN, package, static_cast<semantic::InlineEncoding>(code - 1),
                        [](const semantic::SemanticError& e) { report(e); });
}

ORVEX_API void orvex_semantic_context_free(OrvexSemanticContext* context) { delete context; }

}  // extern "C"
