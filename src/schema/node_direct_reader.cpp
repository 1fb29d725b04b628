// The direct node reader.
//
// Buffering a record's root entries buffers every node below it, and each nested node is then read
// from its items. The direct reader instead takes nested nodes straight from the stream whenever
// the node map names its "kind" ahead of the member holding its child nodes (as package builders
// write them), and with them the common primitive types, conditions and selectors; other values are
// buffered and read by the item readers, as before. It takes only the plain form: definite-length
// maps and arrays (node maps also closed by a break), text keys, tags ("kind", "type", "op") first,
// each key once, no CBOR tags. Where a primitive type, condition or selector is in another form it
// is buffered instead; on anything else, and on every fault, the reader gives up, and the record's
// root is read again from its start by the general reader (node_reader.cpp), whose failures carry
// the exact messages and positions. So it never fails on its own, and where it succeeds the general
// reader would have formed the same node. Nesting levels are taken as buffering takes them, so the
// nesting limit falls where it did.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <optional>
#include <type_traits>

#include "schema/expression_reader.hpp"
#include "schema/node_reader.hpp"
#include "schema/node_reader_internal.hpp"
#include "schema/read_util.hpp"
#include "schema/types_reader.hpp"

namespace orvex::schema::node_reading {
namespace {

using cbor::DecodeError;
using cbor::DecodeResult;
using cbor::Item;
using typed::EntryRef;
using typed::Member;
using typed::Presence;

using Major = cbor::Header::Major;

// Byte equality of two texts, the length and first byte compared before the rest (keys and tag
// names are short and mostly differ at once).
[[gnu::always_inline]] inline bool same_text(std::string_view a, std::string_view b) noexcept {
    return a.size() == b.size() && (a.empty() || (a[0] == b[0] && std::memcmp(a.data(), b.data(), a.size()) == 0));
}

// The position of `name` among `names`, or names.size().
inline std::size_t index_of(std::span<const std::string_view> names, std::string_view name) noexcept {
    for (std::size_t i = 0; i < names.size(); ++i)
        if (same_text(names[i], name)) return i;
    return names.size();
}

// The member of a kind read straight from the stream: the one holding its child nodes (a list
// or one node), a primitive's type, or (set apart by the caller) a union's or selected choice's
// selector. An empty name: the kind has none.
struct NodeMember {
    enum class Form : std::uint8_t { List, Child, Primitive, Selector };
    std::string_view name;
    Form form = Form::Child;
};

NodeMember node_member(SchemaNodeKind::Kind tag) noexcept {
    using T = SchemaNodeKind::Kind;
    switch (tag) {
        case T::Sequence:
        case T::Unordered: return {"children", NodeMember::Form::List};
        case T::Choice:
        case T::SelectedChoice: return {"alternatives", NodeMember::Form::List};
        case T::Union: return {"variants", NodeMember::Form::List};
        case T::Struct:
        case T::OptionalStruct: return {"fields", NodeMember::Form::List};
        case T::Repeat:
        case T::Compressed:
        case T::Terminated: return {"child", NodeMember::Form::Child};
        case T::Subrecord: return {"payload", NodeMember::Form::Child};
        case T::Array: return {"element", NodeMember::Form::Child};
        case T::Primitive: return {"primitive", NodeMember::Form::Primitive};
        default: return {};
    }
}

class DirectReader {
public:
    explicit DirectReader(cbor::Reader& reader) noexcept : r_(reader) {}

    // The root's map, whose head has been read: own keys as the general reader reads them.
    bool root(cbor::Container& map, SchemaNode& out) {
        NodeState st;
        for (;;) {
            auto more = r_.next(map);
            if (!more) return false;
            if (!*more) break;
            auto id = r_.read_identifier();
            if (!id) return false;
            if (auto k = node_key_index(id->name)) {
                if (st.seen[*k]) return false;
                st.seen[*k] = true;
                if (!read_root_own_key(r_, *k, out)) return false;
            } else if (id->is_bytes || !member(id->name, st)) {
                return false;
            }
        }
        return finish(st, out);
    }

private:
    static constexpr std::size_t kMaxKept = 6;
    static constexpr std::uint8_t kFalse = 0xF4, kTrue = 0xF5, kNull = 0xF6, kIndefiniteMap = 0xBF, kBreak = 0xFF;
    struct NodeState {
        std::array<bool, 6> seen{};
        std::optional<SchemaNodeKind::Kind> tag;
        // The kind's entries, in stored order; a streamed one has no buffered value. Keys and
        // values are borrowed items (they own nothing), set before use and never destroyed.
        union Slot {
            Slot() noexcept {}
            ~Slot() {}
            Item item;
        };
        std::array<Slot, kMaxKept> keys;
        std::array<Slot, kMaxKept> values;
        std::array<bool, kMaxKept> is_streamed{};
        std::size_t kept = 0;
        std::uint32_t streamed_forms = 0;  // a bit per NodeMember::Form read directly
        Streamed streamed;
    };

