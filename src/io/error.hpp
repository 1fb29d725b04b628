#pragma once
// The error kind of reading and decompression.
#include <cstdint>
#include <expected>
#include <string>

namespace orvex::io {

struct IoError {
    enum class Kind { Io, UnexpectedEof, Decompression, OffsetOverflow, TooLarge };

    Kind kind = Kind::Io;
    std::string message;       // Io: the system's text; Decompression: the codec's text
    std::uint64_t offset = 0;  // UnexpectedEof, OffsetOverflow
    std::uint64_t count = 0;   // UnexpectedEof (wanted bytes), OffsetOverflow (added bytes), TooLarge (the limit)
    int os_error = 0;          // Io: errno, when known

    static IoError from_errno(int err);
    static IoError unexpected_eof(std::uint64_t offset, std::uint64_t count) {
        return {Kind::UnexpectedEof, {}, offset, count, 0};
    }
    static IoError decompression(std::string text) { return {Kind::Decompression, std::move(text), 0, 0, 0}; }
    // Decompressed data would grow past `limit` bytes.
    static IoError too_large(std::uint64_t limit) { return {Kind::TooLarge, {}, 0, limit, 0}; }
    static IoError offset_overflow(std::uint64_t offset, std::uint64_t count) {
        return {Kind::OffsetOverflow, {}, offset, count, 0};
    }

    std::string to_string() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;

}  // namespace orvex::io
