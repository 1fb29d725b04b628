#include "core/arena.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace orvex::core::detail {

Arena::~Arena() {
    for (Chunk* c = chunks_; c;) {
        Chunk* next = c->next;
        c->~Chunk();
        std::free(c);
        c = next;
    }
}

void* Arena::allocate(std::size_t n) {
    n = (n + 7) & ~std::size_t{7};
    for (;;) {
        Chunk* c = current_.load(std::memory_order_acquire);
        if (c) {
            // A failed claim only moves `used` past the capacity; the chunk is then full.
            const std::size_t at = c->used.fetch_add(n, std::memory_order_relaxed);
            if (at <= c->capacity && n <= c->capacity - at) return c->data() + at;
        }
        std::lock_guard lock(grow_);
        if (current_.load(std::memory_order_relaxed) != c) continue;  // another thread grew it
        const std::size_t capacity = std::max(n, kChunkBytes - sizeof(Chunk));
        if (capacity > (std::size_t{1} << 40)) throw std::bad_alloc();
        void* mem = std::malloc(sizeof(Chunk) + capacity);
        if (!mem) throw std::bad_alloc();
        Chunk* fresh = new (mem) Chunk{chunks_, capacity, {0}};
        chunks_ = fresh;
        current_.store(fresh, std::memory_order_release);
    }
}

}  // namespace orvex::core::detail
