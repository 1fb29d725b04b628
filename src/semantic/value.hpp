#pragma once
// Decoded values.
//
// FieldValue is what decoding produces: a tagged value whose texts and byte strings may point
// into the record's bytes (borrowed) instead of copying them. Its self-contained form holds no
// such pointer: every text and byte string is a range of a shared, immutable buffer, so the
// value can outlive the record and is cheap to copy. Handlers receive and return only
// self-contained values. OwnedFieldValue is the plain input form the record editor encodes.
//
// Texts that come from the schema package (member paths and names, enumeration and flag names,
// allowed signatures) may be views into the package: whatever holds values also holds the
// package (a context, a record editor), so they never dangle.
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "io/list.hpp"
#include "schema/types.hpp"

namespace orvex::semantic {

// The largest unsigned value that an expression's signed 64-bit integers can hold.
inline constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// A run of bytes (or UTF-8 text): a view with an optional owner. Without an owner the bytes are
// borrowed and live as long as whatever they point into (a record's payload, or the package for
// schema texts); with one they are a range of a buffer that the owner keeps alive.
class SharedBytes {
public:
    SharedBytes() = default;

    // A view that owns nothing.
    static SharedBytes borrowed(std::span<const std::uint8_t> bytes) noexcept {
        return SharedBytes(nullptr, bytes.data(), bytes.size());
    }
    static SharedBytes borrowed(std::string_view text) noexcept {
        return SharedBytes(nullptr, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    }
    // A new buffer holding a copy of the bytes.
    static SharedBytes copy_of(std::span<const std::uint8_t> bytes);
    static SharedBytes copy_of(std::string_view text);
    // Takes the string over without copying its bytes.
    static SharedBytes adopt(std::string&& text);
    static SharedBytes adopt(std::vector<std::uint8_t>&& bytes);
    static SharedBytes adopt(io::Bytes&& bytes);
    // A range of a buffer that `owner` keeps alive.
    static SharedBytes range(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes) noexcept {
        return SharedBytes(std::move(owner), bytes.data(), bytes.size());
    }

    std::span<const std::uint8_t> bytes() const noexcept { return {data_.get(), size_}; }
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_.get()), size_}; }
    const std::uint8_t* data() const noexcept { return data_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    // True when the bytes depend on something outside this value (an empty run never does).
    bool is_borrowed() const noexcept { return size_ != 0 && data_.use_count() == 0; }
    // True when the bytes have an owner that this value keeps alive.
    bool has_owner() const noexcept { return data_.use_count() != 0; }
    // The same bytes, self-contained: a borrowed run is copied, an owned one shared.
    SharedBytes to_owned() const& { return is_borrowed() ? copy_of(bytes()) : *this; }
    SharedBytes to_owned() && { return is_borrowed() ? copy_of(bytes()) : std::move(*this); }

    friend bool operator==(const SharedBytes& a, const SharedBytes& b) noexcept {
        return a.size_ == b.size_ && (a.size_ == 0 || std::memcmp(a.data(), b.data(), a.size_) == 0);
    }

private:
    SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size) noexcept
        : data_(std::move(owner), size ? data : nullptr), size_(size) {}

    // The first byte, sharing the owner's ownership (none for borrowed bytes): one pointer pair
    // holds both, so values made by the million stay small.
    std::shared_ptr<const std::uint8_t> data_;
    std::size_t size_ = 0;
};

