/*
 * Turns owned field values into payload bytes under a schema node, and into the handler values the
 * value cache and handlers see. Encoder::encode walks the schema tree recursively, pairing each
 * node with a Prev that describes the previous decoded value and, when known, its bytes; a place
 * whose new value equals the old one is written with its old bytes, so untouched places keep their
 * stored encoding. Union variants are chosen by encoding each candidate and asking the selector,
 * an expression over the candidate bytes and the expression field map or a callback handler given
 * the surrounding payload, with choices memoised and a work budget. The field map is built lazily
 * from the value cache and the overlaid values and kept in step as struct members are written;
 * defaults come from the schema and may be replaced by value.set_default handlers.
 */
#include "edit/encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "edit/value_equality.hpp"
#include "semantic/primitive.hpp"
#include "text/utf8.hpp"
#include "text/windows1252.hpp"

namespace orvex::edit {

namespace {

using schema::SchemaNode;
using K = schema::SchemaNodeKind;
namespace prim = schema::primitive;
using semantic::HandlerOutput;
using semantic::SharedBytes;
using Bytes = std::vector<std::uint8_t>;

using semantic::kI64Max;
// The largest float plus half its last place: from here on, rounding to binary32 gives an infinity.
constexpr double kF32Overflow = 0x1.ffffffp127;

// Every encoding error here is EncodeFailed, tagged with the schema path of the node that failed.
SemanticError fail(std::string_view path, std::string message) {
    return SemanticError::encode_failed(std::string(path), std::move(message));
}

// Inserts or overwrites; a key string is made only when the path is new.
void set_field(schema::ExpressionFieldMap& map, std::string_view path, std::int64_t value) {
    auto it = map.find(path);
    if (it != map.end()) {
        it->second = value;
    } else {
        map.emplace(std::string(path), value);
    }
}

// Removing a path that is not in the map does nothing.
void erase_field(schema::ExpressionFieldMap& map, std::string_view path) {
    auto it = map.find(path);
    if (it != map.end()) map.erase(it);
}

// The names used in error messages; a value outside the enumeration falls back to "utf8".
std::string_view encoding_name(semantic::InlineEncoding e) noexcept {
    switch (e) {
        case semantic::InlineEncoding::Utf8:
            return "utf8";
        case semantic::InlineEncoding::Windows1252:
            return "windows_1252";
        case semantic::InlineEncoding::PreferUtf8:
            return "prefer_utf8";
    }
    return "utf8";
}

// Whether prefer_utf8 reads these bytes as UTF-8 rather than by the schema's encoding: valid
// UTF-8 with a byte above 0x7F.
bool reads_as_utf8(std::string_view bytes) noexcept {
    // The high-byte test comes first: pure ASCII reads the same under either codec, so it never
    // counts as a UTF-8 read and is_utf8 is not run on it.
    return std::ranges::any_of(bytes, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) && text::is_utf8(bytes);
}

// ---- Selector preparation for candidates shorter than the selector reads ----

template <class F>
void each_read(schema::Expression& e, const F& f) {
    // Visits every ReadUnsigned leaf, passing the expression node that holds it so the callback
    // can replace that node in place. Binary operators, And and Or lists, the single-operand
    // wrappers and Select are descended; any other expression kind is not entered, so reads inside
    // it are not visited.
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

// True when some read reaches past the first `length` bytes; e.g. a 4-byte read at offset 2
// against a 3-byte candidate needs 6 bytes.
bool has_forward_reads(const schema::Expression& e, std::uint64_t length) {
    bool found = false;
    // The walk only reads; the cast lets one walker serve both uses.
    each_read(const_cast<schema::Expression&>(e), [&](schema::Expression&, const schema::expr::ReadUnsigned& r) {
        found = found || std::uint64_t(r.offset) + r.width > length;
    });
    return found;
}

// The size a node always takes, or none when it varies: a conditional node, a string, a packed
// unsigned or bytes without a length, a struct with any such field or an overflowing sum, a union
// with no variants or with variants of different sizes, and every other kind. E.g. a struct of a
// 2-byte integer and a FormId is 2 + 4 = 6 bytes.
std::optional<std::uint64_t> fixed_size(const SchemaNode& node) {
    if (node.condition) return std::nullopt;
    if (const auto* p = node.kind.get_if<K::Primitive>()) {
        const auto& t = p->primitive;
        switch (t.kind()) {
            case schema::PrimitiveType::Kind::Integer:
                return std::get<prim::Integer>(t.value).integer.width;
            case schema::PrimitiveType::Kind::Enumeration:
                return std::get<prim::Enumeration>(t.value).integer.width;
            case schema::PrimitiveType::Kind::Flags:
                return std::get<prim::Flags>(t.value).integer.width;
            case schema::PrimitiveType::Kind::Float:
                return std::get<prim::Float>(t.value).width;
            case schema::PrimitiveType::Kind::FormId:
                return 4;
            case schema::PrimitiveType::Kind::Bytes: {
                const auto& b = std::get<prim::Bytes>(t.value);
                if (!b.length) return std::nullopt;
                return *b.length;
            }
            case schema::PrimitiveType::Kind::Unused:
                return std::get<prim::Unused>(t.value).length;
            case schema::PrimitiveType::Kind::PackedUnsigned:
            case schema::PrimitiveType::Kind::String:
                return std::nullopt;
        }
        return std::nullopt;
    }
    if (const auto* s = node.kind.get_if<K::Struct>()) {
        std::uint64_t sum = 0;
        for (const auto& f : s->fields) {
            auto size = fixed_size(f);
            if (!size || __builtin_add_overflow(sum, *size, &sum)) return std::nullopt;
        }
        return sum;
    }
    if (const auto* u = node.kind.get_if<K::Union>()) {
        if (u->variants.empty()) return std::nullopt;
        std::optional<std::uint64_t> common;
        for (const auto& v : u->variants) {
            auto size = fixed_size(v);
            if (!size || (common && *common != *size)) return std::nullopt;
            common = size;
        }
        return common;
    }
    return std::nullopt;
}

// The node itself or anything below it; the '/' test keeps "A/B" from holding "A/BC".
bool holds(const SchemaNode& node, std::string_view path) {
    return node.path == path ||
           (path.size() > node.path.size() && path.starts_with(node.path) && path[node.path.size()] == '/');
}

// The offset of the node at `path` inside `node`, summing the fixed sizes of the struct fields
// before the one that holds it; none when a conditional or variable-size field comes first or the
// path leads through anything but a struct. E.g. in a struct of a u32, a u16 and the target, the
// target is at 6.
std::optional<std::uint64_t> fixed_offset(const SchemaNode& node, std::string_view path) {
    if (node.condition) return std::nullopt;
    if (node.path == path) return 0;
    const auto* s = node.kind.get_if<K::Struct>();
    if (s == nullptr) return std::nullopt;
    std::uint64_t sum = 0;
    for (const auto& f : s->fields) {
        if (holds(f, path)) {
            auto inner = fixed_offset(f, path);
            if (!inner || __builtin_add_overflow(sum, *inner, &sum)) return std::nullopt;
            return sum;
        }
        auto size = fixed_size(f);
        if (!size || __builtin_add_overflow(sum, *size, &sum)) return std::nullopt;
    }
    return std::nullopt;
}

// Replaces each read that reaches past the `length` candidate bytes with the integer the field map
// holds for the primitive at that payload position, so a selector can use fields written after the
// union. union_offset turns the read's offset into a payload offset. A read is resolved only when
// it lands exactly on the first byte of a little-endian integer, enumeration or flags of its width
// (or a FormId for a 4-byte read), reached through unconditional fixed-size struct fields, and the
// map holds a value for it.
void resolve_reads(schema::Expression& expression, std::uint64_t length, const SchemaNode& payload,
                   std::uint64_t union_offset, const schema::ExpressionFieldMap& fields) {
    each_read(expression, [&](schema::Expression& at, const schema::expr::ReadUnsigned& r) {
        if (std::uint64_t(r.offset) + r.width <= length) return;
        std::uint64_t p = 0;
        if (__builtin_add_overflow(union_offset, std::uint64_t(r.offset), &p)) return;
        const SchemaNode* node = &payload;
        // p is reduced by each earlier field's size until it falls inside one field, which the
        // walk then enters.
        while (node->kind.kind() != K::Kind::Primitive) {
            const auto* s = node->kind.get_if<K::Struct>();
            if (s == nullptr || node->condition) return;
            const SchemaNode* next = nullptr;
            for (const auto& f : s->fields) {
                auto size = fixed_size(f);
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
        // A read that starts inside a primitive, not at its first byte, is left as a read.
        if (p != 0) return;
        const auto& t = node->kind.get_if<K::Primitive>()->primitive;
        const auto little = [&](const schema::IntegerType& i) {
            return i.width == r.width && i.byte_order == schema::ByteOrder::LittleEndian;
        };
        bool matches = false;
        switch (t.kind()) {
            case schema::PrimitiveType::Kind::Integer:
                matches = little(std::get<prim::Integer>(t.value).integer);
                break;
            case schema::PrimitiveType::Kind::Enumeration:
                matches = little(std::get<prim::Enumeration>(t.value).integer);
                break;
            case schema::PrimitiveType::Kind::Flags:
                matches = little(std::get<prim::Flags>(t.value).integer);
                break;
            case schema::PrimitiveType::Kind::FormId:
                matches = r.width == 4;
                break;
            default:
                break;
        }
        if (!matches) return;
        auto it = fields.find(node->path);
        if (it == fields.end() || r.width < 1 || r.width > 8) return;
        std::uint64_t v = static_cast<std::uint64_t>(it->second);
        // The value is cut to the read's width: e.g. a stored -1 read with width 2 becomes 0xFFFF,
        // that is 65535.
        if (r.width < 8) v &= (std::uint64_t(1) << (8 * r.width)) - 1;
        // After masking only an 8-byte read can still have the top bit set; such a value is left
        // as a read rather than becoming a negative Int.
        if ((v >> 63) != 0) return;
        at.node = schema::expr::Int{static_cast<std::int64_t>(v)};
    });
}

// A lower bound of the bytes a node's schema-native default encodes to, each array element
// counted as at least one byte (saturating).
std::uint64_t default_size(const SchemaNode& node, std::uint32_t depth) {
    // Past depth 128 the walk counts nothing, which keeps the result a lower bound. Variable-count
    // arrays count zero, a union counts its smallest variant, a terminated node adds its
    // terminator byte; e.g. a fixed array of 3 items whose element default is empty counts 3
    // bytes.
    if (depth > 128) return 0;
    const auto add = [](std::uint64_t a, std::uint64_t b) {
        std::uint64_t s = 0;
        return __builtin_add_overflow(a, b, &s) ? std::numeric_limits<std::uint64_t>::max() : s;
    };
    switch (node.kind.kind()) {
        case K::Kind::Subrecord:
            return default_size(*node.kind.get_if<K::Subrecord>()->payload, depth + 1);
        case K::Kind::Compressed:
            return default_size(*node.kind.get_if<K::Compressed>()->child, depth + 1);
        case K::Kind::Terminated:
            return add(default_size(*node.kind.get_if<K::Terminated>()->child, depth + 1), 1);
        case K::Kind::Primitive:
            return semantic::fixed_node_size(node).value_or(0);
        case K::Kind::Struct:
        case K::Kind::OptionalStruct: {
            const auto& fields = node.kind.kind() == K::Kind::Struct ? node.kind.get_if<K::Struct>()->fields
                                                                     : node.kind.get_if<K::OptionalStruct>()->fields;
            std::uint64_t sum = 0;
            for (const auto& f : fields) sum = add(sum, default_size(f, depth + 1));
            return sum;
        }
        case K::Kind::Array: {
            const auto* a = node.kind.get_if<K::Array>();
            const auto* fixed = std::get_if<schema::count::Fixed>(&a->count.value);
            if (fixed == nullptr) return 0;
            const std::uint64_t element = std::max<std::uint64_t>(default_size(*a->element, depth + 1), 1);
            std::uint64_t total = 0;
            return __builtin_mul_overflow(element, std::uint64_t(fixed->count), &total)
                       ? std::numeric_limits<std::uint64_t>::max()
                       : total;
        }
        case K::Kind::Union: {
            const auto& variants = node.kind.get_if<K::Union>()->variants;
            std::uint64_t least = std::numeric_limits<std::uint64_t>::max();
            for (const auto& v : variants) least = std::min(least, default_size(v, depth + 1));
            return variants.empty() ? 0 : least;
        }
        default:
            return 0;
    }
}

// Whether a new leaf value, in its handler form, equals the previous value (texts and byte
// strings are compared without making the handler form).
bool equals_previous(const OwnedFieldValue& value, const FieldValue& previous) {
    // Other kinds are turned into their handler form and compared with handler_values_equal.
    if (const auto* text = value.get_if<std::string>()) {
        const auto* p = previous.get_if<semantic::StringValue>();
        // A text against a previous value that is not a string is never equal.
        return p != nullptr && p->text.text() == *text;
    }
    if (const auto* bytes = value.get_if<Bytes>()) {
        const auto* p = previous.get_if<semantic::BytesValue>();
        return p != nullptr && std::ranges::equal(p->bytes.bytes(), *bytes);
    }
    return handler_values_equal(owned_leaf_to_handler_value(value), previous);
}

// The bytes an array's count takes before its items, read from the previous bytes.
std::optional<std::uint64_t> prefix_size(const schema::ArrayCount& count, std::span<const std::uint8_t> bytes) {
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
            // The low two bits give the count's length as written by encode_packed_unsigned: 0, 1
            // and 2 mean 1, 2 and 4 bytes.
            if (bytes.empty() || (bytes[0] & 3) == 3) return std::nullopt;
            return with(std::uint64_t(1) << (bytes[0] & 3), std::get<c::PackedPrefixed>(count.value).terminator);
        }
        default:
            return 0;
    }
}

}  // namespace

// ---- Shared primitives ----

std::uint32_t f32_bits(double value) noexcept {
    // A NaN is built by hand from the double's sign and the top 23 bits of its mantissa, with the
    // exponent bits all set, so its payload bits carry over as far as they fit; every other value
    // uses the ordinary double-to-float conversion.
    std::uint32_t out = 0;
    if (std::isnan(value)) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &value, 8);
        // The 52-bit mantissa shifted right by 29 leaves its top 23 bits.
        std::uint32_t mantissa = static_cast<std::uint32_t>(bits >> 29) & 0x7FFFFFu;
        if (mantissa == 0) mantissa = 1;  // still a NaN, not an infinity
        return static_cast<std::uint32_t>(bits >> 63) << 31 | 0x7F800000u | mantissa;
    }
    // A finite value beyond float range rounds to infinity here; callers that check with
    // check_float_fits refuse it before this point.
    const float f = static_cast<float>(value);
    std::memcpy(&out, &f, 4);
    return out;
}

