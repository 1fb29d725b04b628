#include "io/thread_memory.hpp"

#include <sys/mman.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

namespace orvex::io::thread_memory {

namespace {

constexpr std::uintptr_t kPage = 4096;
constexpr std::size_t kGranule = 64 * kKiB;

constexpr std::size_t round_up(std::size_t size, std::size_t to) noexcept { return (size + to - 1) & ~(to - 1); }

// A fresh mapping of `size` bytes (a size block_size gives).
void* map_fresh(std::size_t size) {
    if (size < kHugePage) {
        void* block = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        return block;
    }
    // Mapped with a huge page's room to spare, which is unmapped again around the aligned block.
    void* room = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(room);
    const std::uintptr_t block = round_up(start, kHugePage);
    if (block > start) (void)::munmap(room, block - start);
    if (const std::uintptr_t end = start + size + kHugePage; end > block + size)
        (void)::munmap(reinterpret_cast<void*>(block + size), end - (block + size));
    // Advice only: where the system has no huge pages the block is used all the same.
    (void)::madvise(reinterpret_cast<void*>(block), size, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(block);
}

// The blocks a thread keeps for its next calls, kKeptBlocks bytes at most; unmapped when the
// thread ends.
struct KeptBlocks {
    std::array<Block, 8> slots{};  // size 0: empty
    std::size_t held = 0;
    ~KeptBlocks();
};

// Set once the thread's kept blocks are gone (its thread-local objects are being destroyed): a
// block given back later, by another such object, is unmapped at once.
thread_local constinit bool t_kept_gone = false;

KeptBlocks& kept_blocks() {
    thread_local KeptBlocks kept;
    return kept;
}

KeptBlocks::~KeptBlocks() {
    for (const Block& b : slots)
        if (b.size != 0) (void)::munmap(b.data, b.size);
    t_kept_gone = true;
}

}  // namespace

std::size_t block_size(std::size_t size) noexcept {
    return size < kHugePage ? round_up(size == 0 ? 1 : size, kGranule) : round_up(size, kHugePage);
}

std::size_t kept_bytes() noexcept { return t_kept_gone ? 0 : kept_blocks().held; }

Block take_block(std::size_t size) {
    if (size > std::size_t(-1) / 2) throw std::bad_alloc();
    if (!t_kept_gone) {
        KeptBlocks& kept = kept_blocks();
        Block* best = nullptr;
        for (Block& b : kept.slots)
            if (b.size >= size && (best == nullptr || b.size < best->size)) best = &b;
        if (best != nullptr) {
            kept.held -= best->size;
            return std::exchange(*best, Block{});
        }
    }
    const std::size_t fresh = block_size(size);
    return {map_fresh(fresh), fresh};
}

Block resize_block(Block block, std::size_t size) {
    const std::size_t to = block_size(size);
    if (to == block.size) return block;
    void* moved = ::mremap(block.data, block.size, to, MREMAP_MAYMOVE);
    if (moved == MAP_FAILED) throw std::bad_alloc();
    // A block grown into huge pages asks for them like a fresh one.
    if (to >= kHugePage && block.size < kHugePage) (void)::madvise(moved, to, MADV_HUGEPAGE);
    return {moved, to};
}

void give_block(void* data, std::size_t size) noexcept {
    if (data == nullptr) return;
    if (t_kept_gone || size > kKeptBlocks) {
        (void)::munmap(data, size);
        return;
    }
    KeptBlocks& kept = kept_blocks();
    // Room is made by unmapping smaller blocks; a block no larger than every kept one is not
    // kept when there is no room for it.
    for (;;) {
        Block* empty = nullptr;
        Block* smallest = nullptr;
        for (Block& b : kept.slots) {
            if (b.size == 0) {
                if (empty == nullptr) empty = &b;
            } else if (smallest == nullptr || b.size < smallest->size) {
                smallest = &b;
            }
        }
        if (empty != nullptr && kept.held + size <= kKeptBlocks) {
            *empty = {data, size};
            kept.held += size;
            return;
        }
        if (smallest == nullptr || smallest->size >= size) {
            (void)::munmap(data, size);
            return;
        }
        (void)::munmap(smallest->data, smallest->size);
        kept.held -= smallest->size;
        *smallest = Block{};
    }
}

Block take_memory(std::size_t size) {
    if (size >= kLargeFrom) return take_block(size);
    void* data = std::malloc(size);
    if (data == nullptr) throw std::bad_alloc();
    return {data, size};
}

void give_memory(void* data, std::size_t size) noexcept {
    if (size >= kLargeFrom) give_block(data, size);
    else std::free(data);
}

Block allocate_heap_block(std::size_t size) {
    if (size < kLargeFrom) return take_memory(size);
    size = round_up(size, kHugePage);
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

void free_heap_block(void* block, std::size_t size) noexcept {
    if (block != nullptr && size >= kLargeFrom) {
        // The whole pages inside the block: the C library writes only at the block's two ends
        // (its bookkeeping) when it takes the block back, and never reads the rest.
        const auto start = reinterpret_cast<std::uintptr_t>(block);
        const std::uintptr_t first = round_up(start, kPage);
        const std::uintptr_t last = (start + size) & ~(kPage - 1);
        if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
        if (void* shrunk = std::realloc(block, 1)) block = shrunk;
    }
    std::free(block);
}

}  // namespace orvex::io::thread_memory
