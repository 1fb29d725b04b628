#pragma once
// CBOR (RFC 8949) pull decoder over a byte span, the buffered data item, and the decoder's
// failure in its diagnostic form.
//
// The decoder reads straight from the caller's bytes. It has a key buffer of 4096 bytes (keys
// read as field names must be definite-length text or byte strings that fit it) and a nesting
// limit of 256 containers: each array or map entered takes one level until it is left.
//
//   cbor::Reader r(payload);
//   auto map = r.begin_map();                // tags skipped, "invalid type: ..., expected map"
//   while (*r.next(*map)) { auto key = r.read_identifier(); ... r.skip(); }
//   r.end();
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema/error.hpp"

namespace orvex::schema::cbor {

inline constexpr std::size_t kKeyBufferBytes = 4096;
inline constexpr std::size_t kNestingLimit = 256;

using Bytes = std::span<const std::uint8_t>;

// A decoder failure. Its diagnostic form is the text of SchemaError::InvalidCbor:
//   Syntax(17)
//   Semantic(None, "missing field `records`")
//   Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" })
//   RecursionLimitExceeded
class DecodeError {
public:
    enum class Kind : std::uint8_t { Io, Syntax, Semantic, RecursionLimitExceeded };

    static DecodeError unexpected_eof() { return DecodeError(Kind::Io, std::nullopt, {}); }
    static DecodeError syntax(std::size_t offset) { return DecodeError(Kind::Syntax, offset, {}); }
    // A value a reader refuses, with no position.
    static DecodeError semantic(std::string message) { return DecodeError(Kind::Semantic, std::nullopt, std::move(message)); }
    // A value the decoder itself refuses at a byte offset.
    static DecodeError semantic_at(std::size_t offset, std::string message) {
        return DecodeError(Kind::Semantic, offset, std::move(message));
    }
    static DecodeError recursion_limit_exceeded() { return DecodeError(Kind::RecursionLimitExceeded, std::nullopt, {}); }

    Kind kind() const noexcept { return kind_; }
    std::optional<std::size_t> offset() const noexcept { return offset_; }
    // The message of a Semantic failure (empty for the other kinds).
    const std::string& message() const noexcept { return message_; }

    std::string diagnostic() const;
    SchemaError to_schema_error() const { return SchemaError::invalid_cbor(diagnostic()); }

    bool operator==(const DecodeError&) const = default;

private:
    DecodeError(Kind k, std::optional<std::size_t> off, std::string msg)
        : kind_(k), offset_(off), message_(std::move(msg)) {}
    Kind kind_;
    std::optional<std::size_t> offset_;
    std::string message_;
};

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// One item head as it stands in the stream.
struct Header {
    enum class Major : std::uint8_t { Positive, Negative, Bytes, Text, Array, Map, Tag, Simple, Float, Break };
    static constexpr std::uint8_t kFalse = 20, kTrue = 21, kNull = 22, kUndefined = 23;

    Major major = Major::Simple;
    bool definite = true;     // Bytes, Text, Array, Map: false for indefinite length
    std::uint64_t value = 0;  // Positive: the value; Negative: n for the value -1-n; lengths; tag; simple
    double number = 0.0;      // Float (half, single and double precision widened)
    std::size_t offset = 0;   // where the head starts

    bool is_null_or_undefined() const noexcept {
        return major == Major::Simple && (value == kNull || value == kUndefined);
    }
};

class Item;

// One map entry of a buffered map.
struct MapEntry;

// One CBOR data item read ahead and held as a tree, so that readers can look at entries in any
// order (a tagged union's tag may stand anywhere among its map's entries). Integers keep their
// sign apart, floats of every precision are 64-bit, undefined is null, tags are not kept.
class Item {
public:
    enum class Kind : std::uint8_t { Unsigned, Negative, Float, Bool, Null, Text, Bytes, Array, Map };