    // A definite map or array, taking a nesting level: its count.
    bool begin(Major major, std::uint64_t& count) {
        return r_.take_head(major == Major::Map ? 5 : 4, count) && r_.take_level();
    }

    // A nested node: a map with text keys, of definite length or closed by a break (as package
    // builders that stream their nodes write them).
    bool node(SchemaNode& out) {
        std::uint64_t n = 0;
        const bool indefinite = r_.take_byte(kIndefiniteMap);
        if (indefinite ? !r_.take_level() : !begin(Major::Map, n)) return false;
        NodeState st;
        for (;;) {
            if (indefinite) {
                if (r_.take_byte(kBreak)) break;
            } else if (n-- == 0) {
                break;
            }
            std::string_view key;
            if (!r_.take_text(key)) return false;
            if (auto k = node_key_index(key)) {
                if (st.seen[*k]) return false;
                st.seen[*k] = true;
                if (!own_key(*k, out)) return false;
            } else if (!member(key, st)) {
                return false;
            }
        }
        r_.leave();
        return finish(st, out);
    }

    // A nested node's own key, taking only the forms the item readers accept.
    bool own_key(std::size_t k, SchemaNode& out) {
        switch (k) {
            case kId: {
                std::uint64_t v;
                if (!r_.take_head(0, v) || v > std::numeric_limits<std::uint32_t>::max()) return false;
                out.id = std::uint32_t(v);
                return true;
            }
            case kPath:
            case kName: {
                std::string_view t;
                if (!r_.take_text(t)) return false;
                (k == kPath ? out.path : out.name).assign(t);
                return true;
            }
            case kRequired:
                if (r_.take_byte(kFalse)) {
                    out.required = false;
                    return true;
                }
                if (!r_.take_byte(kTrue)) return false;
                out.required = true;
                return true;
            case kPriority: {
                std::string_view t;
                if (!r_.take_text(t)) return false;
                const std::size_t p = index_of(conflict_priority_names(), t);
                if (p == conflict_priority_names().size()) return false;
                out.conflict_priority = ConflictPriority(p);
                return true;
            }
            default: {
                if (r_.take_byte(kNull)) return true;
                const cbor::Reader::State at = r_.save();
                if (Expression e; expression(e)) {
                    out.condition = std::move(e);
                    return true;
                }
                r_.restore(at);
                auto v = r_.buffer_view();
                if (!v) return false;
                if (v->is_null()) return true;  // undefined
                auto e = read_expression(*v);
                if (!e) return false;
                out.condition = std::move(*e);
                return true;
            }
        }
    }

    // An entry that is not one of the node's own keys: the tag, the child nodes once the tag is
    // known, or a value kept buffered for the kind reader.
    bool member(std::string_view key, NodeState& st) {
        if (same_text(key, "kind")) {
            std::string_view name;
            if (st.tag || !r_.take_text(name)) return false;
            const std::size_t t = index_of(SchemaNodeKind::names(), name);
            if (t == SchemaNodeKind::kCount) return false;
            st.tag = static_cast<SchemaNodeKind::Kind>(t);
            return true;
        }
        if (st.kept == kMaxKept) return false;
        const std::size_t i = st.kept++;
        new (&st.keys[i].item) Item(Item::borrow_string(Item::Kind::Text, key.data(), key.size()));
        if (st.tag) {
            NodeMember m = node_member(*st.tag);
            if ((*st.tag == SchemaNodeKind::Kind::Union || *st.tag == SchemaNodeKind::Kind::SelectedChoice) &&
                same_text(key, "selector"))
                m = {"selector", NodeMember::Form::Selector};
            if (!m.name.empty() && same_text(key, m.name)) {
                const std::uint32_t bit = 1u << unsigned(m.form);
                if (st.streamed_forms & bit) return false;
                bool direct = true;
                const cbor::Reader::State at = r_.save();
                switch (m.form) {
                    case NodeMember::Form::List: direct = node_list(st.streamed.nodes); break;
                    case NodeMember::Form::Child: direct = node(st.streamed.child.emplace()); break;
                    case NodeMember::Form::Primitive: direct = primitive(st.streamed.primitive.emplace()); break;
                    case NodeMember::Form::Selector: {
                        Expression e;
                        direct = expression(e);
                        if (direct) st.streamed.selector.emplace(UnionSelector{std::move(e)});
                        break;
                    }
                }
                if (direct) {
                    st.streamed_forms |= bit;
                    st.is_streamed[i] = true;
                    return true;
                }
                // Node lists and children have no other form; the other members are buffered.
                if (m.form == NodeMember::Form::List || m.form == NodeMember::Form::Child) return false;
                r_.restore(at);
            }
        }
        auto v = r_.buffer_view();
        if (!v) return false;
        new (&st.values[i].item) Item(std::move(*v));
        return true;
    }

