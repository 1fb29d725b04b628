/*
 * Works out the byte layout of schema nodes: it loads and stores unsigned integers of any width
 * and byte order, decodes and encodes packed integers of 1, 2 or 4 bytes, reads string length
 * prefixes and array count prefixes, and computes sizes and offsets wherever the schema fixes
 * them. Sizes feed offsets: fixed_offset sums fixed_place_size over the struct fields before the
 * one holding a path, and resolve_forward_reads walks fields the same way to locate the primitive
 * a selector reads. Selector reads that reach past a given length are replaced by integer
 * constants taken from a field map. find_containing_subrecord walks children through each_child to
 * find the innermost subrecord above a path.
 */
#include "semantic/layout.hpp"

#include "semantic/value.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

namespace orvex::semantic {

namespace {

using schema::ByteOrder;
using schema::SchemaNode;
using NodeKind = schema::SchemaNodeKind;
namespace prim = schema::primitive;

// The size of a primitive that does not depend on the bytes, or none. Inlined into its callers:
// as a call its optional answer goes through memory and stalls the load that reads it back.
[[gnu::always_inline]] inline std::optional<std::uint64_t> fixed_primitive_size(const schema::PrimitiveType& t) noexcept {
    // Packed unsigned values have no fixed size because their width comes from the tag in the
    // first byte.
    switch (t.kind()) {
        case schema::PrimitiveType::Kind::PackedUnsigned:
            return std::nullopt;
        case schema::PrimitiveType::Kind::String: {
            const auto& s = std::get_if<prim::String>(&t.value)->string;
            // A localizable string, or one without a fixed length, has no fixed size; for example,
            // fixed_length 4 with a trailing terminator gives 5.
            if (is_localizable(s) || !s.fixed_length) return std::nullopt;
            return std::uint64_t(*s.fixed_length) + (s.trailing_terminator ? 1 : 0);
        }
        case schema::PrimitiveType::Kind::Bytes: {
            const auto& b = *std::get_if<prim::Bytes>(&t.value);
            if (!b.length) return std::nullopt;
            return *b.length;
        }
        case schema::PrimitiveType::Kind::Unused:
            return std::get_if<prim::Unused>(&t.value)->length;
        // Every other primitive kind takes whatever fixed_number_width answers for it.
        default:
            return fixed_number_width(t);
    }
}

// Calls `f(at, read)` for every byte read of the expression, depth first.
template <class F>
void each_read(schema::Expression& e, const F& f) {
    // Expression kinds not named below are leaves and are not walked; each ReadUnsigned is passed
    // together with its enclosing Expression so that a caller can replace it in place.
    std::visit(
        [&](auto& x) {
            using T = std::decay_t<decltype(x)>;
            namespace ex = schema::expr;
            if constexpr (std::is_same_v<T, ex::ReadUnsigned>) {
                f(e, x);
            } else if constexpr (std::is_base_of_v<ex::Binary, T>) {
                each_read(*x.left, f);
                each_read(*x.right, f);
            } else if constexpr (std::is_same_v<T, ex::And> || std::is_same_v<T, ex::Or>) {
                for (auto& v : x.values) each_read(v, f);
            } else if constexpr (std::is_same_v<T, ex::BitSet> || std::is_same_v<T, ex::Not> ||
                                 std::is_same_v<T, ex::BitCount> || std::is_same_v<T, ex::IntegerLookup>) {
                each_read(*x.value, f);
            } else if constexpr (std::is_same_v<T, ex::Select>) {
                each_read(*x.condition, f);
                each_read(*x.if_true, f);
                each_read(*x.if_false, f);
            }
        },
        e.node);
}

// Whether a little-endian read of `width` bytes takes a value of the type whole.
bool read_fits(const schema::PrimitiveType& t, std::uint8_t width) noexcept {
    // A forward read is taken little-endian, so an integer fits only if its width matches exactly
    // and it is stored little-endian.
    const auto little = [&](const schema::IntegerType& i) {
        return i.width == width && i.byte_order == ByteOrder::LittleEndian;
    };
    switch (t.kind()) {
        case schema::PrimitiveType::Kind::Integer:
            return little(std::get<prim::Integer>(t.value).integer);
        case schema::PrimitiveType::Kind::Enumeration:
            return little(std::get<prim::Enumeration>(t.value).integer);
        case schema::PrimitiveType::Kind::Flags:
            return little(std::get<prim::Flags>(t.value).integer);
        case schema::PrimitiveType::Kind::FormId:
            // A FormId fits only a read of exactly 4 bytes.
            return width == 4;
        default:
            return false;
    }
}

}  // namespace

// ---- Integers ----

std::uint64_t load_unsigned_any(std::span<const std::uint8_t> data, std::uint8_t width, ByteOrder order) noexcept {
    // `data` must hold at least `width` bytes. Little-endian starts from the last byte, so bytes
    // 01 02 with width 2 give 0x0201 little-endian and 0x0102 big-endian.
    std::uint64_t v = 0;
    if (order == ByteOrder::LittleEndian) {
        for (std::uint8_t i = width; i > 0; --i) v = (v << 8) | data[i - 1];
    } else {
        for (std::uint8_t i = 0; i < width; ++i) v = (v << 8) | data[i];
    }
    return v;
}

void store_unsigned(std::uint8_t* out, std::uint64_t value, std::uint8_t width, ByteOrder order) noexcept {
    // Byte i carries bits 8i to 8i+7 and is placed at i (little-endian) or at width-1-i
    // (big-endian); bits above 8*width are dropped. For example, 0x0201 with width 2 big-endian
    // writes 02 01.
    for (std::uint8_t i = 0; i < width; ++i) {
        const auto byte = static_cast<std::uint8_t>(value >> (8 * i));
        out[order == ByteOrder::LittleEndian ? i : width - 1 - i] = byte;
    }
}

SemanticError decode_length_error(std::string_view path, std::uint64_t expected, std::uint64_t actual) {
    return decode_errors::fail(path, fmt::format("expected {} bytes, got {}", expected, actual));
}

SemanticError integer_width_error(std::string_view path, std::uint8_t width) {
    return decode_errors::fail(path, fmt::format("unsupported integer width {}", width));
}

SemanticResult<std::uint64_t> integer_as_u64(const schema::IntegerType& integer, std::span<const std::uint8_t> data,
                                             std::string_view path) {
    // The length is checked before the width, so data of the wrong size always reports the length
    // error, even for an unsupported width.
    if (data.size() != integer.width) return std::unexpected(decode_length_error(path, integer.width, data.size()));
    if (!is_supported_integer_width(integer.width)) return std::unexpected(integer_width_error(path, integer.width));
    return load_unsigned(data, integer.width, integer.byte_order);
}

SemanticResult<std::int64_t> integer_as_i64(const schema::IntegerType& integer, std::span<const std::uint8_t> data,
                                            std::string_view path) {
    auto u = integer_as_u64(integer, data, path);
    if (!u) return std::unexpected(std::move(u.error()));
    // Signed values are sign-extended from their width; unsigned values above kI64Max cannot be
    // represented as i64 and are refused.
    if (integer.is_signed) return sign_extend(*u, integer.width);
    if (*u > kI64Max) return std::unexpected(decode_errors::fail(path, "unsigned integer exceeds i64"));
    return static_cast<std::int64_t>(*u);
}

// ---- Packed integers ----

SemanticResult<PackedUnsigned> decode_packed_unsigned(std::span<const std::uint8_t> input, std::string_view path) {
    if (input.empty()) return std::unexpected(decode_length_error(path, 1, 0));
    // The low two bits of the first byte select the size: 1 selects 2 bytes, 2 selects 4, and 0 or
    // 3 select 1. For example, bytes 05 01 have tag 1 and load as 0x0105 = 261, and 261 >> 2 gives
    // the value 65.
    const std::uint8_t tag = input[0] & 3u;
    const std::uint8_t size = tag == 1 ? 2 : tag == 2 ? 4 : 1;
    if (input.size() < size) return std::unexpected(decode_length_error(path, size, input.size()));
    return PackedUnsigned{load_unsigned(input, size, ByteOrder::LittleEndian) >> 2, size};
}

SemanticResult<void> encode_packed_unsigned(std::uint64_t v, std::string_view path, io::Bytes& out) {
    const std::size_t at = out.size();
    // This mirrors the decoder: the value is multiplied by 4 and the tag added, so 65 becomes 261
    // and is written as 05 01. Tag 3 is never written, and values of 2^30 or more are refused.
    if (v < 64) {
        out.push_back(static_cast<std::uint8_t>(v * 4));
    } else if (v < 16384) {
        out.resize(at + 2);
        store_unsigned(out.data() + at, v * 4 + 1, 2, ByteOrder::LittleEndian);
    } else if (v < (std::uint64_t(1) << 30)) {
        out.resize(at + 4);
        store_unsigned(out.data() + at, v * 4 + 2, 4, ByteOrder::LittleEndian);
    } else {
        return std::unexpected(SemanticError::encode_failed(std::string(path), "packed integer exceeds 30 bits"));
    }
    return {};
}

// ---- Prefixes and terminators ----

std::size_t until_zero(std::span<const std::uint8_t> bytes) noexcept {
    // The result is the index of the first zero byte, or the whole size if there is none. An empty
    // span returns 0 without calling memchr.
    if (bytes.empty()) return 0;
    const void* zero = std::memchr(bytes.data(), 0, bytes.size());
    return zero == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - bytes.data());
}

