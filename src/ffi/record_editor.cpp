// The record editor: open, typed setters, remove, finish, free.
#include <cstring>
#include <optional>
#include <vector>

#include "edit/editor.hpp"
#include "ffi/frame.hpp"
#include "ffi/plugin_handles.hpp"
#include "ffi/record_editor_handles.hpp"
#include "ffi/semantic_handles.hpp"
#include "ffi/writer_handles.hpp"

using namespace orvex;
using namespace orvex::ffi;

namespace {

constexpr const char* kConsumed = "record editor was already consumed";

// The checks every setter shares after its own value check (their messages name
// orvex_record_editor_set), then the edit under the guard of `function`, the setter called.
// `make_value` builds the value once the checks have passed.
template <class MakeValue>
int32_t set_value(std::string_view function, OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                  MakeValue&& make_value) {
    if (null_arg(editor, "orvex_record_editor_set", "editor")) return -1;
    const auto text = cstr_to_str(path, "orvex_record_editor_set/path");
    if (!text) return -1;
    if (!editor->editor) {
        set_last_error(kConsumed);
        return -1;
    }
    return guard(function, -1, [&]() -> int32_t {
        auto r = editor->editor->set(*text, occurrence, make_value());
        if (!r) {
            set_last_error(r.error().to_string());
            return -1;
        }
        return 0;
    });
}

}  // namespace

extern "C" {

ORVEX_API OrvexRecordEditor* orvex_record_editor_new(const OrvexSemanticContext* context, const OrvexRecord* record,
                                                     bool localized) {
    if (ORVEX_NULL_ARG_PATH(context) || ORVEX_NULL_ARG_PATH(record)) return nullptr;
    return guard(ORVEX_FN, nullptr, [&]() -> OrvexRecordEditor* {
        auto editor = edit::RecordEditor::open(context->context, *from_c(record), localized);
        if (!editor) {
            set_last_error(editor.error().to_string());
            return nullptr;
        }
        return new OrvexRecordEditor{std::move(*editor)};
    });
}

ORVEX_API int32_t orvex_record_editor_set_i64(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                              int64_t value) {
    return set_value(ORVEX_FN, editor, path, occurrence, [&] { return semantic::OwnedFieldValue::from_int(value); });
}

ORVEX_API int32_t orvex_record_editor_set_u64(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                              uint64_t value) {
    return set_value(ORVEX_FN, editor, path, occurrence, [&] { return semantic::OwnedFieldValue::from_uint(value); });
}

ORVEX_API int32_t orvex_record_editor_set_f64(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                              double value) {
    return set_value(ORVEX_FN, editor, path, occurrence, [&] { return semantic::OwnedFieldValue::from_float(value); });
}

ORVEX_API int32_t orvex_record_editor_set_form_id(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                                  uint32_t value) {
    return set_value(ORVEX_FN, editor, path, occurrence, [&] { return semantic::OwnedFieldValue::from_form_id(value); });
}

ORVEX_API int32_t orvex_record_editor_set_string(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                                 const char* value) {
    const auto text = cstr_to_str(value, "orvex_record_editor_set_string/value");
    if (!text) return -1;
    return set_value(ORVEX_FN, editor, path, occurrence,
                     [&] { return semantic::OwnedFieldValue::from_string(std::string(*text)); });
}

ORVEX_API int32_t orvex_record_editor_set_bytes(OrvexRecordEditor* editor, const char* path, uint64_t occurrence,
                                                const uint8_t* data, uint64_t len) {
    if (null_arg_path(data, "orvex_record_editor_set_bytes", "value")) return -1;
    return set_value(ORVEX_FN, editor, path, occurrence, [&] {
        // Allocated before anything is read: a length no buffer can have ends in the guard.
        io::Bytes bytes;
        bytes.resize(len);
        if (len != 0) std::memcpy(bytes.data(), data, len);
        return semantic::OwnedFieldValue::from_bytes(std::move(bytes));
    });
}

ORVEX_API int32_t orvex_record_editor_remove(OrvexRecordEditor* editor, const char* path, uint64_t occurrence) {
    if (ORVEX_NULL_ARG(editor)) return -1;
    const auto text = cstr_to_str(path, "orvex_record_editor_remove/path");
    if (!text) return -1;
    if (!editor->editor) {
        set_last_error(kConsumed);
        return -1;
    }
    return guard(ORVEX_FN, -1, [&]() -> int32_t {
        auto r = editor->editor->remove(*text, occurrence);
        if (!r) {
            set_last_error(r.error().to_string());
            return -1;
        }
        return 0;
    });
}

ORVEX_API OrvexWritableRecord* orvex_record_editor_finish(OrvexRecordEditor* editor) {
    if (ORVEX_NULL_ARG(editor)) return nullptr;
    if (!editor->editor) {
        set_last_error(kConsumed);
        return nullptr;
    }
    return guard(ORVEX_FN, nullptr, [&] {
        // The handle is made before the record moves out: when it cannot be, the editor stays open.
        auto* out = new OrvexWritableRecord{editor->editor->finish()};
        editor->editor.reset();
        return out;
    });
}

ORVEX_API void orvex_record_editor_free(OrvexRecordEditor* editor) { delete editor; }

}  // extern "C"