    bool node_list(std::vector<SchemaNode>& out) {
        std::uint64_t n;
        if (!begin(Major::Array, n)) return false;
        // A node takes well over 16 bytes: the count is trusted only that far.
        out.reserve(std::size_t(std::min<std::uint64_t>(n, r_.remaining() / 16)));
        for (; n != 0; --n) {
            if (!node(out.emplace_back())) return false;
        }
        r_.leave();
        return true;
    }

    // A primitive type given as a map that names its "type" first, of the kinds packages hold
    // most (integer, float, form id, enumeration, flags), in the plain form. False for anything
    // else, which is then buffered.
    bool primitive(PrimitiveType& out) {
        using PrimitiveKind = PrimitiveType::Kind;
        std::uint64_t n;
        if (!begin(Major::Map, n) || n == 0) return false;
        std::string_view key, type;
        if (!r_.take_text(key) || !same_text(key, "type") || !r_.take_text(type)) return false;
        const std::size_t t = index_of(kPrimitiveTypeNames, type);
        if (t == kPrimitiveTypeNames.size()) return false;
        const auto kind = PrimitiveKind(t);
        // The members: each read once, the required ones present.
        std::uint32_t seen = 0;
        auto first = [&](std::uint32_t bit) {
            if (seen & bit) return false;
            seen |= bit;
            return true;
        };
        switch (kind) {
            case PrimitiveKind::Integer: {
                primitive::Integer v;
                for (--n; n != 0; --n) {
                    if (!r_.take_text(key) || !same_text(key, "integer") || !first(1) || !integer_type(v.integer)) return false;
                }
                if (seen != 1) return false;
                out.value = v;
                break;
            }
            case PrimitiveKind::Float: {
                primitive::Float v;
                for (--n; n != 0; --n) {
                    if (!r_.take_text(key)) return false;
                    bool ok;
                    if (same_text(key, "width")) {
                        ok = first(1) && u8(v.width);
                    } else if (same_text(key, "byte_order")) {
                        ok = first(2) && byte_order(v.byte_order);
                    } else if (same_text(key, "scale")) {
                        ok = first(4) && f64(v.scale);
                    } else if (same_text(key, "digits")) {
                        ok = first(8) && i32(v.digits);
                    } else {
                        ok = false;
                    }
                    if (!ok) return false;
                }
                if ((seen & 3) != 3) return false;
                out.value = v;
                break;
            }
            case PrimitiveKind::FormId: {
                primitive::FormId v;
                for (--n; n != 0; --n) {
                    if (!r_.take_text(key) || !same_text(key, "targets") || !first(1) || !signatures(v.targets)) return false;
                }
                if (seen != 1) return false;
                out.value = std::move(v);
                break;
            }
            case PrimitiveKind::Enumeration:
            case PrimitiveKind::Flags: {
                const bool is_enum = kind == PrimitiveKind::Enumeration;
                const std::string_view list_key = is_enum ? "values" : "bits";
                IntegerType integer;
                NamedValues<std::int64_t> values;
                NamedValues<std::uint8_t> bits;
                for (--n; n != 0; --n) {
                    if (!r_.take_text(key)) return false;
                    bool ok;
                    if (same_text(key, "integer")) {
                        ok = first(1) && integer_type(integer);
                    } else if (key == list_key) {
                        ok = first(2) && (is_enum ? named_values(values) : named_values(bits));
                    } else {
                        ok = false;
                    }
                    if (!ok) return false;
                }
                if (seen != 3) return false;
                if (is_enum) {
                    out.value = primitive::Enumeration{integer, std::move(values)};
                } else {
                    out.value = primitive::Flags{integer, std::move(bits)};
                }
                break;
            }
            default: return false;
        }
        r_.leave();
        return true;
    }