SemanticResult<std::uint32_t> read_string_length(std::uint8_t width, std::span<const std::uint8_t> data,
                                                 std::string_view path) {
    // Only prefixes of 1, 2 or 4 bytes are accepted, and they are always read little-endian.
    if (width != 1 && width != 2 && width != 4) {
        return std::unexpected(decode_errors::fail(path, fmt::format("unsupported string length prefix width {}", width)));
    }
    if (data.size() < width) return std::unexpected(decode_length_error(path, width, data.size()));
    return static_cast<std::uint32_t>(load_unsigned(data, width, ByteOrder::LittleEndian));
}

SemanticResult<std::uint64_t> decode_unsigned_integer(const schema::IntegerType& integer,
                                                      std::span<const std::uint8_t> input, std::string_view path) {
    // The input may be longer than the count; only its first `width` bytes are read.
    if (integer.is_signed) return std::unexpected(decode_errors::fail(path, "array count prefix must be unsigned"));
    if (input.size() < integer.width) return std::unexpected(decode_length_error(path, integer.width, input.size()));
    return integer_as_u64(integer, input.first(integer.width), path);
}

SemanticResult<std::uint64_t> array_prefix_size(std::uint64_t size, std::optional<std::uint8_t> terminator,
                                                std::span<const std::uint8_t> input, std::string_view path) {
    // `size` is the width of the count integer. With a terminator, the byte right after the count
    // must equal it: width 2 with terminator 0 requires input[2] == 0 and yields 3.
    if (!terminator) return size;
    if (size < input.size()) {
        const std::uint8_t found = input[size];
        if (found != *terminator) {
            return std::unexpected(
                decode_errors::fail(path, fmt::format("expected array prefix terminator 0x{:02X}, got 0x{:02X}", *terminator, found)));
        }
        return size + 1;
    }
    return std::unexpected(decode_errors::fail(path, "array count prefix is missing its terminator"));
}

