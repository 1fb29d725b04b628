// Record views: a decoded record in the C value model.
#include "core/scratch_resource.hpp"
#include "core/thread_scratch.hpp"
#include "ffi/frame.hpp"
#include "ffi/plugin_handles.hpp"
#include "ffi/record_view_handles.hpp"
#include "ffi/semantic_handles.hpp"
#include "semantic/view.hpp"

using namespace orvex;
using namespace orvex::ffi;

namespace {

[[gnu::cold]] int32_t metadata_out_of_bounds(std::string_view function, size_t index, size_t len) noexcept {
    return guard(function, -1, [&] {
        report(FfiError::index_out_of_bounds(index, len));
        return -1;
    });
}

// A copy, made for every value a host visits: it needs no guard, and its failure, whose message
// may need memory, is out of line.
int32_t copy_metadata(const OrvexFieldMetadata* metadata, size_t len, size_t index, OrvexFieldMetadata* out,
                      std::string_view function) noexcept {
    if (index >= len) [[unlikely]] return metadata_out_of_bounds(function, index, len);
    *out = metadata[index];
    return 0;
}

}  // namespace

extern "C" {

ORVEX_API OrvexRecordView* orvex_record_view_new(const OrvexSemanticContext* context, const OrvexRecord* record,
                                                 bool localized) {
    if (ORVEX_NULL_ARG_PATH(context) || ORVEX_NULL_ARG(record)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&]() -> OrvexRecordView* {
        const core::Record& rec = *from_c(record);
        auto view = semantic::RecordView::create(context->context, rec, localized);
        if (!view) {
            set_last_error(view.error().to_string());
            return nullptr;
        }
        // The decoded values live only until they are copied into the view: their lists go to
        // the thread's scratch, released when the lease ends after them.
        core::ThreadScratch<core::ScratchResource> scratch;
        auto fields = view->fields({.addresses = false, .values = &*scratch});  // a view shows no addresses
        if (!fields) {
            set_last_error(fields.error().to_string());
            return nullptr;
        }
        // The C structures are smaller than the C++ lists the scratch holds; texts and byte
        // copies are at most the payload, but for strings from the string tables or converted
        // from Windows-1252, for which the arena may add a chunk.
        std::size_t payload = 0;
        if (auto subs = rec.subrecords()) {
            for (std::size_t i = 0; i < subs->size(); ++i) payload += (*subs)[i].as_bytes().size() + 8;
        }
        auto made = make_record_view(*fields, context->package_texts(), scratch->allocated() + payload);
        semantic::drop_values(*fields);  // their memory goes with the scratch's
        return made.release();
    });
}

ORVEX_API size_t orvex_record_view_field_count(const OrvexRecordView* view) {
    if (ORVEX_NULL_ARG(view)) return 0;
    return view->len;
}

ORVEX_API const OrvexNamedField* orvex_record_view_field_get(const OrvexRecordView* view, size_t index) {
    if (ORVEX_NULL_ARG(view)) return nullptr;
    if (index >= view->len) {
        report_out_of_bounds(ORVEX_FN, index, view->len);
        return nullptr;
    }
    return &view->fields[index];
}

ORVEX_API int32_t orvex_record_view_field_metadata(const OrvexRecordView* view, size_t index,
                                                   OrvexFieldMetadata* out) {
    if (ORVEX_NULL_ARG_PATH(view) || ORVEX_NULL_ARG_PATH(out)) return -1;
    return copy_metadata(view->metadata, view->len, index, out, ORVEX_FN);
}

ORVEX_API void orvex_record_view_free(OrvexRecordView* view) { delete view; }

ORVEX_API size_t orvex_field_entries_len(const OrvexFieldEntries* entries) {
    if (ORVEX_NULL_ARG(entries)) return 0;
    return entries->len;
}

ORVEX_API const OrvexNamedField* orvex_field_entries_get(const OrvexFieldEntries* entries, size_t index) {
    if (ORVEX_NULL_ARG(entries)) return nullptr;
    if (index >= entries->len) {
        report_out_of_bounds(ORVEX_FN, index, entries->len);
        return nullptr;
    }
    return &entries->members[index];
}

ORVEX_API int32_t orvex_field_entries_metadata(const OrvexFieldEntries* entries, size_t index,
                                               OrvexFieldMetadata* out) {
    if (ORVEX_NULL_ARG_PATH(entries) || ORVEX_NULL_ARG_PATH(out)) return -1;
    return copy_metadata(entries->metadata, entries->len, index, out, ORVEX_FN);
}

// Every entries and values handle the library hands out belongs to a view, which releases it
// with everything else in its arena: the two release functions leave such handles alone.
ORVEX_API void orvex_field_entries_free(OrvexFieldEntries*) {}

ORVEX_API size_t orvex_field_values_len(const OrvexFieldValues* values) {
    if (ORVEX_NULL_ARG(values)) return 0;
    return values->len;
}

ORVEX_API const OrvexFieldValue* orvex_field_values_get(const OrvexFieldValues* values, size_t index) {
    if (ORVEX_NULL_ARG(values)) return nullptr;
    if (index >= values->len) {
        report_out_of_bounds(ORVEX_FN, index, values->len);
        return nullptr;
    }
    return &values->items[index];
}

ORVEX_API void orvex_field_values_free(OrvexFieldValues*) {}

}  // extern "C"