// A list that is either a view (into the package) or shares an immutable vector.
template <class T>
class SharedList {
public:
    SharedList() = default;
    static SharedList view(std::span<const T> items) noexcept { return SharedList(nullptr, items); }
    static SharedList adopt(std::vector<T>&& items) {
        auto owner = std::make_shared<const std::vector<T>>(std::move(items));
        std::span<const T> s(*owner);
        return SharedList(std::move(owner), s);
    }
    std::span<const T> items() const noexcept { return items_; }
    std::size_t size() const noexcept { return items_.size(); }
    bool empty() const noexcept { return items_.empty(); }
    const T& operator[](std::size_t i) const noexcept { return items_[i]; }
    auto begin() const noexcept { return items_.begin(); }
    auto end() const noexcept { return items_.end(); }
    friend bool operator==(const SharedList& a, const SharedList& b) noexcept {
        return std::equal(a.items_.begin(), a.items_.end(), b.items_.begin(), b.items_.end());
    }

private:
    SharedList(std::shared_ptr<const void> owner, std::span<const T> items) noexcept
        : owner_(std::move(owner)), items_(items) {}
    std::shared_ptr<const void> owner_;
    std::span<const T> items_;
};

struct NamedValue;
class FieldValue;

// The allocator of the lists inside values: the heap (a list of kListBlockFrom bytes or more is a
// block of the thread's, as io::thread_memory::ListAllocator makes it), or a memory resource the
// decoder was given (a view decodes into a scratch arena it resets per record). Copies of a list
// always go to the heap, so a value copied out never depends on a decoder's arena; a move
// assignment between lists of different resources moves the elements, and a swap exchanges the
// resources with the buffers.
template <class T>
class ValueAllocator {
public:
    using value_type = T;
    using propagate_on_container_copy_assignment = std::false_type;
    using propagate_on_container_move_assignment = std::false_type;
    using propagate_on_container_swap = std::true_type;

    ValueAllocator() noexcept = default;
    // Null stands for the heap.
    ValueAllocator(std::pmr::memory_resource* r) noexcept : resource_(r) {}  // NOLINT: converts
    template <class U>
    ValueAllocator(const ValueAllocator<U>& other) noexcept : resource_(other.resource()) {}