// Takes an Int or Uint and writes its low `w` bytes in the type's byte order. Below width 8 the
// value must fit: a non-negative one below 2^(8w), a negative one only for a signed type and not
// below -2^(8w-1). E.g. at width 1, 255 fits and 256 fails, -128 fits a signed byte and -129
// fails; a non-negative value is checked against the unsigned range even for a signed type, so 200
// in a signed byte is written as 0xC8. At width 8 every value is accepted.
SemanticResult<void> encode_integer(const schema::IntegerType& type, const OwnedFieldValue& value, std::string_view path,
                                    Bytes& out) {
    const std::uint8_t w = type.width;
    if (!semantic::is_supported_integer_width(w)) return std::unexpected(fail(path, "integer does not fit schema width"));
    std::uint64_t bits = 0;
    if (const auto* u = value.get_if<std::uint64_t>()) {
        bits = *u;
        // Width 8 skips the test, where 1 << 64 could not be formed.
        if (w < 8 && bits >= (std::uint64_t(1) << (8 * w))) return std::unexpected(fail(path, "integer does not fit schema width"));
    } else if (const auto* i = value.get_if<std::int64_t>()) {
        bits = static_cast<std::uint64_t>(*i);
        if (w < 8) {
            if (*i >= 0) {
                if (bits >= (std::uint64_t(1) << (8 * w))) return std::unexpected(fail(path, "integer does not fit schema width"));
            } else if (!type.is_signed || *i < -(std::int64_t(1) << (8 * w - 1))) {
                return std::unexpected(fail(path, "integer does not fit schema width"));
            }
        }
    } else {
        return std::unexpected(fail(path, "value type does not match schema type"));
    }
    const std::size_t at = out.size();
    out.resize(at + w);
    semantic::store_unsigned(out.data() + at, bits, w, type.byte_order);
    return {};
}

// The low two bits of the first byte give the length, 0 for one byte, 1 for two and 2 for four,
// with the value in the bits above. E.g. 100 takes two bytes, 100 * 4 + 1 = 401 = 0x0191, stored
// as 91 01; values of 2^30 and above have no form.
SemanticResult<void> encode_packed_unsigned(std::uint64_t v, std::string_view path, Bytes& out) {
    const std::size_t at = out.size();
    if (v < 64) {
        out.push_back(static_cast<std::uint8_t>(v * 4));
    } else if (v < 16384) {
        out.resize(at + 2);
        semantic::store_unsigned(out.data() + at, v * 4 + 1, 2, schema::ByteOrder::LittleEndian);
    } else if (v < (std::uint64_t(1) << 30)) {
        out.resize(at + 4);
        semantic::store_unsigned(out.data() + at, v * 4 + 2, 4, schema::ByteOrder::LittleEndian);
    } else {
        return std::unexpected(fail(path, "packed integer exceeds 30 bits"));
    }
    return {};
}

// For a square array the stored count is the side r with r * r = n: 9 items store 3, 10 items
// fail. Plain counts pass through unchanged.
SemanticResult<std::uint64_t> array_prefix_count(std::uint64_t n, bool square, std::string_view path) {
    if (!square) return n;
    // The largest r with r * r <= n, exactly.
    std::uint64_t r = static_cast<std::uint64_t>(std::sqrt(static_cast<double>(n)));
    while (r > 0 && (r > 0xFFFFFFFFull || r * r > n)) --r;
    while (r < 0xFFFFFFFFull && (r + 1) * (r + 1) <= n) ++r;
    if (r * r != n) return std::unexpected(fail(path, "matrix array length is not a perfect square"));
    return r;
}

// A finite given value that becomes infinite after scaling, or whose magnitude reaches
// kF32Overflow at width 4, is refused; infinities and NaNs given on purpose pass. E.g. 3.5e38 is
// finite as a double but would round to infinity as a float, so it fails at width 4.
SemanticResult<void> check_float_fits(double given, double stored, std::uint8_t width, std::string_view path) {
    if (std::isfinite(given) && (!std::isfinite(stored) || (width == 4 && std::fabs(stored) >= kF32Overflow))) {
        return std::unexpected(fail(path, "float does not fit schema width"));
    }
    return {};
}

// The steps run in a fixed order: the NUL terminator first, then the fixed-length padding, which
// counts it, then the length prefix, which counts both, then a trailing terminator outside the
// counted bytes. E.g. "abc" zero-terminated with a 1-byte prefix at offset 0 becomes 04 61 62 63
// 00.
SemanticResult<void> finish_string_encoding(const schema::StringType& type, Bytes& bytes, std::string_view path) {
    if (type.zero_terminated) {
        // The reader stops at the first NUL: an inner one would cut the text short, and without
        // a length the bytes after it would be read as the next field.
        if (std::ranges::find(bytes, std::uint8_t(0)) != bytes.end()) {
            return std::unexpected(fail(path, "zero-terminated string contains a NUL character"));
        }
        bytes.push_back(0);
    }
    if (type.fixed_length) {
        if (bytes.size() > *type.fixed_length) return std::unexpected(fail(path, "string exceeds fixed length"));
        // Shorter text is padded with NULs up to the fixed length.
        bytes.resize(*type.fixed_length, 0);
    }
    if (type.length_prefix) {
        const auto prefix = *type.length_prefix;
        const std::uint64_t n = bytes.size();
        const bool fits = prefix.width == 1   ? n < 256
                          : prefix.width == 2 ? n < 65536
                          : prefix.width == 4 ? n < (std::uint64_t(1) << 32)
                                              : false;
        if (prefix.width != 1 && prefix.width != 2 && prefix.width != 4) {
            return std::unexpected(fail(path, fmt::format("unsupported string length prefix width {}", prefix.width)));
        }
        if (!fits) return std::unexpected(fail(path, "string exceeds length prefix width"));
        // The head reserves max(offset, width) zero bytes and the count goes in its first `width`
        // bytes; e.g. offset 4 with width 2 gives the count followed by two zero bytes.
        const std::size_t head = std::max<std::size_t>(prefix.offset, prefix.width);
        bytes.insert(bytes.begin(), head, 0);
        semantic::store_unsigned(bytes.data(), n, prefix.width, schema::ByteOrder::LittleEndian);
    }
    if (type.trailing_terminator) bytes.push_back(*type.trailing_terminator);
    return {};
}

// Records the integer-like values of a decoded value under their paths in the map that conditions
// and selectors read. Unsigned and flags values above the int64 range remove the path instead, so
// an older value under it is not read. Struct members use their own paths; array elements all
// write the one path, so the last element's value remains. Floats, strings and other kinds leave
// the map as it is.
void collect_expression_field_values(std::string_view path, const FieldValue& value, schema::ExpressionFieldMap& map) {
    switch (value.kind()) {
        case FieldValue::Kind::Int:
            set_field(map, path, *value.get_if<std::int64_t>());
            break;
        case FieldValue::Kind::Enum:
            set_field(map, path, value.get_if<semantic::EnumValue>()->value);
            break;
        case FieldValue::Kind::Uint:
        case FieldValue::Kind::Flags: {
            const std::uint64_t u = value.kind() == FieldValue::Kind::Uint ? *value.get_if<std::uint64_t>()
                                                                            : value.get_if<semantic::FlagsValue>()->bits;
            if (u <= kI64Max) {
                set_field(map, path, static_cast<std::int64_t>(u));
            } else {
                erase_field(map, path);
            }
            break;
        }
        case FieldValue::Kind::Struct:
            for (const auto& m : value.get_if<semantic::StructValue>()->members) {
                collect_expression_field_values(m.path.text(), m.value, map);
            }
            break;
        case FieldValue::Kind::Array:
            for (const auto& e : value.get_if<semantic::ArrayValue>()->elements) collect_expression_field_values(path, e, map);
            break;
        default:
            break;
    }
}

