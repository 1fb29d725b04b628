#pragma once
// Field addresses: which value of which decoded record, pinned to the package digest and the
// record's structure hash, in JSON both ways; and the digest texts.
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "semantic/json_reader.hpp"

namespace orvex::semantic {

// One enclosing repeat of a field as an address holds it (its own copy of the path).
struct AddressScope {
    std::string path;
    std::uint32_t occurrence = 0;
    bool operator==(const AddressScope&) const = default;
};

// A step from a value to one inside it: a struct member (by position, with its schema path) or
// an array element.
struct ValueStep {
    struct Field {
        std::uint64_t index = 0;
        std::string path;
        bool operator==(const Field&) const = default;
    };
    struct Index {
        std::uint64_t index = 0;
        bool operator==(const Index&) const = default;
    };
    enum class Kind : std::uint8_t { Field, Index };
    std::variant<Field, Index> value;

    Kind kind() const noexcept { return static_cast<Kind>(value.index()); }
    bool operator==(const ValueStep&) const = default;
};

struct FieldAddress {
    std::string schema_payload_sha256;
    std::string structure_hash;
    std::array<std::uint8_t, 4> record_signature{};
    std::uint32_t form_id = 0;
    std::uint64_t subrecord_index = 0;
    std::string subrecord_path;
    std::vector<AddressScope> repeat_scopes;
    std::vector<ValueStep> value_steps;
    bool operator==(const FieldAddress&) const = default;
};

// The object form, keys in byte order.
nlohmann::json field_address_to_json(const FieldAddress& address);
// Reads an address from a whole JSON text (object or eight-element array form).
[[nodiscard]] json::JsonResult<FieldAddress> parse_field_address(std::string_view text);

// 64 lower-case hexadecimal digits, high nibble first.
std::string schema_hash_hex(std::span<const std::uint8_t, 32> digest);

}  // namespace orvex::semantic

#include "core/thread_scratch.hpp"
#include "io/thread_memory.hpp"
#include "semantic/value.hpp"

namespace orvex::semantic {

// The running digest of a structure hash. While the stream is short it is written into a buffer
// of the thread's: records of one type mostly share their structure, and a stream equal byte for
// byte to one the thread hashed lately takes that digest without hashing it again. A longer
// stream goes to the digest a block at a time as it comes.
class StructureHasher {
public:
    StructureHasher();  // feeds the domain text
    ~StructureHasher();
    StructureHasher(const StructureHasher&) = delete;
    StructureHasher& operator=(const StructureHasher&) = delete;

    void u64(std::uint64_t v) { fixed(v); }
    void u32(std::uint32_t v) { fixed(v); }
    void bytes(std::span<const std::uint8_t> b) {
        if (b.size() <= std::size_t(end_ - at_)) {
            if (!b.empty()) std::memcpy(at_, b.data(), b.size());
            at_ += b.size();
            return;
        }
        bytes_through(b);
    }
    // Its byte length as a u64, then its bytes; an absent text is fed as the empty one.
    void text(std::string_view t) {
        u64(t.size());
        bytes({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
    }
    // The value's shape: its kind, struct members (path, node id, effective path, value) and
    // array elements; scalar contents never enter.
    void value(const FieldValue& v);
    // The digest as 64 lower-case hexadecimal digits; the hasher is spent afterwards.
    std::string finish();

    // The longest stream that is gathered and remembered.
    static constexpr std::size_t kRememberUpTo = io::thread_memory::kStructureBuffer;

private:
    // A number as its little-endian bytes, stored whole where there is room.
    template <class UInt>
    void fixed(UInt v) {
        if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
        if (sizeof v <= std::size_t(end_ - at_)) {
            std::memcpy(at_, &v, sizeof v);
            at_ += sizeof v;
            return;
        }
        std::uint8_t b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        bytes_through(b);
    }
    // The bytes that do not fit where the stream is being written.
    void bytes_through(std::span<const std::uint8_t> b);
    // Feeds bytes to the digest context, made on first use.
    void digest(std::span<const std::uint8_t> b);
    struct Gathered {
        std::vector<std::uint8_t> bytes;  // kRememberUpTo long once used
    };
    core::ThreadScratch<Gathered> gathered_;
    void* ctx_ = nullptr;  // the digest context, once the stream is too long to gather
    // While the stream is short it is written into the thread's buffer; once it outgrows it,
    // it goes to the digest a bufferful at a time (one digest step per block costs far less
    // than one per piece), and is no longer remembered.
    bool streaming_ = false;
    std::uint8_t* begin_ = nullptr;  // the room's start, where the bytes not yet digested start
    std::uint8_t* at_ = nullptr;     // where the next byte goes
    std::uint8_t* end_ = nullptr;    // the end of the room
};

}  // namespace orvex::semantic
