#pragma once
// Typed readers over buffered CBOR items, and the messages every package reader gives.
//
// Message forms (each becomes Semantic(None, "...") inside "invalid schema CBOR: {}"):
//   missing field `{}`               duplicate field `{}`
//   unknown variant `{}`, expected {}
//   invalid type: {}, expected {}    invalid value: {}, expected {}
//   invalid length {}, expected {}
// An item found is named by its kind: integer `5`, floating point `1.5`, boolean `true`,
// string "text", byte array, Option value (null), sequence, map.
//
// Records are maps whose keys are member names (text or byte strings) or member positions, or
// arrays of the member values in declaration order. Tagged unions are maps holding a tag entry
// beside the variant's members, or arrays whose first element is the tag.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "schema/cbor.hpp"

namespace orvex::schema::typed {

using cbor::DecodeError;
using cbor::DecodeResult;
using cbor::Item;

// A non-owning reference to a callable (valid while the callable lives).
template <class Sig>
class FnRef;
template <class R, class... A>
class FnRef<R(A...)> {
public:
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, FnRef> && std::is_invocable_r_v<R, F&, A...>)
    FnRef(F&& f) noexcept  // NOLINT(google-explicit-constructor)
        : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
          call_([](void* o, A... a) -> R { return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...); }) {}
    R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

private:
    void* obj_;
    R (*call_)(void*, A...);
};

// ---- Texts ----

// Text in double quotes with backslash escapes for quotes, backslashes and control characters.
std::string quoted(std::string_view text);
// Bytes as UTF-8 with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);
// "integer `5`", "integer `-1`".
std::string describe_unsigned(std::uint64_t v);
std::string describe_signed(std::int64_t v);
// "floating point `1.5`", "floating point `2.0`", "floating point `NaN`", "floating point `inf`".
std::string describe_float(double v);
// "string \"text\"" with escapes.
std::string describe_string(std::string_view text);
// How a buffered item is named in invalid-type and invalid-value messages.
std::string describe(const Item& item);
// "1 element in sequence", "{} elements in sequence".
std::string elements_in_sequence(std::size_t n);
// "{expecting} with 1 element", "{expecting} with {} elements".
std::string with_elements(std::string_view expecting, std::size_t n);
// "variant index 0 <= i < {}".
std::string variant_index(std::size_t count);

// ---- Failures ----

DecodeError missing_field(std::string_view field);
DecodeError duplicate_field(std::string_view field);
DecodeError unknown_variant(std::string_view found, std::span<const std::string_view> names);
DecodeError invalid_type(std::string_view unexpected, std::string_view expected);
DecodeError invalid_type(const Item& found, std::string_view expected);
DecodeError invalid_value(std::string_view unexpected, std::string_view expected);
DecodeError invalid_value(const Item& found, std::string_view expected);
DecodeError invalid_length(std::uint64_t len, std::string_view expected);
// Any other reader message, as Semantic(None, message).
DecodeError custom(std::string message);

// ---- Numbers, booleans, texts ----
// Any integer within the type's range; out of range: invalid value with the type's name; another
// item: invalid type with the type's name.
[[nodiscard]] DecodeResult<std::uint8_t> read_u8(const Item& item);
[[nodiscard]] DecodeResult<std::uint16_t> read_u16(const Item& item);
[[nodiscard]] DecodeResult<std::uint32_t> read_u32(const Item& item);
[[nodiscard]] DecodeResult<std::uint64_t> read_u64(const Item& item);
[[nodiscard]] DecodeResult<std::int32_t> read_i32(const Item& item);
[[nodiscard]] DecodeResult<std::int64_t> read_i64(const Item& item);
// A float, or an integer taken as the nearest double; else invalid type "f64".
[[nodiscard]] DecodeResult<double> read_f64(const Item& item);
// true or false; else invalid type "a boolean".
[[nodiscard]] DecodeResult<bool> read_bool(const Item& item);
// A text string, or a byte string holding UTF-8 (else invalid value "byte array", "a string");
// anything else: invalid type "a string".
[[nodiscard]] DecodeResult<std::string> read_text(const Item& item);
// The same as a view into the item's bytes.
[[nodiscard]] DecodeResult<std::string_view> read_text_view(const Item& item);