// The same for an owned value, guided by the schema node since owned values carry no paths. Struct
// members pair with fields by position, and a count mismatch skips the whole struct; every variant
// of a union is tried, so each variant whose shape fits the value sets its paths. FormIds are
// recorded as integers.
void collect_owned_expression_field_values(const SchemaNode& node, const OwnedFieldValue& value,
                                           schema::ExpressionFieldMap& map) {
    switch (node.kind.kind()) {
        case K::Kind::Subrecord:
            return collect_owned_expression_field_values(*node.kind.get_if<K::Subrecord>()->payload, value, map);
        case K::Kind::Compressed:
            return collect_owned_expression_field_values(*node.kind.get_if<K::Compressed>()->child, value, map);
        case K::Kind::Terminated:
            return collect_owned_expression_field_values(*node.kind.get_if<K::Terminated>()->child, value, map);
        case K::Kind::Union:
            for (const auto& v : node.kind.get_if<K::Union>()->variants) collect_owned_expression_field_values(v, value, map);
            return;
        case K::Kind::Struct:
        case K::Kind::OptionalStruct: {
            const auto& fields = node.kind.kind() == K::Kind::Struct ? node.kind.get_if<K::Struct>()->fields
                                                                     : node.kind.get_if<K::OptionalStruct>()->fields;
            const auto* s = value.get_if<OwnedFieldValue::Struct>();
            if (s == nullptr || s->members.size() != fields.size() || fields.empty()) return;
            for (std::size_t i = 0; i < fields.size(); ++i) collect_owned_expression_field_values(fields[i], s->members[i], map);
            return;
        }
        case K::Kind::Array: {
            const auto* a = value.get_if<OwnedFieldValue::Array>();
            if (a == nullptr || a->elements.empty()) return;
            for (const auto& e : a->elements) collect_owned_expression_field_values(*node.kind.get_if<K::Array>()->element, e, map);
            return;
        }
        case K::Kind::Primitive:
            if (const auto* i = value.get_if<std::int64_t>()) {
                set_field(map, node.path, *i);
            } else if (const auto* u = value.get_if<std::uint64_t>()) {
                if (*u <= kI64Max) {
                    set_field(map, node.path, static_cast<std::int64_t>(*u));
                } else {
                    erase_field(map, node.path);
                }
            } else if (const auto* f = value.get_if<OwnedFieldValue::FormId>()) {
                set_field(map, node.path, static_cast<std::int64_t>(f->form_id));
            }
            return;
        default:
            return;
    }
}

// Whether encoding the node can evaluate a condition or selector: true for any conditional node
// and, through the default case, for unions, custom nodes and any kind not listed; false for an
// unconditional tree of primitives, structs, arrays and wrappers.
bool reads_expression_fields(const SchemaNode& node) noexcept {
    if (node.condition) return true;
    const auto any = [](const std::vector<SchemaNode>& nodes) {
        return std::any_of(nodes.begin(), nodes.end(), [](const SchemaNode& n) { return reads_expression_fields(n); });
    };
    switch (node.kind.kind()) {
        case K::Kind::Primitive:
            return false;
        case K::Kind::Subrecord:
            return reads_expression_fields(*node.kind.get_if<K::Subrecord>()->payload);
        case K::Kind::Compressed:
            return reads_expression_fields(*node.kind.get_if<K::Compressed>()->child);
        case K::Kind::Terminated:
            return reads_expression_fields(*node.kind.get_if<K::Terminated>()->child);
        case K::Kind::Struct:
            return any(node.kind.get_if<K::Struct>()->fields);
        case K::Kind::OptionalStruct:
            return any(node.kind.get_if<K::OptionalStruct>()->fields);
        case K::Kind::Array:
            return reads_expression_fields(*node.kind.get_if<K::Array>()->element);
        default:
            return true;
    }
}

// The handler form without a schema: a struct becomes an array of its members, since member names
// and paths are unknown here, and an absent value stays absent. Strings and bytes are copied into
// shared storage.
FieldValue owned_leaf_to_handler_value(const OwnedFieldValue& value) {
    switch (value.kind()) {
        case OwnedFieldValue::Kind::Int:
            return FieldValue::from_int(*value.get_if<std::int64_t>());
        case OwnedFieldValue::Kind::Uint:
            return FieldValue::from_uint(*value.get_if<std::uint64_t>());
        case OwnedFieldValue::Kind::Float:
            return FieldValue::from_float(*value.get_if<double>());
        case OwnedFieldValue::Kind::String:
            return FieldValue::from_string(SharedBytes::copy_of(std::string_view(*value.get_if<std::string>())));
        case OwnedFieldValue::Kind::FormId:
            return FieldValue(semantic::FormIdValue{value.get_if<OwnedFieldValue::FormId>()->form_id, {}});
        case OwnedFieldValue::Kind::Bytes:
            return FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(*value.get_if<Bytes>())));
        case OwnedFieldValue::Kind::Struct:
        case OwnedFieldValue::Kind::Array: {
            const auto& items = value.kind() == OwnedFieldValue::Kind::Struct
                                    ? value.get_if<OwnedFieldValue::Struct>()->members
                                    : value.get_if<OwnedFieldValue::Array>()->elements;
            semantic::ArrayValue out;
            out.elements.reserve(items.size());
            for (const auto& i : items) out.elements.push_back(owned_leaf_to_handler_value(i));
            return FieldValue(std::move(out));
        }
        case OwnedFieldValue::Kind::Absent:
            break;
    }
    return FieldValue::absent();
}

// Walks both values in step: structs need as many members and arrays as many elements,
// recursively; any leaf position accepts a new value that is not a struct or array. E.g. a
// previous array of 2 items against a new one of 3 is false.
bool same_array_shape(const FieldValue& previous, const OwnedFieldValue& value) {
    if (const auto* s = previous.get_if<semantic::StructValue>()) {
        const auto* n = value.get_if<OwnedFieldValue::Struct>();
        if (n == nullptr || n->members.size() != s->members.size()) return false;
        for (std::size_t i = 0; i < s->members.size(); ++i) {
            if (!same_array_shape(s->members[i].value, n->members[i])) return false;
        }
        return true;
    }
    if (const auto* a = previous.get_if<semantic::ArrayValue>()) {
        const auto* n = value.get_if<OwnedFieldValue::Array>();
        if (n == nullptr || n->elements.size() != a->elements.size()) return false;
        for (std::size_t i = 0; i < a->elements.size(); ++i) {
            if (!same_array_shape(a->elements[i], n->elements[i])) return false;
        }
        return true;
    }
    return value.kind() != OwnedFieldValue::Kind::Struct && value.kind() != OwnedFieldValue::Kind::Array;
}

// ---- The encoder ----

Encoder::Encoder(const RecordEditor& editor, const ValueCache* cache, std::optional<std::size_t> subrecord_index,
                 const core::WritableRecord& record)
    : editor_(editor), cache_(cache), subrecord_index_(subrecord_index), record_(record) {}

// With the field map given up front, fields() returns it and never builds one from a cache.
Encoder::Encoder(const RecordEditor& editor, const schema::ExpressionFieldMap& fields,
                 std::optional<std::size_t> subrecord_index, const core::WritableRecord& record)
    : editor_(editor), fields_(fields), subrecord_index_(subrecord_index), record_(record) {}

// Built on first use from the cache's expression field values, then every value overlaid so far,
// later ones overwriting earlier ones; after that, overlay writes into the map directly.
const schema::ExpressionFieldMap& Encoder::fields() {
    if (!fields_) {
        fields_.emplace(cache_ != nullptr ? RecordEditor::expression_field_values_from(*cache_)
                                          : schema::ExpressionFieldMap{});
        for (const auto& [node, value] : overlays_) collect_owned_expression_field_values(*node, *value, *fields_);
    }
    return *fields_;
}

// The first overlaid pair becomes the top node and value that provisional encodings start from.
// Only pointers are kept, so the value must outlive the encoder's use of it.
void Encoder::overlay(const SchemaNode& node, const OwnedFieldValue& value) {
    if (fields_) {
        collect_owned_expression_field_values(node, value, *fields_);
    } else {
        overlays_.emplace_back(&node, &value);
    }
    if (top_node_ == nullptr) {
        top_node_ = &node;
        top_value_ = &value;
    }
}

// Turns on keeping old bytes for the next encode_top: `previous` is compared against, and its
// member spans are offsets into `payload`. Both are borrowed.
void Encoder::keep_unchanged(const FieldValue& previous, std::span<const std::uint8_t> payload) {
    previous_ = &previous;
    payload_ = payload;
}

// A variant counts as the previous value's node only when the previous value was read through
// exactly that variant's path.
Encoder::Prev Encoder::variant_prev(const Prev& prev, const SchemaNode& variant) {
    Prev out = prev;
    // A nested union judges its own variants against the innermost variant read.
    if (variant.kind.kind() != K::Kind::Union) out.identified = prev.identified && prev.variant == variant.path;
    return out;
}

// True when the members' spans lie back to back, with no gap or overlap, and cover exactly these
// bytes; e.g. members at [10,12) and [12,16) tile the bytes from offset 10 to 16. Only then can a
// member's span cut out its previous bytes.
bool Encoder::spans_tile(const semantic::StructValue& members, std::span<const std::uint8_t> bytes) const {
    std::uint64_t at = offset_in_payload(bytes);
    for (const auto& m : members.members) {
        if (m.span_start != at || m.span_end < m.span_start) return false;
        at = m.span_end;
    }
    return at == offset_in_payload(bytes) + bytes.size();
}

// Divides an array's previous bytes among its previous items, or gives none. Fixed-size items must
// fill the bytes after the count exactly: a 1-byte count and 3 items of 4 bytes need 13 bytes.
// Struct items are cut by their first and last member spans, each starting where the one before
// ended and the last ending at the array's end; items of other kinds give none.
std::optional<std::vector<std::span<const std::uint8_t>>> Encoder::item_bytes(const K::Array& array,
                                                                              const semantic::ArrayValue& items,
                                                                              std::span<const std::uint8_t> bytes) const {
    const auto prefix = prefix_size(array.count, bytes);
    if (!prefix || *prefix > bytes.size()) return std::nullopt;
    const std::uint64_t n = items.elements.size();
    std::vector<std::span<const std::uint8_t>> out;
    out.reserve(std::size_t(n));
    // Items of a size the schema fixes: each is at most that size, so filling the array exactly
    // means each has it.
    if (const auto size = semantic::fixed_node_size(*array.element)) {
        std::uint64_t total = 0;
        if (__builtin_mul_overflow(*size, n, &total) || total != bytes.size() - *prefix) return std::nullopt;
        for (std::uint64_t k = 0; k < n; ++k) out.push_back(bytes.subspan(std::size_t(*prefix + k * *size), std::size_t(*size)));
        return out;
    }
    // Struct items: their members' spans, one item after the other up to the end of the array.
    const auto kind = array.element->kind.kind();
    if (kind != K::Kind::Struct && kind != K::Kind::OptionalStruct) return std::nullopt;
    const std::uint64_t limit = offset_in_payload(bytes) + bytes.size();
    std::uint64_t at = offset_in_payload(bytes) + *prefix;
    for (const auto& item : items.elements) {
        const auto* s = item.get_if<semantic::StructValue>();
        if (s == nullptr) return std::nullopt;
        std::uint64_t end = at;
        if (!s->members.empty()) {
            end = s->members.back().span_end;
            if (s->members.front().span_start != at || end < at || end > limit) return std::nullopt;
        }
        // Spans are payload offsets, so the cut is taken from payload_ rather than from `bytes`.
        out.push_back(payload_.subspan(std::size_t(at), std::size_t(end - at)));
        at = end;
    }
    if (at != limit) return std::nullopt;
    return out;
}

