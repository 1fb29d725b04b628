#include "schema/cbor_writer.hpp"

#include <cmath>
#include <cstring>

namespace orvex::schema::cbor {

namespace {

// The half-precision bits of v when v is exactly representable there.
bool to_half_exact(double v, std::uint16_t& bits) {
    if (std::isnan(v)) {
        bits = 0x7E00;
        return true;
    }
    const std::uint16_t sign = std::signbit(v) ? 0x8000 : 0;
    const double a = std::fabs(v);
    if (std::isinf(v)) {
        bits = sign | 0x7C00;
        return true;
    }
    if (a == 0.0) {
        bits = sign;
        return true;
    }
    int exp = 0;
    const double frac = std::frexp(a, &exp);  // a = frac * 2^exp, frac in [0.5, 1)
    const int e = exp - 1;                    // a = (2*frac) * 2^e
    if (e > 15) return false;
    if (e >= -14) {
        const double mant = (2 * frac - 1) * 1024;
        if (mant != std::floor(mant)) return false;
        bits = std::uint16_t(sign | ((e + 15) << 10) | int(mant));
        return true;
    }
    const double sub = a * std::ldexp(1.0, 24);  // subnormal: a = m * 2^-24
    if (sub != std::floor(sub) || sub >= 1024) return false;
    bits = std::uint16_t(sign | int(sub));
    return true;
}

}  // namespace

Writer& Writer::head(std::uint8_t major, std::uint64_t a) {
    const auto m = std::uint8_t(major << 5);
    if (a < 24) {
        out_.push_back(std::uint8_t(m | a));
    } else if (a <= 0xFF) {
        out_.push_back(m | 24);
        out_.push_back(std::uint8_t(a));
    } else if (a <= 0xFFFF) {
        out_.push_back(m | 25);
        for (int s = 8; s >= 0; s -= 8) out_.push_back(std::uint8_t(a >> s));
    } else if (a <= 0xFFFFFFFFu) {
        out_.push_back(m | 26);
        for (int s = 24; s >= 0; s -= 8) out_.push_back(std::uint8_t(a >> s));
    } else {
        out_.push_back(m | 27);
        for (int s = 56; s >= 0; s -= 8) out_.push_back(std::uint8_t(a >> s));
    }
    return *this;
}

Writer& Writer::integer(std::int64_t v) {
    if (v >= 0) return head(0, std::uint64_t(v));
    return head(1, std::uint64_t(-1 - v));
}

Writer& Writer::bytes(std::span<const std::uint8_t> b) {
    head(2, b.size());
    return raw(b);
}

Writer& Writer::bytes(std::string_view b) {
    head(2, b.size());
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
}

Writer& Writer::text(std::string_view t) {
    head(3, t.size());
    out_.insert(out_.end(), t.begin(), t.end());
    return *this;
}

Writer& Writer::simple(std::uint8_t v) {
    if (v < 24) return byte(std::uint8_t(0xE0 | v));
    byte(0xF8);
    return byte(v);
}

Writer& Writer::float16_bits(std::uint16_t bits) {
    byte(0xF9);
    byte(std::uint8_t(bits >> 8));
    return byte(std::uint8_t(bits));
}

Writer& Writer::float32(float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    byte(0xFA);
    for (int s = 24; s >= 0; s -= 8) byte(std::uint8_t(bits >> s));
    return *this;
}

Writer& Writer::float64(double v) {
    std::uint64_t bits;
    std::memcpy(&bits, &v, 8);
    byte(0xFB);
    for (int s = 56; s >= 0; s -= 8) byte(std::uint8_t(bits >> s));
    return *this;
}

Writer& Writer::float_shortest(double v) {
    std::uint16_t half;
    if (to_half_exact(v, half)) return float16_bits(half);
    const auto f = float(v);
    if (double(f) == v) return float32(f);
    return float64(v);
}

Writer& Writer::item(const Item& it) {
    switch (it.kind()) {
        case Item::Kind::Unsigned: return unsigned_integer(it.as_unsigned());
        case Item::Kind::Negative: return integer(it.as_negative());
        case Item::Kind::Float: return float_shortest(it.as_float());
        case Item::Kind::Bool: return boolean(it.as_bool());
        case Item::Kind::Null: return null();
        case Item::Kind::Text: return text(it.as_string());
        case Item::Kind::Bytes: return bytes(it.as_string());
        case Item::Kind::Array:
            begin_array(it.elements().size());
            for (const Item& e : it.elements()) item(e);
            return *this;
        case Item::Kind::Map:
            begin_map(it.map_size());
            for (const Item& e : it.map_flat()) item(e);
            return *this;
    }
    return *this;
}

Writer& Writer::raw(std::span<const std::uint8_t> b) {
    out_.insert(out_.end(), b.begin(), b.end());
    return *this;
}

std::vector<std::uint8_t> encode(const Item& item) {
    Writer w;
    w.item(item);
    return std::move(w).take();
}

}  // namespace orvex::schema::cbor