    // The heap through ListAllocator, which goes through std::allocator below kListBlockFrom: it
    // passes the size to operator delete wherever the compiler has sized deallocation (clang 16
    // only with -fsized-deallocation).
    T* allocate(std::size_t n) {
        if (resource_ == nullptr) return io::thread_memory::ListAllocator<T>().allocate(n);
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(resource_->allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept {
        if (resource_ == nullptr) io::thread_memory::ListAllocator<T>().deallocate(p, n);
        else resource_->deallocate(p, n * sizeof(T), alignof(T));
    }
    ValueAllocator select_on_container_copy_construction() const noexcept { return ValueAllocator(); }
    std::pmr::memory_resource* resource() const noexcept { return resource_; }

    friend bool operator==(const ValueAllocator& a, const ValueAllocator& b) noexcept {
        return a.resource_ == b.resource_ ||
               (a.resource_ != nullptr && b.resource_ != nullptr && a.resource_->is_equal(*b.resource_));
    }

private:
    std::pmr::memory_resource* resource_ = nullptr;
};

using MemberList = std::vector<NamedValue, ValueAllocator<NamedValue>>;
using ElementList = std::vector<FieldValue, ValueAllocator<FieldValue>>;
using NameList = std::vector<SharedBytes, ValueAllocator<SharedBytes>>;

// The payloads of FieldValue's variants.
struct FormIdValue {
    std::uint32_t form_id = 0;                               // as stored, not resolved
    SharedList<schema::SchemaSignature> allowed_signatures;  // the schema's targets, in schema order
};
struct EnumValue {
    std::int64_t value = 0;
    std::optional<SharedBytes> name;  // none when the table has no name for the value
};
struct FlagsValue {
    std::uint64_t bits = 0;
    NameList names;  // of the set bits, in decoding order
};
struct StringValue {
    SharedBytes text;  // UTF-8
};
struct BytesValue {
    SharedBytes bytes;
};
struct StructValue {
    MemberList members;  // one per member node, in schema order
};
struct ArrayValue {
    ElementList elements;
};
struct AbsentValue {};

class FieldValue {
public:
    // The fixed tag numbers (the structure hash and the wire form depend on them).
    enum class Kind : std::uint32_t { Int, Uint, Float, String, FormId, Enum, Flags, Bytes, Struct, Array, Absent };

    using Variant = std::variant<std::int64_t, std::uint64_t, double, StringValue, FormIdValue, EnumValue, FlagsValue,
                                 BytesValue, StructValue, ArrayValue, AbsentValue>;

    // The bodies that make a Variant follow NamedValue: destroying a struct value needs it complete.
    FieldValue();
    // From any alternative (or a Variant), constructed in place.
    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, FieldValue>)
    FieldValue(T&& v) : v_(std::forward<T>(v)) {}

    static FieldValue from_int(std::int64_t v);
    static FieldValue from_uint(std::uint64_t v);
    static FieldValue from_float(double v);
    static FieldValue from_string(SharedBytes text);
    static FieldValue from_bytes(SharedBytes bytes);
    static FieldValue absent();

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    // "int", "uint", "float", "string", "form_id", "enum", "flags", "bytes", "struct", "array", "absent".
    static std::string_view kind_name(Kind kind) noexcept;
    std::string_view kind_name() const noexcept { return kind_name(kind()); }

    bool is_absent() const noexcept { return kind() == Kind::Absent; }

    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&v_);
    }
    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&v_);
    }
    const Variant& variant() const noexcept { return v_; }
    Variant& variant() noexcept { return v_; }

    // Replaces the value with a T made in place from `args`. An absent value has nothing to
    // destroy, so decoding, which fills absent values by the million, skips the variant's reset.
    template <class T, class... A>
        requires std::is_nothrow_constructible_v<T, A&&...>
    T& emplace(A&&... args) noexcept {
        if (is_absent()) {
            // AbsentValue has no destructor to run; the new variant takes the old one's place.
            std::construct_at(&v_, std::in_place_type<T>, std::forward<A>(args)...);
            return *std::get_if<T>(&v_);
        }
        return v_.template emplace<T>(std::forward<A>(args)...);
    }

    // Makes a T in place of an absent value (the caller knows it is absent): nothing is destroyed
    // and nothing checked, so the number decoders need no more than the stores.
    template <class T, class... A>
        requires std::is_nothrow_constructible_v<T, A&&...>
    T& fill(A&&... args) noexcept {
        assert(is_absent());
        std::construct_at(&v_, std::in_place_type<T>, std::forward<A>(args)...);
        return *std::get_if<T>(&v_);
    }

    // True when no text or byte string anywhere inside borrows.
    bool is_self_contained() const noexcept;

    // A self-contained deep copy; this value is unchanged.
    FieldValue to_handler_value() const;
    // This value made self-contained by moving: owned parts and lists are reused in place, only
    // borrowed texts and byte strings are copied.
    FieldValue into_record_value() &&;

private:
    Variant v_;
};

// One member of a struct value.
struct NamedValue {
    NamedValue() noexcept {}
    NamedValue(SharedBytes path_, SharedBytes name_, std::optional<SharedBytes> effective_path_, FieldValue value_,
               std::uint64_t span_start_ = 0, std::uint64_t span_end_ = 0, std::uint32_t node_id_ = 0) noexcept
        : path(std::move(path_)), name(std::move(name_)), effective_path(std::move(effective_path_)),
          value(std::move(value_)), span_start(span_start_), span_end(span_end_), node_id(node_id_) {}
    // A member as decoding starts it: texts borrowed from the package, the value absent, an empty
    // span at `at`. Made in place, with no temporaries to move from and destroy.
    NamedValue(std::string_view path_, std::string_view name_, std::uint64_t at, std::uint32_t node_id_) noexcept
        : path(SharedBytes::borrowed(path_)), name(SharedBytes::borrowed(name_)), span_start(at), span_end(at),
          node_id(node_id_) {}