    Item() = default;  // null
    static Item make_unsigned(std::uint64_t v) { return Item(Kind::Unsigned, v); }
    // A negative integer (-2^63 .. -1).
    static Item make_negative(std::int64_t v) { return Item(Kind::Negative, std::uint64_t(v)); }
    // An integer of either sign.
    static Item make_integer(std::int64_t v) { return v < 0 ? make_negative(v) : make_unsigned(std::uint64_t(v)); }
    static Item make_float(double v) { return Item(Kind::Float, std::bit_cast<std::uint64_t>(v)); }
    static Item make_bool(bool v) { return Item(Kind::Bool, v ? 1 : 0); }
    static Item make_null() { return Item(); }
    // A text string; the text must be valid UTF-8.
    static Item make_text(std::string v) { Item i(Kind::Text); i.str_ = std::move(v); return i; }
    static Item make_bytes(std::string v) { Item i(Kind::Bytes); i.str_ = std::move(v); return i; }
    static Item make_array(std::vector<Item> v) { Item i(Kind::Array); i.items_ = std::move(v); return i; }
    // A map from its entries, in stored order.
    static Item make_map(std::vector<MapEntry> entries);
    // A map from alternating keys and values (key, value, key, value, ...).
    static Item make_map_flat(std::vector<Item> keys_and_values) {
        Item i(Kind::Map);
        i.items_ = std::move(keys_and_values);
        return i;
    }

    Kind kind() const noexcept { return kind_; }
    bool is_null() const noexcept { return kind_ == Kind::Null; }
    bool is_map() const noexcept { return kind_ == Kind::Map; }
    bool is_array() const noexcept { return kind_ == Kind::Array; }
    // A text string or a byte string holding exactly these bytes.
    bool is_name(std::string_view name) const noexcept {
        return (kind_ == Kind::Text || kind_ == Kind::Bytes) && str_ == name;
    }

    std::uint64_t as_unsigned() const noexcept { return scalar_; }
    std::int64_t as_negative() const noexcept { return std::int64_t(scalar_); }
    double as_float() const noexcept { return std::bit_cast<double>(scalar_); }
    bool as_bool() const noexcept { return scalar_ != 0; }
    // The bytes of a text or byte string.
    std::string_view as_string() const noexcept { return str_; }
    // The elements of an array.
    std::span<const Item> elements() const noexcept { return items_; }
    // The entries of a map.
    std::size_t map_size() const noexcept { return items_.size() / 2; }
    const Item& key(std::size_t i) const noexcept { return items_[2 * i]; }
    const Item& value(std::size_t i) const noexcept { return items_[2 * i + 1]; }
    // Alternating keys and values of a map.
    std::span<const Item> map_flat() const noexcept { return items_; }

    // Floats compare by their bits, so a NaN equals the same NaN.
    bool operator==(const Item&) const = default;

private:
    explicit Item(Kind k, std::uint64_t scalar = 0) : kind_(k), scalar_(scalar) {}
    Kind kind_ = Kind::Null;
    std::uint64_t scalar_ = 0;  // the integer, the float's bits or the boolean
    std::string str_;
    std::vector<Item> items_;
};

struct MapEntry {
    Item key;
    Item value;
};

inline Item Item::make_map(std::vector<MapEntry> entries) {
    Item i(Kind::Map);
    i.items_.reserve(entries.size() * 2);
    for (auto& e : entries) {
        i.items_.push_back(std::move(e.key));
        i.items_.push_back(std::move(e.value));
    }
    return i;
}

// An open array or map: the entries still to come, or none for indefinite length.
struct Container {
    std::optional<std::uint64_t> remaining;
};

// What begin_seq found: an array (a level taken) or a byte string read as a list of its bytes.
struct SeqStart {
    bool is_bytes = false;
    Container array;    // is_bytes == false
    std::string bytes;  // is_bytes == true: the content
};

// A key read through the key buffer: its bytes and whether it was a byte string.
struct Identifier {
    std::string_view name;
    bool is_bytes = false;
};

class Reader {
public:
    explicit Reader(Bytes input) noexcept : data_(input) {}

    std::size_t offset() const noexcept { return pushed_count_ ? pushed_[pushed_count_ - 1].offset : pos_; }
    std::size_t depth() const noexcept { return kNestingLimit - levels_left_; }

    // ---- Low level ----
    // The next item head (the pushed-back one first).
    DecodeResult<Header> pull();
    // Hands a head back; the next pull() returns it. Two heads may be handed back (a tag and the
    // head after it); they come back last in, first out.
    void push(const Header& h) {
        if (pushed_count_ == pushed_.size()) throw std::logic_error("cbor::Reader: more than two heads handed back");
        pushed_[pushed_count_++] = h;
    }
    // The next n bytes of content, borrowed from the input.
    DecodeResult<Bytes> read_exact(std::uint64_t n);
    // Takes one nesting level (RecursionLimitExceeded when none is left) / gives it back.
    DecodeResult<void> enter();
    void leave() noexcept;
    // True when another element (array) or entry (map) follows; consumes the break of an
    // indefinite container.
    DecodeResult<bool> next(Container& c);
    // The whole content of a text or byte string whose head was just pulled; chunks of an
    // indefinite string are joined into `storage`. Text is checked to be UTF-8 (Syntax at the head).
    DecodeResult<std::string_view> read_string_content(const Header& h, std::string& storage);