// When old bytes replace a new encoding at another position, the previous value's member spans
// moved by `shift` stand for the new value's members. E.g. bytes that sat at payload offset 10 and
// are now written at 14 give shift 4, and a member span [10,12) becomes [14,16). A struct or array
// whose size differs from the previous one ends the descent.
void Encoder::adopt_spans(const OwnedFieldValue& value, const FieldValue& previous, std::int64_t shift) {
    if (const auto* s = value.get_if<OwnedFieldValue::Struct>()) {
        const auto* p = previous.get_if<semantic::StructValue>();
        if (p == nullptr || p->members.size() != s->members.size()) return;
        for (std::size_t j = 0; j < s->members.size(); ++j) {
            const auto& m = p->members[j];
            // A negative shift wraps in unsigned arithmetic and still lands on the right offset.
            spans_[&s->members[j]] = {m.span_start + std::uint64_t(shift), m.span_end + std::uint64_t(shift)};
            adopt_spans(s->members[j], m.value, shift);
        }
    } else if (const auto* a = value.get_if<OwnedFieldValue::Array>()) {
        const auto* p = previous.get_if<semantic::ArrayValue>();
        if (p == nullptr || p->elements.size() != a->elements.size()) return;
        for (std::size_t k = 0; k < a->elements.size(); ++k) adopt_spans(a->elements[k], p->elements[k], shift);
    }
}

// Codecs belong to one subrecord: codec_index_ when set, else the encoder's subrecord index; none
// for a new subrecord or an index beyond the lists. Both the node path and the whole index path
// must match, so the same string in another array item has its own entry.
const semantic::InlineStringCodec* Encoder::recorded_codec(const SchemaNode& node, const IndexPath& index_path) const {
    const std::optional<std::size_t> codec_index = codec_index_ ? *codec_index_ : subrecord_index_;
    if (!codec_index || *codec_index >= editor_.codecs_.size()) return nullptr;
    for (const auto& c : editor_.codecs_[*codec_index]) {
        if (c.path == node.path && std::ranges::equal(c.index_path, index_path)) return &c;
    }
    return nullptr;
}

SemanticError Encoder::budget_error(const SchemaNode& node) const {
    return fail(node.path, "union variant choice exceeds its work budget");
}

// Registers the value as an overlay, clears spans from any earlier encode, and encodes with the
// previous value marked identified when keep_unchanged was called. top_out_ marks the buffer whose
// offsets are payload offsets, so spans are recorded only for it and not for scratch or
// provisional buffers.
SemanticResult<std::vector<std::uint8_t>> Encoder::encode_top(const SchemaNode& node, const OwnedFieldValue& value) {
    overlay(node, value);
    Bytes out;
    IndexPath index_path;
    top_out_ = &out;
    spans_.clear();
    Prev prev;
    if (previous_ != nullptr) prev = Prev{previous_, payload_, true, std::nullopt};
    bool unchanged = false;
    // The field values are kept in step with the members only where something of the value may
    // read them: otherwise the overlay of the whole value already holds what the upkeep leaves.
    upkeep_ = reads_expression_fields(node);
    auto r = encode(node, value, out, index_path, nullptr, previous_ != nullptr ? &prev : nullptr, &unchanged);
    // upkeep_ goes back to its default so that later encodes (handler values, provisional runs)
    // keep the field map current.
    upkeep_ = true;
    top_out_ = nullptr;
    if (!r) return std::unexpected(std::move(r.error()));
    return out;
}

// A node without a condition always applies. The condition sees the bytes written so far in
// `so_far` and the field map, and must give a boolean; a schema evaluation error is passed on.
SemanticResult<bool> Encoder::applies(const SchemaNode& node, std::span<const std::uint8_t> so_far) {
    if (!node.condition) return true;
    schema::ExpressionContext ctx{so_far, &fields(), record_.signature, record_.form_version};
    auto v = node.condition->evaluate(ctx);
    if (!v) return std::unexpected(SemanticError::from_schema(std::move(v.error())));
    if (!v->is_bool()) return std::unexpected(fail(node.path, "field condition did not return a boolean"));
    return v->bool_value;
}

// Memoised by node address: whether a union with a callback selector lies anywhere below the node.
// Only then does encode_struct build the scope of encoded members. Compressed and custom nodes
// fall into the default case and count as having none.
bool Encoder::has_callback_union(const SchemaNode& node) {
    auto it = callback_unions_.find(&node);
    if (it != callback_unions_.end()) return it->second;
    bool found = false;
    const auto any = [&](const std::vector<SchemaNode>& nodes) {
        for (const auto& n : nodes) found = found || has_callback_union(n);
    };
    switch (node.kind.kind()) {
        case K::Kind::Subrecord:
            found = has_callback_union(*node.kind.get_if<K::Subrecord>()->payload);
            break;
        case K::Kind::Terminated:
            found = has_callback_union(*node.kind.get_if<K::Terminated>()->child);
            break;
        case K::Kind::Struct:
            any(node.kind.get_if<K::Struct>()->fields);
            break;
        case K::Kind::OptionalStruct:
            any(node.kind.get_if<K::OptionalStruct>()->fields);
            break;
        case K::Kind::Array:
            found = has_callback_union(*node.kind.get_if<K::Array>()->element);
            break;
        case K::Kind::Union: {
            const auto* u = node.kind.get_if<K::Union>();
            found = u->selector.is_callback();
            any(u->variants);
            break;
        }
        default:
            break;
    }
    callback_unions_.emplace(&node, found);
    return found;
}

// Evaluates the condition, encodes the node, then decides whether to write the previous bytes
// instead. `unchanged` tells the caller this place holds what it held before. When it does,
// previous bytes are known, and they differ from what was just written, the new bytes are dropped
// and the old ones written, except for a fixed-size primitive whose old bytes are of another size.
// E.g. a fixed-length string whose stored padding after the NUL was not zero decodes to the same
// text and keeps its stored bytes.
SemanticResult<void> Encoder::encode(const SchemaNode& node, const OwnedFieldValue& value, Bytes& out,
                                     IndexPath& index_path, const FieldValue* scope, const Prev* prev,
                                     bool* unchanged) {
    bool same = false;
    if (unchanged != nullptr) *unchanged = false;
    auto ok = applies(node, out);
    if (!ok) return std::unexpected(std::move(ok.error()));
    if (!*ok) {
        // A node that does not apply takes no bytes; its place is unchanged when it held nothing before.
        if (unchanged != nullptr) *unchanged = prev != nullptr && prev->identified && prev->value->is_absent();
        return {};
    }
    // `mark` is where this node's bytes begin in `out`, so the comparison and the replacement
    // touch only them.
    const std::size_t mark = out.size();
    if (auto r = encode_applying(node, value, out, index_path, scope, prev, same); !r) return r;
    if (!same) return {};
    if (unchanged != nullptr) *unchanged = true;
    // The value is the same but there are no previous bytes to copy.
    if (!prev->bytes) return {};
    const std::span<const std::uint8_t> before = *prev->bytes;
    const std::span<const std::uint8_t> now = std::span<const std::uint8_t>(out).subspan(mark);
    if (std::ranges::equal(before, now)) return {};
    if (node.kind.kind() == K::Kind::Primitive) {
        // A primitive of a fixed size keeps only bytes of that size.
        const auto size = semantic::fixed_node_size(node);
        if (size && *size != before.size()) return {};
    }
    out.resize(mark);
    out.insert(out.end(), before.begin(), before.end());
    // Only spans in the real payload are moved; a scratch buffer's offsets are not payload
    // offsets.
    if (&out == top_out_) adopt_spans(value, *prev->value, std::int64_t(mark) - std::int64_t(offset_in_payload(before)));
    return {};
}

// Dispatches on the node kind; each case sets `unchanged` by its own rule, which encode then acts
// on.
SemanticResult<void> Encoder::encode_applying(const SchemaNode& node, const OwnedFieldValue& value, Bytes& out,
                                              IndexPath& index_path, const FieldValue* scope, const Prev* prev,
                                              bool& unchanged) {
    // A leaf read at this node whose new value equals the previous one.
    const auto same_leaf = [&] { return prev != nullptr && prev->identified && equals_previous(value, *prev->value); };
    switch (node.kind.kind()) {
        case K::Kind::Union:
            return encode_union(node, *node.kind.get_if<K::Union>(), value, out, index_path, scope, prev, unchanged);
        case K::Kind::Primitive: {
            const auto& type = node.kind.get_if<K::Primitive>()->primitive;
            if (auto r = encode_primitive(node, type, value, out, index_path); !r) return r;
            // A string whose codec was forced is written with it, whatever it held.
            const auto* codec = type.kind() == schema::PrimitiveType::Kind::String ? recorded_codec(node, index_path) : nullptr;
            unchanged = same_leaf() && (codec == nullptr || codec->source != semantic::CodecSource::Forced);
            return {};
        }
        case K::Kind::Struct:
            return encode_struct(node, node.kind.get_if<K::Struct>()->fields, std::nullopt, value, out, index_path,
                                 prev, unchanged);
        case K::Kind::OptionalStruct: {
            const auto* o = node.kind.get_if<K::OptionalStruct>();
            return encode_struct(node, o->fields, o->optional_from, value, out, index_path, prev, unchanged);
        }
        case K::Kind::Array:
            return encode_array(node, *node.kind.get_if<K::Array>(), value, out, index_path, scope, prev, unchanged);
        case K::Kind::Custom: {
            const std::string& id = node.kind.get_if<K::Custom>()->decoder;
            // A custom node is written by the decoder registered under its id; its inner bytes are
            // never kept piecewise, only whole through encode.
            const semantic::CustomDecoder* decoder = editor_.context_.decoders().get(id);
            if (decoder == nullptr) return std::unexpected(SemanticError::decoder_unavailable(id));
            auto bytes = decoder->encode(value);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            out.insert(out.end(), bytes->begin(), bytes->end());
            unchanged = same_leaf();
            return {};
        }
        // The previous bytes lose their last byte only when it is the terminator; otherwise the
        // child has no previous bytes, though it can still be judged unchanged by value.
        case K::Kind::Terminated: {
            const auto* t = node.kind.get_if<K::Terminated>();
            Prev inner;
            if (prev != nullptr) {
                inner = *prev;
                const auto b = prev->bytes;
                inner.bytes = b && !b->empty() && b->back() == t->terminator ? std::optional(b->first(b->size() - 1))
                                                                               : std::nullopt;
            }
            if (auto r = encode(*t->child, value, out, index_path, scope, prev != nullptr ? &inner : nullptr, &unchanged); !r) {
                return r;
            }
            // The terminator always follows the child, whether or not the child's old bytes were
            // kept.
            out.push_back(t->terminator);
            return {};
        }
        default:
            // Subrecord, Compressed and any other wrapper kinds are not encoded here.
            return std::unexpected(fail(node.path, "this schema node requires a specialized encoder"));
    }
}