    SharedBytes path;                         // the member node's schema path
    SharedBytes name;                         // the member node's name
    std::optional<SharedBytes> effective_path;  // the node that produced the value, when not the member's own
    FieldValue value;
    std::uint64_t span_start = 0;  // byte offsets of the member's encoding in the subrecord payload
    std::uint64_t span_end = 0;    // exclusive
    std::uint32_t node_id = 0;
};

inline FieldValue::FieldValue() : v_(AbsentValue{}) {}
inline FieldValue FieldValue::from_int(std::int64_t v) { return FieldValue(Variant(std::in_place_index<0>, v)); }
inline FieldValue FieldValue::from_uint(std::uint64_t v) { return FieldValue(Variant(std::in_place_index<1>, v)); }
inline FieldValue FieldValue::from_float(double v) { return FieldValue(Variant(std::in_place_index<2>, v)); }
inline FieldValue FieldValue::from_string(SharedBytes text) { return FieldValue(StringValue{std::move(text)}); }
inline FieldValue FieldValue::from_bytes(SharedBytes bytes) { return FieldValue(BytesValue{std::move(bytes)}); }
inline FieldValue FieldValue::absent() { return FieldValue(); }

// The input form of a value: everything owned, no names or schema metadata, struct members by
// position (absent standing for a missing member).
class OwnedFieldValue {
public:
    enum class Kind : std::uint32_t { Int, Uint, Float, String, FormId, Bytes, Struct, Array, Absent };

    struct FormId {
        std::uint32_t form_id = 0;
    };
    struct Struct {
        std::vector<OwnedFieldValue> members;
    };
    struct Array {
        std::vector<OwnedFieldValue> elements;
    };
    struct Absent {};

    using Variant = std::variant<std::int64_t, std::uint64_t, double, std::string, FormId, io::Bytes,
                                 Struct, Array, Absent>;

    OwnedFieldValue() : v_(Absent{}) {}
    template <class T>
        requires std::is_constructible_v<Variant, T&&> && (!std::is_same_v<std::remove_cvref_t<T>, OwnedFieldValue>)
    OwnedFieldValue(T&& v) : v_(std::forward<T>(v)) {}

    static OwnedFieldValue from_int(std::int64_t v) { return OwnedFieldValue(Variant(std::in_place_index<0>, v)); }
    static OwnedFieldValue from_uint(std::uint64_t v) { return OwnedFieldValue(Variant(std::in_place_index<1>, v)); }
    static OwnedFieldValue from_float(double v) { return OwnedFieldValue(Variant(std::in_place_index<2>, v)); }
    static OwnedFieldValue from_string(std::string v) { return OwnedFieldValue(Variant(std::in_place_index<3>, std::move(v))); }
    static OwnedFieldValue from_form_id(std::uint32_t v) { return OwnedFieldValue(FormId{v}); }
    static OwnedFieldValue from_bytes(io::Bytes v) { return OwnedFieldValue(Variant(std::in_place_index<5>, std::move(v))); }
    static OwnedFieldValue absent() { return OwnedFieldValue(); }

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_absent() const noexcept { return kind() == Kind::Absent; }

    template <class T>
    const T* get_if() const noexcept {
        return std::get_if<T>(&v_);
    }
    template <class T>
    T* get_if() noexcept {
        return std::get_if<T>(&v_);
    }
    const Variant& variant() const noexcept { return v_; }

    // Structural equality: same kind and equal contents, lists element by element; floats compare
    // as numbers (NaN equals nothing, 0.0 equals -0.0).
    friend bool operator==(const OwnedFieldValue& a, const OwnedFieldValue& b) noexcept;

private:
    Variant v_;
};

// The input form of a value (consumed): enumerations become int, flag sets uint, form ids lose
// their signature list; names, spans and node ids are dropped. Cannot fail.
OwnedFieldValue handler_to_owned_value(FieldValue value);

}  // namespace orvex::semantic