// Gives the number of bytes the count itself occupies. A packed count takes 1 << tag bytes (1, 2
// or 4); tag 3 or empty input gives none. Count kinds not named below store nothing and give 0.
std::optional<std::uint64_t> stored_count_size(const schema::ArrayCount& count, std::span<const std::uint8_t> bytes) noexcept {
    namespace c = schema::count;
    const auto with = [](std::uint64_t size, std::optional<std::uint8_t> terminator) {
        return size + (terminator ? 1 : 0);
    };
    switch (count.kind()) {
        case schema::ArrayCount::Kind::Prefixed: {
            const auto& p = std::get<c::Prefixed>(count.value);
            return with(p.integer.width, p.terminator);
        }
        case schema::ArrayCount::Kind::SquaredPrefixed: {
            const auto& p = std::get<c::SquaredPrefixed>(count.value);
            return with(p.integer.width, p.terminator);
        }
        case schema::ArrayCount::Kind::PackedPrefixed: {
            if (bytes.empty() || (bytes[0] & 3) == 3) return std::nullopt;
            return with(std::uint64_t(1) << (bytes[0] & 3), std::get<c::PackedPrefixed>(count.value).terminator);
        }
        default:
            return 0;
    }
}

// ---- Sizes ----

std::optional<std::uint64_t> fixed_node_size(const SchemaNode& node) noexcept {
    // A struct's size is the sum of its fields' place sizes; any field without a fixed size, or an
    // overflowing sum, gives none.
    if (const auto* p = node.kind.get_if<NodeKind::Primitive>()) return fixed_primitive_size(p->primitive);
    if (const auto* s = node.kind.get_if<NodeKind::Struct>()) {
        std::uint64_t sum = 0;
        for (const auto& field : s->fields) {
            auto size = fixed_place_size(field);
            if (!size || __builtin_add_overflow(sum, *size, &sum)) return std::nullopt;
        }
        return sum;
    }
    if (const auto* a = node.kind.get_if<NodeKind::Array>()) {
        // Only an array with a fixed count has a size: the element's place size times the count,
        // provided it does not overflow.
        const auto* fixed = std::get_if<schema::count::Fixed>(&a->count.value);
        if (fixed == nullptr) return std::nullopt;
        auto size = fixed_place_size(*a->element);
        if (!size) return std::nullopt;
        std::uint64_t total = 0;
        if (__builtin_mul_overflow(*size, std::uint64_t(fixed->count), &total)) return std::nullopt;
        return total;
    }
    if (const auto* u = node.kind.get_if<NodeKind::Union>()) {
        // Every variant must have the same fixed size. A union with no variants gives none,
        // because `common` is never set.
        std::optional<std::uint64_t> common;
        for (const auto& v : u->variants) {
            auto size = fixed_place_size(v);
            if (!size || (common && *common != *size)) return std::nullopt;
            common = size;
        }
        return common;
    }
    if (const auto* t = node.kind.get_if<NodeKind::Terminated>()) {
        // A terminated node takes its child's size plus one terminator byte; the max guard keeps
        // that addition from wrapping.
        auto size = fixed_place_size(*t->child);
        if (!size || *size == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
        return *size + 1;
    }
    // Every other node kind (sequences, choices, repeats, subrecords and so on) has no fixed size.
    return std::nullopt;
}

std::optional<std::uint64_t> fixed_place_size(const SchemaNode& node) noexcept {
    // A node with a condition may be absent, so its place has no fixed size even when its kind has
    // one.
    if (node.condition) return std::nullopt;
    return fixed_node_size(node);
}

SemanticResult<std::uint64_t> node_data_size_with_resolver(const SchemaNode& node, std::span<const std::uint8_t> input,
                                                           bool localized_view) {
    // A non-primitive node takes all of the input it is given.
    const auto* p = node.kind.get_if<NodeKind::Primitive>();
    if (p == nullptr) return input.size();
    if (const auto* st = std::get_if<prim::String>(&p->primitive.value)) {
        const auto& s = st->string;
        const std::uint64_t t = s.trailing_terminator ? 1 : 0;
        // In the localized view, a localizable string occupies 4 bytes, whatever its other
        // settings.
        if (localized_view && is_localizable(s)) return 4;
        if (s.length_prefix) {
            auto n = read_string_length(s.length_prefix->width, input, node.path);
            if (!n) return std::unexpected(std::move(n.error()));
            // u32 + u8 + 1 never overflows 64 bits; the check keeps the rule visible.
            std::uint64_t size = std::uint64_t(*n) + s.length_prefix->offset;
            if (__builtin_add_overflow(size, t, &size)) return std::unexpected(decode_errors::fail(node.path, "string size overflowed"));
            return size;
        }
        if (s.fixed_length) return std::uint64_t(*s.fixed_length) + t;
        if (s.zero_terminated) {
            // The text up to and including its zero byte, or all of the input if there is no zero:
            // input "ab\0x" gives 3 (4 with a trailing terminator).
            const std::size_t text = until_zero(input);
            const std::uint64_t size = text < input.size() ? text + 1 : input.size();
            return size + t;
        }
        return input.size();
    }
    if (auto size = fixed_primitive_size(p->primitive)) return *size;
    return input.size();
}

// ---- Places ----

bool node_holds_path(const SchemaNode& node, std::string_view path) noexcept {
    // Requiring '/' after the prefix means "a/b" holds "a/b/c" but not "a/bc".
    return node.path == path ||
           (path.size() > node.path.size() && path.starts_with(node.path) && path[node.path.size()] == '/');
}

namespace {

// Calls `f(child)` for each child of the node until it returns true.
template <class F>
void each_child(const SchemaNode& node, const F& f) {
    // Stops at the first child for which f returns true; node kinds without children are not
    // walked.
    const auto all = [&](const std::vector<SchemaNode>& nodes) {
        for (const auto& n : nodes) {
            if (f(n)) return;
        }
    };
    switch (node.kind.kind()) {
        case NodeKind::Kind::Sequence: return all(node.kind.get_if<NodeKind::Sequence>()->children);
        case NodeKind::Kind::Unordered: return all(node.kind.get_if<NodeKind::Unordered>()->children);
        case NodeKind::Kind::Choice: return all(node.kind.get_if<NodeKind::Choice>()->alternatives);
        case NodeKind::Kind::SelectedChoice: return all(node.kind.get_if<NodeKind::SelectedChoice>()->alternatives);
        case NodeKind::Kind::Struct: return all(node.kind.get_if<NodeKind::Struct>()->fields);
        case NodeKind::Kind::OptionalStruct: return all(node.kind.get_if<NodeKind::OptionalStruct>()->fields);
        case NodeKind::Kind::Union: return all(node.kind.get_if<NodeKind::Union>()->variants);
        case NodeKind::Kind::Repeat: f(*node.kind.get_if<NodeKind::Repeat>()->child); return;
        case NodeKind::Kind::Subrecord: f(*node.kind.get_if<NodeKind::Subrecord>()->payload); return;
        case NodeKind::Kind::Array: f(*node.kind.get_if<NodeKind::Array>()->element); return;
        case NodeKind::Kind::Compressed: f(*node.kind.get_if<NodeKind::Compressed>()->child); return;
        case NodeKind::Kind::Terminated: f(*node.kind.get_if<NodeKind::Terminated>()->child); return;
        default: return;
    }
}

const SchemaNode* containing_subrecord(const SchemaNode& node, std::string_view path, const SchemaNode* carried) {
    // `carried` is the innermost Subrecord seen on the way down, including the node itself. The
    // result is null if the path is not found or no subrecord encloses it.
    if (node.kind.kind() == NodeKind::Kind::Subrecord) carried = &node;
    if (node.path == path) return carried;
    const SchemaNode* found = nullptr;
    each_child(node, [&](const SchemaNode& child) {
        found = containing_subrecord(child, path, carried);
        return found != nullptr;
    });
    return found;
}

}  // namespace

const SchemaNode* find_containing_subrecord(const SchemaNode& root, std::string_view path) {
    return containing_subrecord(root, path, nullptr);
}

// Offsets are followed only through unconditional structs. Earlier fields add their place sizes,
// so with fields of sizes 4 and 2, a path in the third field gets 6 plus its offset inside that
// field.
std::optional<std::uint64_t> fixed_offset(const SchemaNode& node, std::string_view path) {
    if (node.condition) return std::nullopt;
    if (node.path == path) return 0;
    const auto* s = node.kind.get_if<NodeKind::Struct>();
    if (s == nullptr) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto& f : s->fields) {
        if (node_holds_path(f, path)) {
            auto inner = fixed_offset(f, path);
            if (!inner || __builtin_add_overflow(sum, *inner, &sum)) return std::nullopt;
            return sum;
        }
        auto size = fixed_place_size(f);
        if (!size || __builtin_add_overflow(sum, *size, &sum)) return std::nullopt;
    }
    // None of the fields holds the path.
    return std::nullopt;
}