// Checks that the owned value's kind fits the primitive: integers take Int or Uint, enumerations
// only Int, flags and packed unsigned only Uint, bytes and unused bytes a byte vector of the exact
// length when one is fixed, FormIds their 4 bytes little-endian.
SemanticResult<void> Encoder::encode_primitive(const SchemaNode& node, const schema::PrimitiveType& type,
                                               const OwnedFieldValue& value, Bytes& out, const IndexPath& index_path) {
    const auto mismatch = [&] { return std::unexpected(fail(node.path, "value type does not match schema type")); };
    switch (type.kind()) {
        case schema::PrimitiveType::Kind::Integer:
            if (value.kind() != OwnedFieldValue::Kind::Int && value.kind() != OwnedFieldValue::Kind::Uint) return mismatch();
            return encode_integer(std::get<prim::Integer>(type.value).integer, value, node.path, out);
        case schema::PrimitiveType::Kind::PackedUnsigned: {
            const auto* u = value.get_if<std::uint64_t>();
            if (u == nullptr) return mismatch();
            return encode_packed_unsigned(*u, node.path, out);
        }
        case schema::PrimitiveType::Kind::Float: {
            const auto& f = std::get<prim::Float>(type.value);
            const double* v = value.get_if<double>();
            if (v == nullptr || (f.width != 4 && f.width != 8)) return mismatch();
            // Values are given in presented units; the stored value is divided by the scale.
            const double stored = f.scale != 1.0 && !std::isnan(*v) ? *v / f.scale : *v;
            // The check runs on the scaled value, since that is what is stored.
            if (auto r = check_float_fits(*v, stored, f.width, node.path); !r) return r;
            const std::size_t at = out.size();
            out.resize(at + f.width);
            if (f.width == 4) {
                semantic::store_unsigned(out.data() + at, f32_bits(stored), 4, f.byte_order);
            } else {
                std::uint64_t bits = 0;
                std::memcpy(&bits, &stored, 8);
                semantic::store_unsigned(out.data() + at, bits, 8, f.byte_order);
            }
            return {};
        }
        case schema::PrimitiveType::Kind::String:
            return encode_string(node, std::get<prim::String>(type.value).string, value, out, index_path);
        case schema::PrimitiveType::Kind::Bytes: {
            const auto* b = value.get_if<Bytes>();
            if (b == nullptr) return mismatch();
            const auto& length = std::get<prim::Bytes>(type.value).length;
            // A bytes primitive without a length takes any number of bytes.
            if (length && b->size() != *length) return std::unexpected(fail(node.path, "byte array has incorrect length"));
            out.insert(out.end(), b->begin(), b->end());
            return {};
        }
        case schema::PrimitiveType::Kind::FormId: {
            const auto* f = value.get_if<OwnedFieldValue::FormId>();
            if (f == nullptr) return mismatch();
            const std::size_t at = out.size();
            out.resize(at + 4);
            semantic::store_unsigned(out.data() + at, f->form_id, 4, schema::ByteOrder::LittleEndian);
            return {};
        }
        case schema::PrimitiveType::Kind::Enumeration:
            if (value.kind() != OwnedFieldValue::Kind::Int) return mismatch();
            return encode_integer(std::get<prim::Enumeration>(type.value).integer, value, node.path, out);
        case schema::PrimitiveType::Kind::Flags:
            if (value.kind() != OwnedFieldValue::Kind::Uint) return mismatch();
            return encode_integer(std::get<prim::Flags>(type.value).integer, value, node.path, out);
        case schema::PrimitiveType::Kind::Unused: {
            const auto* b = value.get_if<Bytes>();
            if (b == nullptr) return mismatch();
            if (b->size() != std::get<prim::Unused>(type.value).length) {
                return std::unexpected(fail(node.path, "unused bytes have incorrect length"));
            }
            out.insert(out.end(), b->begin(), b->end());
            return {};
        }
    }
    return mismatch();
}

// A localizable string in a localized record is stored as its 4-byte string-table ID and must be
// given as an unsigned; text is refused there. Otherwise the codec is the recorded one, else the
// context's setting when it is utf8 or windows_1252. A codec overrides the schema's encoding only
// for localizable strings, and prefer_utf8 is never one to write with; without one, the schema's
// encoding decides, "localized" meaning Windows-1252 for inline text.
SemanticResult<void> Encoder::encode_string(const SchemaNode& node, const schema::StringType& type,
                                            const OwnedFieldValue& value, Bytes& out, const IndexPath& index_path) {
    const bool localizable = semantic::is_localizable(type);
    const bool localized = editor_.localized_;
    if (const auto* id = value.get_if<std::uint64_t>()) {
        if (!localized || !localizable) return std::unexpected(fail(node.path, "value type does not match schema type"));
        // IDs are 32 bits: 0x100000000 and above fail.
        if (*id >= (std::uint64_t(1) << 32)) return std::unexpected(fail(node.path, "localized string ID exceeds u32"));
        const std::size_t at = out.size();
        out.resize(at + 4);
        semantic::store_unsigned(out.data() + at, *id, 4, schema::ByteOrder::LittleEndian);
        return {};
    }
    const auto* text = value.get_if<std::string>();
    if (text == nullptr) return std::unexpected(fail(node.path, "value type does not match schema type"));
    if (localizable && localized) {
        return std::unexpected(fail(node.path, "localized plugin string requires a string-table ID"));
    }

    std::optional<semantic::InlineEncoding> codec;
    const semantic::InlineStringCodec* recorded = recorded_codec(node, index_path);
    if (recorded != nullptr) {
        codec = recorded->encoding;
    } else {
        const auto setting = editor_.context_.inline_encoding();
        // A prefer_utf8 setting gives no codec here: the schema's encoding applies, with the
        // read-back check below.
        if (setting == semantic::InlineEncoding::Utf8 || setting == semantic::InlineEncoding::Windows1252) codec = setting;
    }

    bool utf8 = false;
    if (localizable && codec) {
        if (*codec == semantic::InlineEncoding::PreferUtf8) {
            return std::unexpected(fail(node.path, fmt::format("unsupported string encoding {}", encoding_name(*codec))));
        }
        utf8 = *codec == semantic::InlineEncoding::Utf8;
    } else if (type.encoding == "utf8") {
        utf8 = true;
    } else if (type.encoding == "windows_1252" || (localizable && type.encoding == "localized")) {
        utf8 = false;
    } else {
        return std::unexpected(fail(node.path, fmt::format("unsupported string encoding {}", type.encoding)));
    }

    Bytes bytes;
    if (utf8) {
        bytes.assign(text->begin(), text->end());
    } else {
        // Text with characters outside Windows-1252 fails rather than being written lossily.
        auto encoded = text::encode_windows_1252(*text);
        if (!encoded) {
            return std::unexpected(fail(node.path, "string contains characters that Windows-1252 cannot represent"));
        }
        // Without a codec of its own, prefer_utf8 reads text that is valid UTF-8 as UTF-8.
        if (localizable && !codec && editor_.context_.inline_encoding() == semantic::InlineEncoding::PreferUtf8 && reads_as_utf8(*encoded)) {
            return std::unexpected(fail(node.path, "string reads back as UTF-8 under prefer_utf8"));
        }
        bytes.assign(encoded->begin(), encoded->end());
    }
    // The encoded text then takes its terminator, padding and prefix as the string type requires.
    if (auto r = finish_string_encoding(type, bytes, node.path); !r) return r;
    out.insert(out.end(), bytes.begin(), bytes.end());
    return {};
}

// Checks the member count, then encodes the fields in order. `unchanged` starts true only when a
// previous struct of the same size exists and stays true while every member is unchanged. From
// optional_from on, absent members are allowed only as a trailing run: the first absent one whose
// condition holds ends the struct and every later one must be absent too, while an absent one
// whose condition fails is skipped without ending it.
SemanticResult<void> Encoder::encode_struct(const SchemaNode& node, const std::vector<SchemaNode>& members,
                                            std::optional<std::uint32_t> optional_from, const OwnedFieldValue& value,
                                            Bytes& out, IndexPath& index_path, const Prev* prev, bool& unchanged) {
    const auto* s = value.get_if<OwnedFieldValue::Struct>();
    if (s == nullptr) return std::unexpected(fail(node.path, "expected a struct value"));
    if (s->members.size() != members.size()) {
        return std::unexpected(
            fail(node.path, fmt::format("struct expects {} fields, got {}", members.size(), s->members.size())));
    }
    // The previous members pair with the fields by position; each keeps its bytes by its span
    // when the spans tile the struct's previous bytes.
    const semantic::StructValue* before = prev != nullptr ? prev->value->get_if<semantic::StructValue>() : nullptr;
    // A previous struct of another size cannot pair by position, so it is treated as none.
    if (before != nullptr && before->members.size() != members.size()) before = nullptr;
    const bool spanned = before != nullptr && prev->bytes && spans_tile(*before, *prev->bytes);
    unchanged = before != nullptr;
    const auto member_prev = [&](std::size_t j, const SchemaNode& field) {
        const semantic::NamedValue& m = before->members[j];
        // Member j is identified when the previous member was read by the same schema node id; its
        // variant is the effective path it was read through, and its bytes are cut by its span
        // only when the spans tile.
        Prev p{&m.value, std::nullopt, m.node_id == field.id, std::nullopt};
        if (m.effective_path) p.variant = m.effective_path->text();
        if (spanned) p.bytes = payload_.subspan(std::size_t(m.span_start), std::size_t(m.span_end - m.span_start));
        return p;
    };
    // Spans are recorded only while writing the real payload.
    const bool recording = &out == top_out_;

    const std::size_t start = out.size();
    // The members encoded so far are what a callback selector below sees as its scope.
    const bool scoped = has_callback_union(node);

    // The struct built so far, handed to callback selectors below as their scope; it is filled
    // only when has_callback_union found one.
    FieldValue scope{semantic::StructValue{}};
    auto& so_far = scope.get_if<semantic::StructValue>()->members;
    if (scoped) so_far.reserve(members.size());
    bool tail = false;
    for (std::size_t j = 0; j < members.size(); ++j) {
        const SchemaNode& field = members[j];
        const OwnedFieldValue& member = s->members[j];
        const std::size_t mark = out.size();
        Prev p;
        if (before != nullptr) p = member_prev(j, field);
        if (optional_from && j >= *optional_from) {
            bool skip = tail;
            if (tail) {
                if (!member.is_absent()) {
                    return std::unexpected(fail(node.path, "optional struct fields must be absent as a trailing suffix"));
                }
            } else if (member.is_absent()) {
                // A member whose condition fails is absent without ending the struct, as decoding reads it.
                auto ok = applies(field, out);
                if (!ok) return std::unexpected(std::move(ok.error()));
                if (*ok) tail = true;
                skip = true;
            }
            if (skip) {
                // A skipped member keeps the struct unchanged only when its previous member was
                // this node's and absent too; its span is empty at the current mark.
                unchanged = unchanged && p.identified && p.value->is_absent();
                if (recording) spans_[&member] = {mark, mark};
                continue;
            }
        }
        bool same = false;
        // The scope is passed down only when a callback union lies below; members with no previous
        // struct get no Prev.
        if (auto r = encode(field, member, out, index_path, scoped ? &scope : nullptr, before != nullptr ? &p : nullptr, &same); !r) {
            return r;
        }
        unchanged = unchanged && same;
        // The span covers exactly the bytes this member wrote, possibly none.
        if (recording) spans_[&member] = {mark, out.size()};
        // Selectors of the later members read this struct's own values (an array item's, not
        // the last item's), as decoding reads them.
        if (field.kind.kind() == K::Kind::Primitive && upkeep_) {
            (void)fields();
            collect_owned_expression_field_values(field, member, *fields_);
        }
        if (!scoped) continue;
        FieldValue handler;
        // A union member enters the scope as its raw encoded bytes; other members as their handler
        // form. Scope spans are relative to the struct's start.
        if (field.kind.kind() == K::Kind::Union) {
            handler = FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(out).subspan(mark)));
        } else {
            auto hv = handler_value(field, member);
            if (!hv) return std::unexpected(std::move(hv.error()));
            handler = std::move(*hv);
        }
        so_far.push_back(semantic::NamedValue{SharedBytes::borrowed(field.path), SharedBytes::borrowed(field.name),
                                              std::nullopt, std::move(handler), mark - start, out.size() - start,
                                              field.id});
    }
    return {};
}

