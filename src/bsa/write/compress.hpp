#pragma once
// The compressors of the archive writers. Each thread keeps its own compressor state (libdeflate's
// compressor, an LZ4 frame context), so preparing thousands of entries allocates none per entry.
// Entries are compressed into a buffer of the write's (Compression): each thread that prepares
// entries of the write takes one on its first entry and reuses it for the rest, and the write
// gives them back when it is done.
#include <cstdint>
#include <span>

#include <tbb/enumerable_thread_specific.h>

#include "bsa/error.hpp"
#include "io/buffer.hpp"
#include "io/thread_memory.hpp"

namespace orvex::bsa {

class Compression {
public:
    Compression() = default;
    Compression(const Compression&) = delete;
    Compression& operator=(const Compression&) = delete;

    // One zlib-format stream (RFC 1950) at compression level 6, as TES4 v103/v104 BSA and BA2
    // archives store it.
    [[nodiscard]] BsaResult<io::Buffer> zlib(std::span<const std::uint8_t> data);

    // One LZ4 frame as TES4 v105 BSA archives store it: independent blocks, no block or content
    // checksum, no content size; maximum block size 64 KiB for inputs up to 64 KiB, 256 KiB up
    // to 256 KiB, 4 MiB beyond.
    [[nodiscard]] BsaResult<io::Buffer> lz4_frame(std::span<const std::uint8_t> data);

private:
    // A thread's buffer, as large as the largest worst case it met (a block of the thread's:
    // io::thread_memory::take_block), given back when the write is done.
    class Scratch {
    public:
        Scratch() = default;
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        ~Scratch() { io::thread_memory::give_block(block_.data, block_.size); }
        // At least `size` bytes.
        std::uint8_t* room(std::size_t size);
        // The first `n` bytes, copied into a buffer of their own.
        io::Buffer copy(std::size_t n) const;

    private:
        io::thread_memory::Block block_{nullptr, 0};
    };
    tbb::enumerable_thread_specific<Scratch> scratch_;
};

}  // namespace orvex::bsa
