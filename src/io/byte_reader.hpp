#pragma once
// Bounds-checked little-endian reads over a byte span. Offsets in errors are counted from the
// start of the span plus `base` (so a reader over a payload can report file offsets or payload
// offsets as its format wants).
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>

#include "io/error.hpp"

namespace orvex::io {

template <class T>
inline T load_le(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof v);
    static_assert(std::endian::native == std::endian::little);
    return v;
}

template <class T>
inline void store_le(std::uint8_t* p, T v) noexcept {
    std::memcpy(p, &v, sizeof v);
}

// The little-endian value at `at` in `bytes`, whose bounds the caller has checked.
inline std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return load_le<std::uint32_t>(bytes.data() + at);
}
inline std::uint64_t u64_at(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
    return load_le<std::uint64_t>(bytes.data() + at);
}

class ByteReader {
public:
    explicit ByteReader(std::span<const std::uint8_t> bytes, std::uint64_t base = 0) noexcept
        : bytes_(bytes), base_(base) {}

    std::size_t position() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return bytes_.size() - pos_; }
    bool at_end() const noexcept { return pos_ >= bytes_.size(); }
    std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

    [[nodiscard]] IoResult<void> seek(std::size_t pos) {
        if (pos > bytes_.size()) return std::unexpected(IoError::unexpected_eof(base_ + pos, 0));
        pos_ = pos;
        return {};
    }

    [[nodiscard]] IoResult<std::span<const std::uint8_t>> take(std::size_t n) {
        if (n > remaining()) return std::unexpected(IoError::unexpected_eof(base_ + pos_, n));
        auto s = bytes_.subspan(pos_, n);
        pos_ += n;
        return s;
    }

    template <class T>
    [[nodiscard]] IoResult<T> read() {
        if (sizeof(T) > remaining()) return std::unexpected(IoError::unexpected_eof(base_ + pos_, sizeof(T)));
        T v = load_le<T>(bytes_.data() + pos_);
        pos_ += sizeof(T);
        return v;
    }

    [[nodiscard]] IoResult<std::uint8_t> u8() { return read<std::uint8_t>(); }
    [[nodiscard]] IoResult<std::uint16_t> u16() { return read<std::uint16_t>(); }
    [[nodiscard]] IoResult<std::uint32_t> u32() { return read<std::uint32_t>(); }
    [[nodiscard]] IoResult<std::uint64_t> u64() { return read<std::uint64_t>(); }
    [[nodiscard]] IoResult<float> f32() { return read<float>(); }

private:
    std::span<const std::uint8_t> bytes_;
    std::uint64_t base_;
    std::size_t pos_ = 0;
};

// a + b, or OffsetOverflow.
[[nodiscard]] inline IoResult<std::size_t> checked_add(std::size_t a, std::size_t b) {
    std::size_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::unexpected(IoError::offset_overflow(a, b));
    return r;
}

}  // namespace orvex::io
