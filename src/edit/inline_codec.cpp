// Inline string codecs chosen by address: a localizable string stored in the record itself has no
// codec fixed by its schema; the caller may force one for a single string, alone or together
// with a new text.
#include "edit/editor.hpp"
#include "edit/undo.hpp"
#include "edit/value_steps.hpp"
#include "semantic/wire.hpp"

namespace orvex::edit {

namespace {

using semantic::ValueStep;

[[nodiscard]] std::unexpected<SemanticError> codec_error(std::string_view string_path, std::string_view message) {
    return std::unexpected(SemanticError::encode_failed(std::string(string_path), std::string(message)));
}

constexpr std::string_view kNoCodecState = "subrecord codec state is missing";

// The decoded value the steps lead to, or null when they do not fit the value.
const FieldValue* decoded_target(const FieldValue& value, std::span<const ValueStep> steps) {
    const FieldValue* at = &value;
    for (const ValueStep& step : steps) {
        auto next = decoded_step(*at, step);
        if (!next) return nullptr;
        at = *next;
    }
    return at;
}

}  // namespace

SemanticResult<void> RecordEditor::set_inline_encoding_at(const semantic::FieldAddress& address,
                                                          std::string_view string_path,
                                                          semantic::InlineEncoding encoding) {
    auto field = addressed_field(address);
    if (!field) return std::unexpected(std::move(field.error()));
    const FieldValue* selected = decoded_target(field->value, address.value_steps);
    if (selected == nullptr) return codec_error(string_path, "address does not select a live value");
    if (selected->kind() != FieldValue::Kind::String || open_.localized) {
        return codec_error(string_path, "address does not select inline text");
    }
    const schema::SchemaNode* node = semantic::find_record_node(open_.context.schema(), open_.record.signature, string_path);
    if (node == nullptr) return codec_error(string_path, "schema string path is unknown");
    const auto* primitive = node->kind.get_if<schema::SchemaNodeKind::Primitive>();
    if (primitive == nullptr || !std::holds_alternative<schema::primitive::String>(primitive->primitive.value)) {
        return codec_error(string_path, "schema path does not select a string");
    }
    if (!semantic::is_translatable(*node)) return codec_error(string_path, "technical strings keep their schema codec");

    std::vector<std::uint64_t> index_path;
    for (const ValueStep& step : address.value_steps) {
        if (const auto* item = std::get_if<ValueStep::Index>(&step.value)) index_path.push_back(item->index);
    }
    if (field->subrecord_index >= open_.codecs.size()) return codec_error(string_path, kNoCodecState);

    auto& list = open_.codecs[field->subrecord_index];
    Undo undo(list, std::vector<semantic::InlineStringCodec>(list));
    auto entry = std::ranges::find_if(list, [&](const semantic::InlineStringCodec& c) {
        return c.path == string_path && c.index_path == index_path;
    });
    if (entry != list.end()) {
        entry->source = semantic::CodecSource::Forced;
        entry->encoding = encoding;
    } else {
        list.push_back(semantic::InlineStringCodec{std::string(string_path), std::move(index_path),
                                                   semantic::CodecSource::Forced, encoding});
    }
    // The stored bytes must still decode under the new codec.
    if (auto decoded = fields(); !decoded) return std::unexpected(std::move(decoded.error()));
    undo.keep();
    return {};
}

SemanticResult<void> RecordEditor::set_string_at_with_encoding(const semantic::FieldAddress& address,
                                                               std::string_view string_path,
                                                               semantic::InlineEncoding encoding, std::string text) {
    if (address.subrecord_index >= open_.codecs.size()) return codec_error(string_path, kNoCodecState);
    auto& list = open_.codecs[static_cast<std::size_t>(address.subrecord_index)];
    // A failed set leaves the codec lists as they were, so the forced codec goes with it; a set
    // that succeeds has replaced the lists (the reference is not used after it).
    Undo undo(list, std::vector<semantic::InlineStringCodec>(list));
    if (auto r = set_inline_encoding_at(address, string_path, encoding); !r) return r;
    if (auto r = set_at(address, OwnedFieldValue::from_string(std::move(text))); !r) return r;
    undo.keep();
    return {};
}

}  // namespace orvex::edit
