#include "io/thread_memory.hpp"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace orvex::io::thread_memory {

namespace {

constexpr std::uintptr_t kPage = 4096;

}  // namespace

Block allocate_block(std::size_t size) {
    if (size < kLargeFrom) {
        void* block = std::malloc(size);
        if (block == nullptr) throw std::bad_alloc();
        return {block, size};
    }
    size = large_block_size(size);
    void* block = nullptr;
    if (::posix_memalign(&block, kHugePage, size) != 0) throw std::bad_alloc();
    // The C library may leave the room it took to align the block at its end: cut back (in
    // place), the block's usable size is its own.
    if (void* fitted = std::realloc(block, size)) block = fitted;
    advise_huge_pages(block, size);
    return {block, size};
}

void advise_huge_pages(void* block, std::size_t size) noexcept {
    // From the page that holds the block's start: for a block the C library maps on its own, the
    // mapping stays one piece (and can still be grown in place). Advice only: where the system
    // has no huge pages the block is used all the same.
    const auto start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = start & ~(kPage - 1);
    const std::uintptr_t last = (start + size) & ~(kPage - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

void free_block(void* block, std::size_t size) noexcept {
    if (block != nullptr && size >= kLargeFrom) {
        // The whole pages inside the block: the C library writes only at the block's two ends
        // (its bookkeeping) when it takes the block back, and never reads the rest.
        const auto start = reinterpret_cast<std::uintptr_t>(block);
        const std::uintptr_t first = (start + kPage - 1) & ~(kPage - 1);
        const std::uintptr_t last = (start + size) & ~(kPage - 1);
        if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
        // Shrunk before it is freed: the C library (glibc) takes the size of a block it mapped
        // for itself, when that block is freed, as the size from which it maps blocks (and lets
        // twice as much free memory stay in its heaps), so that freeing a large block whole would
        // leave the blocks of later calls in memory it keeps.
        if (void* shrunk = std::realloc(block, 1)) block = shrunk;
    }
    std::free(block);
}

void* map_block(std::size_t size) {
    // Mapped with a huge page's room to spare, which is unmapped again around the aligned block.
    size = large_block_size(size);
    void* room = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(room);
    const std::uintptr_t block = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (block > start) (void)::munmap(room, block - start);
    if (const std::uintptr_t end = start + size + kHugePage; end > block + size)
        (void)::munmap(reinterpret_cast<void*>(block + size), end - (block + size));
    advise_huge_pages(reinterpret_cast<void*>(block), size);
    return reinterpret_cast<void*>(block);
}

void unmap_block(void* block, std::size_t size) noexcept {
    if (block != nullptr) (void)::munmap(block, large_block_size(size));
}

}  // namespace orvex::io::thread_memory
