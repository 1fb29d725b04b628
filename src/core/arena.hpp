#pragma once
// A bump allocator for small blocks that live as long as their owner (a plugin's subrecord
// lists). Allocation is safe from several threads at once; nothing is freed before the arena.
// Chunks are 64 KiB from the C library's heap, which a walk over the lists reads fastest; an
// allocation too large for one gets a chunk of its own, a block of the thread's
// (io::thread_memory::take_memory), so that it goes back to the system when freed.
#include <atomic>
#include <cstddef>
#include <mutex>

#include "io/thread_memory.hpp"

namespace orvex::core::detail {

class Arena {
public:
    static constexpr std::size_t kChunkBytes = std::size_t{64} << 10;

    Arena() = default;
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    // `n` bytes aligned to 4; throws std::bad_alloc when memory runs out.
    void* allocate(std::size_t n) {
        n = (n + 3) & ~std::size_t{3};
        Chunk* c = current_.load(std::memory_order_acquire);
        if (c) {
            // A failed claim only moves `used` past the capacity; the chunk is then full.
            const std::size_t at = c->used.fetch_add(n, std::memory_order_relaxed);
            if (at <= c->capacity && n <= c->capacity - at) return c->data() + at;
        }
        return allocate_in_new_chunk(n, c);
    }

private:
    struct Chunk;
    // Adds a chunk unless another thread already replaced `full`, and claims `n` bytes.
    void* allocate_in_new_chunk(std::size_t n, Chunk* full);

    struct Chunk {
        Chunk* next;
        std::size_t bytes;  // the chunk's memory, this header included: kChunkBytes from the heap, else take_memory's
        std::size_t capacity;
        std::atomic<std::size_t> used;
        unsigned char* data() noexcept { return reinterpret_cast<unsigned char*>(this + 1); }
    };
    static_assert(sizeof(Chunk) % 8 == 0);

    std::atomic<Chunk*> current_{nullptr};
    std::mutex grow_;
    Chunk* chunks_ = nullptr;  // every chunk, newest first (guarded by grow_)
};

}  // namespace orvex::core::detail
