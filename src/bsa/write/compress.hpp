#pragma once
// The compressors of the archive writers. Each thread keeps its own compressor state (libdeflate's
// compressor, an LZ4 frame context), so preparing thousands of entries allocates none per entry.
// Entries are compressed into a buffer of the write's (Compression): each thread that prepares
// entries of the write (each place in the preparation: bsa::participant) takes one on its first
// entry and reuses it for the rest. The compressed streams are then copied, at their real size,
// one after the other into the write's memory: runs of whole blocks that a thread fills in turn,
// so that thousands of entries take a few blocks, not a block or a heap piece each, and are given
// back together when the write is done.
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "bsa/error.hpp"
#include "io/buffer.hpp"
#include "io/thread_memory.hpp"

namespace orvex::bsa {

// The bytes an archive stores for an entry: its compressed stream, which lives in the write's
// memory (Compression), or the queued bytes themselves, which it owns.
class StoredBytes {
public:
    StoredBytes() = default;
    explicit StoredBytes(std::span<const std::uint8_t> in_write) noexcept : bytes_(in_write) {}
    explicit StoredBytes(io::Buffer&& own) noexcept : own_(std::move(own)), bytes_(own_.span()) {}
    StoredBytes(StoredBytes&& o) noexcept : own_(std::move(o.own_)), bytes_(std::exchange(o.bytes_, {})) {}
    StoredBytes& operator=(StoredBytes&& o) noexcept {
        own_ = std::move(o.own_);
        bytes_ = std::exchange(o.bytes_, {});
        return *this;
    }

    std::span<const std::uint8_t> span() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return bytes_.size(); }

private:
    io::Buffer own_;
    std::span<const std::uint8_t> bytes_;
};

class Compression {
public:
    // Room for every thread of a preparation (bsa::pool_threads). Throws std::bad_alloc when
    // there is no memory.
    Compression();
    Compression(const Compression&) = delete;
    Compression& operator=(const Compression&) = delete;

    // One zlib-format stream (RFC 1950) at compression level 6, as TES4 v103/v104 BSA and BA2
    // archives store it. The stream lives as long as this object.
    [[nodiscard]] BsaResult<StoredBytes> zlib(std::span<const std::uint8_t> data);

    // One LZ4 frame as TES4 v105 BSA archives store it: independent blocks, no block or content
    // checksum, no content size; maximum block size 64 KiB for inputs up to 64 KiB, 256 KiB up
    // to 256 KiB, 4 MiB beyond. The frame lives as long as this object.
    [[nodiscard]] BsaResult<StoredBytes> lz4_frame(std::span<const std::uint8_t> data);

private:
    // A thread's buffer, as large as the largest worst case it met, and the blocks that hold the
    // streams it kept (io::thread_memory::take_block), given back when the write is done. Each
    // on cache lines of its own: the threads write theirs for every entry.
    class alignas(64) Scratch {
    public:
        Scratch() = default;
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;
        ~Scratch();
        // At least `size` bytes.
        std::uint8_t* room(std::size_t size);
        // The first `n` bytes of the room, copied into the write's memory.
        StoredBytes keep(std::size_t n);

    private:
        // `n` bytes of the write's memory: the end of the block being filled, else the start of a
        // fresh one; for a stream of kOwnBlockFrom bytes or more, a block of its own.
        std::uint8_t* place(std::size_t n);

        io::thread_memory::Block block_{nullptr, 0};
        io::thread_memory::Block run_{nullptr, 0};    // the block being filled
        std::size_t filled_ = 0;                       // its bytes used
        std::vector<io::thread_memory::Block> kept_;  // the blocks filled before it
    };
    // The calling thread's buffer and streams: the one of its place in the preparation.
    Scratch& scratch() noexcept;

    std::unique_ptr<Scratch[]> scratch_;
};

}  // namespace orvex::bsa
