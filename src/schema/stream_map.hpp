#pragma once
// Helpers of the readers that take a package's maps and arrays straight from the CBOR stream.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "schema/cbor.hpp"
#include "schema/typed_reader.hpp"
#include "schema/read_util.hpp"

namespace orvex::schema::stream {

using cbor::Container;
using cbor::DecodeResult;
using cbor::Reader;

// Reserves room for a list from the count its array declares, trusting the count only up to
// `max_entries`; longer lists grow as their elements are read.
template <class T>
void reserve_hint(std::vector<T>& v, const Container& c, std::size_t max_entries) {
    if (c.remaining) v.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*c.remaining, max_entries)));
}

// At most 1 MiB of entries.
template <class T>
constexpr std::size_t kMebibyteOf = std::max<std::size_t>(1, (std::size_t{1} << 20) / sizeof(T));

// Which of up to 32 fields have been read.
class FieldsSeen {
public:
    bool test(std::size_t i) const noexcept { return (bits_ >> i) & 1u; }
    void set(std::size_t i) noexcept { bits_ |= std::uint32_t{1} << i; }

private:
    std::uint32_t bits_ = 0;
};

// Reads the entries of a map whose keys are field names (text or byte strings of at most 4096
// bytes, compared byte for byte): an unknown key's value is read and dropped; a field met again
// fails with "duplicate field `{}`" before its value is read; otherwise `read(index)` reads the
// value from the stream.
template <class F>
[[nodiscard]] DecodeResult<void> read_fields(Reader& reader, Container& map, std::span<const std::string_view> names,
                               FieldsSeen& seen, F&& read) {
    for (;;) {
        auto more = reader.next(map);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return {};
        auto key = reader.read_identifier();
        if (!key) return std::unexpected(std::move(key.error()));
        auto it = std::find(names.begin(), names.end(), key->name);
        if (it == names.end()) {
            if (auto s = reader.skip(); !s) return s;
            continue;
        }
        const auto i = static_cast<std::size_t>(it - names.begin());
        if (seen.test(i)) return std::unexpected(typed::duplicate_field(names[i]));
        seen.set(i);
        if (auto r = read(i); !r) return r;
    }
}

// After the map: the first field of `required` (in that order) that was never read fails with
// "missing field `{}`".
[[nodiscard]] inline DecodeResult<void> check_missing(const FieldsSeen& seen, std::span<const std::string_view> names,
                                        std::initializer_list<std::size_t> required) {
    for (std::size_t i : required)
        if (!seen.test(i)) return std::unexpected(typed::missing_field(names[i]));
    return {};
}

// Reads a list of maps: an array (each element a map, tags in front skipped, read by
// `read_element` with its container) or a byte string standing for a list of its bytes (empty:
// an empty list; otherwise "invalid type: integer `{}`, expected {element}").
template <class T, class F>
[[nodiscard]] DecodeResult<std::vector<T>> read_map_list(Reader& reader, std::string_view element, std::size_t max_reserve,
                                           F&& read_element) {
    auto seq = reader.begin_seq();
    if (!seq) return std::unexpected(std::move(seq.error()));
    std::vector<T> out;
    if (seq->is_bytes) {
        if (!seq->bytes.empty())
            return std::unexpected(typed::invalid_type(typed::describe_unsigned(std::uint8_t(seq->bytes[0])), element));
        return out;
    }
    reserve_hint(out, seq->array, max_reserve);
    for (;;) {
        auto more = reader.next(seq->array);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto map = reader.begin_map();
        if (!map) return std::unexpected(std::move(map.error()));
        auto v = read_element(*map);
        if (!v) return std::unexpected(std::move(v.error()));
        reader.end();
        out.push_back(std::move(*v));
    }
    reader.end();
    return out;
}

}  // namespace orvex::schema::stream