// Writes the count first, then the items. A fixed count must equal the item count and writes
// nothing; prefixed counts must be unsigned; packed and squared counts go through
// array_prefix_count, so a square array of 16 items writes 4. Counts of other kinds are not
// written here. `unchanged` needs the same number of items, and an empty array counts only when it
// is known to be this node's.
SemanticResult<void> Encoder::encode_array(const SchemaNode& node, const K::Array& array, const OwnedFieldValue& value,
                                           Bytes& out, IndexPath& index_path, const FieldValue* scope, const Prev* prev,
                                           bool& unchanged) {
    namespace count = schema::count;
    const auto* a = value.get_if<OwnedFieldValue::Array>();
    if (a == nullptr) return std::unexpected(fail(node.path, "expected an array value"));
    const std::uint64_t n = a->elements.size();
    const auto terminator = [&](std::optional<std::uint8_t> t) {
        if (t) out.push_back(*t);
    };
    switch (array.count.kind()) {
        case schema::ArrayCount::Kind::Fixed: {
            const auto fixed = std::get<count::Fixed>(array.count.value).count;
            if (n != fixed) return std::unexpected(fail(node.path, fmt::format("array expects {} elements, got {}", fixed, n)));
            break;
        }
        case schema::ArrayCount::Kind::Prefixed: {
            const auto& c = std::get<count::Prefixed>(array.count.value);
            if (c.integer.is_signed) return std::unexpected(fail(node.path, "array count prefix must be unsigned"));
            // The count goes through the integer encoder, so a count too large for the prefix
            // width fails here.
            if (auto r = encode_integer(c.integer, OwnedFieldValue::from_uint(n), node.path, out); !r) return r;
            terminator(c.terminator);
            break;
        }
        case schema::ArrayCount::Kind::PackedPrefixed: {
            const auto& c = std::get<count::PackedPrefixed>(array.count.value);
            auto written = array_prefix_count(n, c.square, node.path);
            if (!written) return std::unexpected(std::move(written.error()));
            if (auto r = encode_packed_unsigned(*written, node.path, out); !r) return r;
            terminator(c.terminator);
            break;
        }
        case schema::ArrayCount::Kind::SquaredPrefixed: {
            const auto& c = std::get<count::SquaredPrefixed>(array.count.value);
            if (c.integer.is_signed) return std::unexpected(fail(node.path, "array count prefix must be unsigned"));
            auto written = array_prefix_count(n, true, node.path);
            if (!written) return std::unexpected(std::move(written.error()));
            if (auto r = encode_integer(c.integer, OwnedFieldValue::from_uint(*written), node.path, out); !r) return r;
            terminator(c.terminator);
            break;
        }
        default:
            break;  // the count lives elsewhere
    }
    // Item k pairs with the previous item k; items keep their bytes when the array's previous
    // bytes can be divided among them.
    const semantic::ArrayValue* before = prev != nullptr ? prev->value->get_if<semantic::ArrayValue>() : nullptr;
    std::optional<std::vector<std::span<const std::uint8_t>>> spans;
    // Without previous bytes or a valid division, items are still compared by value but cannot
    // keep bytes.
    if (before != nullptr && prev->bytes) spans = item_bytes(array, *before, *prev->bytes);
    // Items of an array not known to be this node's are unchanged only as struct members prove.
    unchanged = before != nullptr && before->elements.size() == n && (prev->identified || n > 0);
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::size_t i = std::size_t(k);
        Prev p;
        const bool paired = before != nullptr && i < before->elements.size();
        if (paired) {
            // Items inherit the array's identified flag; item k takes its previous bytes from
            // item_bytes when the division succeeded.
            p = Prev{&before->elements[i], std::nullopt, prev->identified, std::nullopt};
            if (spans) p.bytes = (*spans)[i];
        }
        bool same = false;
        // The item index is pushed so that recorded codecs of strings inside item k are found by
        // their index path.
        index_path.push_back(k);
        auto r = encode(*array.element, a->elements[i], out, index_path, scope, paired ? &p : nullptr, &same);
        index_path.pop_back();
        if (!r) return r;
        unchanged = unchanged && same;
    }
    return {};
}

// choose either leaves the chosen candidate's bytes in `out` or, when the choice came from the
// memo, gives only the index, in which case the variant is encoded here. In a provisional run,
// where a callback union's bytes end is recorded under the Real-mode key, so the real run can find
// where the tail after this union begins.
SemanticResult<void> Encoder::encode_union(const SchemaNode& node, const K::Union& un, const OwnedFieldValue& value,
                                           Bytes& out, IndexPath& index_path, const FieldValue* scope, const Prev* prev,
                                           bool& unchanged) {
    bool encoded = false;
    auto chosen = choose(node, un, value, out, index_path, scope, encoded, prev, &unchanged);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (!encoded) {
        const SchemaNode& variant = un.variants[*chosen];
        Prev p;
        if (prev != nullptr) p = variant_prev(*prev, variant);
        if (auto r = encode(variant, value, out, index_path, scope, prev != nullptr ? &p : nullptr, &unchanged); !r) return r;
    }
    if (mode_ == Mode::Provisional && un.selector.is_callback()) {
        provisional_ends_[Key{&node, &value, Mode::Real}] = out.size();
    }
    return {};
}

// Memoised by node, value address and mode while remember_ is on; a memo hit gives only the index
// and leaves `out` untouched. A failed choice is remembered as well, so the same value fails again
// without a retry; a budget overrun fails before it can be remembered.
SemanticResult<std::size_t> Encoder::choose(const SchemaNode& node, const K::Union& un, const OwnedFieldValue& value,
                                            Bytes& out, IndexPath& index_path, const FieldValue* scope, bool& encoded,
                                            const Prev* prev, bool* unchanged) {
    encoded = false;
    const Key key{&node, &value, mode_};
    if (remember_) {
        auto it = choices_.find(key);
        if (it != choices_.end()) return it->second;
    }
    auto chosen = choose_uncached(node, un, value, out, index_path, scope, prev, unchanged);
    if (over_budget_) return std::unexpected(budget_error(node));
    // Only a fresh successful choice leaves its bytes in `out`; choose_uncached trims them on
    // failure.
    encoded = chosen.has_value();  // the chosen candidate's bytes are left in `out`
    if (remember_) choices_.emplace(key, chosen);
    return chosen;
}

// The bytes that follow this union in a provisional encoding of the whole top value, so a callback
// selector sees a full payload before the real one exists. The provisional encoding runs once per
// encoder, in Provisional mode, where callback unions take their first variant that encodes; when
// it fails, every union gets an empty tail, as does a union it never reached or whose end lies
// past the buffer.
std::span<const std::uint8_t> Encoder::provisional_tail(const SchemaNode& node, const OwnedFieldValue& value) {
    if (!provisional_done_) {
        provisional_done_ = true;
        if (top_node_ != nullptr) {
            const Mode saved = mode_;
            mode_ = Mode::Provisional;
            IndexPath index_path;
            auto r = encode(*top_node_, *top_value_, provisional_, index_path, nullptr);
            mode_ = saved;
            if (!r) {
                provisional_.clear();
                provisional_ends_.clear();
            }
        }
    }
    auto it = provisional_ends_.find(Key{&node, &value, Mode::Real});
    if (it == provisional_ends_.end() || it->second > provisional_.size()) return {};
    return std::span<const std::uint8_t>(provisional_).subspan(it->second);
}