// ---- Where a selector's reads land ----

bool has_forward_reads(const schema::Expression& e, std::uint64_t length) {
    // A read reaches forward when offset + width exceeds `length`: offset 6 with width 4 against
    // length 8 ends at 10.
    bool found = false;
    // The walk only reads; the cast lets one walker serve both uses.
    each_read(const_cast<schema::Expression&>(e), [&](schema::Expression&, const schema::expr::ReadUnsigned& r) {
        found = found || std::uint64_t(r.offset) + r.width > length;
    });
    return found;
}

void resolve_forward_reads(schema::Expression& expression, std::uint64_t length, const SchemaNode& payload,
                           std::uint64_t union_offset, const schema::ExpressionFieldMap& fields) {
    each_read(expression, [&](schema::Expression& at, const schema::expr::ReadUnsigned& r) {
        // Reads that end within `length` are left as they are.
        if (std::uint64_t(r.offset) + r.width <= length) return;
        // `p` is the read's byte position in the payload; each struct level subtracts the sizes of
        // the fields it skips, and any field without a fixed place size abandons the read.
        std::uint64_t p = 0;
        if (__builtin_add_overflow(union_offset, std::uint64_t(r.offset), &p)) return;
        // The primitive the read starts on, through struct members of fixed place sizes.
        const SchemaNode* node = &payload;
        while (node->kind.kind() != NodeKind::Kind::Primitive) {
            const auto* s = node->kind.get_if<NodeKind::Struct>();
            if (s == nullptr || node->condition) return;
            const SchemaNode* next = nullptr;
            for (const auto& f : s->fields) {
                auto size = fixed_place_size(f);
                if (!size) return;
                if (p < *size) {
                    next = &f;
                    break;
                }
                p -= *size;
            }
            if (next == nullptr) return;
            node = next;
        }
        // The read must start exactly at the primitive's first byte, and its width must fit that
        // primitive little-endian; otherwise the read is left as it is.
        if (p != 0 || !read_fits(node->kind.get_if<NodeKind::Primitive>()->primitive, r.width)) return;
        auto it = fields.find(node->path);
        // Reads of fields missing from the map stay as reads; so do widths outside 1 to 8.
        if (it == fields.end() || r.width < 1 || r.width > 8) return;
        std::uint64_t v = static_cast<std::uint64_t>(it->second);
        // The value is cut to the read's width, as a read of that many bytes would see it: a width
        // of 2 with -1 gives 0xFFFF = 65535.
        if (r.width < 8) v &= (std::uint64_t(1) << (8 * r.width)) - 1;
        // Only a full 8-byte read can set the top bit; such a value is left as a read, so the
        // constant is never negative.
        if ((v >> 63) != 0) return;
        // The read is replaced in place; `r` refers into the node being overwritten and is not
        // used afterwards.
        at.node = schema::expr::Int{static_cast<std::int64_t>(v)};
    });
}

}  // namespace orvex::semantic
