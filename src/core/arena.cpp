#include "core/arena.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace orvex::core::detail {

Arena::~Arena() {
    for (Chunk* c = chunks_; c;) {
        Chunk* next = c->next;
        const std::size_t bytes = c->bytes;
        c->~Chunk();
        if (bytes == kChunkBytes) std::free(c);
        else io::thread_memory::give_memory(c, bytes);
        c = next;
    }
}

void* Arena::allocate_in_new_chunk(std::size_t n, Chunk* full) {
    for (;;) {
        {
            std::lock_guard lock(grow_);
            if (current_.load(std::memory_order_relaxed) == full) {
                const std::size_t capacity = std::max(n, kChunkBytes - sizeof(Chunk));
                if (capacity > (std::size_t{1} << 40)) throw std::bad_alloc();
                io::thread_memory::Block b{nullptr, kChunkBytes};
                if (sizeof(Chunk) + capacity == kChunkBytes) {
                    b.data = std::malloc(kChunkBytes);
                    if (b.data == nullptr) throw std::bad_alloc();
                } else {
                    b = io::thread_memory::take_memory(sizeof(Chunk) + capacity);
                }
                // The new chunk starts with this allocation claimed.
                Chunk* fresh = new (b.data) Chunk{chunks_, b.size, capacity, {n}};
                chunks_ = fresh;
                current_.store(fresh, std::memory_order_release);
                return fresh->data();
            }
        }
        // Another thread added a chunk: claim from it.
        full = current_.load(std::memory_order_acquire);
        const std::size_t at = full->used.fetch_add(n, std::memory_order_relaxed);
        if (at <= full->capacity && n <= full->capacity - at) return full->data() + at;
    }
}

}  // namespace orvex::core::detail
