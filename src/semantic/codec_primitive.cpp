// Primitive nodes: a leaf read from its bytes with the inline codec that applies to it, and
// written back with the same codec.
#include <algorithm>

#include <fmt/format.h>

#include "semantic/encoder.hpp"
#include "semantic/primitive.hpp"
#include "semantic/view.hpp"

namespace orvex::semantic {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;
using Input = std::span<const std::uint8_t>;

// The codec recorded for the string node at the index path, or null.
const InlineStringCodec* find_codec(std::span<const InlineStringCodec> codecs, std::string_view path,
                                    std::span<const std::uint64_t> index_path) noexcept {
    for (const InlineStringCodec& c : codecs) {
        if (c.path == path && std::ranges::equal(c.index_path, index_path)) return &c;
    }
    return nullptr;
}

// Whether a primitive's value holds memory of its own: a text or bytes it does not borrow (a
// string converted from Windows-1252, say), or a list of flag names on the heap.
bool owns_memory(const FieldValue& v) noexcept {
    if (const auto* s = v.get_if<StringValue>()) return s->text.has_owner();
    if (const auto* b = v.get_if<BytesValue>()) return b->bytes.has_owner();
    if (const auto* f = v.get_if<FlagsValue>()) return f->names.capacity() != 0 && f->names.get_allocator().resource() == nullptr;
    return false;
}

}  // namespace

// ---- Decoding ----

SemanticResult<void> RecordView::decode_primitive_node(const SchemaNode& node, const schema::PrimitiveType& type,
                                                       Input input, const DecodeScope& scope, DecodeRun& run,
                                                       NodeOut& out) const {
    // Fixed-width numbers, the bulk of most records, are read straight from the input; anything
    // short or unusual takes the checked path below, which says what is wrong.
    if (const std::uint8_t width = decode_number_in_place(node, input, *out.value, run)) {
        out.consumed = width;
        return {};
    }
    // Everything else (strings, codecs, errors) out of line, which keeps this frame small.
    return [&]() __attribute__((noinline)) -> SemanticResult<void> {
        auto size = node_data_size_with_resolver(node, input, localized_);
        if (!size) return std::unexpected(std::move(size.error()));
        if (*size > input.size()) {
            return std::unexpected(decode_errors::fail(node.path, fmt::format("primitive needs {} bytes, only {} remain", *size, input.size())));
        }

        const Input data = input.first(std::size_t(*size));
        if (overrides_ == nullptr && type.kind() != schema::PrimitiveType::Kind::String) {
            // No string codec can apply.
            std::optional<InlineEncoding> none;
            if (auto r = decode_primitive_into(type, data, localized_, std::nullopt, none, node.path, *out.value); !r) return r;
            run.owners = run.owners || owns_memory(*out.value);
            out.consumed = *size;
            return {};
        }

        const InlineStringCodec* entry = nullptr;
        if (overrides_ != nullptr && scope.subrecord_index < overrides_->size()) {
            entry = find_codec((*overrides_)[scope.subrecord_index], node.path, scope.index_path);
        }
        const std::optional<InlineEncoding> forced = entry != nullptr ? std::optional(entry->encoding) : context_->inline_encoding();
        std::optional<InlineEncoding> chosen;
        auto value = decode_primitive_into(type, data, localized_, forced, chosen, node.path, *out.value);
        if (chosen || entry != nullptr) {
            InlineStringCodec codec;
            codec.path = node.path;
            codec.index_path.assign(scope.index_path.begin(), scope.index_path.end());
            codec.encoding = chosen ? *chosen : entry->encoding;
            codec.source = entry != nullptr ? entry->source
                           : context_->inline_encoding() == InlineEncoding::PreferUtf8 ? CodecSource::Heuristic
                                                                                      : CodecSource::Forced;
            run.codecs.push_back(std::move(codec));
        }
        if (!value) return value;
        run.owners = run.owners || owns_memory(*out.value);
        out.consumed = *size;
        return {};
    }();
}

// ---- Encoding ----

const InlineStringCodec* Encoder::recorded_codec(const SchemaNode& node, const IndexPath& index_path) const {
    const std::optional<std::size_t> codec_index = codec_index_ ? *codec_index_ : subrecord_index_;
    if (!codec_index || *codec_index >= scope_.codecs.size()) return nullptr;
    return find_codec(scope_.codecs[*codec_index], node.path, index_path);
}

SemanticResult<void> Encoder::encode_primitive_node(const SchemaNode& node, const schema::PrimitiveType& type,
                                                    const OwnedFieldValue& value, Bytes& out, const IndexPath& index_path) {
    // An inline localizable string is written with its recorded codec, else with the context's
    // forced one.
    InlineCodecChoice codec;
    if (type.kind() == schema::PrimitiveType::Kind::String) {
        const auto setting = scope_.context.inline_encoding();
        if (const InlineStringCodec* recorded = recorded_codec(node, index_path)) {
            codec.codec = recorded->encoding;
        } else if (setting == InlineEncoding::Utf8 || setting == InlineEncoding::Windows1252) {
            codec.codec = setting;
        }
        codec.prefer_utf8 = setting == InlineEncoding::PreferUtf8;
    }
    return encode_primitive(type, value, scope_.localized, codec, node.path, out);
}

}  // namespace orvex::semantic
