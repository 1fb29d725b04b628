#pragma once
// A small CBOR encoder: heads in their shortest form, strings, floats, containers of definite or
// indefinite length, tags, and whole buffered items.
//
//   cbor::Writer w;
//   w.begin_map(2).text("op").text("int").text("value").integer(-5);
//   std::vector<std::uint8_t> bytes = std::move(w).take();
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "schema/cbor.hpp"

namespace orvex::schema::cbor {

class Writer {
public:
    // A head of major type 0..7 with its argument, in the shortest form.
    Writer& head(std::uint8_t major, std::uint64_t argument);
    Writer& unsigned_integer(std::uint64_t v) { return head(0, v); }
    // A signed integer: unsigned when >= 0, else negative.
    Writer& integer(std::int64_t v);
    // The negative integer -1-n (covers -2^64 .. -1).
    Writer& negative(std::uint64_t n) { return head(1, n); }
    Writer& bytes(std::span<const std::uint8_t> b);
    Writer& bytes(std::string_view b);
    Writer& text(std::string_view t);
    Writer& boolean(bool b) { return simple(b ? Header::kTrue : Header::kFalse); }
    Writer& null() { return simple(Header::kNull); }
    Writer& undefined() { return simple(Header::kUndefined); }
    Writer& simple(std::uint8_t v);
    // Floats in a fixed precision, or in the shortest precision that keeps the value exactly.
    Writer& float16_bits(std::uint16_t bits);
    Writer& float32(float v);
    Writer& float64(double v);
    Writer& float_shortest(double v);
    Writer& tag(std::uint64_t t) { return head(6, t); }
    Writer& begin_array(std::uint64_t n) { return head(4, n); }
    Writer& begin_map(std::uint64_t n) { return head(5, n); }
    Writer& begin_array_indefinite() { return byte(0x9F); }
    Writer& begin_map_indefinite() { return byte(0xBF); }
    Writer& begin_bytes_indefinite() { return byte(0x5F); }
    Writer& begin_text_indefinite() { return byte(0x7F); }
    Writer& end_indefinite() { return byte(0xFF); }
    // A buffered item, containers of definite length, floats in the shortest exact precision.
    Writer& item(const Item& it);
    Writer& raw(std::span<const std::uint8_t> b);
    Writer& byte(std::uint8_t b) {
        out_.push_back(b);
        return *this;
    }

    const std::vector<std::uint8_t>& data() const noexcept { return out_; }
    std::vector<std::uint8_t> take() && { return std::move(out_); }

private:
    std::vector<std::uint8_t> out_;
};

// The encoding of one item.
std::vector<std::uint8_t> encode(const Item& item);

}  // namespace orvex::schema::cbor
