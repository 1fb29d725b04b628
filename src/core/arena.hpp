#pragma once
// A bump allocator for small blocks that live as long as their owner (a plugin's subrecord
// lists). Allocation is safe from several threads at once; nothing is freed before the arena.
// Its first chunk is small and each next one twice as large, up to kLargeFrom: a small plugin's
// lists take little, and a large plugin's are mostly in blocks of the thread's
// (io::thread_memory::take_memory), which go back to the system when it is freed instead of
// staying in the C library's heap.
#include <atomic>
#include <cstddef>
#include <mutex>

#include "io/thread_memory.hpp"

namespace orvex::core::detail {

class Arena {
public:
    static constexpr std::size_t kFirstChunkBytes = std::size_t{64} << 10;
    static constexpr std::size_t kChunkBytes = io::thread_memory::kLargeFrom;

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
        std::size_t block;  // the bytes of the chunk's memory, this header included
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
