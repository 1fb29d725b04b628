// The record editor through JSON texts: edits by field address, insertion by schema path, inline
// string codecs by address, and snapshots of the record as edited so far.
#include <optional>
#include <string>
#include <string_view>

#include "ffi/frame.hpp"
#include "ffi/record_editor_handles.hpp"
#include "ffi/snapshot_json.hpp"
#include "semantic/address.hpp"
#include "semantic/wire.hpp"
#include "text/utf8.hpp"

using namespace orvex;
using namespace orvex::ffi;

namespace {

using schema::SchemaNode;
using semantic::FieldAddress;
using semantic::OwnedFieldValue;
using NodeKind = schema::SchemaNodeKind;

// Argument problems of these functions are reported in the wire-value reader's context.
void input_error(std::string_view message) {
    // Every argument failure in this file goes out through this one context, so a host sees the
    // same context whether the address, the value, the codec or, for schema-path insertion, the
    // consumed editor was at fault.
    report(FfiError::invalid_argument("semantic JSON value", std::string(message)));
}

// The view wraps the caller's buffer without copying, so it is valid only for the call. `text`
// must not be null, and every caller checks that first. On bad UTF-8 the error is reported with
// `problem` as its message and nullopt is returned, so callers only have to return -1.
std::optional<std::string_view> utf8_argument(const char* text, std::string_view problem) {
    const std::string_view s(text);
    if (text::is_utf8(s)) return s;
    input_error(problem);
    return std::nullopt;
}

// A malformed address is reported as a JSON error, not as an invalid argument, and it carries the
// parser's own message.
std::optional<FieldAddress> read_address(std::string_view text) {
    auto address = semantic::parse_field_address(text);
    if (!address) {
        report(FfiError::json(address.error().to_string()));
        return std::nullopt;
    }
    return std::move(*address);
}

// A wire value text read into the owned form; its struct entries are checked against `node`
// first, when a node is known.
std::optional<OwnedFieldValue> read_value(std::string_view text, const schema::SchemaRegistry& registry,
                                          core::Signature record_signature, const SchemaNode* node) {
    // Text that is not JSON fails here as a JSON error, while the struct-name and conversion
    // failures below are reported as invalid arguments.
    auto json = semantic::parse_value_text(text);
    if (!json) {
        report(FfiError::json(json.error().to_string()));
        return std::nullopt;
    }
    // The parsed document is released on every return path, including the two failures below; only
    // the owned value outlives it.
    const semantic::json::ReleaseOnExit release_json(*json);
    // `node` may be null, since value_node and find_record_node return null when no schema node is
    // known. With a known node, a misnamed struct entry fails here with the validator's message
    // and never reaches the editor.
    if (auto checked = semantic::validate_struct_names(*json, registry, record_signature, node); !checked) {
        input_error(checked.error());
        return std::nullopt;
    }
    auto value = semantic::parse_owned_value(*json, 0);
    if (!value) {
        input_error(value.error());
        return std::nullopt;
    }
    return std::move(*value);
}

// Returns true, with a writer-consumed error reported, once the editor's optional is empty. The
// address, codec and snapshot paths call it before they dereference editor->editor.
bool consumed(const OrvexRecordEditor* editor) {
    if (editor->editor) return false;
    report(FfiError::writer_consumed());
    return true;
}

// The element node of the array that `node` holds through payloads, references and the like.
const SchemaNode* element_of(const schema::SchemaRegistry& registry, core::Signature record_signature,
                             const SchemaNode& node) {
    // The node is resolved through its single-child wrappers first, so an array held behind them
    // is still found. Anything that does not resolve to an array yields null, which callers take
    // to mean there is no element.
    const SchemaNode* resolved = semantic::resolve_single_children(registry, record_signature, node);
    const auto* array = resolved->kind.get_if<NodeKind::Array>();
    return array != nullptr ? &*array->element : nullptr;
}

// The schema node that describes a value sent to an address, or null when none is known (the
// value is then read without struct checks). An inserted value becomes an element when the
// address selects an array.
const SchemaNode* value_node(const schema::SchemaRegistry& registry, const FieldAddress& address, bool insert) {
    const core::Signature signature(address.record_signature);
    // The walk starts at the node that the subrecord path names in the address's own record.
    const SchemaNode* node = semantic::find_record_node(registry, signature, address.subrecord_path);
    for (const semantic::ValueStep& step : address.value_steps) {
        // A field step carries a path of its own, so it replaces the node found so far outright.
        // Any other step descends to the element of the current array, but only while a node is
        // known. For example, the steps [field "a.b", index 2] give the node of a.b and then its
        // element node.
        if (const auto* member = std::get_if<semantic::ValueStep::Field>(&step.value)) {
            node = semantic::find_record_node(registry, signature, member->path);
        } else if (node != nullptr) {
            node = element_of(registry, signature, *node);
        }
    }
    // For an insert, the value sent is one element of the array the address selects, so for a list
    // of structs it is checked against the struct node. When the node is not an array, element_of
    // gives null and the node itself is kept.
    if (insert && node != nullptr) {
        if (const SchemaNode* element = element_of(registry, signature, *node)) return element;
    }
    return node;
}

// Remove is the only operation that takes no value. Insert reads its value as an element when the
// address selects an array.
enum class AddressEdit { Set, Insert, Remove };

// An edit by address for the exported function `function`; the messages of its checks name
// orvex_record_editor_edit_json.
int32_t edit_json(std::string_view function, OrvexRecordEditor* editor, const char* address, const char* value,
                  AddressEdit op) {
    // The null-argument messages of all three exported functions name this one function, while the
    // guard below reports under the caller's own name.
    constexpr std::string_view checks = "orvex_record_editor_edit_json";
    if (null_arg_path(editor, checks, "editor") || null_arg_path(address, checks, "address")) return -1;
    // Only Remove may pass a null value, and its wrapper passes nullptr itself.
    if (op != AddressEdit::Remove && null_arg_path(value, checks, "value")) return -1;
    return guard(function, -1, [&]() -> int32_t {
        const auto address_text = utf8_argument(address, "address is not valid UTF-8");
        if (!address_text) return -1;
        const auto parsed = read_address(*address_text);
        // The address is parsed before the consumed check, so a malformed address is reported even
        // against a consumed editor.
        if (!parsed || consumed(editor)) return -1;
        edit::RecordEditor& e = *editor->editor;
        // Remove returns before the value is touched, so its null value is never read.
        if (op == AddressEdit::Remove) return status(e.remove_at(*parsed));

        const auto value_text = utf8_argument(value, "value is not valid UTF-8");
        if (!value_text) return -1;
        // The registry comes from the editor's own context, but the record signature used for the
        // struct checks comes from the address, not from the edited record.
        const schema::SchemaRegistry& registry = e.context().schema();
        auto owned = read_value(*value_text, registry, core::Signature(parsed->record_signature),
                                value_node(registry, *parsed, op == AddressEdit::Insert));
        if (!owned) return -1;
        return status(op == AddressEdit::Set ? e.set_at(*parsed, std::move(*owned))
                                             : e.insert_at(*parsed, std::move(*owned)));
    });
}

// The codec functions after their NULL checks, for the exported function `function`; `text` is
// the replacement, or NULL when the codec alone is chosen.
int32_t codec_json(std::string_view function, OrvexRecordEditor* editor, const char* address_json, const char* path,
                   uint32_t codec, const char* text) {
    // All three strings are checked for UTF-8 before the address is parsed, and the codec is
    // validated before the consumed check, so argument errors are reported in that order.
    return guard(function, -1, [&]() -> int32_t {
        const auto address_text = utf8_argument(address_json, "address is not valid UTF-8");
        if (!address_text) return -1;
        const auto string_path = utf8_argument(path, "path is not valid UTF-8");
        if (!string_path) return -1;
        // An empty optional means the codec is only being selected. A present one means the string
        // is replaced, even when the replacement text is empty.
        std::optional<std::string_view> replacement;
        if (text != nullptr) {
            replacement = utf8_argument(text, "replacement is not valid UTF-8");
            if (!replacement) return -1;
        }
        const auto parsed = read_address(*address_text);
        if (!parsed) return -1;
        semantic::InlineEncoding encoding;
        // Only codecs 1 and 2 are accepted. A 0 or any other value fails as an unsupported inline
        // codec.
        switch (codec) {
            case 1: encoding = semantic::InlineEncoding::Utf8; break;
            case 2: encoding = semantic::InlineEncoding::Windows1252; break;
            default: input_error("unsupported inline codec"); return -1;
        }
        if (consumed(editor)) return -1;
        edit::RecordEditor& e = *editor->editor;
        // Without a replacement, only the inline encoding of the string at `path` changes. With
        // one, the text is set under that encoding and copied into a std::string, because the view
        // points into the caller's buffer.
        if (!replacement) return status(e.set_inline_encoding_at(*parsed, *string_path, encoding));
        return status(e.set_string_at_with_encoding(*parsed, *string_path, encoding, std::string(*replacement)));
    });
}

// The editor's snapshot document, for the exported function `function`.
char* editor_snapshot(std::string_view function, const OrvexRecordEditor* editor, semantic::Projection projection) {
    // Null is returned both for a consumed editor and when the editor cannot produce its fields,
    // with the error reported in each case.
    return guard(function, nullptr, [&]() -> char* {
        if (consumed(editor)) return nullptr;
        const edit::RecordEditor& e = *editor->editor;
        auto fields = e.fields();
        if (!fields) {
            report(fields.error());
            return nullptr;
        }
        // The snapshot reflects the fields as edited so far, the record's signature and form id,
        // and the editor's localized setting. `projection` selects Full or Strings.
        return snapshot_json(e.context(), *fields, e.record().signature, e.record().form_id.value, e.localized(),
                             projection);
    });
}

}  // namespace