    // ---- Typed reads, with the decoder's own messages. Tags in front of the item are skipped. ----
    // A map; takes a nesting level (give it back with end()). Else "invalid type: {}, expected map".
    DecodeResult<Container> begin_map();
    // An array (a nesting level taken, give it back with end()), or a byte string read as a list
    // of its bytes. Else "invalid type: {}, expected array".
    DecodeResult<SeqStart> begin_seq();
    void end() noexcept { leave(); }
    // A field name: a definite text or byte string of at most 4096 bytes; a text must be UTF-8
    // (Syntax at the head). Else "invalid type: {}, expected str or bytes".
    DecodeResult<Identifier> read_identifier();
    // Integers: unsigned, negative, or a big number (tags 2 and 3 before a byte string).
    // Unsigned: "unexpected negative integer", "integer too large"; narrower types then
    // "invalid value: integer `{}`, expected u32" etc. Not an integer: "invalid type: {}, expected integer".
    DecodeResult<std::uint64_t> read_u64();
    DecodeResult<std::uint32_t> read_u32();
    DecodeResult<std::uint16_t> read_u16();
    DecodeResult<std::uint8_t> read_u8();
    DecodeResult<std::int64_t> read_i64();
    // true or false; else Semantic(Some(offset), "expected bool").
    DecodeResult<bool> read_bool();
    // A float of any precision; else "invalid type: {}, expected float".
    DecodeResult<double> read_f64();
    // A text string of any length (chunks joined); else "invalid type: {}, expected string".
    DecodeResult<std::string> read_string();
    // A definite text string of at most 4096 bytes; else "invalid type: {}, expected str".
    DecodeResult<std::string_view> read_str();
    // The name of a unit enumeration value: a text string read as an identifier. Any other item
    // fails with "invalid type: {}, expected enum".
    DecodeResult<Identifier> read_enum_name();
    // Consumes a null or undefined and returns true; returns false (nothing consumed) otherwise.
    DecodeResult<bool> read_null();
    // Reads and drops one item of any kind (its containers count against the nesting limit).
    DecodeResult<void> skip();
    // Reads one item into a buffered tree. A tag anywhere fails ("untagged and internally tagged
    // enums do not support enum input"), so does a big number or a negative integer below -2^63
    // ("invalid type: integer `{}` as u128, expected {expecting}", "... as i128 ...", or "integer
    // too large"), a simple value other than false/true/null/undefined ("invalid type: simple,
    // expected known simple value") and a break ("invalid type: break, expected non-break").
    DecodeResult<Item> buffer(std::string_view expecting = "any value");

    // The decoder's type error for a head: "invalid type: {}, expected {kind}".
    static DecodeError expected(const Header& h, std::string_view kind);
    // How a head is named in that error ("integer `5`", "string", "sequence", "null", ...).
    static std::string describe(const Header& h);

private:
    DecodeResult<Header> pull_raw();
    // The integer behind a head (after tags), as sign and 128-bit magnitude.
    struct BigInt {
        bool negative = false;
        unsigned __int128 raw = 0;  // the value, or for negative ones n in -1-n
    };
    DecodeResult<BigInt> integer();
    DecodeResult<Item> buffer_at(const Header& h, std::string_view expecting);

    Bytes data_;
    std::size_t pos_ = 0;
    std::array<Header, 2> pushed_{};
    std::size_t pushed_count_ = 0;
    std::size_t levels_left_ = kNestingLimit;
};

// Runs `read(reader, map)` over a payload whose one top-level item must be a map (tags in front
// skipped, one nesting level taken). Bytes after the map are not looked at. A decoder failure
// becomes SchemaError::InvalidCbor with the failure's diagnostic form.
template <class F>
auto decode_map_payload(Bytes payload, F&& read)
    -> SchemaResult<typename std::invoke_result_t<F, Reader&, Container&>::value_type> {
    Reader reader(payload);
    auto map = reader.begin_map();
    if (!map) return std::unexpected(map.error().to_schema_error());
    auto result = std::forward<F>(read)(reader, *map);
    if (!result) return std::unexpected(result.error().to_schema_error());
    reader.end();
    return std::move(*result);
}

}  // namespace orvex::schema::cbor
