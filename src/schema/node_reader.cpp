// Reading schema nodes and their kinds from the package payload.
//
// A node map holds the node's own keys ("id", "path", "name", "required", "conflict_priority",
// "condition") beside the kind's tag "kind" and the kind's fields. The node's own keys are read
// as they come; every other entry is kept, in order, and handed to the kind reader once the map
// has ended. A record's root node is read from the stream (its kept values are buffered); nested
// nodes are read from buffered items. Ahead of that general reader, a direct reader takes nested
// nodes in their usual form straight from the stream (node_direct_reader.cpp).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>

#include "schema/array_count_reader.hpp"
#include "schema/expression_reader.hpp"
#include "schema/node.hpp"
#include "schema/node_reader.hpp"
#include "schema/node_reader_internal.hpp"
#include "schema/read_util.hpp"
#include "schema/types_reader.hpp"

namespace orvex::schema {
namespace {

using cbor::DecodeError;
using cbor::DecodeResult;
using cbor::Item;
using typed::EntryRef;
using typed::Member;
using typed::Presence;
using node_reading::check_node_keys;
using node_reading::kNodeKeys;
using node_reading::kStreamedValue;
using node_reading::node_key_index;
using node_reading::read_kind_fields;
using node_reading::read_root_node_direct;
using node_reading::read_root_own_key;
using node_reading::Streamed;

// Maps a priority name to its ConflictPriority. An unknown name fails with an error listing every
// accepted name. Both the buffered and the streamed own-key readers use it.
DecodeResult<ConflictPriority> priority_from_text(std::string_view text) {
    if (auto p = conflict_priority_from_name(text)) return *p;
    return std::unexpected(typed::unknown_variant(text, conflict_priority_names()));
}

// Fills a kind's node list. The sentinel is matched by address, not by content: only the very
// kStreamedValue object placed by the direct reader takes the pre-read nodes, and any other item
// is read as a list.
DecodeResult<void> read_nodes_into(std::vector<SchemaNode>& out, const Item& item, Streamed* streamed) {
    if (streamed && &item == &kStreamedValue) {
        out = std::move(streamed->nodes);
        return {};
    }
    // Each list element goes back through read_node, so nested children recurse through the
    // general reader with no streamed state.
    return detail::assign(out, typed::read_list(item, [](const Item& e) { return read_node(e); }));
}

// Fills a kind's single child node. It writes through the existing box rather than replacing it,
// so `out` must already hold storage.
DecodeResult<void> read_child_into(Box<SchemaNode>& out, const Item& item, Streamed* streamed) {
    if (streamed && &item == &kStreamedValue) {
        *out = std::move(*streamed->child);
        return {};
    }
    // A buffered child is read as a full node, with its own keys and kind, before it is moved into
    // the box.
    auto n = read_node(item);
    if (!n) return std::unexpected(std::move(n.error()));
    *out = std::move(*n);  // into the box's own storage
    return {};
}

// Reads one kind's members, in `members` order, into a fresh value of that kind.
template <class Out, class ReadMember>
DecodeResult<SchemaNodeKind::Value> read_members(std::span<const EntryRef> entries, std::span<const Member> members,
                                                 ReadMember read_member) {
    // Default-constructed first; read_record_entries then calls back with each member's index in
    // `members` order, so the index picks the field to fill.
    Out out;
    auto r = typed::read_record_entries(entries, members, [&](std::size_t i, const Item& v) -> DecodeResult<void> {
        return read_member(out, i, v);
    });
    // The first member error aborts the read, and the partly filled value is dropped.
    if (!r) return std::unexpected(std::move(r.error()));
    // Converts the filled kind struct into the SchemaNodeKind::Value variant.
    return out;
}

}  // namespace

namespace node_reading {

// After the node's map: the first of id, path, name, required never seen.
DecodeResult<void> check_node_keys(const std::array<bool, 6>& seen) {
    // Only these four keys are required; conflict_priority and condition may be absent. Example:
    // with path and name both missing, the error names "path".
    for (std::size_t k : {kId, kPath, kName, kRequired})
        if (!seen[k]) return std::unexpected(typed::missing_field(kNodeKeys[k]));
    return {};
}

DecodeResult<SchemaNodeKind::Value> read_kind_fields(SchemaNodeKind::Kind tag, std::span<const EntryRef> entries,
                                                     Streamed* streamed) {
    using NodeKind = SchemaNodeKind;
    using T = NodeKind::Kind;
    constexpr auto req = Presence::Required;
    // Every case checks its own members through read_record_entries, which applies the required or
    // optional presence of each member.
    switch (tag) {
        case T::Sequence:
        case T::Unordered:
        // These three kinds share one node list. Struct expects the member "fields"; Sequence and
        // Unordered expect "children".
        case T::Struct: {
            static constexpr Member members[] = {{"children", req}};
            static constexpr Member field_members[] = {{"fields", req}};
            std::vector<SchemaNode> nodes;
            // There is a single member, so the index is ignored and every call fills the same
            // `nodes`.
            auto r = typed::read_record_entries(
                entries, tag == T::Struct ? std::span<const Member>(field_members) : std::span<const Member>(members),
                [&](std::size_t, const Item& v) { return read_nodes_into(nodes, v, streamed); });
            if (!r) return std::unexpected(std::move(r.error()));
            if (tag == T::Sequence) return NodeKind::Sequence{std::move(nodes)};
            if (tag == T::Unordered) return NodeKind::Unordered{std::move(nodes)};
            return NodeKind::Struct{std::move(nodes)};
        }
        // A Choice has only its alternatives list, which may come pre-read from the stream.
        case T::Choice: {
            static constexpr Member members[] = {{"alternatives", req}};
            return read_members<NodeKind::Choice>(entries, members, [&](auto& o, std::size_t, const Item& v) {
                return read_nodes_into(o.alternatives, v, streamed);
            });
        }
        // Both kinds take a selector at index 0 and a node list at index 1. Union names its list
        // "variants", and SelectedChoice names it "alternatives".
        case T::SelectedChoice:
        case T::Union: {
            static constexpr Member choice_members[] = {{"selector", req}, {"alternatives", req}};
            static constexpr Member union_members[] = {{"selector", req}, {"variants", req}};
            UnionSelector selector;
            std::vector<SchemaNode> nodes;
            auto r = typed::read_record_entries(
                entries,
                tag == T::Union ? std::span<const Member>(union_members) : std::span<const Member>(choice_members),
                [&](std::size_t i, const Item& v) -> DecodeResult<void> {
                    if (i == 0) {
                        // A selector already read by the direct reader is moved out of `streamed`,
                        // which must then be engaged.
                        if (streamed && &v == &kStreamedValue) {
                            selector = std::move(*streamed->selector);
                            return {};
                        }
                        // A buffered selector is tried as an expression, then as a callback map.
                        return detail::assign(selector, read_union_selector(v));
                    }
                    return read_nodes_into(nodes, v, streamed);
                });
            if (!r) return std::unexpected(std::move(r.error()));
            if (tag == T::Union) return NodeKind::Union{std::move(selector), std::move(nodes)};
            return NodeKind::SelectedChoice{std::move(selector), std::move(nodes)};
        }
        // Member indices: 0 is minimum, 1 is the optional maximum, and 2 is the child. An absent
        // maximum is left to the optional reader.
        case T::Repeat: {
            static constexpr Member members[] = {{"minimum", req}, {"maximum", Presence::Optional}, {"child", req}};
            return read_members<NodeKind::Repeat>(entries, members, [&](auto& o, std::size_t i, const Item& v) {
                // Both bounds are read as unsigned 32-bit values.
                if (i == 0) return detail::assign(o.minimum, typed::read_u32(v));
                if (i == 1)
                    return detail::assign(o.maximum,
                                          typed::read_optional(v, [](const Item& x) { return typed::read_u32(x); }));
                return read_child_into(o.child, v, streamed);
            });
        }
        // A Subrecord takes a signature at index 0 and a boxed payload node at index 1.
        case T::Subrecord: {
            static constexpr Member members[] = {{"signature", req}, {"payload", req}};
            return read_members<NodeKind::Subrecord>(entries, members, [&](auto& o, std::size_t i, const Item& v) {
                if (i == 0) return detail::assign(o.signature, read_signature(v));
                return read_child_into(o.payload, v, streamed);
            });
        }
        // A Primitive's type may already have been read by the direct reader.
        case T::Primitive: {
            static constexpr Member members[] = {{"primitive", req}};
            return read_members<NodeKind::Primitive>(entries, members, [&](auto& o, std::size_t, const Item& v) {
                if (streamed && &v == &kStreamedValue) {
                    o.primitive = std::move(*streamed->primitive);
                    // Spelled out as DecodeResult<void> so the lambda's deduced return type
                    // matches detail::assign's result in the other branch; a bare `{}` would not
                    // deduce.
                    return DecodeResult<void>{};
                }
                return detail::assign(o.primitive, read_primitive_type(v));
            });
        }
        // Index 0 is the field list, which may come pre-read. Index 1 is optional_from, an
        // unsigned 32-bit value.
        case T::OptionalStruct: {
            static constexpr Member members[] = {{"fields", req}, {"optional_from", req}};
            return read_members<NodeKind::OptionalStruct>(entries, members, [&](auto& o, std::size_t i, const Item& v) {
                if (i == 0) return read_nodes_into(o.fields, v, streamed);
                return detail::assign(o.optional_from, typed::read_u32(v));
            });
        }
        // The element node comes first and the count second; the count is parsed by
        // read_array_count.
        case T::Array: {
            static constexpr Member members[] = {{"element", req}, {"count", req}};
            return read_members<NodeKind::Array>(entries, members, [&](auto& o, std::size_t i, const Item& v) {
                if (i == 0) return read_child_into(o.element, v, streamed);
                return detail::assign(o.count, read_array_count(v));
            });
        }
        // The decoder is plain text. The configuration is converted to JSON by read_configuration.
        case T::Custom: {
            static constexpr Member members[] = {{"decoder", req}, {"configuration", req}};
            return read_members<NodeKind::Custom>(entries, members, [&](auto& o, std::size_t i, const Item& v) {
                if (i == 0) return detail::assign(o.decoder, typed::read_text(v));
                return detail::assign(o.configuration, read_configuration(v));
            });
        }
        // A Compressed node takes the algorithm as text at index 0 and the child at index 1.
        case T::Compressed: {
            static constexpr Member members[] = {{"algorithm", req}, {"child", req}};
            return read_members<NodeKind::Compressed>(entries, members, [&](auto& o, std::size_t i, const Item& v) {
                if (i == 0) return detail::assign(o.algorithm, typed::read_text(v));
                return read_child_into(o.child, v, streamed);
            });
        }
        // The terminator must fit in one byte (read_u8). The child node comes at index 1.
        case T::Terminated: {
            static constexpr Member members[] = {{"terminator", req}, {"child", req}};
            return read_members<NodeKind::Terminated>(entries, members, [&](auto& o, std::size_t i, const Item& v) {
                if (i == 0) return detail::assign(o.terminator, typed::read_u8(v));
                return read_child_into(o.child, v, streamed);
            });
        }
        // A Reference takes only the target's text.
        case T::Reference: {
            static constexpr Member members[] = {{"target", req}};
            return read_members<NodeKind::Reference>(entries, members, [&](auto& o, std::size_t, const Item& v) {
                return detail::assign(o.target, typed::read_text(v));
            });
        }
    }
    // Reached only for a tag value that none of the cases above handles.
    return std::unexpected(typed::custom("unknown schema node kind"));
}

// One of the node's own keys, read from the stream.
DecodeResult<void> read_root_own_key(cbor::Reader& reader, std::size_t k, SchemaNode& node) {
    // `k` is a NodeKey from node_key_index; the reader is positioned at that key's value.
    switch (k) {
        case kId: return detail::assign(node.id, reader.read_u32());
        case kPath: return detail::assign(node.path, reader.read_string());
        case kName: return detail::assign(node.name, reader.read_string());
        case kRequired: return detail::assign(node.required, reader.read_bool());
        // The priority is read as an enum name from the stream, then looked up just as a buffered
        // text value would be.
        case kPriority: {
            auto name = reader.read_enum_name();
            if (!name) return std::unexpected(std::move(name.error()));
            return detail::assign(node.conflict_priority, priority_from_text(name->name));
        }
        // Only kCondition reaches here. A null leaves node.condition as constructed; any other
        // value is read as an expression from the same position.
        default: {
            auto null = reader.read_null();
            if (!null) return std::unexpected(std::move(null.error()));
            if (!*null) {
                auto e = read_expression(reader);
                if (!e) return std::unexpected(std::move(e.error()));
                node.condition = std::move(*e);
            }
            return {};
        }
    }
}

}  // namespace node_reading

// Order matters in this pass: "kind" may stand after the fields it governs, so it is found before
// any field is read.
DecodeResult<SchemaNodeKind> read_node_kind(std::span<const EntryRef> entries) {
    // First pass: the tag, wherever it stands. Every other entry goes to the second pass.
    std::optional<std::size_t> tag;
    typed::EntryList rest;
    // At most every entry lands in `rest`, so one reservation covers all of them.
    rest.reserve(entries.size());
    for (const EntryRef& e : entries) {
        if (e.key->is_name("kind")) {
            // A second "kind" fails even if it names the same kind.
            if (tag) return std::unexpected(typed::duplicate_field("kind"));
            // Yields the index of the matched name in names(). That index is then cast to Kind, so
            // the order of names() must match the enumerator order of Kind.
            auto v = typed::read_variant_identifier(*e.value, SchemaNodeKind::names());
            if (!v) return std::unexpected(std::move(v.error()));
            tag = *v;
        } else {
            rest.push_back(e);
        }
    }
    if (!tag) return std::unexpected(typed::missing_field("kind"));
    // No Streamed is passed, so every value is read from its item. Example: entries {"children":
    // […], "kind": "Sequence"} give tag Sequence and rest = [children].
    auto value = read_kind_fields(static_cast<SchemaNodeKind::Kind>(*tag), rest);
    if (!value) return std::unexpected(std::move(value.error()));
    return SchemaNodeKind{std::move(*value)};
}

// Own keys are read as they come. Everything else is held as pointers into `item`, which must
// outlive the read_node_kind call below.
DecodeResult<SchemaNode> read_node(const Item& item) {
    if (!item.is_map()) return std::unexpected(typed::invalid_type(item, "struct SchemaNode"));
    SchemaNode node;
    // One flag per NodeKey, used for duplicate detection and for the required-key check.
    std::array<bool, 6> seen{};
    typed::EntryList kept;
    kept.reserve(item.map_size());
    for (std::size_t i = 0; i < item.map_size(); ++i) {
        const Item& key = item.key(i);
        const Item& value = item.value(i);
        std::optional<std::size_t> k;
        // Text and byte keys are matched by name. Unsigned keys pass straight to the kind. Any
        // other key type fails.
        switch (key.kind()) {
            case Item::Kind::Text:
            case Item::Kind::Bytes:
                k = node_key_index(key.as_string());
                break;
            case Item::Kind::Unsigned:
                break;  // a field index of the kind, never a node key
            default:
                return std::unexpected(typed::invalid_type(key, "field identifier"));
        }
        if (!k) {
            // Entries are kept in map order, so the kind sees its fields in stored order.
            kept.push_back({&key, &value});
            continue;
        }
        // A repeated own key fails on its second occurrence, before the value is read.
        if (seen[*k]) return std::unexpected(typed::duplicate_field(kNodeKeys[*k]));
        seen[*k] = true;
        // A default-constructed result is success, so the condition branch, which never sets `r`,
        // passes the check below.
        DecodeResult<void> r;
        switch (*k) {
            case node_reading::kId:
                r = detail::assign(node.id, typed::read_u32(value));
                break;
            case node_reading::kPath:
                r = detail::assign(node.path, typed::read_text(value));
                break;
            case node_reading::kName:
                r = detail::assign(node.name, typed::read_text(value));
                break;
            case node_reading::kRequired:
                r = detail::assign(node.required, typed::read_bool(value));
                break;
            case node_reading::kPriority:
                // Only a text value is looked up; any other value type, bytes included, fails as
                // an invalid type.
                if (value.kind() != Item::Kind::Text) return std::unexpected(typed::invalid_type(value, "string or map"));
                r = detail::assign(node.conflict_priority, priority_from_text(value.as_string()));
                break;
            case node_reading::kCondition:
                // A null condition leaves the node without one. An expression error returns at
                // once.
                if (!value.is_null()) {
                    auto e = read_expression(value);
                    if (!e) return std::unexpected(std::move(e.error()));
                    node.condition = std::move(*e);
                }
                break;
        }
        if (!r) return std::unexpected(std::move(r.error()));
    }
    // Required keys are checked before the kind, so a missing "id" is reported even when the kind
    // is also malformed.
    if (auto r = check_node_keys(seen); !r) return std::unexpected(std::move(r.error()));
    auto kind = read_node_kind(kept);
    if (!kind) return std::unexpected(std::move(kind.error()));
    node.kind = std::move(*kind);
    return node;
}

namespace {

// The streaming counterpart of read_node. Own keys are read directly into `node`, and every other
// value is buffered for read_node_kind.
DecodeResult<SchemaNode> read_root_node_fields(cbor::Reader& reader, cbor::Container& map) {
    SchemaNode node;
    std::array<bool, 6> seen{};
    std::vector<cbor::MapEntry> kept;
    for (;;) {
        auto more = reader.next(map);
        if (!more) return std::unexpected(std::move(more.error()));
        // next() reports false at the map's end, which ends the loop.
        if (!*more) break;
        auto id = reader.read_identifier();
        if (!id) return std::unexpected(std::move(id.error()));
        auto k = node_key_index(id->name);
        if (!k) {
            // Kept for the kind: the key as read, the value buffered (a tag anywhere inside fails).
            Item key = Item::borrow_string(id->is_bytes ? Item::Kind::Bytes : Item::Kind::Text, id->name.data(),
                                           id->name.size());
            // The value is buffered without being decoded, so the kind's fields can be read after
            // "kind" is found, wherever it stood.
            auto value = reader.buffer_view();
            if (!value) return std::unexpected(std::move(value.error()));
            kept.push_back({std::move(key), std::move(*value)});
            continue;
        }
        if (seen[*k]) return std::unexpected(typed::duplicate_field(kNodeKeys[*k]));
        seen[*k] = true;
        // Consumes exactly the key's value from the stream, leaving the reader at the next key.
        if (auto r = read_root_own_key(reader, *k, node); !r) return std::unexpected(std::move(r.error()));
    }
    if (auto r = check_node_keys(seen); !r) return std::unexpected(std::move(r.error()));
    typed::EntryList refs;
    refs.reserve(kept.size());
    // The refs point into `kept`, which is not modified after this point, so the addresses stay
    // valid.
    for (const auto& e : kept) refs.push_back({&e.key, &e.value});
    auto kind = read_node_kind(refs);
    if (!kind) return std::unexpected(std::move(kind.error()));
    node.kind = std::move(*kind);
    return node;
}

}  // namespace

DecodeResult<SchemaNode> read_root_node(cbor::Reader& reader, cbor::Container& map) {
    // The direct reader first; where it gives up, the general reader from the same place. Kept
    // values are read from borrowed buffers, given back once the node is formed.
    const cbor::Reader::State start = reader.save();
    // The container state is copied as well, because reading advances it along with the reader.
    const cbor::Container start_map = map;
    {
        // Scoped so that a node partly formed by a failed direct attempt is discarded before the
        // retry.
        SchemaNode node;
        if (read_root_node_direct(reader, map, node)) {
            reader.rewind_buffers(start.arena);
            return node;
        }
    }
    // Both the reader and `map` are reset, since the direct reader may leave either anywhere.
    reader.restore(start);
    map = start_map;
    auto node = read_root_node_fields(reader, map);
    // Buffers are given back on failure too, because the error result holds no buffered values.
    reader.rewind_buffers(start.arena);
    return node;
}

DecodeResult<UnionSelector> read_union_selector(const Item& item) {
    // An expression is tried first; its error is discarded, and the input is then tried as the
    // callback form.
    if (auto e = read_expression(item)) return UnionSelector{std::move(*e)};
    // The callback form: a map naming "callback_id" (or field 0) exactly once.
    auto no_match = [] {
        return std::unexpected(typed::custom("data did not match any variant of untagged enum UnionSelector"));
    };
    if (!item.is_map()) return no_match();
    std::optional<std::string> callback_id;
    for (std::size_t i = 0; i < item.map_size(); ++i) {
        const Item& key = item.key(i);
        bool names_id = false;
        // Text or byte keys match "callback_id"; an unsigned key matches when it is 0. Other keys
        // are skipped, and any other key type is a mismatch.
        switch (key.kind()) {
            case Item::Kind::Text:
            case Item::Kind::Bytes:
                names_id = key.as_string() == "callback_id";
                break;
            case Item::Kind::Unsigned:
                names_id = key.as_unsigned() == 0;
                break;
            default:
                return no_match();
        }
        if (!names_id) continue;
        // Example: {0: "a", "callback_id": "b"} names the id twice and does not match.
        if (callback_id) return no_match();
        auto text = typed::read_text(item.value(i));
        // A non-text id value is reported as a mismatch, not as its own type error.
        if (!text) return no_match();
        callback_id = std::move(*text);
    }
    if (!callback_id) return no_match();
    return UnionSelector{UnionSelector::Callback{std::move(*callback_id)}};
}

// Converts a CBOR item recursively to JSON. Nested arrays and maps go through this same function,
// and the first failure anywhere aborts the whole value.
DecodeResult<nlohmann::json> read_configuration(const Item& item) {
    switch (item.kind()) {
        case Item::Kind::Null:
            return nlohmann::json(nullptr);
        case Item::Kind::Bool:
            return nlohmann::json(item.as_bool());
        case Item::Kind::Text:
            return nlohmann::json(std::string(item.as_string()));
        case Item::Kind::Unsigned:
            return nlohmann::json(item.as_unsigned());
        case Item::Kind::Negative:
            return nlohmann::json(item.as_negative());
        case Item::Kind::Float:
            // JSON has no NaN or infinity, so those floats become null.
            if (!std::isfinite(item.as_float())) return nlohmann::json(nullptr);
            return nlohmann::json(item.as_float());
        case Item::Kind::Bytes:
            // Byte strings have no JSON counterpart and fail.
            return std::unexpected(typed::invalid_type(item, "any valid JSON value"));
        case Item::Kind::Array: {
            // An empty CBOR array gives [].
            nlohmann::json out = nlohmann::json::array();
            for (const Item& e : item.elements()) {
                auto v = read_configuration(e);
                if (!v) return v;
                out.push_back(std::move(*v));
            }
            return out;
        }
        case Item::Kind::Map: {
            // An empty CBOR map gives {}.
            nlohmann::json out = nlohmann::json::object();
            for (std::size_t i = 0; i < item.map_size(); ++i) {
                const Item& key = item.key(i);
                if (i == 0 && key.kind() != Item::Kind::Text)
                    return std::unexpected(typed::invalid_type(key, "a string key"));
                // Every key, including those after the first, is converted with typed::read_text.
                auto name = typed::read_text(key);
                if (!name) return std::unexpected(std::move(name.error()));
                auto v = read_configuration(item.value(i));
                if (!v) return v;
                out[*name] = std::move(*v);  // a repeated key replaces the earlier value
            }
            return out;
        }
    }
    // Reached only for an item type none of the cases handles; it yields null.
    return nlohmann::json(nullptr);
}

}  // namespace orvex::schema
