#pragma once
// Builds CBOR fragments of schema packages for tests, independently of the library's own
// encoder: a small value tree that encodes itself.
//
//   using namespace orvex::test;
//   Cbor e = Cbor::map({{"op", "bit_set"}, {"value", op("read_field", {{"path", "A/0:Flags"}})}, {"bit", 2}});
//   Bytes b = e.encode();
//   Bytes deep = nested_arrays(257);  // 257 arrays inside each other
#include <cmath>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "plugin_builder.hpp"

namespace orvex::test {

class Cbor {
public:
    enum class Kind { Unsigned, Negative, Bytes, Text, Array, Map, Tag, Simple, Half, Single, Double, Raw };

    Cbor() : kind_(Kind::Simple), arg_(22) {}  // null
    template <std::integral T>
        requires(!std::same_as<T, bool>)
    Cbor(T v)  // NOLINT(google-explicit-constructor)
    {
        if constexpr (std::is_signed_v<T>) {
            if (v < 0) {
                kind_ = Kind::Negative;
                arg_ = std::uint64_t(-1 - std::int64_t(v));
                return;
            }
        }
        kind_ = Kind::Unsigned;
        arg_ = std::uint64_t(v);
    }
    Cbor(bool b) : kind_(Kind::Simple), arg_(b ? 21 : 20) {}              // NOLINT
    Cbor(double d) : kind_(Kind::Double) { std::memcpy(&arg_, &d, 8); }  // NOLINT
    Cbor(const char* t) : kind_(Kind::Text), str_(t) {}                   // NOLINT
    Cbor(std::string_view t) : kind_(Kind::Text), str_(t) {}              // NOLINT
    Cbor(std::string t) : kind_(Kind::Text), str_(std::move(t)) {}        // NOLINT

    static Cbor null() { return Cbor(); }
    static Cbor undefined() { return simple(23); }
    static Cbor simple(std::uint8_t v) {
        Cbor c;
        c.kind_ = Kind::Simple;
        c.arg_ = v;
        return c;
    }
    // The negative integer -1-n.
    static Cbor negative_raw(std::uint64_t n) {
        Cbor c;
        c.kind_ = Kind::Negative;
        c.arg_ = n;
        return c;
    }
    static Cbor bytes(std::string_view b) {
        Cbor c;
        c.kind_ = Kind::Bytes;
        c.str_ = std::string(b);
        return c;
    }
    static Cbor bytes(const Bytes& b) { return bytes(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())); }
    static Cbor half(std::uint16_t bits) {
        Cbor c;
        c.kind_ = Kind::Half;
        c.arg_ = bits;
        return c;
    }
    static Cbor single(float f) {
        Cbor c;
        c.kind_ = Kind::Single;
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        c.arg_ = bits;
        return c;
    }
    static Cbor array(std::vector<Cbor> items) {
        Cbor c;
        c.kind_ = Kind::Array;
        c.items_ = std::move(items);
        return c;
    }
    static Cbor map(std::initializer_list<std::pair<Cbor, Cbor>> entries) {
        return map(std::vector<std::pair<Cbor, Cbor>>(entries));
    }
    static Cbor map(const std::vector<std::pair<Cbor, Cbor>>& entries) {
        Cbor c;
        c.kind_ = Kind::Map;
        for (const auto& [k, v] : entries) {
            c.items_.push_back(k);
            c.items_.push_back(v);
        }
        return c;
    }
    static Cbor tag(std::uint64_t t, Cbor inner) {
        Cbor c;
        c.kind_ = Kind::Tag;
        c.arg_ = t;
        c.items_.push_back(std::move(inner));
        return c;
    }
    // Bytes written as they are (malformed items, truncated items, breaks).
    static Cbor raw(Bytes b) {
        Cbor c;
        c.kind_ = Kind::Raw;
        c.str_.assign(b.begin(), b.end());
        return c;
    }
    // Writes a string, array or map with indefinite length (strings as one chunk per `chunk` bytes).
    Cbor indefinite(std::size_t chunk = 0) const {
        Cbor c = *this;
        c.indefinite_ = true;
        c.chunk_ = chunk;
        return c;
    }
    // Declares a length other than the true one (hostile counts); the content stays as built.
    Cbor declared(std::uint64_t len) const {
        Cbor c = *this;
        c.declared_ = len;
        c.has_declared_ = true;
        return c;
    }
    // Adds an entry to a map or an element to an array.
    Cbor with(Cbor key, Cbor value) const {
        Cbor c = *this;
        c.items_.push_back(std::move(key));
        c.items_.push_back(std::move(value));
        return c;
    }