    // An integer type as a map of its three members.
    bool integer_type(IntegerType& out) {
        std::uint64_t n;
        if (!begin(Major::Map, n)) return false;
        std::uint32_t seen = 0;
        for (; n != 0; --n) {
            std::string_view key;
            if (!r_.take_text(key)) return false;
            std::uint32_t bit;
            bool ok;
            if (same_text(key, "width")) {
                bit = 1;
                ok = u8(out.width);
            } else if (same_text(key, "signed")) {
                bit = 2;
                ok = boolean(out.is_signed);
            } else if (same_text(key, "byte_order")) {
                bit = 4;
                ok = byte_order(out.byte_order);
            } else {
                return false;
            }
            if (!ok || (seen & bit)) return false;
            seen |= bit;
        }
        r_.leave();
        return seen == 7;
    }

    // An expression given as maps that name their "op" first, of the operations conditions and
    // selectors use, in the plain form. False for anything else.
    bool expression(Expression& out) {
        using Op = Expression::Op;
        std::uint64_t n;
        if (!begin(Major::Map, n) || n == 0) return false;
        std::string_view key, name;
        if (!r_.take_text(key) || !same_text(key, "op") || !r_.take_text(name)) return false;
        const std::size_t o = index_of(kExpressionOpNames, name);
        if (o == kExpressionOpNames.size()) return false;
        --n;
        bool ok;
        switch (Op(o)) {
            case Op::Bool: {
                expr::Bool v;
                ok = members<1>(n, {"value"}, [&](std::size_t) { return boolean(v.value); });
                out.node = v;
                break;
            }
            case Op::Int: {
                expr::Int v;
                ok = members<1>(n, {"value"}, [&](std::size_t) { return i64(v.value); });
                out.node = v;
                break;
            }
            case Op::PayloadLength:
                ok = n == 0;
                out.node = expr::PayloadLength{};
                break;
            case Op::FormVersion:
                ok = n == 0;
                out.node = expr::FormVersion{};
                break;
            case Op::ReadUnsigned: {
                expr::ReadUnsigned v;
                ok = members<2>(n, {"offset", "width"}, [&](std::size_t i) {
                    if (i == 1) return u8(v.width);
                    std::uint64_t x;
                    if (!r_.take_head(0, x) || x > std::numeric_limits<std::uint32_t>::max()) return false;
                    v.offset = std::uint32_t(x);
                    return true;
                });
                out.node = v;
                break;
            }
            case Op::ReadField: {
                expr::ReadField v;
                ok = members<1>(n, {"path"}, [&](std::size_t) {
                    std::string_view t;
                    if (!r_.take_text(t)) return false;
                    v.path.assign(t);
                    return true;
                });
                out.node = std::move(v);
                break;
            }
            case Op::Equal: ok = binary<expr::Equal>(n, out); break;
            case Op::NotEqual: ok = binary<expr::NotEqual>(n, out); break;
            case Op::LessThan: ok = binary<expr::LessThan>(n, out); break;
            case Op::Add: ok = binary<expr::Add>(n, out); break;
            case Op::Subtract: ok = binary<expr::Subtract>(n, out); break;
            case Op::Multiply: ok = binary<expr::Multiply>(n, out); break;
            case Op::Divide: ok = binary<expr::Divide>(n, out); break;
            case Op::Not: {
                expr::Not v;
                ok = members<1>(n, {"value"}, [&](std::size_t) { return expression(*v.value); });
                out.node = std::move(v);
                break;
            }
            case Op::BitCount: {
                expr::BitCount v;
                ok = members<1>(n, {"value"}, [&](std::size_t) { return expression(*v.value); });
                out.node = std::move(v);
                break;
            }
            case Op::BitSet: {
                expr::BitSet v;
                ok = members<2>(n, {"value", "bit"},
                                [&](std::size_t i) { return i == 0 ? expression(*v.value) : u8(v.bit); });
                out.node = std::move(v);
                break;
            }
            case Op::Select: {
                expr::Select v;
                ok = members<3>(n, {"condition", "if_true", "if_false"}, [&](std::size_t i) {
                    return expression(i == 0 ? *v.condition : i == 1 ? *v.if_true : *v.if_false);
                });
                out.node = std::move(v);
                break;
            }
            default: return false;
        }
        if (!ok) return false;
        r_.leave();
        return true;
    }

