// Defaults: the schema-native value of a node (zeros, empty texts, fixed arrays of defaults, the
// variant a union's selector picks for the default's bytes), then the node's default-value
// bindings in package order, each seeing the default so far.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "semantic/encoder.hpp"
#include "semantic/layout.hpp"

namespace orvex::semantic {

namespace {

using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;
namespace prim = schema::primitive;

// A lower bound of the bytes a node's schema-native default encodes to, each array element
// counted as at least one byte (saturating).
std::uint64_t default_size(const SchemaNode& node, std::uint32_t depth) {
    if (depth > 128) return 0;
    const auto add = [](std::uint64_t a, std::uint64_t b) {
        std::uint64_t s = 0;
        return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
    };
    switch (node.kind.kind()) {
        case NodeKind::Kind::Subrecord:
            return default_size(*node.kind.get_if<NodeKind::Subrecord>()->payload, depth + 1);
        case NodeKind::Kind::Compressed:
            return default_size(*node.kind.get_if<NodeKind::Compressed>()->child, depth + 1);
        case NodeKind::Kind::Terminated:
            return add(default_size(*node.kind.get_if<NodeKind::Terminated>()->child, depth + 1), 1);
        case NodeKind::Kind::Primitive:
            return fixed_node_size(node).value_or(0);
        case NodeKind::Kind::Struct:
        case NodeKind::Kind::OptionalStruct: {
            const auto& fields = node.kind.kind() == NodeKind::Kind::Struct ? node.kind.get_if<NodeKind::Struct>()->fields
                                                                     : node.kind.get_if<NodeKind::OptionalStruct>()->fields;
            std::uint64_t sum = 0;
            for (const auto& f : fields) sum = add(sum, default_size(f, depth + 1));
            return sum;
        }
        case NodeKind::Kind::Array: {
            const auto* a = node.kind.get_if<NodeKind::Array>();
            const auto* fixed = std::get_if<schema::count::Fixed>(&a->count.value);
            if (fixed == nullptr) return 0;
            const std::uint64_t element = std::max<std::uint64_t>(default_size(*a->element, depth + 1), 1);
            std::uint64_t total = 0;
            return __builtin_mul_overflow(element, std::uint64_t(fixed->count), &total)
                       ? std::numeric_limits<std::uint64_t>::max()
                       : total;
        }
        case NodeKind::Kind::Union: {
            const auto& variants = node.kind.get_if<NodeKind::Union>()->variants;
            std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
            for (const auto& v : variants) least = std::min(least, default_size(v, depth + 1));
            return variants.empty() ? 0 : least;
        }
        default:
            return 0;
    }
}

}  // namespace

SemanticResult<OwnedFieldValue> Encoder::default_top(const SchemaNode& node, std::span<const std::uint64_t> index_path) {
    if (default_size(node, 0) > kMaxDefaultBytes) return std::unexpected(encode_errors::fail(node.path, "default value too large"));
    default_node_ = &node;
    IndexPath path(index_path.begin(), index_path.end());
    return default_value(node, 0, path, false);
}

const Encoder::Bytes& Encoder::provisional_default_bytes() {
    if (!default_bytes_) {
        default_bytes_.emplace();
        IndexPath index_path;
        auto native = default_value(*default_node_, 0, index_path, true);
        if (native) {
            default_native_ = std::make_unique<OwnedFieldValue>(std::move(*native));
            const Mode saved = mode_;
            mode_ = Mode::Provisional;
            Bytes bytes;
            IndexPath encode_path;
            auto r = encode(*default_node_, *default_native_, bytes, encode_path, nullptr);
            mode_ = saved;
            if (r) *default_bytes_ = std::move(bytes);
        }
    }
    return *default_bytes_;
}

SemanticResult<std::size_t> Encoder::default_variant(const SchemaNode& node, const NodeKind::Union& un, bool native_only,
                                                     std::uint32_t depth, IndexPath& index_path) {
    std::int64_t v = 0;
    if (const auto* cb = un.selector.callback()) {
        if (native_only) {
            // A provisional default takes the first variant whose default builds.
            for (std::size_t i = 0; i < un.variants.size(); ++i) {
                if (default_value(un.variants[i], depth + 1, index_path, true)) return i;
            }
            return std::unexpected(encode_errors::fail(node.path, "default union selector is out of range"));
        }
        const schema::CallbackBinding* binding = scope_.context.index().first_binding(node.path, cb->callback_id);
        if (binding == nullptr) return std::unexpected(missing_selector_binding(node, cb->callback_id));
        const Bytes& bytes = provisional_default_bytes();
        const FieldValue argument = FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(bytes)));
        auto n = ask_selector(*binding, nullptr, argument, "default union selector");
        if (!n) return std::unexpected(std::move(n.error()));
        v = *n;
    } else {
        auto r = evaluate_selector(node, *un.selector.expression(), {});
        if (!r) {
            return std::unexpected(encode_errors::fail(node.path, "default union selector failed: " + r.error().to_string()));
        }
        if (r->is_bool()) return std::unexpected(encode_errors::fail(node.path, "default union selector returned a non-integer value"));
        v = r->int_value;
    }
    if (v < 0) return std::unexpected(encode_errors::fail(node.path, "default union selector returned a negative"));
    if (std::uint64_t(v) >= un.variants.size()) return std::unexpected(encode_errors::fail(node.path, "default union selector is out of range"));
    return static_cast<std::size_t>(v);
}