// Null: absent; otherwise read by `read`.
template <class F>
[[nodiscard]] auto read_optional(const Item& item, F&& read) -> DecodeResult<std::optional<typename std::invoke_result_t<F, const Item&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Item&>::value_type;
    if (item.is_null()) return std::optional<T>{};
    auto v = read(item);
    if (!v) return std::unexpected(std::move(v.error()));
    return std::optional<T>(std::move(*v));
}

// An array, each element read by `read` in order; else invalid type "a sequence".
template <class F>
[[nodiscard]] auto read_list(const Item& item, F&& read) -> DecodeResult<std::vector<typename std::invoke_result_t<F, const Item&>::value_type>> {
    using T = typename std::invoke_result_t<F, const Item&>::value_type;
    if (!item.is_array()) return std::unexpected(invalid_type(item, "a sequence"));
    std::vector<T> out;
    out.reserve(item.elements().size());
    for (const Item& e : item.elements()) {
        auto v = read(e);
        if (!v) return std::unexpected(std::move(v.error()));
        out.push_back(std::move(*v));
    }
    return out;
}

// An array of exactly two elements read by `first` and `second`. Fewer: invalid length (the
// count) "a tuple of size 2"; more: invalid length (the count) "2 elements in sequence"; another
// item: invalid type "a tuple of size 2".
template <class F1, class F2>
[[nodiscard]] auto read_pair(const Item& item, F1&& first, F2&& second)
    -> DecodeResult<std::pair<typename std::invoke_result_t<F1, const Item&>::value_type,
                              typename std::invoke_result_t<F2, const Item&>::value_type>> {
    constexpr std::string_view kTuple = "a tuple of size 2";
    if (!item.is_array()) return std::unexpected(invalid_type(item, kTuple));
    auto elems = item.elements();
    if (elems.empty()) return std::unexpected(invalid_length(0, kTuple));
    auto a = first(elems[0]);
    if (!a) return std::unexpected(std::move(a.error()));
    if (elems.size() < 2) return std::unexpected(invalid_length(1, kTuple));
    auto b = second(elems[1]);
    if (!b) return std::unexpected(std::move(b.error()));
    if (elems.size() > 2) return std::unexpected(invalid_length(elems.size(), elements_in_sequence(2)));
    return std::pair{std::move(*a), std::move(*b)};
}

// ---- Records ----

enum class Presence : std::uint8_t {
    Required,   // missing: "missing field `{}`"
    Optional,   // missing or null: absent (its reader sees the null)
    Defaulted,  // missing: the default (the caller's initial value)
};

struct Member {
    std::string_view name;
    Presence presence = Presence::Required;
};

// Reads one member's value: (member position, value).
using MemberReader = FnRef<DecodeResult<void>(std::size_t, const Item&)>;

// One map entry handed on for later reading.
struct EntryRef {
    const Item* key;
    const Item* value;
};

// A list of a few trivially copyable values kept in place, on the heap only past N of them (the
// map entries a reader hands on: a node's or a tagged union's are few).
template <class T, std::size_t N>
class SmallList {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    SmallList() noexcept {}
    // Copies carry the values in use only (the rest of the in-place storage is never read).
    SmallList(const SmallList& o) : size_(o.size_), spilled_(o.spilled_), heap_(o.heap_) {
        if (!spilled_) std::copy(o.local_, o.local_ + size_, local_);
    }
    SmallList& operator=(const SmallList& o) {
        if (this != &o) {
            size_ = o.size_;
            spilled_ = o.spilled_;
            heap_ = o.heap_;
            if (!spilled_) std::copy(o.local_, o.local_ + size_, local_);
        }
        return *this;
    }
    SmallList(SmallList&& o) noexcept : size_(o.size_), spilled_(o.spilled_), heap_(std::move(o.heap_)) {
        if (!spilled_) std::copy(o.local_, o.local_ + size_, local_);
    }
    SmallList& operator=(SmallList&& o) noexcept {
        if (this != &o) {
            size_ = o.size_;
            spilled_ = o.spilled_;
            heap_ = std::move(o.heap_);
            if (!spilled_) std::copy(o.local_, o.local_ + size_, local_);
        }
        return *this;
    }
    ~SmallList() = default;