extern "C" {

ORVEX_API int32_t orvex_record_editor_set_at_json(OrvexRecordEditor* editor, const char* address, const char* value) {
    return edit_json(ORVEX_FN, editor, address, value, AddressEdit::Set);
}

ORVEX_API int32_t orvex_record_editor_insert_at_json(OrvexRecordEditor* editor, const char* address,
                                                     const char* value) {
    return edit_json(ORVEX_FN, editor, address, value, AddressEdit::Insert);
}

// No value is passed: edit_json skips both the null check and the reading of the value for Remove.
ORVEX_API int32_t orvex_record_editor_remove_at_json(OrvexRecordEditor* editor, const char* address) {
    return edit_json(ORVEX_FN, editor, address, nullptr, AddressEdit::Remove);
}

ORVEX_API int32_t orvex_record_editor_insert_json(OrvexRecordEditor* editor, const char* path, const char* value_json) {
    // The null messages for editor and path use the exported function's path, but value_json gets
    // a fixed "/value" path.
    if (ORVEX_NULL_ARG_PATH(editor) || ORVEX_NULL_ARG_PATH(path) ||
        null_arg(value_json, "orvex_record_editor_insert_json/value", "value_json")) {
        return -1;
    }
    return guard(ORVEX_FN, -1, [&]() -> int32_t {
        // Unlike the address functions, a consumed editor here is reported as an invalid argument
        // rather than a writer-consumed error, and this is checked before the texts are.
        if (!editor->editor) {
            input_error("editor is consumed");
            return -1;
        }
        const auto schema_path = utf8_argument(path, "path must be UTF-8");
        if (!schema_path) return -1;
        const auto value_text = utf8_argument(value_json, "value must be UTF-8");
        if (!value_text) return -1;
        edit::RecordEditor& e = *editor->editor;
        const schema::SchemaRegistry& registry = e.context().schema();
        // The schema path is looked up in the edited record's own signature. When no node is
        // found, the value is read without struct checks.
        const core::Signature signature = e.record().signature;
        auto owned = read_value(*value_text, registry, signature, semantic::find_record_node(registry, signature, *schema_path));
        if (!owned) return -1;
        return status(e.insert(*schema_path, std::move(*owned)));
    });
}

// Only the codec is chosen: codec_json receives a null replacement.
ORVEX_API int32_t orvex_record_editor_select_inline_encoding_at_json(OrvexRecordEditor* editor,
                                                                     const char* address_json, const char* path,
                                                                     uint32_t codec) {
    if (ORVEX_NULL_ARG_PATH(editor) ||
        null_arg(address_json, "orvex_record_editor_select_inline_encoding_at_json/address", "address_json") ||
        ORVEX_NULL_ARG_PATH(path)) {
        return -1;
    }
    return codec_json(ORVEX_FN, editor, address_json, path, codec, nullptr);
}

ORVEX_API int32_t orvex_record_editor_set_inline_string_at_json(OrvexRecordEditor* editor, const char* address_json,
                                                                const char* path, uint32_t codec, const char* text) {
    // `text` must be non-null here, because a null text makes codec_json only select the codec.
    if (ORVEX_NULL_ARG_PATH(editor) ||
        null_arg(address_json, "orvex_record_editor_set_inline_string_at_json/address", "address_json") ||
        ORVEX_NULL_ARG_PATH(path) || ORVEX_NULL_ARG_PATH(text)) {
        return -1;
    }
    return codec_json(ORVEX_FN, editor, address_json, path, codec, text);
}

ORVEX_API char* orvex_record_editor_snapshot_json(const OrvexRecordEditor* editor) {
    if (ORVEX_NULL_ARG(editor)) return nullptr;
    // Full projection: the whole record as edited.
    return editor_snapshot(ORVEX_FN, editor, semantic::Projection::Full);
}

ORVEX_API char* orvex_record_editor_strings_snapshot_json(const OrvexRecordEditor* editor) {
    if (ORVEX_NULL_ARG(editor)) return nullptr;
    // Strings projection of the same snapshot.
    return editor_snapshot(ORVEX_FN, editor, semantic::Projection::Strings);
}

}  // extern "C"