// Tries the variants in order, each encoded into `out` as it would be written, and asks the
// selector which index it wants; the first variant whose own index the selector returns wins and
// keeps its bytes. A variant that fails to encode is skipped. Every candidate counts against
// kUnionChoiceBudget for the whole encoder, which bounds nested unions trying combinations. When
// no candidate wins, the last selector error noted is added to the message.
SemanticResult<std::size_t> Encoder::choose_uncached(const SchemaNode& node, const K::Union& un,
                                                     const OwnedFieldValue& value, Bytes& out, IndexPath& index_path,
                                                     const FieldValue* scope, const Prev* prev, bool* unchanged) {
    if (un.variants.empty()) return std::unexpected(fail(node.path, "value does not match the selected union variant"));
    const std::size_t mark = out.size();
    std::optional<std::string> note;
    const schema::Expression* expression = un.selector.expression();
    const schema::CallbackBinding* binding = nullptr;
    // The binding is looked up once per choice, by the union's path and callback id; expression
    // selectors need none.
    if (!expression) binding = editor_.context_.index().first_binding(node.path, un.selector.callback()->callback_id);

    for (std::size_t i = 0; i < un.variants.size(); ++i) {
        // The counter is never rewound here, so candidates of nested unions add up across the
        // whole encode.
        if (++candidates_ > kUnionChoiceBudget) over_budget_ = true;
        if (over_budget_) {
            out.resize(mark);
            return std::unexpected(budget_error(node));
        }
        // A candidate encodes as it would be written, previous bytes kept, so that the selector
        // judges the bytes that are stored.
        Prev p;
        if (prev != nullptr) p = variant_prev(*prev, un.variants[i]);
        bool same = false;
        auto r = encode(un.variants[i], value, out, index_path, scope, prev != nullptr ? &p : nullptr, &same);
        // `unchanged` follows the latest candidate tried; on success that is the winning one.
        if (unchanged != nullptr) *unchanged = same;
        if (over_budget_) {
            out.resize(mark);
            return std::unexpected(budget_error(node));
        }
        if (!r) {
            out.resize(mark);
            continue;
        }
        const std::span<const std::uint8_t> candidate = std::span<const std::uint8_t>(out).subspan(mark);

        if (expression != nullptr) {
            const auto& fields = this->fields();
            std::optional<schema::Expression> rewritten;
            // A selector may read bytes that come after the union in the payload, which are not
            // written yet; when the union sits at a fixed offset in its subrecord's payload, such
            // reads are replaced by the field values stored at those places.
            if (has_forward_reads(*expression, candidate.size())) {
                const SchemaNode* sub = find_containing_subrecord(editor_.definition_->root, node.path);
                if (sub != nullptr) {
                    const SchemaNode& payload = *sub->kind.get_if<K::Subrecord>()->payload;
                    if (auto offset = fixed_offset(payload, node.path)) {
                        rewritten = *expression;
                        resolve_reads(*rewritten, candidate.size(), payload, *offset, fields);
                    }
                }
            }
            // Only the candidate's bytes are the byte context, so read offsets are relative to the
            // union's start.
            schema::ExpressionContext ctx{candidate, &fields, record_.signature, record_.form_version};
            std::uint32_t budget = schema::kExpressionBudget;
            auto v = (rewritten ? *rewritten : *expression).evaluate_inner(ctx, budget);
            if (!v) {
                note = v.error().to_string();
            } else if (v->is_bool()) {
                note = "selector returned a non-integer value";
            } else if (v->int_value >= 0 && std::uint64_t(v->int_value) == i) {
                return i;
            }
            // A selector naming another variant rejects this candidate without a note.
            out.resize(mark);
            continue;
        }

        const std::string& callback_id = un.selector.callback()->callback_id;
        if (mode_ == Mode::Provisional) return i;  // provisional encodings take the first variant that encodes
        if (binding == nullptr) {
            out.resize(mark);
            return std::unexpected(
                SemanticError::handler_failed(callback_id, fmt::format("union node {} has no callback binding", node.path)));
        }
        // The selector sees the payload as decoding would: what precedes, the candidate, and what
        // follows the union in a provisional encoding of the whole value.
        const auto tail = provisional_tail(node, value);
        Bytes payload;
        payload.reserve(out.size() + tail.size());
        payload.assign(out.begin(), out.end());
        payload.insert(payload.end(), tail.begin(), tail.end());
        const FieldValue argument = FieldValue::from_bytes(SharedBytes::adopt(std::move(payload)));
        // The handler is asked for a UnionSelect with the record, the subrecord index, the struct
        // scope built so far and the payload as argument; its integer answer must equal this
        // candidate's index.
        auto answer = editor_.context_.handlers().invoke_with_records(
            *binding, editor_.identity_of(record_),
            subrecord_index_ ? std::optional<std::uint64_t>(*subrecord_index_) : std::nullopt,
            semantic::InvocationRecord{nullptr, &record_}, {}, scope, semantic::InvocationKind::UnionSelect, &argument,
            nullptr);
        if (!answer) {
            out.resize(mark);
            return std::unexpected(std::move(answer.error()));
        }
        const auto* n = answer->get_if<HandlerOutput::Integer>();
        if (n == nullptr) {
            out.resize(mark);
            return std::unexpected(SemanticError::handler_failed(callback_id, "union selector returned a non-integer result"));
        }
        if (n->value >= 0 && std::uint64_t(n->value) == i) return i;
        out.resize(mark);
    }
    if (note) return std::unexpected(fail(node.path, "value does not match the selected union variant: " + *note));
    return std::unexpected(fail(node.path, "value does not match the selected union variant"));
}

// ---- Handler values ----

SemanticResult<FieldValue> Encoder::handler_value(const SchemaNode& node, const OwnedFieldValue& value) {
    // The handler form with struct member names, paths and ids and, after an encode_top, the spans
    // recorded for each member.
    return handler_value_of(node, value, nullptr);
}

// Walks through wrappers and unions, choosing a variant as encoding would but into a scratch
// buffer, down to a struct, array or leaf. `variant` receives the innermost variant passed, which
// becomes a member's effective path. A value whose kind does not fit its struct or array node
// falls through to the schemaless leaf conversion.
SemanticResult<FieldValue> Encoder::handler_value_of(const SchemaNode& start, const OwnedFieldValue& value,
                                                     const SchemaNode** variant) {
    const SchemaNode* node = &start;
    for (;;) {
        switch (node->kind.kind()) {
            case K::Kind::Subrecord:
                node = node->kind.get_if<K::Subrecord>()->payload.operator->();
                continue;
            case K::Kind::Compressed:
                node = node->kind.get_if<K::Compressed>()->child.operator->();
                continue;
            case K::Kind::Terminated:
                node = node->kind.get_if<K::Terminated>()->child.operator->();
                continue;
            case K::Kind::Union: {
                Bytes scratch;
                IndexPath index_path;
                bool encoded = false;
                const auto* un = node->kind.get_if<K::Union>();
                auto chosen = choose(*node, *un, value, scratch, index_path, nullptr, encoded);
                if (!chosen) return std::unexpected(std::move(chosen.error()));
                node = &un->variants[*chosen];
                if (variant != nullptr) *variant = node;  // the innermost one stays
                continue;
            }
            case K::Kind::Struct:
            case K::Kind::OptionalStruct: {
                const auto* s = value.get_if<OwnedFieldValue::Struct>();
                if (s == nullptr) break;
                const auto& fields = node->kind.kind() == K::Kind::Struct ? node->kind.get_if<K::Struct>()->fields
                                                                          : node->kind.get_if<K::OptionalStruct>()->fields;
                if (s->members.size() != fields.size()) {
                    return std::unexpected(fail(
                        node->path, fmt::format("struct expects {} fields, got {}", fields.size(), s->members.size())));
                }
                semantic::StructValue out;
                out.members.reserve(fields.size());
                for (std::size_t j = 0; j < fields.size(); ++j) {
                    // A member read through a union names the variant, as decoding does.
                    const SchemaNode* chosen = nullptr;
                    auto member = handler_value_of(fields[j], s->members[j], &chosen);
                    if (!member) return std::unexpected(std::move(member.error()));
                    std::optional<SharedBytes> effective;
                    if (chosen != nullptr) effective.emplace(SharedBytes::borrowed(chosen->path));
                    // Members with no recorded span, e.g. when no encode_top ran, get [0,0).
                    std::pair<std::uint64_t, std::uint64_t> span{0, 0};
                    if (!spans_.empty()) {
                        if (auto it = spans_.find(&s->members[j]); it != spans_.end()) span = it->second;
                    }
                    out.members.push_back(semantic::NamedValue{SharedBytes::borrowed(fields[j].path),
                                                               SharedBytes::borrowed(fields[j].name), std::move(effective),
                                                               std::move(*member), span.first, span.second, fields[j].id});
                }
                return FieldValue(std::move(out));
            }
            case K::Kind::Array: {
                const auto* a = value.get_if<OwnedFieldValue::Array>();
                if (a == nullptr) break;
                semantic::ArrayValue out;
                out.elements.reserve(a->elements.size());
                for (const auto& item : a->elements) {
                    // Items are converted without the variant out-parameter, since an array item
                    // carries no effective path.
                    auto element = handler_value(*node->kind.get_if<K::Array>()->element, item);
                    if (!element) return std::unexpected(std::move(element.error()));
                    out.elements.push_back(std::move(*element));
                }
                return FieldValue(std::move(out));
            }
            default:
                break;
        }
        return owned_leaf_to_handler_value(value);
    }
}

// ---- Defaults ----

SemanticResult<OwnedFieldValue> Encoder::default_top(const SchemaNode& node, std::span<const std::uint64_t> index_path) {
    // Rejects a node whose default has a lower bound above kMaxDefaultBytes before building
    // anything, then builds its default with value.set_default handlers applied. default_node_ is
    // kept for the provisional encoding that callback union selectors may need.
    if (default_size(node, 0) > kMaxDefaultBytes) return std::unexpected(fail(node.path, "default value too large"));
    default_node_ = &node;
    IndexPath path(index_path.begin(), index_path.end());
    return default_value(node, 0, path, false);
}