    template <class T>
    bool binary(std::uint64_t n, Expression& out) {
        T v;
        if (!members<2>(n, {"left", "right"}, [&](std::size_t i) { return expression(i == 0 ? *v.left : *v.right); }))
            return false;
        out.node = std::move(v);
        return true;
    }

    // The `n` remaining entries of a map: each key one of `names`, once, all of them present;
    // `read(index)` reads the value.
    template <std::size_t N, class F>
    bool members(std::uint64_t n, const std::array<std::string_view, N>& names, F&& read) {
        std::uint32_t seen = 0;
        for (; n != 0; --n) {
            std::string_view key;
            if (!r_.take_text(key)) return false;
            const std::size_t i = index_of(names, key);
            if (i == N || (seen & (1u << i)) || !read(i)) return false;
            seen |= 1u << i;
        }
        return seen == (1u << N) - 1;
    }

    bool i64(std::int64_t& out) {
        std::uint64_t v;
        const bool negative = !r_.take_head(0, v);
        if (negative && !r_.take_head(1, v)) return false;
        if (v > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
        out = negative ? -1 - std::int64_t(v) : std::int64_t(v);
        return true;
    }

    bool u8(std::uint8_t& out) {
        std::uint64_t v;
        if (!r_.take_head(0, v) || v > 0xFF) return false;
        out = std::uint8_t(v);
        return true;
    }

    bool i32(std::int32_t& out) {
        std::uint64_t v;
        if (r_.take_head(0, v)) {
            if (v > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return false;
            out = std::int32_t(v);
            return true;
        }
        // -1 - v down to the smallest i32.
        if (!r_.take_head(1, v) || v > std::uint64_t(std::numeric_limits<std::int32_t>::max())) return false;
        out = std::int32_t(-1 - std::int64_t(v));
        return true;
    }

    // A float of any precision, or an unsigned integer taken as the nearest double.
    bool f64(double& out) {
        std::uint64_t v;
        if (r_.take_head(0, v)) {
            out = double(v);
            return true;
        }
        if (r_.remaining() == 0 || !r_.next_is_float()) return false;
        auto h = r_.pull();
        if (!h || h->major != Major::Float) return false;
        out = h->number;
        return true;
    }

    bool boolean(bool& out) {
        if (r_.take_byte(kFalse)) {
            out = false;
            return true;
        }
        if (!r_.take_byte(kTrue)) return false;
        out = true;
        return true;
    }

    bool byte_order(ByteOrder& out) {
        std::string_view name;
        if (!r_.take_text(name)) return false;
        const std::size_t b = index_of(kByteOrderNames, name);
        if (b == kByteOrderNames.size()) return false;
        out = ByteOrder(b);
        return true;
    }

    // A list of signatures, each an array of four bytes.
    bool signatures(std::vector<SchemaSignature>& out) {
        std::uint64_t n;
        if (!begin(Major::Array, n)) return false;
        // A signature takes at least five bytes.
        out.reserve(std::size_t(std::min<std::uint64_t>(n, r_.remaining() / 5)));
        for (; n != 0; --n) {
            std::uint64_t four;
            if (!begin(Major::Array, four) || four != 4) return false;
            SchemaSignature& sig = out.emplace_back();
            for (std::uint8_t& b : sig.bytes)
                if (!u8(b)) return false;
            r_.leave();
        }
        r_.leave();
        return true;
    }

    // A list of [number, text] pairs, the numbers in the range of T. The pairs are gathered
    // first, so that the list takes its storage in one piece.
    template <class T>
    bool named_values(NamedValues<T>& out) {
        std::uint64_t n;
        if (!begin(Major::Array, n)) return false;
        std::size_t count = 0;
        for (; n != 0; --n) {
            std::uint64_t two, number;
            if (!begin(Major::Array, two) || two != 2) return false;
            std::int64_t value;
            if (r_.take_head(0, number)) {
                if (number > std::uint64_t(std::numeric_limits<T>::max())) return false;
                value = std::int64_t(number);
            } else if (std::is_signed_v<T> && r_.take_head(1, number)) {
                if (number > std::uint64_t(std::numeric_limits<std::int64_t>::max())) return false;
                value = -1 - std::int64_t(number);
                if (value < std::int64_t(std::numeric_limits<T>::min())) return false;
            } else {
                return false;
            }
            std::string_view name;
            if (!r_.take_text(name)) return false;
            // Grown as pairs are read, never ahead of them.
            if (count == pairs_.size()) pairs_.resize(std::max<std::size_t>(64, 2 * count));
            pairs_[count++] = {value, name};
            r_.leave();
        }
        r_.leave();
        out.append(std::span<const std::pair<std::int64_t, std::string_view>>(pairs_.data(), count));
        return true;
    }

    bool finish(NodeState& st, SchemaNode& out) {
        if (!check_node_keys(st.seen) || !st.tag) return false;
        if (assemble(st, out)) return true;
        typed::EntryList refs;
        refs.reserve(st.kept);
        for (std::size_t i = 0; i < st.kept; ++i)
            refs.push_back({&st.keys[i].item, st.is_streamed[i] ? &kStreamedValue : &st.values[i].item});
        auto value = read_kind_fields(*st.tag, refs, &st.streamed);
        if (!value) return false;
        out.kind = SchemaNodeKind{std::move(*value)};
        return true;
    }

    // The common kinds whose entries are exactly their members, each read directly (a
    // subrecord's signature buffered): the kind is formed in place, as the kind reader forms it.
    // False for anything else, which the kind reader takes.
    bool assemble(NodeState& st, SchemaNode& out) {
        using NodeKind = SchemaNodeKind;
        using T = NodeKind::Kind;
        auto& v = out.kind.value;
        Streamed& s = st.streamed;
        std::size_t streamed = 0;
        for (std::size_t i = 0; i < st.kept; ++i) streamed += st.is_streamed[i];
        switch (*st.tag) {
            case T::Sequence:
            case T::Unordered:
            case T::Struct:
            case T::Choice:
                if (st.kept != 1 || streamed != 1) return false;
                if (*st.tag == T::Sequence) v.emplace<NodeKind::Sequence>(NodeKind::Sequence{std::move(s.nodes)});
                if (*st.tag == T::Unordered) v.emplace<NodeKind::Unordered>(NodeKind::Unordered{std::move(s.nodes)});
                if (*st.tag == T::Struct) v.emplace<NodeKind::Struct>(NodeKind::Struct{std::move(s.nodes)});
                if (*st.tag == T::Choice) v.emplace<NodeKind::Choice>(NodeKind::Choice{std::move(s.nodes)});
                return true;
            case T::Union:
            case T::SelectedChoice:
                if (st.kept != 2 || streamed != 2) return false;
                if (*st.tag == T::Union) {
                    v.emplace<NodeKind::Union>(NodeKind::Union{std::move(*s.selector), std::move(s.nodes)});
                } else {
                    v.emplace<NodeKind::SelectedChoice>(NodeKind::SelectedChoice{std::move(*s.selector), std::move(s.nodes)});
                }
                return true;
            case T::Primitive:
                if (st.kept != 1 || streamed != 1) return false;
                v.emplace<NodeKind::Primitive>(NodeKind::Primitive{std::move(*s.primitive)});
                return true;
            case T::Subrecord: {
                if (st.kept != 2 || streamed != 1) return false;
                const std::size_t sig = st.is_streamed[0] ? 1 : 0;
                if (!st.keys[sig].item.is_name("signature")) return false;
                auto signature = read_signature(st.values[sig].item);
                if (!signature) return false;
                v.emplace<NodeKind::Subrecord>(NodeKind::Subrecord{*signature, std::move(*s.child)});
                return true;
            }
            default: return false;
        }
    }

    cbor::Reader& r_;
    std::vector<std::pair<std::int64_t, std::string_view>> pairs_;  // reused from list to list
};

}  // namespace

bool read_root_node_direct(cbor::Reader& reader, cbor::Container& map, SchemaNode& out) {
    return DirectReader(reader).root(map, out);
}

}  // namespace orvex::schema::node_reading