    Bytes encode() const {
        Bytes out;
        write(out);
        return out;
    }
    void write(Bytes& out) const {
        switch (kind_) {
            case Kind::Unsigned: head(out, 0, arg_); return;
            case Kind::Negative: head(out, 1, arg_); return;
            case Kind::Bytes:
            case Kind::Text: {
                const std::uint8_t major = kind_ == Kind::Bytes ? 2 : 3;
                if (!indefinite_) {
                    head(out, major, has_declared_ ? declared_ : str_.size());
                    out.insert(out.end(), str_.begin(), str_.end());
                    return;
                }
                out.push_back(std::uint8_t((major << 5) | 31));
                const std::size_t step = chunk_ ? chunk_ : std::max<std::size_t>(str_.size(), 1);
                for (std::size_t i = 0; i < str_.size(); i += step) {
                    const std::string part = str_.substr(i, step);
                    head(out, major, part.size());
                    out.insert(out.end(), part.begin(), part.end());
                }
                out.push_back(0xFF);
                return;
            }
            case Kind::Array:
            case Kind::Map: {
                const std::uint8_t major = kind_ == Kind::Array ? 4 : 5;
                const std::uint64_t n = kind_ == Kind::Array ? items_.size() : items_.size() / 2;
                if (indefinite_) {
                    out.push_back(std::uint8_t((major << 5) | 31));
                } else {
                    head(out, major, has_declared_ ? declared_ : n);
                }
                for (const Cbor& c : items_) c.write(out);
                if (indefinite_) out.push_back(0xFF);
                return;
            }
            case Kind::Tag:
                head(out, 6, arg_);
                items_[0].write(out);
                return;
            case Kind::Simple:
                if (arg_ < 24) {
                    out.push_back(std::uint8_t(0xE0 | arg_));
                } else {
                    out.push_back(0xF8);
                    out.push_back(std::uint8_t(arg_));
                }
                return;
            case Kind::Half:
                out.push_back(0xF9);
                out.push_back(std::uint8_t(arg_ >> 8));
                out.push_back(std::uint8_t(arg_));
                return;
            case Kind::Single:
                out.push_back(0xFA);
                for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(arg_ >> s));
                return;
            case Kind::Double:
                out.push_back(0xFB);
                for (int s = 56; s >= 0; s -= 8) out.push_back(std::uint8_t(arg_ >> s));
                return;
            case Kind::Raw: out.insert(out.end(), str_.begin(), str_.end()); return;
        }
    }

    static void head(Bytes& out, std::uint8_t major, std::uint64_t a) {
        const auto m = std::uint8_t(major << 5);
        if (a < 24) {
            out.push_back(std::uint8_t(m | a));
        } else if (a <= 0xFF) {
            out.insert(out.end(), {std::uint8_t(m | 24), std::uint8_t(a)});
        } else if (a <= 0xFFFF) {
            out.insert(out.end(), {std::uint8_t(m | 25), std::uint8_t(a >> 8), std::uint8_t(a)});
        } else if (a <= 0xFFFFFFFFu) {
            out.push_back(std::uint8_t(m | 26));
            for (int s = 24; s >= 0; s -= 8) out.push_back(std::uint8_t(a >> s));
        } else {
            out.push_back(std::uint8_t(m | 27));
            for (int s = 56; s >= 0; s -= 8) out.push_back(std::uint8_t(a >> s));
        }
    }

private:
    Kind kind_;
    std::uint64_t arg_ = 0;
    std::string str_;
    std::vector<Cbor> items_;
    bool indefinite_ = false;
    std::size_t chunk_ = 0;
    bool has_declared_ = false;
    std::uint64_t declared_ = 0;
};

// A map with the tag entry first: op("int", {{"value", 5}}) is {"op": "int", "value": 5}.
inline Cbor tagged(std::string_view tag_key, Cbor tag, std::initializer_list<std::pair<Cbor, Cbor>> members = {}) {
    std::vector<std::pair<Cbor, Cbor>> entries{{Cbor(tag_key), std::move(tag)}};
    entries.insert(entries.end(), members.begin(), members.end());
    return Cbor::map(entries);
}
inline Cbor op(Cbor name, std::initializer_list<std::pair<Cbor, Cbor>> operands = {}) { return tagged("op", std::move(name), operands); }
// A signature as the array of its four bytes.
inline Cbor sig(std::string_view s) {
    std::vector<Cbor> b;
    for (char c : s) b.emplace_back(int(std::uint8_t(c)));
    return Cbor::array(b);
}
// An IntegerType map.
inline Cbor integer_type(int width, bool is_signed = false, std::string_view order = "little_endian") {
    return Cbor::map({{"width", width}, {"signed", is_signed}, {"byte_order", order}});
}
// `depth` arrays of one element each inside each other, the innermost holding 0.
inline Bytes nested_arrays(std::size_t depth) {
    Bytes b(depth, 0x81);
    b.push_back(0x00);
    return b;
}

}  // namespace orvex::test
