// Snapshot documents and validation reports of a record, as JSON texts.
#include <fmt/format.h>

#include "core/scratch_resource.hpp"
#include "core/thread_scratch.hpp"
#include "ffi/frame.hpp"
#include "ffi/json.hpp"
#include "ffi/plugin_handles.hpp"
#include "ffi/semantic_handles.hpp"
#include "ffi/snapshot_json.hpp"
#include "semantic/validation.hpp"

using namespace orvex;
using namespace orvex::ffi;

char* orvex::ffi::snapshot_json(const semantic::SemanticContext& context, std::span<const semantic::Field> fields,
                               core::Signature record_signature, std::uint32_t form_id, bool localized,
                               semantic::Projection projection) {
    return owned_json(semantic::snapshot_text(context, fields, record_signature, form_id, localized, projection));
}

namespace {

// The snapshot document of the record, for the exported function `function`.
char* snapshot(std::string_view function, const OrvexSemanticContext* context, const OrvexRecord* record,
               bool localized, semantic::Projection projection) {
    return guard(function, nullptr, [&]() -> char* {
        const auto& ctx = context->context;
        const core::Record& rec = *from_c(record);
        auto view = semantic::RecordView::create(ctx, rec, localized);
        if (!view) {
            report(view.error());
            return nullptr;
        }
        // The values live only until the text is written: their lists go to the thread's scratch.
        core::ThreadScratch<core::ScratchResource> scratch;
        auto fields = view->fields({.addresses = true, .values = &*scratch});
        if (!fields) {
            report(fields.error());
            return nullptr;
        }
        char* text = snapshot_json(ctx, *fields, rec.signature(), rec.form_id().value, localized, projection);
        semantic::drop_values(*fields);  // their memory goes with the scratch's
        return text;
    });
}

}  // namespace

extern "C" {

ORVEX_API char* orvex_semantic_snapshot_json(const OrvexSemanticContext* context, const OrvexRecord* record,
                                             bool localized) {
    if (ORVEX_NULL_ARG_PATH(context) || ORVEX_NULL_ARG_PATH(record)) return nullptr;
    return snapshot(ORVEX_FN, context, record, localized, semantic::Projection::Full);
}

ORVEX_API char* orvex_semantic_strings_snapshot_json(const OrvexSemanticContext* context, const OrvexRecord* record,
                                                     bool localized) {
    if (ORVEX_NULL_ARG_PATH(context) || ORVEX_NULL_ARG_PATH(record)) return nullptr;
    return snapshot(ORVEX_FN, context, record, localized, semantic::Projection::Strings);
}

ORVEX_API char* orvex_semantic_validate_json(const OrvexSemanticContext* context, const OrvexRecord* record,
                                             bool localized, uint32_t mode) {
    if (ORVEX_NULL_ARG_PATH(context) || ORVEX_NULL_ARG_PATH(record)) return nullptr;
    if (mode > 1) {
        report(FfiError::invalid_argument("orvex_semantic_validate_json/mode", fmt::format("unsupported validation mode {}", mode)));
        return nullptr;
    }
    return guard(ORVEX_FN, nullptr, [&]() -> char* {
        auto view = semantic::RecordView::create(context->context, *from_c(record), localized);
        if (!view) {
            report(view.error());
            return nullptr;
        }
        const auto severity = mode == 0 ? semantic::DiagnosticSeverity::Error : semantic::DiagnosticSeverity::Warning;
        return owned_json(semantic::validation_report(semantic::validate_record(*view, severity)));
    });
}

}  // extern "C"