SemanticResult<OwnedFieldValue> Encoder::default_value(const SchemaNode& node, std::uint32_t depth,
                                                       IndexPath& index_path, bool native_only) {
    if (depth > 127) return std::unexpected(encode_errors::fail(node.path, "schema default recursion exceeds 128 nodes"));
    SemanticResult<OwnedFieldValue> native = [&]() -> SemanticResult<OwnedFieldValue> {
        switch (node.kind.kind()) {
            case NodeKind::Kind::Subrecord:
                return default_value(*node.kind.get_if<NodeKind::Subrecord>()->payload, depth + 1, index_path, native_only);
            case NodeKind::Kind::Compressed:
                return default_value(*node.kind.get_if<NodeKind::Compressed>()->child, depth + 1, index_path, native_only);
            case NodeKind::Kind::Terminated:
                return default_value(*node.kind.get_if<NodeKind::Terminated>()->child, depth + 1, index_path, native_only);
            case NodeKind::Kind::Primitive: {
                const auto& t = node.kind.get_if<NodeKind::Primitive>()->primitive;
                switch (t.kind()) {
                    case schema::PrimitiveType::Kind::Integer:
                        return std::get<prim::Integer>(t.value).integer.is_signed ? OwnedFieldValue::from_int(0)
                                                                                   : OwnedFieldValue::from_uint(0);
                    case schema::PrimitiveType::Kind::Enumeration:
                        return OwnedFieldValue::from_int(0);
                    case schema::PrimitiveType::Kind::Flags:
                    case schema::PrimitiveType::Kind::PackedUnsigned:
                        return OwnedFieldValue::from_uint(0);
                    case schema::PrimitiveType::Kind::Float:
                        return OwnedFieldValue::from_float(0.0);
                    case schema::PrimitiveType::Kind::FormId:
                        return OwnedFieldValue::from_form_id(0);
                    case schema::PrimitiveType::Kind::String:
                        if (scope_.localized && is_localizable(std::get<prim::String>(t.value).string)) {
                            return OwnedFieldValue::from_uint(0);
                        }
                        return OwnedFieldValue::from_string("");
                    case schema::PrimitiveType::Kind::Bytes:
                        return OwnedFieldValue::from_bytes(io::Bytes(std::get<prim::Bytes>(t.value).length.value_or(0), 0));
                    case schema::PrimitiveType::Kind::Unused:
                        return OwnedFieldValue::from_bytes(io::Bytes(std::get<prim::Unused>(t.value).length, 0));
                }
                return std::unexpected(encode_errors::fail(node.path, "this schema node has no editable default value"));
            }
            case NodeKind::Kind::Struct:
            case NodeKind::Kind::OptionalStruct: {
                const auto& fields = node.kind.kind() == NodeKind::Kind::Struct ? node.kind.get_if<NodeKind::Struct>()->fields
                                                                         : node.kind.get_if<NodeKind::OptionalStruct>()->fields;
                OwnedFieldValue::Struct out;
                out.members.reserve(fields.size());
                for (const auto& f : fields) {
                    auto member = default_value(f, depth + 1, index_path, native_only);
                    if (!member) return std::unexpected(std::move(member.error()));
                    out.members.push_back(std::move(*member));
                }
                return OwnedFieldValue(std::move(out));
            }
            case NodeKind::Kind::Array: {
                const auto* a = node.kind.get_if<NodeKind::Array>();
                OwnedFieldValue::Array out;
                if (const auto* fixed = std::get_if<schema::count::Fixed>(&a->count.value)) {
                    if (default_size(node, depth) > kMaxDefaultBytes) {
                        return std::unexpected(encode_errors::fail(node.path, "default value too large"));
                    }
                    out.elements.reserve(fixed->count);
                    for (std::uint32_t k = 0; k < fixed->count; ++k) {
                        index_path.push_back(k);
                        auto element = default_value(*a->element, depth + 1, index_path, native_only);
                        index_path.pop_back();
                        if (!element) return std::unexpected(std::move(element.error()));
                        out.elements.push_back(std::move(*element));
                    }
                }
                return OwnedFieldValue(std::move(out));
            }
            case NodeKind::Kind::Union: {
                const auto* un = node.kind.get_if<NodeKind::Union>();
                auto variant = default_variant(node, *un, native_only, depth, index_path);
                if (!variant) return std::unexpected(std::move(variant.error()));
                return default_value(un->variants[*variant], depth + 1, index_path, native_only);
            }
            case NodeKind::Kind::Custom:
                return std::unexpected(encode_errors::fail(
                    node.path, fmt::format("custom decoder {} has no schema-native default", node.kind.get_if<NodeKind::Custom>()->decoder)));
            default:
                return std::unexpected(encode_errors::fail(node.path, "this schema node has no editable default value"));
        }
    }();
    if (!native || native_only) return native;

    OwnedFieldValue current = std::move(*native);
    for (const schema::CallbackBinding* b : scope_.context.index().bindings(node.path, "value.set_default")) {
        // The current default is a temporary: its union choices are not remembered.
        const bool saved = remember_;
        remember_ = false;
        auto hv = handler_value(node, current);
        remember_ = saved;
        if (!hv) return std::unexpected(std::move(hv.error()));
        auto answer = scope_.context.invoke(
            *b, scope_.identity(record_),
            subrecord_index_ ? std::optional<std::uint64_t>(*subrecord_index_) : std::nullopt,
            InvocationRecord{nullptr, &record_}, index_path, nullptr, InvocationKind::DefaultValue,
            &*hv, nullptr);
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (answer->kind() == HandlerOutput::Kind::None) continue;
        auto* v = answer->get_if<HandlerOutput::Value>();
        if (v == nullptr) {
            return std::unexpected(
                SemanticError::handler_failed("value.set_default", "default-value handler returned an invalid result"));
        }
        current = handler_to_owned_value(std::move(v->value));
        if (auto c = conformed(node, current)) current = std::move(*c);
    }
    return current;
}

}  // namespace orvex::semantic