    void reserve(std::size_t n) {
        if (n > N && !spilled_) spill(n);
        if (spilled_) heap_.reserve(n);
    }
    void push_back(const T& v) {
        if (!spilled_ && size_ < N) [[likely]] {
            local_[size_++] = v;
            return;
        }
        push_back_spilled(v);
    }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    const T* data() const noexcept { return spilled_ ? heap_.data() : local_; }
    const T* begin() const noexcept { return data(); }
    const T* end() const noexcept { return data() + size_; }
    const T& operator[](std::size_t i) const noexcept { return data()[i]; }
    operator std::span<const T>() const noexcept { return {data(), size_}; }  // NOLINT(google-explicit-constructor)

private:
    [[gnu::noinline]] void push_back_spilled(const T& v) {
        if (!spilled_) spill(N * 2);
        heap_.push_back(v);
        ++size_;
    }
    void spill(std::size_t capacity) {
        heap_.reserve(capacity);
        heap_.assign(local_, local_ + size_);
        spilled_ = true;
    }
    union {
        T local_[N];  // the first size_ in use unless spilled_; left unset until then
    };
    std::size_t size_ = 0;
    bool spilled_ = false;
    std::vector<T> heap_;
};

using EntryList = SmallList<EntryRef, 16>;

// Which member a map key selects: a text or byte string equal to a member name, or an unsigned
// integer giving a position. No member: nullopt (the entry is skipped). A key of another kind:
// invalid type "field identifier".
[[nodiscard]] DecodeResult<std::optional<std::size_t>> identify_member(const Item& key, std::span<const Member> members);

// Reads a record given as a map or as an array (record rules); `expecting` is the record's
// expectation text ("struct IntegerType"). Members are read in entry order by `read`; the first
// failure ends the read. A member given twice: "duplicate field `{}`"; the first missing required
// member: "missing field `{}`". Another item: invalid type `expecting`.
[[nodiscard]] DecodeResult<void> read_record(const Item& item, std::string_view expecting, std::span<const Member> members,
                               MemberReader read);
// The map form over entries handed on separately.
[[nodiscard]] DecodeResult<void> read_record_entries(std::span<const EntryRef> entries, std::span<const Member> members,
                                       MemberReader read);
// The array form over a list of elements.
[[nodiscard]] DecodeResult<void> read_record_elements(std::span<const Item> elements, std::string_view expecting,
                                        std::span<const Member> members, MemberReader read);

// ---- Tagged unions and plain enumerations ----

struct UnionShape {
    std::string_view tag;        // "type", "kind", "op"
    std::string_view expecting;  // "internally tagged enum PrimitiveType"
    std::span<const std::string_view> variants;
};

// A tagged union's variant with the entries or elements that hold its members.
struct Tagged {
    std::size_t variant = 0;
    bool is_array = false;
    EntryList entries;              // map form: every entry but the tag, in stored order
    std::span<const Item> rest;     // array form: the elements after the tag
};

// Names a variant by a tag value: a text or byte string equal to a name (else unknown variant,
// bytes shown as lossy UTF-8); an unsigned integer below the count when `allow_index` (else
// invalid value "variant index 0 <= i < N"); any other item: invalid type "variant identifier".
[[nodiscard]] DecodeResult<std::size_t> read_variant_identifier(const Item& tag_value, std::span<const std::string_view> names,
                                                  bool allow_index = true);
// Finds the tag of a tagged union: a map with exactly one tag entry (none: missing field; two:
// duplicate field, before the second value is looked at), or a non-empty array (empty: missing
// field). Another item: invalid type `shape.expecting`.
[[nodiscard]] DecodeResult<Tagged> read_tagged(const Item& item, const UnionShape& shape);
// Reads the variant's members from a Tagged (record rules with the variant's expectation text,
// "struct variant PrimitiveType::Float"). A variant without members skips every entry and in the
// array form accepts no element.
[[nodiscard]] DecodeResult<void> read_variant(const Tagged& tagged, std::string_view expecting, std::span<const Member> members,
                                MemberReader read);

// A plain enumeration: a text or byte string naming a value, or a map with exactly one entry
// whose key names it (name or index) and whose value is an empty map.
[[nodiscard]] DecodeResult<std::size_t> read_unit_enum(const Item& item, std::span<const std::string_view> names);

}  // namespace orvex::schema::typed
