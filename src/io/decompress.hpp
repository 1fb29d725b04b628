#pragma once
// zlib and LZ4-frame decompression shared by every reader.
//
// The size a format declares for the output is only a reservation hint: the advance
// reservation is bounded by what the input could possibly inflate to, the output may grow
// past the hint, and it never grows past kMaxInflatedSize. A stream that ends before its end
// marker is corrupt.
#include <cstddef>
#include <cstdint>
#include <span>

#include "io/buffer.hpp"
#include "io/error.hpp"

namespace orvex::io {

inline constexpr std::size_t kMaxInflatedSize = std::size_t{1} << 30;  // 1 GiB

// `limit` lowers the ceiling (tests use it; callers keep the default).

// Inflates a zlib stream (RFC 1950) starting at data[0]; bytes after the stream are ignored.
[[nodiscard]] IoResult<Buffer> decompress_zlib(std::span<const std::uint8_t> data, std::uint64_t expected_size,
                                std::size_t limit = kMaxInflatedSize);
// Same, appending to `out` (which keeps its earlier bytes).
[[nodiscard]] IoResult<void> decompress_zlib_into(std::span<const std::uint8_t> data, std::uint64_t expected_size, Buffer& out,
                                    std::size_t limit = kMaxInflatedSize);

// Decodes LZ4 frames (with their XXH32 checksums) until the input ends.
[[nodiscard]] IoResult<Buffer> decompress_lz4_frame(std::span<const std::uint8_t> data, std::uint64_t expected_size,
                                     std::size_t limit = kMaxInflatedSize);

// LZ4's frame functions tell that they could not allocate their buffers by an error code: for
// that code this throws std::bad_alloc, so that it is reported as running out of memory and not
// as a broken stream. Any other result is left to the caller.
void throw_if_lz4_out_of_memory(std::size_t lz4f_result);

}  // namespace orvex::io