// Built once: a native-only default of default_node_ (callback unions taking their first buildable
// variant, no handlers), encoded in provisional mode. When building or encoding fails the cached
// bytes stay empty.
const Bytes& Encoder::provisional_default_bytes() {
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

// Which variant a default union takes. With a callback selector, a native-only default takes the
// first variant whose default builds; otherwise the bound handler is asked, given the provisional
// default bytes of the top node. An expression selector is evaluated against no bytes, with reads
// resolved from the field map where the union's offset is fixed. The result must be a non-negative
// index below the variant count.
SemanticResult<std::size_t> Encoder::default_variant(const SchemaNode& node, const K::Union& un, bool native_only,
                                                     std::uint32_t depth, IndexPath& index_path) {
    std::int64_t v = 0;
    if (const auto* cb = un.selector.callback()) {
        if (native_only) {
            // A provisional default takes the first variant whose default builds.
            for (std::size_t i = 0; i < un.variants.size(); ++i) {
                if (default_value(un.variants[i], depth + 1, index_path, true)) return i;
            }
            return std::unexpected(fail(node.path, "default union selector is out of range"));
        }
        const schema::CallbackBinding* binding = editor_.context_.index().first_binding(node.path, cb->callback_id);
        if (binding == nullptr) {
            return std::unexpected(SemanticError::handler_failed(
                cb->callback_id, fmt::format("union node {} has no callback binding", node.path)));
        }
        const Bytes& bytes = provisional_default_bytes();
        const FieldValue argument = FieldValue::from_bytes(SharedBytes::copy_of(std::span<const std::uint8_t>(bytes)));
        auto answer = editor_.context_.handlers().invoke_with_records(
            *binding, editor_.identity_of(record_),
            subrecord_index_ ? std::optional<std::uint64_t>(*subrecord_index_) : std::nullopt,
            semantic::InvocationRecord{nullptr, &record_}, {}, nullptr, semantic::InvocationKind::UnionSelect, &argument,
            nullptr);
        if (!answer) return std::unexpected(std::move(answer.error()));
        const auto* n = answer->get_if<HandlerOutput::Integer>();
        if (n == nullptr) {
            return std::unexpected(
                SemanticError::handler_failed(cb->callback_id, "default union selector returned a non-integer result"));
        }
        v = n->value;
    } else {
        const auto& fields = this->fields();
        std::optional<schema::Expression> rewritten;
        const schema::Expression& selector = *un.selector.expression();
        // With no bytes at all, every read is a forward read.
        if (has_forward_reads(selector, 0)) {
            const SchemaNode* sub = find_containing_subrecord(editor_.definition_->root, node.path);
            if (sub != nullptr) {
                const SchemaNode& payload = *sub->kind.get_if<K::Subrecord>()->payload;
                if (auto offset = fixed_offset(payload, node.path)) {
                    rewritten = selector;
                    resolve_reads(*rewritten, 0, payload, *offset, fields);
                }
            }
        }
        schema::ExpressionContext ctx{{}, &fields, record_.signature, record_.form_version};
        std::uint32_t budget = schema::kExpressionBudget;
        auto r = (rewritten ? *rewritten : selector).evaluate_inner(ctx, budget);
        if (!r) {
            return std::unexpected(fail(node.path, "default union selector failed: " + r.error().to_string()));
        }
        if (r->is_bool()) return std::unexpected(fail(node.path, "default union selector returned a non-integer value"));
        v = r->int_value;
    }
    // E.g. a selector giving 3 for a union of 3 variants is out of range.
    if (v < 0) return std::unexpected(fail(node.path, "default union selector returned a negative"));
    if (std::uint64_t(v) >= un.variants.size()) return std::unexpected(fail(node.path, "default union selector is out of range"));
    return static_cast<std::size_t>(v);
}

// Builds the schema-native default: zero numbers, empty strings (string ID 0 in a localized
// record), zero-filled bytes of the fixed length, struct defaults member by member, fixed arrays
// of default items and empty variable ones, and the selected union variant's default. Unless
// native_only, each value.set_default handler bound to the node's path may then replace it in
// turn, seeing the result so far; a None answer keeps it.
SemanticResult<OwnedFieldValue> Encoder::default_value(const SchemaNode& node, std::uint32_t depth,
                                                       IndexPath& index_path, bool native_only) {
    // Depth 0 is the top node, so defaults reach at most 128 nodes deep.
    if (depth > 127) return std::unexpected(fail(node.path, "schema default recursion exceeds 128 nodes"));
    SemanticResult<OwnedFieldValue> native = [&]() -> SemanticResult<OwnedFieldValue> {
        switch (node.kind.kind()) {
            case K::Kind::Subrecord:
                return default_value(*node.kind.get_if<K::Subrecord>()->payload, depth + 1, index_path, native_only);
            case K::Kind::Compressed:
                return default_value(*node.kind.get_if<K::Compressed>()->child, depth + 1, index_path, native_only);
            case K::Kind::Terminated:
                return default_value(*node.kind.get_if<K::Terminated>()->child, depth + 1, index_path, native_only);
            case K::Kind::Primitive: {
                const auto& t = node.kind.get_if<K::Primitive>()->primitive;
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
                        if (editor_.localized_ && semantic::is_localizable(std::get<prim::String>(t.value).string)) {
                            return OwnedFieldValue::from_uint(0);
                        }
                        return OwnedFieldValue::from_string("");
                    case schema::PrimitiveType::Kind::Bytes:
                        return OwnedFieldValue::from_bytes(Bytes(std::get<prim::Bytes>(t.value).length.value_or(0), 0));
                    case schema::PrimitiveType::Kind::Unused:
                        return OwnedFieldValue::from_bytes(Bytes(std::get<prim::Unused>(t.value).length, 0));
                }
                return std::unexpected(fail(node.path, "this schema node has no editable default value"));
            }
            case K::Kind::Struct:
            case K::Kind::OptionalStruct: {
                const auto& fields = node.kind.kind() == K::Kind::Struct ? node.kind.get_if<K::Struct>()->fields
                                                                         : node.kind.get_if<K::OptionalStruct>()->fields;
                OwnedFieldValue::Struct out;
                out.members.reserve(fields.size());
                for (const auto& f : fields) {
                    auto member = default_value(f, depth + 1, index_path, native_only);
                    if (!member) return std::unexpected(std::move(member.error()));
                    out.members.push_back(std::move(*member));
                }
                return OwnedFieldValue(std::move(out));
            }
            case K::Kind::Array: {
                const auto* a = node.kind.get_if<K::Array>();
                OwnedFieldValue::Array out;
                if (const auto* fixed = std::get_if<schema::count::Fixed>(&a->count.value)) {
                    // Each fixed array checks its own lower bound before building its items.
                    if (default_size(node, depth) > kMaxDefaultBytes) {
                        return std::unexpected(fail(node.path, "default value too large"));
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
            case K::Kind::Union: {
                const auto* un = node.kind.get_if<K::Union>();
                auto variant = default_variant(node, *un, native_only, depth, index_path);
                if (!variant) return std::unexpected(std::move(variant.error()));
                return default_value(un->variants[*variant], depth + 1, index_path, native_only);
            }
            case K::Kind::Custom:
                return std::unexpected(fail(
                    node.path, fmt::format("custom decoder {} has no schema-native default", node.kind.get_if<K::Custom>()->decoder)));
            default:
                return std::unexpected(fail(node.path, "this schema node has no editable default value"));
        }
    }();
    if (!native || native_only) return native;

    OwnedFieldValue current = std::move(*native);
    // Handlers run in the order the index lists their bindings.
    for (const schema::CallbackBinding* b : editor_.context_.index().bindings(node.path, "value.set_default")) {
        // The current default is a temporary: its union choices are not remembered.
        const bool saved = remember_;
        remember_ = false;
        auto hv = handler_value(node, current);
        remember_ = saved;
        if (!hv) return std::unexpected(std::move(hv.error()));
        auto answer = editor_.context_.handlers().invoke_with_records(
            *b, editor_.identity_of(record_),
            subrecord_index_ ? std::optional<std::uint64_t>(*subrecord_index_) : std::nullopt,
            semantic::InvocationRecord{nullptr, &record_}, index_path, nullptr, semantic::InvocationKind::DefaultValue,
            &*hv, nullptr);
        if (!answer) return std::unexpected(std::move(answer.error()));
        if (answer->kind() == HandlerOutput::Kind::None) continue;
        auto* v = answer->get_if<HandlerOutput::Value>();
        if (v == nullptr) {
            return std::unexpected(
                SemanticError::handler_failed("value.set_default", "default-value handler returned an invalid result"));
        }
        // The handler's value is turned into an owned value and, when conformed gives one for the
        // node, replaced by it; otherwise it is kept as returned.
        current = semantic::handler_to_owned_value(std::move(v->value));
        if (auto c = conformed(node, current)) current = std::move(*c);
    }
    return current;
}

// ---- Nested-value walks ----

namespace {

// The path continues below the node.
bool on_the_way(const SchemaNode& node, std::string_view path) {
    // Like holds, but without the node itself.
    return path.size() > node.path.size() && path.starts_with(node.path) && path[node.path.size()] == '/';
}

}  // namespace

// The node a walk continues into without taking a member or item: a wrapper's child, or the
// variant a union chooses for this value; null for structs, arrays and leaves.
SemanticResult<const SchemaNode*> Encoder::step_through(const SchemaNode& node, const OwnedFieldValue& value) {
    switch (node.kind.kind()) {
        case K::Kind::Subrecord:
            return node.kind.get_if<K::Subrecord>()->payload.operator->();
        case K::Kind::Compressed:
            return node.kind.get_if<K::Compressed>()->child.operator->();
        case K::Kind::Terminated:
            return node.kind.get_if<K::Terminated>()->child.operator->();
        case K::Kind::Union: {
            Bytes scratch;
            IndexPath index_path;
            bool encoded = false;
            const auto* un = node.kind.get_if<K::Union>();
            auto chosen = choose(node, *un, value, scratch, index_path, nullptr, encoded);
            if (!chosen) return std::unexpected(std::move(chosen.error()));
            return &un->variants[*chosen];
        }
        default:
            return nullptr;  // the walk looks into the node's members or items itself
    }
}

// Finds occurrence `counter` of the node at `path` inside the value, in schema order; `counter`
// counts down over earlier matches and is shared by reference across siblings, so with counter 1
// and one match in each of three array items the second item's match is returned. Null when there
// are fewer; branches not on the way to the path are not entered.
SemanticResult<const OwnedFieldValue*> Encoder::nested_value(const SchemaNode& node, const OwnedFieldValue& value,
                                                             std::string_view path, std::uint64_t& counter) {
    if (node.path == path) {
        if (counter == 0) return &value;
        --counter;  // a match passed is not entered
        return nullptr;
    }
    if (!on_the_way(node, path)) return nullptr;
    auto next = step_through(node, value);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != nullptr) return nested_value(**next, value, path, counter);
    const std::vector<SchemaNode>* fields = nullptr;
    if (const auto* st = node.kind.get_if<K::Struct>()) fields = &st->fields;
    if (const auto* o = node.kind.get_if<K::OptionalStruct>()) fields = &o->fields;
    if (const auto* s = value.get_if<OwnedFieldValue::Struct>(); s != nullptr && fields != nullptr) {
        for (std::size_t i = 0; i < fields->size() && i < s->members.size(); ++i) {
            auto r = nested_value((*fields)[i], s->members[i], path, counter);
            if (!r || *r != nullptr) return r;
        }
        return nullptr;
    }
    const auto* array = node.kind.get_if<K::Array>();
    if (const auto* a = value.get_if<OwnedFieldValue::Array>(); a != nullptr && array != nullptr) {
        for (const auto& item : a->elements) {
            auto r = nested_value(*array->element, item, path, counter);
            if (!r || *r != nullptr) return r;
        }
    }
    return nullptr;
}

SemanticResult<bool> Encoder::set_nested_value(const SchemaNode& node, OwnedFieldValue& value, std::string_view path,
                                               std::uint64_t& counter, std::optional<OwnedFieldValue>& replacement) {
    if (node.path == path) {
        if (counter > 0) {
            --counter;
            return false;
        }
        if (!replacement) {
            return std::unexpected(SemanticError::handler_failed("def.after_set", "local mutation has no replacement value"));
        }
        value = std::move(*replacement);
        replacement.reset();
        return true;
    }
    if (!on_the_way(node, path)) return false;
    auto next = step_through(node, value);
    if (!next) return std::unexpected(std::move(next.error()));
    if (*next != nullptr) return set_nested_value(**next, value, path, counter, replacement);
    const std::vector<SchemaNode>* fields = nullptr;
    if (const auto* st = node.kind.get_if<K::Struct>()) fields = &st->fields;
    if (const auto* o = node.kind.get_if<K::OptionalStruct>()) fields = &o->fields;
    if (auto* s = value.get_if<OwnedFieldValue::Struct>(); s != nullptr && fields != nullptr) {
        for (std::size_t i = 0; i < fields->size() && i < s->members.size(); ++i) {
            auto r = set_nested_value((*fields)[i], s->members[i], path, counter, replacement);
            if (!r || *r) return r;
        }
        return false;
    }
    const auto* array = node.kind.get_if<K::Array>();
    if (auto* a = value.get_if<OwnedFieldValue::Array>(); a != nullptr && array != nullptr) {
        for (auto& item : a->elements) {
            auto r = set_nested_value(*array->element, item, path, counter, replacement);
            if (!r || *r) return r;
        }
    }
    return false;
}

}  // namespace orvex::edit
